// The URL parser and the rules of where the network layer may go.
//
// The first byte chooses how the rest is read: an absolute URL, or a base URL and a reference
// split at the first LF byte (the parser drops LF inside a URL, so neither part needs one).
// Every URL that parses must serialize to a text that parses again to the same URL (the
// serialized form is what goes on the wire, so its host must be the host that was checked), and
// the rules must answer the same for the serialized text as for the caller's.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "net/url.h"
#include "net/url_rules.h"

namespace {

using namespace tovelin;
using namespace tovelin::net;

const std::vector<AllowedHost>& allowed() {
  static const std::vector<AllowedHost> list = {
      {"tovelin.app", HostRule::kDomainAndBelow},
      {"api.tovelin.app", HostRule::kExact},
      {"hosting.example", HostRule::kBelowOnly},
      {"xn--4dbrk0ce.example", HostRule::kDomainAndBelow},
      {"127.0.0.1", HostRule::kExact},
  };
  return list;
}

[[noreturn]] void finding(const char* what, std::string_view input, const std::string& detail) {
  std::fprintf(stderr, "fuzz_url: %s\ninput: %.*s\nserialized: %s\n", what,
               static_cast<int>(input.size()), input.data(), detail.c_str());
  std::abort();
}

// The parsed URL's own outputs, and the round trip of its serialized form.
void check_parsed(const Url& url, std::string_view input) {
  const std::string text = url.serialize();
  (void)url.request_text();
  (void)url.redacted();
  (void)url.effective_port();
  if (url.has_host()) (void)url.origin();
  auto again = parse_url(text);
  if (!again) finding("the serialized form does not parse", input, text);
  if (again->serialize() != text) finding("the serialized form changes when parsed again", input, text);
  if (again->host() != url.host() || again->port() != url.port() ||
      again->scheme() != url.scheme()) {
    finding("the serialized form names another server", input, text);
  }

  const bool allowed_here = !allowed_target_refusal(url, allowed()).has_value();
  auto checked = check_url_allowed(text, allowed());
  if (checked.has_value() != allowed_here) {
    finding("the allow rule answers differently for the serialized form", input, text);
  }
  if (checked && checked->host() != url.host()) finding("the allow rule moved the host", input, text);

  const bool export_here = !export_target_refusal(url).has_value();
  auto exported = check_export_url(text);
  if (exported && !export_here) finding("the export rule let a refused target pass", input, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0) {
    (void)check_url_allowed(input, allowed());
    (void)check_export_url(input);
    (void)export_url_text_accepted(input);
    if (auto url = parse_url(input)) check_parsed(*url, input);
    return 0;
  }
  const std::size_t split = input.find('\n');
  if (split == std::string_view::npos) return 0;
  auto base = parse_url(input.substr(0, split));
  if (!base) return 0;
  if (auto url = parse_url(input.substr(split + 1), &*base)) check_parsed(*url, input);
  return 0;
}
