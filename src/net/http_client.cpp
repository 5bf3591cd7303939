/*
 * Sends HTTP requests through libcurl one hop at a time and turns the raw answers into text. send
 * checks the headers, opens an upload file if there is one and calls perform for each URL, asking
 * the caller's redirect rule before it follows a Location. perform sets up the handle, and the
 * callbacks fill a Transfer that lives in its frame. One deadline, fixed in send, covers all hops.
 * Clients share one parsed certificate store where possible, and one process-wide flag stops
 * running and later transfers.
 */
#include "net/http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/log.h"
#include "net/net_settings.h"
#include "net/root_certificates.h"
#include "net/signals.h"

namespace tovelin::net {
namespace {

constexpr int kMaxRedirects = 10;
constexpr std::string_view kEnding = "the program is ending";

// Raised by abort_http_transfers and not lowered again here. perform reads it before a hop starts
// and on_progress while one runs, possibly on different threads, hence the atomic.
std::atomic<bool> transfers_aborted{false};

// libcurl calls this often while data moves and about once a second while a transfer stalls.
int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero result makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which perform reports as
  // kEnding.
  return transfers_aborted.load() ? 1 : 0;
}

bool is_tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Must run before the first easy handle is made. Without it curl_easy_init would do the global
// setup itself, which is not thread-safe in every libcurl build; call_once makes concurrent first
// clients wait for one setup.
void ensure_curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A missing file and an empty one both give an empty string, and trusted_roots_pem treats both as
// unreadable.
std::string read_file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The root list: the built-in bundle, plus the development root when the configuration names
// one. `complete` is false when that root is named but cannot be read (yet: the tests make it).
struct RootsPem {
  std::string text;
  bool complete = true;
};

RootsPem trusted_roots_pem() {
  RootsPem roots{std::string(built_in_root_certificates()), true};
  const auto& extra = net_settings().extra_root_file;
  if (!extra.empty()) {
    std::string text = read_file_text(extra);
    if (text.empty()) {
      log::warn(kHttpLogTarget, "extra_root_unreadable", {{"path", extra}});
      roots.complete = false;
    } else {
      // The newline keeps the END line of the bundle and the BEGIN line of the extra root apart
      // even if the bundle has no final newline.
      roots.text += "\n" + text;
    }
  }
  return roots;
}

struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

// The trusted roots parsed into a certificate store, with the verification flags libcurl sets
// on the store it would build itself. Parsing the bundle costs far more than a handshake on
// loopback, so it is done once and every call's TLS context takes a reference to the same
// store; the store holds certificates only, never a connection or a session.
StorePtr parse_root_store(const std::string& pem) {
  StorePtr store(X509_STORE_new());
  if (!store) return nullptr;
  // The BIO reads pem in place without copying, so the text has to stay alive until BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return nullptr;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (infos == nullptr) return nullptr;
  int added = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    // PEM input may also hold keys or revocation lists, which come without x509 and are skipped.
    // The store takes its own reference to each certificate, so freeing infos below does not
    // invalidate it.
    if (info->x509 != nullptr && X509_STORE_add_cert(store.get(), info->x509) == 1) ++added;
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  // A store without certificates would make every handshake fail, so it is reported as null and
  // the client falls back to the text.
  if (added == 0) return nullptr;
  X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

// A reference to the shared store, or null when it cannot be built (the client then hands
// libcurl the text). A store missing a development root that could not be read is not kept, so
// a later call picks the root up once it exists.
StorePtr shared_root_store() {
  static std::mutex mutex;
  static X509_STORE* kept = nullptr;  // lives as long as the program
  std::lock_guard lock(mutex);
  if (kept == nullptr) {
    RootsPem roots = trusted_roots_pem();
    StorePtr store = parse_root_store(roots.text);
    if (!store || !roots.complete) return store;
    kept = store.release();
  }
  // The static pointer keeps its own reference and each caller gets one more. A StorePtr that goes
  // away therefore never frees the shared store; without this call the first destroyed client
  // would.
  X509_STORE_up_ref(kept);
  return StorePtr(kept);
}

// Runs when libcurl sets up a TLS context; the last argument is the pointer perform passed as
// CURLOPT_SSL_CTX_DATA.
CURLcode use_root_store(CURL*, void* ssl_ctx, void* store) {
  // Replaces the (empty) store libcurl made for this connection; the context takes a reference.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

// Owns a libcurl string list. Copying is disabled because two owners would free the same nodes
// twice.
struct CurlSlist {
  curl_slist* list = nullptr;
  CurlSlist() = default;
  CurlSlist(const CurlSlist&) = delete;
  CurlSlist& operator=(const CurlSlist&) = delete;
  ~CurlSlist() { curl_slist_free_all(list); }
  bool append(const std::string& line) {
    // libcurl copies the text, so a temporary string is fine. On failure it returns null and
    // leaves the old list intact, so the result is checked before list is overwritten; otherwise
    // the old nodes would leak.
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

// Owns a libcurl URL handle. The handle is null when memory runs out, so perform tests it before
// use.
struct CurlUrl {
  CURLU* handle = curl_url();
  CurlUrl() = default;
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;
  ~CurlUrl() { curl_url_cleanup(handle); }
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* value = nullptr;
    if (curl_url_get(handle, part, &value, flags) != CURLUE_OK) return std::nullopt;
    // The text belongs to libcurl's allocator: it is copied first and then released with
    // curl_free.
    std::string out(value);
    curl_free(value);
    return out;
  }
};

// State of one transfer, reached from libcurl's callbacks.
struct Transfer {
  RawResponse response;
  // Tells a broken body from a failed send: perform returns a partial response only once the blank
  // line after the headers has been seen.
  bool head_complete = false;
  std::optional<std::uint64_t> max_body;
  // Body source.
  const std::string* memory = nullptr;
  // Never exceeds memory->size(): on_read advances by at most what is left and on_seek refuses
  // larger offsets. The subtraction in on_read relies on this, as it is unsigned.
  std::size_t memory_offset = 0;
  std::FILE* file = nullptr;
  std::string file_error;
};

// libcurl passes one complete header line per call. Each path returns the full length, even for
// ignored lines, because any other count would make libcurl fail the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t length = size * count;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response head (after an interim 1xx one): start over.
    t->response.headers.clear();
    t->head_complete = false;
    return length;
  }
  if (line.empty()) {
    t->head_complete = true;
    return length;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->response.headers.empty()) {
    // An obsolete folded continuation line belongs to the previous header.
    std::string_view more = line;
    while (!more.empty() && (more.front() == ' ' || more.front() == '\t')) more.remove_prefix(1);
    t->response.headers.back().second += " ";
    t->response.headers.back().second.append(more);
    return length;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  // Names are stored in lower case, which lets send find "location" by plain comparison.
  // "Content-Type:  text/html " is stored as "content-type" and "text/html".
  std::string name = ascii_lower(line.substr(0, colon));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->response.headers.emplace_back(std::move(name), std::string(value));
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t length = size * count;
  // The stored body never exceeds the limit before this test, so room is at least 1. With a limit
  // of 10, 8 bytes stored and a chunk of 5, room is 3 and the body ends at 11 bytes.
  if (t->max_body && t->response.body.size() + length > *t->max_body) {
    // Keep exactly one byte past the limit so the caller sees the body was longer, then stop.
    std::size_t room = static_cast<std::size_t>(*t->max_body + 1 - t->response.body.size());
    t->response.body.append(data, std::min(room, length));
    t->response.body_too_large = true;
    // libcurl reports this stop as an error; perform recognises it by body_too_large and still
    // returns the response.
    return CURL_WRITEFUNC_ERROR;
  }
  t->response.body.append(data, length);
  return length;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t room = size * count;
  if (t->memory != nullptr) {
    std::size_t n = std::min(room, t->memory->size() - t->memory_offset);
    std::memcpy(buffer, t->memory->data() + t->memory_offset, n);
    t->memory_offset += n;
    return n;
  }
  if (t->file != nullptr) {
    std::size_t n = std::fread(buffer, 1, room, t->file);
    // fread gives 0 both at the end of the file and on an error. Returning 0 tells libcurl the
    // upload is finished, so an error must abort instead; its text is saved at once, before errno
    // can change.
    if (n == 0 && std::ferror(t->file)) {
      t->file_error = std::strerror(errno);
      return CURL_READFUNC_ABORT;
    }
    return n;
  }
  return 0;
}

// libcurl calls this when it must send the body again within one hop, for instance after a reused
// connection turned out to be closed. An offset equal to the size is accepted and leaves nothing
// to send.
int on_seek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  if (t->memory != nullptr) {
    if (static_cast<std::size_t>(offset) > t->memory->size()) return CURL_SEEKFUNC_FAIL;
    t->memory_offset = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }
  if (t->file != nullptr) {
    return std::fseek(t->file, static_cast<long>(offset), SEEK_SET) == 0 ? CURL_SEEKFUNC_OK
                                                                          : CURL_SEEKFUNC_FAIL;
  }
  return offset == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

bool header_named(const HeaderList& headers, std::string_view lower_name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return ascii_lower(h.first) == lower_name; });
}

// The predicate receives the name in lower case, so callers must compare with lower-case literals.
void drop_headers(HeaderList& headers, const std::function<bool(const std::string&)>& drop) {
  std::erase_if(headers, [&](const auto& h) { return drop(ascii_lower(h.first)); });
}

std::string curl_error_text(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  if (detail != nullptr && detail[0] != '\0') {
    std::string_view d(detail);
    while (!d.empty() && d.back() == '\n') d.remove_suffix(1);
    text += ": ";
    text.append(d);
  }
  return text;
}

}  // namespace

