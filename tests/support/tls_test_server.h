// A scripted HTTP/1.1 server on 127.0.0.1 for the network tests, over TLS or plain TCP.
//
// The test certificate authority and the server certificates are made with the openssl tool the
// first time a test asks for them (test_pki()), in the build's test-pki folder, which the
// development configuration of the network layer trusts; processes running in parallel share
// them under a file lock. They are never committed. A second, untrusted authority signs the
// "rogue" certificate for the tests that must see a certificate refused.
//
// Every request is recorded (method, target, headers as received, body, whether it came chunked,
// the TLS server name) and answered by the handler, which returns a canned response: any status,
// raw header lines (non-ASCII bytes included), a raw body, an optional gate that holds the answer
// back until the test opens it, or a body cut short to make the client's read fail.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tovelin::testing {

struct TestPki {
  std::filesystem::path ca_pem;        // the trusted test root
  std::filesystem::path server_pem;    // signed by it, for every test name, localhost, 127.0.0.1
  std::filesystem::path server_key;
  std::filesystem::path rogue_pem;     // same names, signed by an authority nobody trusts
  std::filesystem::path rogue_key;
};

// Makes the certificates once per build tree; aborts the test binary when openssl fails.
const TestPki& test_pki();

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, names unchanged
  std::string body;
  bool chunked = false;
  std::string server_name;  // TLS SNI, empty on plain TCP
  std::size_t connection = 0;   // which accepted connection it came on, from 1
  bool session_reused = false;  // the TLS handshake resumed an earlier session

  // The value of the first header of that name (any letter case), if any.
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

struct CannedResponse {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::string> header_lines;  // "Name: value", sent as given
  std::string body;
  // When set, the answer waits until the future is ready.
  std::shared_future<void> gate;
  // Declares this many more bytes than it sends, then closes the connection.
  std::size_t missing_body_bytes = 0;

  static CannedResponse ok(std::string body = {});
  static CannedResponse redirect(int status, std::string location);
};

using Handler = std::function<CannedResponse(const RecordedRequest&)>;

class TestServer {
 public:
  enum class Transport { kTls, kPlain };
  enum class Certificate { kTrusted, kRogue };

  explicit TestServer(Transport transport = Transport::kTls,
                      Certificate certificate = Certificate::kTrusted);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://<host>:<port>" (or http) for a URL prefix.
  std::string base(std::string_view host) const;

  void set_handler(Handler handler);
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Waits (up to the bound) until at least n requests were recorded.
  bool wait_for_requests(std::size_t n, std::chrono::seconds bound = std::chrono::seconds(30));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  Transport transport_;
};

}  // namespace tovelin::testing
