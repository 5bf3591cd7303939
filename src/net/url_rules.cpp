/*
 * Decides which URLs may be contacted, by two independent routes. The general route parses the
 * text first, then tests scheme, host and host list in that order, so the first failing test
 * supplies the error text. The export route tests the raw text before parsing and the parsed URL
 * afterwards, and needs both to agree.
 */
#include "net/url_rules.h"

namespace tovelin::net {

bool host_is_allowed(std::string_view host, std::span<const AllowedHost> list) {
  for (const auto& entry : list) {
    // An empty entry would make the suffix a lone ".", which matches a host with a trailing dot.
    if (entry.host.empty()) continue;
    // The leading dot keeps matches on label boundaries: for "example.com", "a.example.com" ends
    // with the suffix, while "badexample.com" and "example.com" itself do not.
    const std::string suffix = "." + entry.host;
    const bool below = host.ends_with(suffix);
    switch (entry.rule) {
      case HostRule::kExact:
        if (host == entry.host) return true;
        break;
      case HostRule::kDomainAndBelow:
        if (host == entry.host || below) return true;
        break;
      case HostRule::kBelowOnly:
        if (below) return true;
        break;
    }
  }
  return false;
}

std::optional<std::string> allowed_target_refusal(const Url& url,
                                                  std::span<const AllowedHost> list) {
  if (url.scheme() != "https") return "only https urls are allowed";
  if (!url.has_host()) return "url missing host";
  std::string host = ascii_lower(url.host());
  if (!host_is_allowed(host, list)) return "host not allowed: " + host;
  return std::nullopt;
}

Result<Url> check_url_allowed(std::string_view text, std::span<const AllowedHost> list) {
  auto url = parse_url(text);
  if (!url) return fail(AppError::internal("invalid url: " + url.error()));
  if (auto refusal = allowed_target_refusal(*url, list)) {
    return fail(AppError::internal(std::move(*refusal)));
  }
  return std::move(*url);
}

Result<Url> check_url_allowed(std::string_view text) {
  return check_url_allowed(text, net_settings().allowed_hosts);
}

bool export_url_text_accepted(std::string_view text) {
  const std::string lower = ascii_lower(text);
  if (lower.starts_with("https://")) return true;
  // Both prefixes are 16 characters long, so 17 guarantees that index 16, read below, exists.
  if (lower.size() < 17) return false;
  for (std::string_view prefix : {std::string_view("http://127.0.0.1"),
                                  std::string_view("http://localhost")}) {
    if (lower.starts_with(prefix)) {
      char next = lower[prefix.size()];
      return next == ':' || next == '/';
    }
  }
  return false;
}

std::optional<std::string> export_target_refusal(const Url& url) {
  if (!url.has_host()) return "url missing host";
  if (url.scheme() == "https") return std::nullopt;
  if (url.scheme() != "http") return "only https or loopback http urls are allowed";
  if (url.host() != "127.0.0.1" && url.host() != "localhost") {
    return "plain http only to the loopback address";
  }
  if (!url.username().empty() || !url.password().empty()) {
    return "credentials in a plain http url";
  }
  return std::nullopt;
}

Result<Url> check_export_url(std::string_view text) {
  if (!export_url_text_accepted(text)) return fail(AppError::internal("unsafe download url"));
  auto url = parse_url(text);
  // The specific refusal is dropped: callers get one text for every cause.
  if (!url || export_target_refusal(*url)) {
    return fail(AppError::internal("unsafe download url"));
  }
  return std::move(*url);
}

}  // namespace tovelin::net