struct HttpClient::Impl {
  ClientOptions options;
  CURL* easy = nullptr;
  StorePtr store;     // the shared parsed roots
  std::string roots;  // their text, only when the store could not be built

  // The destructor body runs before the members are destroyed, so the handle is gone before store
  // and roots, which its options may point to.
  ~Impl() {
    if (easy != nullptr) curl_easy_cleanup(easy);
  }

  // One request to one URL, no redirect following.
  std::expected<RawResponse, std::string> perform(const OutgoingRequest& request,
                                                  std::chrono::steady_clock::time_point deadline,
                                                  std::FILE* file, std::uint64_t file_size);
};

// These are defined here because the unique_ptr needs the complete Impl to destroy it.
HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> build_http_client(ClientOptions options) {
  ensure_curl_global();
  auto impl = std::make_unique<HttpClient::Impl>();
  impl->options = options;
  impl->easy = curl_easy_init();
  if (impl->easy == nullptr) return fail(AppError::internal("http client setup failed"));
  impl->store = shared_root_store();
  // The text is loaded up front only without a store. perform loads it later if libcurl turns out
  // not to accept the store.
  if (!impl->store) impl->roots = trusted_roots_pem().text;
  return HttpClient(std::move(impl));
}

// An unexpected result means no usable response: the hop was not started, failed before its final
// head, or was aborted. A failure after that head comes back as a response with body_error set,
// and an oversized body as one with body_too_large set.
std::expected<RawResponse, std::string> HttpClient::Impl::perform(
    const OutgoingRequest& request, std::chrono::steady_clock::time_point deadline,
    std::FILE* file, std::uint64_t file_size) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  if (transfers_aborted.load()) return std::unexpected(std::string(kEnding));
  // The cast drops fractions, so less than a millisecond left becomes 0. It must not reach
  // CURLOPT_TIMEOUT_MS, where 0 means no time limit at all.
  auto remaining = duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
  if (remaining.count() <= 0) return std::unexpected(std::string("time limit reached"));

  // Parse the exact text we will hand over the way libcurl will, and insist on our host.
  const std::string text = request.url.request_text();
  CurlUrl parsed;
  if (parsed.handle == nullptr) return std::unexpected(std::string("out of memory"));
  if (curl_url_set(parsed.handle, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return std::unexpected(std::string("url not accepted by the http layer"));
  }
  auto curl_host = parsed.get(CURLUPART_HOST);
  // With CURLU_DEFAULT_PORT an https URL without a port yields "443", so it can be compared with
  // effective_port().
  auto curl_port = parsed.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!curl_host || ascii_lower(*curl_host) != request.url.host() || !curl_port ||
      *curl_port != std::to_string(request.url.effective_port())) {
    return std::unexpected(std::string("url host mismatch"));
  }

  CURL* h = easy;
  // Clears the options of the previous hop but keeps open connections for reuse. Every option a
  // hop depends on therefore has to be set again below.
  curl_easy_reset(h);
  char errbuf[CURL_ERROR_SIZE] = {};
  Transfer t;
  t.max_body = options.max_body_bytes;

  CurlSlist headers;
  for (const auto& [name, value] : request.headers) {
    // libcurl removes a header given as "Name:"; "Name;" sends it with an empty value.
    if (!headers.append(value.empty() ? name + ";" : name + ": " + value)) {
      return std::unexpected(std::string("out of memory"));
    }
  }
  // libcurl may add these headers by itself. Unless the caller supplied one, the bare "Accept:"
  // form suppresses it, so only the caller's choices go out.
  for (std::string_view own : {"accept", "expect", "content-type"}) {
    if (!header_named(request.headers, own)) {
      std::string line(own);
      line[0] = static_cast<char>(line[0] - 'a' + 'A');
      (void)headers.append(line + ":");
    }
  }
  CurlSlist connect_to;
  for (const auto& name : net_settings().loopback_names) {
    (void)connect_to.append(name + "::127.0.0.1:");
  }

  curl_blob roots_blob{};
  const char* protocols = options.allow_plain_http ? "http,https" : "https";

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // With NOSIGNAL the library no longer shields its writes from SIGPIPE, and a peer that closes
  // mid-request would end the whole program: the broken pipe must be an error value.
  ignore_broken_pipe_signal();
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CURLU, parsed.handle);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // No proxy from the environment or anywhere else.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  // Verification against the shared store where the TLS library takes one; the text otherwise.
  if (store == nullptr ||
      curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, use_root_store) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, store.get()) != CURLE_OK) {
    // Also reached with a valid store when libcurl refuses the context options, in which case
    // roots is still empty. CURL_BLOB_NOCOPY makes libcurl read roots directly, so it must stay
    // unchanged during the transfer.
    if (roots.empty()) roots = trusted_roots_pem().text;
    roots_blob = curl_blob{roots.data(), roots.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, nullptr);
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &roots_blob);
  }
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Each hop gets just what is left: with a total of 60 s and a first hop of 50 s, the second has
  // 10 s, and its connect limit is cut to that as well.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min(remaining, options.connect_timeout).count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.list);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // No compression is requested and none is undone, so max_body counts the bytes as they arrive.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  // libcurl calls on_progress only with this set to 0; otherwise abort_http_transfers could not
  // stop a running transfer.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  const std::string* memory = std::get_if<std::string>(&request.body);
  const bool has_body = memory != nullptr || file != nullptr;
  // HEAD is tested first, so a body given with it is not sent. NOBODY also stops libcurl from
  // waiting for a response body that will not come.
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    t.memory = memory;
    t.file = file;
    const auto size = memory != nullptr ? static_cast<curl_off_t>(memory->size())
                                        : static_cast<curl_off_t>(file_size);
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, size);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, on_seek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
    // UPLOAD alone would send the request as PUT; this puts the caller's method in its place and
    // keeps the upload.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // Changes just the method word, so a POST or DELETE without a body goes out with none.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = static_cast<std::uint16_t>(status);
  // Options point into this frame; detach them before it ends.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, nullptr);
  curl_easy_setopt(h, CURLOPT_CURLU, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  // Tested before the partial-response cases, so an aborted transfer is an error even if its head
  // had arrived.
  if (rc == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(std::string(kEnding));
  if (rc != CURLE_OK) {
    if (t.response.body_too_large) return std::move(t.response);
    std::string error = !t.file_error.empty() ? "reading the upload failed: " + t.file_error
                                              : curl_error_text(rc, errbuf);
    // The status test leaves out interim 1xx heads. A 200 whose connection breaks halfway returns
    // the received part with body_error; a break before the head is a plain error.
    if (t.head_complete && status >= 200) {
      t.response.body_error = std::move(error);
      return std::move(t.response);
    }
    return std::unexpected(std::move(error));
  }
  return std::move(t.response);
}

std::expected<RawResponse, std::string> HttpClient::send(OutgoingRequest request,
                                                         const RedirectRule& redirect_rule) {
  // Refuses a bad header before a file is opened or a connection made. Later hops only remove
  // headers, so they need no second check.
  for (const auto& [name, value] : request.headers) {
    if (auto refusal = header_refusal(name, value)) return std::unexpected(std::move(*refusal));
  }
  const auto deadline = std::chrono::steady_clock::now() + impl_->options.total_timeout;

  std::FILE* file = nullptr;
  std::uint64_t file_size = 0;
  // Holds a reference to file, not a copy, so it sees the null stored when a redirect closes the
  // file early and does not close it twice.
  struct Closer {
    std::FILE*& f;
    ~Closer() {
      if (f != nullptr) std::fclose(f);
    }
  } closer{file};
  // A descriptor given by the caller is duplicated, so closing ours leaves theirs open. Both share
  // one file position, though, which is why the loop seeks to the start instead of assuming it.
  if (const auto* body = std::get_if<FileBody>(&request.body)) {
    Result<UniqueFd> opened = body->file ? Result<UniqueFd>(UniqueFd(::dup(body->file->get())))
                                         : open_stored_file(body->path, O_RDONLY, "open");
    if (!opened) return std::unexpected("reading the upload failed: " + opened.error().text());
    if (!*opened) return std::unexpected("reading the upload failed: " + std::string(std::strerror(errno)));
    struct stat st{};
    if (::fstat(opened->get(), &st) != 0) {
      return std::unexpected("reading the upload failed: " + std::string(std::strerror(errno)));
    }
    file_size = static_cast<std::uint64_t>(st.st_size);
    // On success the stream owns the descriptor and opened lets go of it, or it would be closed
    // twice. On failure opened still owns and closes it.
    file = ::fdopen(opened->get(), "rb");
    if (file == nullptr) return std::unexpected("reading the upload failed: " +
                                                std::string(std::strerror(errno)));
    (void)opened->release();
  }

  // Allows ten redirects, so at most eleven requests; the eleventh answer with a Location is an
  // error. A redirect status without a Location is returned to the caller as it is.
  for (int redirects = 0;; ++redirects) {
    // The previous hop may have read the file to its end, and a redirect that keeps the body has
    // to send it from the first byte.
    if (file != nullptr && std::fseek(file, 0, SEEK_SET) != 0) {
      return std::unexpected("reading the upload failed: " + std::string(std::strerror(errno)));
    }
    auto response = impl_->perform(request, deadline, file, file_size);
    if (!response) return response;
    if (!is_redirect_status(response->status)) return response;
    const auto location = std::find_if(response->headers.begin(), response->headers.end(),
                                       [](const auto& h) { return h.first == "location"; });
    if (location == response->headers.end()) return response;

    if (redirects == kMaxRedirects) {
      return std::unexpected(fmt::format("too many redirects (more than {})", kMaxRedirects));
    }
    auto target = parse_url(location->second, &request.url);
    if (!target) return std::unexpected("redirect to an invalid url: " + target.error());
    if (auto refusal = redirect_rule(request.url, *target)) {
      return std::unexpected("redirect refused: " + *refusal);
    }
    // Credentials stay with the origin they were meant for. The request itself is edited, so they
    // remain dropped even if a later redirect leads back to the first origin.
    if (target->origin() != request.url.origin()) {
      drop_headers(request.headers, [](const std::string& name) {
        return name == "authorization" || name == "cookie" || name == "proxy-authorization" ||
               name == "apikey";
      });
    }
    // 303 turns everything but HEAD into GET, while 301 and 302 do so for POST alone. A PUT
    // answered with 302, or any method with 307 or 308, is repeated with its method and body.
    const bool to_get = (response->status == 303 && request.method != "HEAD") ||
                        ((response->status == 301 || response->status == 302) &&
                         request.method == "POST");
    if (to_get) {
      request.method = "GET";
      request.body = std::monostate{};
      // perform treats a non-null file as a body, so leaving it open would turn the new GET into
      // an upload.
      if (file != nullptr) {
        std::fclose(file);
        file = nullptr;
      }
      // These headers describe the body that was just dropped; a leftover content-length would
      // announce bytes that never follow.
      drop_headers(request.headers, [](const std::string& name) {
        return name.starts_with("content-") || name == "transfer-encoding";
      });
    }
    // Comes last because the redirect rule and the origin comparison above need the old URL.
    request.url = std::move(*target);
  }
}

// Returns at once without waiting; running transfers end at their next progress callback.
void abort_http_transfers() { transfers_aborted.store(true); }

HeaderList forward_request_headers(const HeaderList& caller_headers) {
  HeaderList out;
  for (const auto& [name, value] : caller_headers) {
    std::string lower = ascii_lower(name);
    // Host and length come from the URL and body actually sent, so the caller's values could
    // contradict them. The other headers keep their spelling, order and duplicates.
    if (lower == "host" || lower == "connection" || lower == "content-length") continue;
    out.emplace_back(name, value);
  }
  return out;
}

std::optional<std::string> header_refusal(std::string_view name, std::string_view value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
        return is_tchar(static_cast<unsigned char>(c));
      })) {
    return std::string("invalid header name");
  }
  // The explicit length of 3 keeps the NUL in the set, where a plain literal would end before it.
  // CR or LF would end the line and start another header, and NUL would cut the text short in
  // c_str().
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return fmt::format("invalid header value for {}", name);
  }
  return std::nullopt;
}

