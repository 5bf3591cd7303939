// Where the network layer may go.
//
// check_url_allowed is the rule of http_request and the upload PUT: the text must parse as an
// absolute URL (see url.h), be https, have a host, and the host must be on the allowed host list
// (net_settings.h). check_export_url is the rule of the export download: the caller's text must
// begin with "https://", or with "http://127.0.0.1" or "http://localhost" followed by ":" or "/"
// (compared in lower case, at least 17 characters), and the parsed URL must agree: https with any
// host, or http whose host is exactly 127.0.0.1 or localhost and which carries no credentials.
// Both return the parsed URL, whose serialized form is the only text ever requested. Errors are
// internal with the texts the UI's callers know. Pure functions, any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "net/net_settings.h"
#include "net/url.h"

namespace tovelin::net {

// Whether a host (already lower-case) is accepted by any entry. Bytes are compared exactly.
bool host_is_allowed(std::string_view host, std::span<const AllowedHost> list);

// Steps after parsing: scheme, host, allow-list. Returns the refusal text or none. Also the rule
// every redirect target of http_request passes.
std::optional<std::string> allowed_target_refusal(const Url& url,
                                                  std::span<const AllowedHost> list);

Result<Url> check_url_allowed(std::string_view text, std::span<const AllowedHost> list);
// Against the built-in allowed host list.
Result<Url> check_url_allowed(std::string_view text);

// The text part of the export rule alone.
bool export_url_text_accepted(std::string_view text);
// The parsed part of the export rule alone; the refusal text or none.
std::optional<std::string> export_target_refusal(const Url& url);
// The whole export rule; internal "unsafe download url" when either part refuses.
Result<Url> check_export_url(std::string_view text);

}  // namespace tovelin::net
