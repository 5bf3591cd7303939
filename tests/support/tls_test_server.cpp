/*
 * Runs an HTTP/1.1 server on a loopback port, with one thread accepting and another for each
 * connection. A connection thread does the TLS handshake if there is a context, then repeats: read
 * a request, record it, wake waiting tests, call the handler, wait at its gate, write the answer.
 * One mutex guards the records, the handler and the lists of sockets and threads; a flag and a
 * pipe stop the loops. The certificates come from openssl commands run under a file lock, and are
 * reused while the list of names stays the same.
 */
#include "support/tls_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef TOVELIN_TEST_PKI_DIR
#error "TOVELIN_TEST_PKI_DIR must name the test certificate folder"
#endif
#ifndef TOVELIN_TEST_SERVER_NAMES
#error "TOVELIN_TEST_SERVER_NAMES must list the test host names"
#endif

namespace tovelin::testing {
namespace fs = std::filesystem;

namespace {

// Changes ASCII letters only, whatever the locale, so other bytes in a header pass through
// unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "test PKI: command failed: %s\n", command.c_str());
    std::abort();
  }
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One authority and one server certificate for the test names, in dir.
void make_pair(const fs::path& dir, const std::string& prefix, const std::string& ca_name,
               const std::string& san) {
  const std::string d = dir.string() + "/";
  // Without -nodes the key would be encrypted and loading it would need a passphrase. CA:TRUE and
  // keyCertSign let clients accept this certificate as a signer.
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650"
      " -subj '/CN=" + ca_name + "' -keyout " + d + prefix + "ca.key -out " + d + prefix +
      "ca.pem -addext basicConstraints=critical,CA:TRUE"
      " -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null");
  {
    // The block closes the stream, so the extensions are on disk before openssl reads them.
    std::ofstream ext(d + prefix + "server.ext");
    ext << "subjectAltName=" << san << "\n"
        << "basicConstraints=critical,CA:FALSE\n"
        << "keyUsage=critical,digitalSignature\n"
        << "extendedKeyUsage=serverAuth\n";
  }
  run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=test server'"
      " -keyout " + d + prefix + "server.key -out " + d + prefix + "server.csr 2>/dev/null");
  // The serial's decimal digits are read as hex: a sum of 4096 becomes 0x4096, which is 16534.
  run("openssl x509 -req -days 3650 -in " + d + prefix + "server.csr -CA " + d + prefix +
      "ca.pem -CAkey " + d + prefix + "ca.key -set_serial 0x" + std::to_string(std::rand() + 4096) +
      " -extfile " + d + prefix + "server.ext -out " + d + prefix + "server.pem 2>/dev/null");
}