// Copies valid UTF-8 unchanged and puts one U+FFFD for each broken sequence. E2 82 41 becomes one
// replacement followed by "A".
std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t need = 0;
    // These limits apply to the second byte alone. E0 and F0 raise the lower one to exclude
    // overlong forms, ED lowers the upper one to exclude surrogates, and F4 does so to stop at
    // U+10FFFF.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // Stray continuation bytes, C0, C1 and F5 to FF cannot start a character, so each is
      // replaced singly.
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t k = i + 1;
    bool ok = true;
    for (std::size_t j = 0; j < need; ++j, ++k) {
      if (k >= n) {
        ok = false;
        break;
      }
      unsigned char b = byte(k);
      unsigned char min = j == 0 ? lo : 0x80;
      unsigned char max = j == 0 ? hi : 0xBF;
      if (b < min || b > max) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(bytes.substr(i, need + 1));
    } else {
      out += kReplacement;
    }
    // k stands on the first byte not accepted, which is then examined as a possible start of its
    // own. It is at least i + 1, so the loop always advances.
    i = k;
  }
  return out;
}

HttpResponseOut read_http_response(const RawResponse& raw) {
  HttpResponseOut out;
  out.status = raw.status;
  for (const auto& [name, value] : raw.headers) {
    const bool visible = std::all_of(value.begin(), value.end(), [](char ch) {
      auto c = static_cast<unsigned char>(ch);
      return (c >= 0x20 && c <= 0x7E) || c == '\t';
    });
    // A value with any other byte is left out whole, not repaired. When a name occurs more than
    // once, the last visible value wins.
    if (visible) out.headers[name] = value;
  }
  out.body = utf8_lossy(raw.body);
  return out;
}

Json write_http_response_json(const HttpResponseOut& response) {
  // Starting from an explicit object keeps "headers" an object even when the response had none.
  Json headers = Json::object();
  for (const auto& [name, value] : response.headers) headers[name] = value;
  Json out = Json::object();
  out["status"] = response.status;
  out["headers"] = std::move(headers);
  out["body"] = response.body;
  return out;
}

}  // namespace tovelin::net
