/*
 * Turns a requested path into a status, content type, body and, for HTML, a policy header. serve
 * tries the keys from lookup_candidates against the table, unpacks the first match and types it by
 * its key, then by its bytes. The policy header is put together for each HTML answer, because it
 * joins the server's fixed policy and injected-script hashes with the hashes stored beside that
 * document.
 */
#include "desktop/asset_server.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cctype>

#include "core/log.h"

namespace tovelin::desktop {
namespace {

constexpr std::string_view kTarget = "tovelin_lib::assets";

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast is required: std::tolower is undefined for negative values other than EOF, which
  // bytes from 80 up become where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A prefix test, because the types used here carry a charset after the name.
bool is_html(std::string_view content_type) { return content_type.starts_with("text/html"); }

std::vector<std::string> split_blank(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find(' ', i);
    if (j == std::string_view::npos) j = text.size();
    // Drops empty pieces, so doubled, leading or trailing blanks add no source and an empty text
    // gives an empty list.
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

// The single quotes are part of CSP keywords such as 'self' and must stay inside the strings.
// csp_header_value finds script-src by its exact name.
std::vector<CspDirective> shell_csp(std::string_view auth_domain) {
  const std::string domain(auth_domain);
  return {
      {"base-uri", {"'none'"}},
      {"connect-src",
       {"'self'", "ipc:", "http://ipc.localhost", "asset:", "http://asset.localhost",
        "https://asset.localhost", "http://127.0.0.1:*", "ws://127.0.0.1:*", "http://localhost:*",
        "ws://localhost:*", "https://*", "wss://*", "https://*." + domain, "wss://*." + domain}},
      {"default-src", {"'self'"}},
      {"font-src", {"'self'", "data:"}},
      {"frame-ancestors", {"'none'"}},
      {"img-src", {"'self'", "data:", "blob:", "asset:", "http://asset.localhost"}},
      {"media-src", {"'self'", "blob:", "asset:", "http://asset.localhost"}},
      {"object-src", {"'none'"}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
  };
}

std::string csp_header_value(const std::vector<CspDirective>& policy,
                             const std::vector<std::string>& extra_script_sources) {
  std::string out;
  for (const auto& [directive, sources] : policy) {
    if (!out.empty()) out += "; ";
    out += directive;
    for (const auto& s : sources) out += " " + s;
    // The extra sources attach to this directive alone; a policy without script-src would leave
    // them out of the header.
    if (directive == "script-src") {
      for (const auto& s : extra_script_sources) out += " " + s;
    }
  }
  return out;
}

std::string content_type_for_path(std::string_view path) {
  auto slash = path.rfind('/');
  // Looks for the dot in the last segment only, so "/v1.2/page" has no extension, while
  // "/a/logo.PNG" gives "png".
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string ext = lower(name.substr(dot + 1));
  // The row count is spelled out, so adding a row without raising 22 does not compile.
  static const std::array<std::pair<std::string_view, std::string_view>, 22> kTypes = {{
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"map", "application/json"},
      {"json", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
  }};
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return std::string(type);
  }
  return {};
}

std::string content_type_for_bytes(std::string_view bytes) {
  auto starts = [&](std::string_view magic) { return bytes.starts_with(magic); };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("wOF2")) return "font/woff2";
  if (starts("wOFF")) return "font/woff";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  // A RIFF file names its kind at byte 8, after a four-byte length. The size test comes first
  // because substr throws when the start lies past the end.
  if (bytes.size() >= 12 && starts("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
  std::string_view text = bytes;
  // A byte order mark or leading blank lines would otherwise hide the opening tag.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  // Sixteen bytes cover the longest prefix tested, the 14 characters of "<!doctype html", without
  // copying the whole body.
  const std::string head = lower(text.substr(0, 16));
  if (head.starts_with("<!doctype html") || head.starts_with("<html")) {
    return "text/html; charset=utf-8";
  }
  if (head.starts_with("<svg") || head.starts_with("<?xml")) return "image/svg+xml";
  return "application/octet-stream";
}

std::string script_hash_source(std::string_view script) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest.data());
  // A 32-byte digest encodes to 4 * 11 = 44 characters, and the extra byte holds the NUL that
  // EVP_EncodeBlock writes and the string constructor below stops at.
  std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> b64{};
  EVP_EncodeBlock(b64.data(), digest.data(), static_cast<int>(digest.size()));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64.data())) + "'";
}

std::vector<std::string> lookup_candidates(std::string_view path) {
  std::string p(path.empty() ? "/" : path);
  if (p.front() != '/') p.insert(p.begin(), '/');
  // Trailing slashes are removed for the index lookup only. "/settings/" gives "/settings/",
  // "/settings/.html", "/settings/index.html" and "/index.html"; an empty path is treated as "/".
  std::string base = p;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::vector<std::string> out{p, p + ".html", base + "/index.html", "/index.html"};
  return out;
}

// The table is held by reference and must outlive the server; the policy and hashes are moved in
// and owned.
AssetServer::AssetServer(const AssetTable& table, std::vector<CspDirective> policy,
                         std::vector<std::string> injected_script_hashes)
    : table_(table), policy_(std::move(policy)), injected_hashes_(std::move(injected_script_hashes)) {}

platform::ServedAsset AssetServer::serve(std::string_view path) const {
  platform::ServedAsset out;
  const AssetEntry* entry = nullptr;
  // The last candidate is the same for every path, so a missing "/x.png" is answered with the
  // page, and 404 needs a table without "/index.html".
  for (const auto& key : lookup_candidates(path)) {
    entry = find_asset(table_, key);
    if (entry != nullptr) break;
  }
  if (entry == nullptr) {
    out.status = 404;
    out.content_type = "text/plain; charset=utf-8";
    out.body = "not found";
    return out;
  }
  auto bytes = decompress_asset(*entry);
  // A damaged entry ends the request with 500; later candidates are not tried in its place.
  if (!bytes) {
    log::error(kTarget, "asset_damaged", {{"key", entry->key}});
    out.status = 500;
    out.content_type = "text/plain; charset=utf-8";
    out.body = "damaged asset";
    return out;
  }
  out.body = std::move(*bytes);
  // Typed by the key found, not the path asked for: "/settings" served from "/index.html" must
  // count as HTML to get its policy. The fallback reads out.body, since bytes has been moved from.
  out.content_type = content_type_for_path(entry->key);
  if (out.content_type.empty()) out.content_type = content_type_for_bytes(out.body);
  if (is_html(out.content_type)) {
    std::vector<std::string> extra = split_blank(entry->inline_script_hashes);
    extra.insert(extra.end(), injected_hashes_.begin(), injected_hashes_.end());
    out.headers.emplace_back("Content-Security-Policy", csp_header_value(policy_, extra));
  }
  return out;
}

}  // namespace tovelin::desktop
