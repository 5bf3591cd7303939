/*
 * Checks one call from the web UI, sends it through a newly built client and hands back the
 * converted response. URL, method and body size are checked before a client is built, so a refused
 * call opens no connection. The client then asks for a verdict on each redirect target against the
 * allowed-host list, and its raw answer passes through read_http_response.
 */
#include "net/http_bridge.h"

#include <array>

#include "core/log.h"
#include "net/url_rules.h"

namespace tovelin::net {

std::string upper_case_method(std::string_view method) {
  // The only characters outside ASCII whose upper case is made of ASCII letters.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kSpecial{{
      {"\xC4\xB1", "I"},            // dotless i
      {"\xC5\xBF", "S"},            // long s
      {"\xEF\xAC\x80", "FF"},       // ligatures ff, fi, fl, ffi, ffl, long st, st
      {"\xEF\xAC\x81", "FI"},
      {"\xEF\xAC\x82", "FL"},
      {"\xEF\xAC\x83", "FFI"},
      {"\xEF\xAC\x84", "FFL"},
      {"\xEF\xAC\x85", "ST"},
      {"\xEF\xAC\x86", "ST"},
  }};
  std::string out;
  for (std::size_t i = 0; i < method.size();) {
    bool matched = false;
    for (const auto& [from, to] : kSpecial) {
      // No entry is a prefix of another, so the order of the table does not matter. For example
      // "po", long s, "t" becomes "POST".
      if (method.substr(i).starts_with(from)) {
        out += to;
        i += from.size();
        matched = true;
        break;
      }
    }
    if (matched) continue;
    // Bytes outside the table and a-z pass through unchanged, so an unknown character survives and
    // fails the method lookup in http_request.
    char c = method[i++];
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

Result<HttpResponseOut> http_request(const HttpCall& call) {
  auto url = check_url_allowed(call.url);
  if (!url) return fail(url.error());
  std::string method = upper_case_method(call.method);
  static constexpr std::array<std::string_view, 6> kMethods{"GET",   "PUT",   "POST",
                                                           "HEAD",  "PATCH", "DELETE"};
  if (std::find(kMethods.begin(), kMethods.end(), method) == kMethods.end()) {
    return fail(AppError::internal("method not allowed"));
  }
  if (call.body && call.body->size() > kMaxRequestBodyBytes) {
    return fail(AppError::internal("request body too large"));
  }
  auto client = build_http_client();
  if (!client) return fail(client.error());

  OutgoingRequest request{.method = method,
                          .url = *url,
                          .headers = forward_request_headers(call.headers),
                          .body = {}};
  // Except for HEAD, a present but empty string still counts as a body and makes the client upload
  // zero bytes; an absent one sends no body.
  if (call.body) request.body = *call.body;
  const auto& allowed = net_settings().allowed_hosts;
  auto raw = client->send(std::move(request), [&](const Url&, const Url& to) {
    return allowed_target_refusal(to, allowed);
  });
  if (!raw) return fail(AppError::storage("http_request failed: " + raw.error()));
  if (raw->body_error) return fail(AppError::storage("http body read failed: " + *raw->body_error));
  HttpResponseOut response = read_http_response(*raw);
  log::info(kHttpLogTarget, "http_request_done",
            {{"status", response.status}, {"url", url->redacted()}, {"bytes", response.body.size()}});
  return response;
}

}  // namespace tovelin::net
