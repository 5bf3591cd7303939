/*
 * Parses http and https URLs into encoded parts and writes them back as text. parse_url cleans the
 * text, takes the scheme, splits off authority, path, query and fragment, and fills in from the
 * base what a relative reference leaves out; the helpers before it handle hosts, IP addresses and
 * path segments. Other schemes are kept as scheme plus opaque text, without a host. The views used
 * while parsing point into one local string, so none of them may outlive the call.
 */
#include "net/url.h"

#include <arpa/inet.h>
#include <fmt/core.h>
#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

namespace tovelin::net {
namespace {

using Fail = std::unexpected<std::string>;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_slash(char c) { return c == '/' || c == '\\'; }
// Expects a character that passed is_hex; for others the result has no meaning.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

enum class EncodeSet { kQuery, kFragment, kPath, kUserinfo };

// The percent sign is in none of the sets, so an escape already present stays as it is: "%20" does
// not become "%2520".
bool needs_encoding(unsigned char c, EncodeSet set) {
  if (c <= 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::kFragment:
      return c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::kQuery:
      return c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::kPath:
      return c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::kUserinfo:
      return c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
             c == '}' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' ||
             c == '\\' || c == ']' || c == '^' || c == '|';
  }
  return true;
}

std::string percent_encode(std::string_view text, EncodeSet set) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (needs_encoding(c, set)) {
      // Works byte by byte, so a UTF-8 character becomes one escape per byte: "é" turns into
      // "%C3%A9".
      out += fmt::format("%{:02X}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

// Decodes once only, and an incomplete or malformed escape stays as text: "%2541" gives "%41" and
// "%zz" stays "%zz". parse_host refuses a percent sign left over in this way.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The escaped spellings count as dots too; otherwise "%2e%2e" would stay in the path as an
// unresolved parent step.
bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  std::string lower = ascii_lower(s);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// Appends the segments of a path text (slashes and backslashes both separate) to segments,
// resolving dot segments as it goes.
void append_path(std::vector<std::string>& segments, std::string_view path) {
  std::size_t start = 0;
  while (true) {
    std::size_t end = start;
    while (end < path.size() && !is_slash(path[end])) ++end;
    std::string_view segment = path.substr(start, end - start);
    bool last = end >= path.size();
    if (is_double_dot(segment)) {
      // A parent step at the root has nothing to remove and is dropped, so "/../a" becomes "/a".
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end leaves an empty segment, which join_path writes as a trailing
      // slash: "a/b/.." gives "a" and "", hence "/a/".
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(percent_encode(segment, EncodeSet::kPath));
    }
    if (last) break;
    start = end + 1;
  }
}

// Undoes join_path for a path that is already serialized, so nothing is encoded or resolved again.
// "/a/b/" gives "a", "b" and an empty last segment; "/" gives an empty list.
std::vector<std::string> split_path(std::string_view serialized) {
  std::vector<std::string> out;
  if (serialized.empty() || serialized == "/") return out;
  std::size_t start = 1;
  while (true) {
    std::size_t end = serialized.find('/', start);
    if (end == std::string_view::npos) {
      out.emplace_back(serialized.substr(start));
      break;
    }
    out.emplace_back(serialized.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string join_path(const std::vector<std::string>& segments) {
  if (segments.empty()) return "/";
  std::string out;
  for (const auto& s : segments) {
    out += '/';
    out += s;
  }
  return out;
}

// Reads one part of an IPv4 address as hex after "0x", octal after a leading zero, else decimal:
// "0x7f", "0177" and "127" all give 127. A digit outside the radix fails, so "08" is an error.
std::expected<std::uint64_t, std::string> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return Fail("invalid IPv4 address");
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  // Only a bare "0x" gets here empty, and it counts as zero.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = 0;
    if (radix == 16 && is_hex(c)) {
      digit = hex_value(c);
    } else if (is_digit(c) && c - '0' < radix) {
      digit = c - '0';
    } else {
      return Fail("invalid IPv4 address");
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // Stops the loop long before 64 bits could overflow. The bound is looser than any valid part;
    // parse_ipv4 applies the exact ranges.
    if (value > 0xFFFFFFFFull * 256) return Fail("invalid IPv4 address");
  }
  return value;
}

// The host's dot-separated labels, empty ones included.
std::vector<std::string_view> split_labels(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos
                                                                     : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Decides whether a host must be an IPv4 address. Only the last label counts, after one trailing
// dot is ignored: "1.example" is a name, while "example.1" goes to parse_ipv4 and fails there.
bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts = split_labels(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    return std::all_of(last.begin() + 2, last.end(), is_hex);
  }
  return false;
}

std::expected<std::string, std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = split_labels(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Fail("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return Fail(n.error());
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return Fail("invalid IPv4 address");
  }
  // The last part covers 5 minus n bytes for n parts: below 256 with four parts, below 2^32 with
  // one.
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return Fail("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
                     (address >> 8) & 0xFF, address & 0xFF);
}

// The URL Standard's form: eight lower-case hex pieces without leading zeros, the first longest
// run of two or more zero pieces written "::", and never a dotted IPv4 tail (inet_ntop writes
// ::ffff:127.0.0.1 where the standard has ::ffff:7f00:1).
std::string serialize_ipv6(const std::array<unsigned char, 16>& address) {
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = (address[2 * i] << 8) | address[2 * i + 1];
  // Start 8 means that no run was found, and length 1 keeps a single zero piece from being
  // shortened. The strict comparison below lets the first of two equally long runs win.
  std::size_t best_start = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < 8 && pieces[end] == 0) ++end;
    if (end - i > best_length) {
      best_start = i;
      best_length = end - i;
    }
    i = end;
  }
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      // A piece before the run has already written its own colon, so one more completes the "::";
      // at the very start both are needed. "::1" and "fe80::1" show the two cases.
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ':';
  }
  return out;
}

// Brings a host to the one form used for comparing and connecting: bracketed IPv6, dotted IPv4 or
// a lower-case ASCII name. The order matters: escapes are decoded first, then international names
// converted, then characters checked, and the IPv4 test comes last.
std::expected<std::string, std::string> parse_host(std::string_view input) {
  if (input.empty()) return Fail("empty host");
  if (input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return Fail("invalid IPv6 address");
    std::string inner(input.substr(1, input.size() - 2));
    std::array<unsigned char, 16> address{};
    if (::inet_pton(AF_INET6, inner.c_str(), address.data()) != 1) {
      return Fail("invalid IPv6 address");
    }
    return "[" + serialize_ipv6(address) + "]";
  }
  std::string domain = percent_decode(input);
  bool ascii = std::all_of(domain.begin(), domain.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string lower = ascii_lower(domain);
  // Names that already contain "xn--" are converted as well, so that libidn2 checks them instead
  // of their passing through unexamined.
  if (!ascii || lower.find("xn--") != std::string::npos) {
    char* out = nullptr;
    int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK) return Fail(fmt::format("invalid international domain name: {}",
                                               idn2_strerror(rc)));
    lower = ascii_lower(out);
    idn2_free(out);
  }
  // Runs on the decoded text, so "a%2Fb" is seen here as "a/b" and refused.
  for (char ch : lower) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' ||
        c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' ||
        c == '|') {
      return Fail("invalid domain character");
    }
  }
  if (lower.empty()) return Fail("empty host");
  if (ends_in_number(lower)) return parse_ipv4(lower);
  return lower;
}

std::uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// Views into the text given to split_rest. A missing query differs from an empty one: "/a?" keeps
// its question mark when written back, and "/a" has none.
struct Rest {
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

Rest split_rest(std::string_view text) {
  Rest rest;
  // The fragment is cut off first because a question mark after "#" belongs to it: "/a#b?c" has
  // the path "/a", the fragment "b?c" and no query.
  std::size_t hash = text.find('#');
  if (hash != std::string_view::npos) {
    rest.fragment = text.substr(hash + 1);
    text = text.substr(0, hash);
  }
  std::size_t q = text.find('?');
  if (q != std::string_view::npos) {
    rest.query = text.substr(q + 1);
    text = text.substr(0, q);
  }
  rest.path = text;
  return rest;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::uint16_t Url::effective_port() const { return port_.value_or(default_port(scheme_)); }

// The fragment is left out, but credentials are included, so this text is not meant for logs;
// redacted leaves out credentials, query and fragment.
std::string Url::request_text() const {
  if (!special_) return scheme_ + ":" + opaque_;
  std::string out = scheme_ + "://";
  if (!username_.empty() || !password_.empty()) {
    out += username_;
    if (!password_.empty()) out += ":" + password_;
    out += "@";
  }
  out += host_;
  if (port_) out += fmt::format(":{}", *port_);
  out += path_;
  if (query_) out += "?" + *query_;
  return out;
}

std::string Url::serialize() const {
  std::string out = request_text();
  if (special_ && fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::redacted() const {
  if (!special_) return scheme_ + ":";
  std::string out = scheme_ + "://" + host_;
  if (port_) out += fmt::format(":{}", *port_);
  return out + path_;
}

std::string Url::origin() const {
  return fmt::format("{}://{}:{}", scheme_, host_, effective_port());
}

std::expected<Url, std::string> parse_url(std::string_view raw, const Url* base) {
  // Leading and trailing controls and blanks go; tabs and newlines go everywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(raw.size());
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  std::string_view input = cleaned;

  Url url;
  std::optional<std::string> scheme;
  // A scheme needs a letter first and a colon after the run of scheme characters; without the
  // colon the input stays untouched and is read as relative. "localhost:8080/x" therefore has the
  // scheme "localhost" and the opaque text "8080/x".
  if (!input.empty() && is_alpha(input.front())) {
    std::size_t i = 1;
    while (i < input.size() && (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' ||
                                input[i] == '-' || input[i] == '.')) {
      ++i;
    }
    if (i < input.size() && input[i] == ':') {
      scheme = ascii_lower(input.substr(0, i));
      input.remove_prefix(i + 1);
    }
  }

  // A base with a scheme other than http or https has no host or path to inherit and counts as no
  // base.
  const bool base_usable = base != nullptr && base->special_;
  if (!scheme) {
    if (!base_usable) return Fail("relative URL without a base");
    scheme = base->scheme_;
  }
  url.scheme_ = *scheme;
  url.special_ = url.scheme_ == "http" || url.scheme_ == "https";
  if (!url.special_) {
    url.opaque_ = std::string(input);
    return url;
  }

  bool same_scheme_base = base_usable && base->scheme_ == url.scheme_;
  bool authority = input.size() >= 2 && is_slash(input[0]) && is_slash(input[1]);
  // "https:path" against an https base is a relative reference; against anything else the
  // slashes are optional and the text starts with the authority.
  if (!authority && !same_scheme_base) authority = true;

  std::vector<std::string> segments;
  Rest rest;
  if (authority) {
    while (!input.empty() && is_slash(input.front())) input.remove_prefix(1);
    std::size_t end = 0;
    while (end < input.size() && !is_slash(input[end]) && input[end] != '?' && input[end] != '#') {
      ++end;
    }
    std::string_view auth = input.substr(0, end);
    input.remove_prefix(end);
    // The last "@" ends the credentials: in "a@b@h" the user name is "a@b", stored as "a%40b", and
    // the host is "h".
    std::size_t at = auth.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view credentials = auth.substr(0, at);
      auth.remove_prefix(at + 1);
      // The first colon separates the two, so a password may contain further colons.
      std::size_t colon = credentials.find(':');
      url.username_ = percent_encode(credentials.substr(0, colon), EncodeSet::kUserinfo);
      if (colon != std::string_view::npos) {
        url.password_ = percent_encode(credentials.substr(colon + 1), EncodeSet::kUserinfo);
      }
      if (auth.empty()) return Fail("credentials without a host");
    }
    std::string_view host_text = auth;
    std::optional<std::string_view> port_text;
    // Colons inside brackets belong to an IPv6 address: "[::1]:8080" splits only at the colon
    // after the bracket.
    bool in_brackets = false;
    for (std::size_t i = 0; i < auth.size(); ++i) {
      if (auth[i] == '[') in_brackets = true;
      if (auth[i] == ']') in_brackets = false;
      if (auth[i] == ':' && !in_brackets) {
        host_text = auth.substr(0, i);
        port_text = auth.substr(i + 1);
        break;
      }
    }
    if (host_text.empty()) return Fail("empty host");
    auto host = parse_host(host_text);
    if (!host) return Fail(host.error());
    url.host_ = std::move(*host);
    // A colon with nothing after it, as in "h:", means no port.
    if (port_text && !port_text->empty()) {
      std::uint32_t port = 0;
      for (char c : *port_text) {
        if (!is_digit(c)) return Fail("invalid port number");
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so the number cannot overflow however many digits follow.
        if (port > 65535) return Fail("invalid port number");
      }
      if (port != default_port(url.scheme_)) url.port_ = static_cast<std::uint16_t>(port);
    }
    rest = split_rest(input);
    if (!rest.path.empty()) {
      // The authority ended at a slash, "?" or "#", so a path that is not empty starts with a
      // slash, which is skipped here.
      append_path(segments, rest.path.substr(1));
    }
  } else {
    url.username_ = base->username_;
    url.password_ = base->password_;
    url.host_ = base->host_;
    url.port_ = base->port_;
    rest = split_rest(input);
    if (!rest.path.empty() && is_slash(rest.path.front())) {
      append_path(segments, rest.path.substr(1));
    } else if (!rest.path.empty()) {
      segments = split_path(base->path_);
      // The last segment of the base gives way to the reference: "c" against "/a/b" gives "/a/c",
      // and against "/a/b/" it gives "/a/b/c".
      if (!segments.empty()) segments.pop_back();
      append_path(segments, rest.path);
    } else {
      segments = split_path(base->path_);
      // With no path given, the base path stays; the base query stays only when the reference has
      // none of its own. So "#x" keeps both and "?y" replaces the query. The base's fragment is
      // never inherited.
      if (!rest.query) {
        url.query_ = base->query_;
      }
    }
  }
  url.path_ = join_path(segments);
  if (rest.query) url.query_ = percent_encode(*rest.query, EncodeSet::kQuery);
  if (rest.fragment) url.fragment_ = percent_encode(*rest.fragment, EncodeSet::kFragment);
  return url;
}

}  // namespace tovelin::net