TestPki make_pki() {
  const fs::path dir = TOVELIN_TEST_PKI_DIR;
  fs::create_directories(dir);
  std::string names = TOVELIN_TEST_SERVER_NAMES;
  std::string san;
  std::stringstream list(names);
  for (std::string name; std::getline(list, name, ',');) {
    if (!name.empty()) san += "DNS:" + name + ",";
  }
  san += "DNS:localhost,IP:127.0.0.1";

  TestPki pki{dir / "ca.pem", dir / "server.pem", dir / "server.key", dir / "rogue-server.pem",
              dir / "rogue-server.key"};
  // Other processes block here until the holder has finished, then find the marker and make
  // nothing. O_CLOEXEC keeps the openssl children from inheriting the lock.
  int lock = ::open((dir / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    std::fprintf(stderr, "test PKI: cannot lock %s\n", dir.c_str());
    std::abort();
  }
  const fs::path ready = dir / "ready";
  // The marker holds the names the certificates were made for, so a changed list rebuilds both
  // pairs. It is written last: a run that stops halfway leaves no matching marker, and the next
  // one starts again.
  if (!fs::exists(ready) || read_text(ready) != san) {
    make_pair(dir, "", "Tovelin Test Root", san);
    make_pair(dir, "rogue-", "Untrusted Test Root", san);
    std::ofstream(ready) << san;
  }
  ::flock(lock, LOCK_UN);
  ::close(lock);
  return pki;
}

// One accepted socket, read and written through TLS when ssl is set and directly when it is null.
// It owns neither: serve() frees ssl and the server's destructor closes fd.
struct Connection {
  int fd = -1;
  SSL* ssl = nullptr;

  bool read_some(std::string& into) {
    char buffer[65536];
    if (ssl != nullptr) {
      // An orderly close and an error both end up as false, which callers take as the end of the
      // connection.
      int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) return false;
      into.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  bool write_all(std::string_view data) {
    while (!data.empty()) {
      if (ssl != nullptr) {
        // SSL_write takes an int length, so each call is capped at 1 MiB; a 3 MiB body takes three
        // calls.
        int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
      } else {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    return true;
  }
};

}  // namespace

const TestPki& test_pki() {
  // The first caller makes the files while other threads of this process wait for the static to be
  // ready; the file lock does the same between processes.
  static const TestPki pki = make_pki();
  return pki;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (lower(n) == lower(name)) return v;
  }
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  std::size_t count = 0;
  for (const auto& [n, v] : headers) {
    if (lower(n) == lower(name)) ++count;
  }
  return count;
}

CannedResponse CannedResponse::ok(std::string body) {
  CannedResponse r;
  r.body = std::move(body);
  return r;
}

CannedResponse CannedResponse::redirect(int status, std::string location) {
  CannedResponse r;
  r.status = status;
  r.reason = "Redirect";
  r.header_lines.push_back("Location: " + location);
  return r;
}

struct TestServer::Impl {
  int listen_fd = -1;
  // A byte written here wakes the acceptor from a poll that has no timeout.
  int stop_pipe[2] = {-1, -1};
  SSL_CTX* ctx = nullptr;
  std::thread acceptor;
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<RecordedRequest> recorded;
  Handler handler = [](const RecordedRequest&) { return CannedResponse::ok(); };
  std::vector<std::thread> workers;
  // Descriptors stay open until the destructor, even after their connection ends, so a number
  // cannot be reused for something else before it is shut down there.
  std::vector<int> open_fds;
  std::atomic<bool> stopping{false};
  std::size_t accepted = 0;

  void accept_loop() {
    while (!stopping) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      // Checked before the listening socket, so a client that is still queued is not accepted
      // during shutdown.
      if (fds[1].revents != 0) return;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex);
      open_fds.push_back(fd);
      const std::size_t number = ++accepted;
      workers.emplace_back([this, fd, number] { serve(fd, number); });
    }
  }

  void serve(int fd, std::size_t number) {
    Connection c{fd, nullptr};
    std::string server_name;
    bool reused = false;
    if (ctx != nullptr) {
      c.ssl = SSL_new(ctx);
      SSL_set_fd(c.ssl, fd);
      // A client that refuses the certificate ends up here: the thread finishes and no request is
      // recorded.
      if (SSL_accept(c.ssl) != 1) {
        SSL_free(c.ssl);
        return;
      }
      if (const char* sni = SSL_get_servername(c.ssl, TLSEXT_NAMETYPE_host_name)) server_name = sni;
      reused = SSL_session_reused(c.ssl) == 1;
    }
    // Lives as long as the connection, because a read may bring in the start of the next request
    // too.
    std::string buffer;
    while (!stopping) {
      auto request = read_request(c, buffer);
      if (!request) break;
      request->server_name = server_name;
      request->connection = number;
      request->session_reused = reused;
      Handler current;
      {
        // Recording comes before the handler and the gate, so a test can wait for a request whose
        // answer is still held back. The handler is copied and runs without the lock, so it may
        // itself call requests() or set_handler().
        std::lock_guard lock(mutex);
        recorded.push_back(*request);
        current = handler;
      }
      changed.notify_all();
      CannedResponse response = current(*request);
      // A gate that was never set is not valid and must not be waited on. A set one has to open
      // before the server is destroyed, since the destructor joins this thread.
      if (response.gate.valid()) response.gate.wait();
      std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
      for (const auto& line : response.header_lines) head += line + "\r\n";
      // With a 10-byte body and 5 missing bytes this declares 15, sends 10, and the break below
      // closes the connection. HEAD gets the same length but no body.
      head += "Content-Length: " +
              std::to_string(response.body.size() + response.missing_body_bytes) + "\r\n\r\n";
      bool ok = c.write_all(head);
      if (ok && request->method != "HEAD") ok = c.write_all(response.body);
      if (!ok || response.missing_body_bytes > 0) break;
    }
    if (c.ssl != nullptr) {
      SSL_shutdown(c.ssl);
      SSL_free(c.ssl);
    }
    ::shutdown(fd, SHUT_RDWR);
  }

  // Takes one request off the front of buffer, reading more as needed; returns nothing when the
  // connection ends before the request is complete.
  static std::optional<RecordedRequest> read_request(Connection& c, std::string& buffer) {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!c.read_some(buffer)) return std::nullopt;
    }
    RecordedRequest r;
    std::string head = buffer.substr(0, end);
    // Drops the head and its four-byte blank line, leaving whatever has arrived of the body.
    buffer.erase(0, end + 4);
    std::stringstream lines(head);
    std::string line;
    std::getline(lines, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::stringstream request_line(line);
    std::string version;
    request_line >> r.method >> r.target >> version;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
    }
    // Chunked coding is checked first, so a Content-Length sent beside it is ignored.
    if (auto te = r.header("transfer-encoding"); te && lower(*te).find("chunked") != std::string::npos) {
      r.chunked = true;
      while (true) {
        std::size_t eol;
        while ((eol = buffer.find("\r\n")) == std::string::npos) {
          if (!c.read_some(buffer)) return std::nullopt;
        }
        std::size_t size = std::stoul(buffer.substr(0, eol), nullptr, 16);
        // For "5\r\nhello\r\n" eol is 1 and size 5, so 1+2+5+2 = 10 bytes are needed, and the data
        // starts at 3. The last chunk, "0\r\n\r\n", takes 5 and adds nothing.
        while (buffer.size() < eol + 2 + size + 2) {
          if (!c.read_some(buffer)) return std::nullopt;
        }
        r.body += buffer.substr(eol + 2, size);
        buffer.erase(0, eol + 2 + size + 2);
        if (size == 0) break;
      }
    } else if (auto length = r.header("content-length")) {
      std::size_t size = std::stoul(*length);
      while (buffer.size() < size) {
        if (!c.read_some(buffer)) return std::nullopt;
      }
      r.body = buffer.substr(0, size);
      buffer.erase(0, size);
    }
    return r;
  }
};

