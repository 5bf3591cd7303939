// URLs of the network layer.
//
// parse_url reads an absolute URL, or a reference against a base, the way a browser does for the
// schemes "http" and "https": tabs and newlines inside are dropped, a backslash counts as a slash,
// the scheme and host come out lower-case, an internationalised host becomes its punycode form,
// IPv4 hosts in any of the numeric forms become dotted decimal, the default port is dropped, dot
// segments are resolved and every byte that may not appear raw is percent-encoded. The serialized
// form is what goes on the wire: the text a caller passed is never handed to the HTTP layer
// itself, so the host we checked is the host we contact.
//
// Other schemes are recognised only far enough to report them: scheme() holds the scheme and the
// rest stays unparsed (has_host() is false). Pure functions, any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tovelin::net {

class Url {
 public:
  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // The serialized host: lower-case ASCII, punycode, "1.2.3.4" or "[v6::addr]"; empty for a
  // scheme without a parsed authority.
  const std::string& host() const { return host_; }
  bool has_host() const { return !host_.empty(); }
  // The explicit port, absent when it is the scheme's default or not given.
  std::optional<std::uint16_t> port() const { return port_; }
  // The port the connection goes to: the explicit one, else 443 for https and 80 for http.
  std::uint16_t effective_port() const;
  const std::string& path() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  bool is_special() const { return special_; }

  // The whole URL in its serialized form.
  std::string serialize() const;
  // The serialized URL without its fragment: the text the HTTP layer requests.
  std::string request_text() const;
  // scheme://host[:port]/path, without credentials, query or fragment: safe for the log.
  std::string redacted() const;
  // scheme, host and effective port: two URLs with the same origin talk to the same server.
  std::string origin() const;

 private:
  friend std::expected<Url, std::string> parse_url(std::string_view, const Url*);
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::string host_;
  std::optional<std::uint16_t> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string opaque_;  // everything after "scheme:" for schemes that are not parsed further
  bool special_ = false;
};

// Parses text as an absolute URL, or as a reference resolved against base when one is given.
// The error text names what is wrong, e.g. "relative URL without a base", "invalid port number".
std::expected<Url, std::string> parse_url(std::string_view text, const Url* base = nullptr);

// Lower-cases A-Z and leaves every other byte as it is.
std::string ascii_lower(std::string_view text);

}  // namespace tovelin::net
