// The HTTP client of the bridge, on libcurl.
//
// build_http_client makes a new client for one call: its own handle, connection and TLS session,
// none of them shared between calls or threads. A client trusts only the root list built into
// the program (plus, in the development configuration, the test root), parsed once into one
// certificate store that every client's TLS context refers to; it uses no proxy whatever the environment says (the host we
// checked is the host we talk to), speaks https only (plain http only when the caller's rule
// allows it, for the export download's loopback case) and connects the development
// configuration's test names to 127.0.0.1.
//
// send() performs one request and follows redirects itself, at most 10, each target checked by
// the caller's redirect rule before anything is sent to it: 303 turns any method but HEAD into a
// body-less GET, 301 and 302 turn POST into GET, 307 and 308 repeat method and body (a file body
// is read again from its start); a redirect to another origin drops Authorization, Cookie,
// Proxy-Authorization and the service's apikey. Exactly the caller's headers go out: libcurl's
// own Accept, Expect and form Content-Type are suppressed, and a header that could split the
// request (a name that is not an HTTP token, a value with CR, LF or NUL) fails the send before
// anything is sent. The URL requested is the serialized form of the checked URL, and the host
// libcurl contacts is verified to be that URL's host.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/durable_file.h"
#include "core/error.h"
#include "core/json.h"
#include "net/url.h"

namespace tovelin::net {

inline constexpr std::string_view kHttpLogTarget = "tovelin_lib::http_client";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The result of http_request and of the upload PUT.
struct HttpResponseOut {
  std::uint16_t status = 0;
  std::map<std::string, std::string> headers;  // lower-case names, one value each
  std::string body;                            // valid UTF-8
};

// {"status", "headers", "body"}, in this order.
Json write_http_response_json(const HttpResponseOut& response);

// A response as it came off the wire.
struct RawResponse {
  std::uint16_t status = 0;
  HeaderList headers;  // received order, names lower-cased, values as raw bytes
  std::string body;
  // Set when the head arrived but the body did not come in whole; body holds what did.
  std::optional<std::string> body_error;
  bool body_too_large = false;  // the body passed ClientOptions::max_body_bytes
};

// Keeps headers whose value is visible ASCII or tab (last one of a name wins) and decodes the
// body as UTF-8 with U+FFFD for every invalid sequence. body_error is the caller's to judge.
HttpResponseOut read_http_response(const RawResponse& raw);

// UTF-8 decoding that replaces each maximal invalid subsequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// A request body: none, bytes in memory, or a file streamed from disk with its exact length.
struct FileBody {
  std::filesystem::path path;
  // The file already opened by the caller (read from its start); none: path is opened, without
  // following a link and only when it is a regular file.
  std::shared_ptr<const UniqueFd> file;
};
using RequestBody = std::variant<std::monostate, std::string, FileBody>;

struct OutgoingRequest {
  std::string method;  // upper case
  Url url;
  HeaderList headers;
  RequestBody body;
};

// Decides whether a redirect from one URL to another may be followed: the refusal text or none.
using RedirectRule = std::function<std::optional<std::string>(const Url& from, const Url& to)>;

struct ClientOptions {
  std::chrono::milliseconds total_timeout{std::chrono::seconds(600)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  bool allow_plain_http = false;  // http as well as https
  std::optional<std::uint64_t> max_body_bytes;  // reading stops just past this length
};

class HttpClient {
 public:
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // The error is the client's error text: a failure to connect, TLS, the time limit, an invalid
  // header, a refused redirect or a file body that cannot be read.
  std::expected<RawResponse, std::string> send(OutgoingRequest request,
                                               const RedirectRule& redirect_rule);

 private:
  friend Result<HttpClient> build_http_client(ClientOptions options);
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A new client. Fails only when libcurl cannot be set up (internal).
Result<HttpClient> build_http_client(ClientOptions options = {});

// The program is ending: every transfer in flight fails within about a second, and every later
// one at once, with the error "the program is ending". For good; any thread.
void abort_http_transfers();

// The caller's headers minus host, connection and content-length (any letter case); the others
// pass with name and value unchanged.
HeaderList forward_request_headers(const HeaderList& caller_headers);

// Whether a header may be sent: the name is an HTTP token, the value holds no CR, LF or NUL.
// The refusal text, without the value (which may be a secret), or none.
std::optional<std::string> header_refusal(std::string_view name, std::string_view value);

}  // namespace tovelin::net
