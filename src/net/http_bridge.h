// http_request: the web UI's way to the product's HTTPS JSON API.
//
// In order: the URL must pass check_url_allowed, the method (upper-cased) must be one of GET,
// PUT, POST, HEAD, PATCH, DELETE, a body may have at most 2 MiB of UTF-8; then one request is
// sent with the caller's headers (minus host, connection, content-length) and the response comes
// back whole, whatever its status. Redirects stay on allowed https hosts. Blocks for up to 600 s:
// call it from a worker thread, never the main loop.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"
#include "net/http_client.h"

namespace tovelin::net {

inline constexpr std::size_t kMaxRequestBodyBytes = 2 * 1024 * 1024;

struct HttpCall {
  std::string method;
  std::string url;
  HeaderList headers;
  std::optional<std::string> body;
};

// Errors: internal for a refused URL, method or body; storage_failure "http_request failed: ..."
// when sending fails and "http body read failed: ..." when the body does not arrive whole.
Result<HttpResponseOut> http_request(const HttpCall& call);

// Upper-cases as full Unicode case mapping would for the texts that can become ASCII methods.
std::string upper_case_method(std::string_view method);

}  // namespace tovelin::net