TestServer::TestServer(Transport transport, Certificate certificate)
    : impl_(std::make_unique<Impl>()), transport_(transport) {
  // A client that hangs up first must not kill the test with SIGPIPE from a TLS write.
  ::signal(SIGPIPE, SIG_IGN);
  if (transport == Transport::kTls) {
    const TestPki& pki = test_pki();
    impl_->ctx = SSL_CTX_new(TLS_server_method());
    const fs::path& cert = certificate == Certificate::kTrusted ? pki.server_pem : pki.rogue_pem;
    const fs::path& key = certificate == Certificate::kTrusted ? pki.server_key : pki.rogue_key;
    if (impl_->ctx == nullptr ||
        SSL_CTX_use_certificate_chain_file(impl_->ctx, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(impl_->ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("test server: cannot load the certificate");
    }
  }
  if (::pipe2(impl_->stop_pipe, O_CLOEXEC) != 0) throw std::runtime_error("test server: pipe");
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one, which getsockname reads back, so parallel tests do not
  // collide.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (impl_->listen_fd < 0 ||
      ::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(impl_->listen_fd, 64) != 0 ||
      ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("test server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  // The socket is already listening, so a client may connect as soon as the constructor returns.
  impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
}

// The order matters: once the acceptor is joined no new connection can appear, shutting the
// sockets down wakes blocked reads, and descriptors close only after their threads have ended.
TestServer::~TestServer() {
  impl_->stopping = true;
  char byte = 1;
  (void)!::write(impl_->stop_pipe[1], &byte, 1);
  impl_->acceptor.join();
  // Moved out so the joins happen without the mutex, which a worker may still need to record a
  // request.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mutex);
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
    workers = std::move(impl_->workers);
  }
  for (auto& w : workers) w.join();
  for (int fd : impl_->open_fds) ::close(fd);
  ::close(impl_->listen_fd);
  ::close(impl_->stop_pipe[0]);
  ::close(impl_->stop_pipe[1]);
  if (impl_->ctx != nullptr) SSL_CTX_free(impl_->ctx);
}

std::string TestServer::base(std::string_view host) const {
  return std::string(transport_ == Transport::kTls ? "https://" : "http://") + std::string(host) +
         ":" + std::to_string(port_);
}

void TestServer::set_handler(Handler handler) {
  // Applies from the next request recorded; one already being answered keeps the handler it
  // copied.
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

std::vector<RecordedRequest> TestServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::size_t TestServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded.size();
}

bool TestServer::wait_for_requests(std::size_t n, std::chrono::seconds bound) {
  std::unique_lock lock(impl_->mutex);
  // The count is checked before waiting, so requests that came earlier count too; false means the
  // bound ran out.
  return impl_->changed.wait_for(lock, bound, [&] { return impl_->recorded.size() >= n; });
}

}  // namespace tovelin::testing
