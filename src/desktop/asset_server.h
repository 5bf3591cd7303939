// Answers the page requests of the app's origin from the embedded asset table.
//
// A path is looked up as given; when missing, with ".html" appended, then followed by
// "/index.html", and finally "/index.html" itself, so every route of the single-page UI loads the
// page. The answer carries the decompressed bytes and a content type from the path's extension,
// else from the bytes. HTML documents get the content-security policy header, whose script-src
// also admits the document's own inline scripts and the shell's injected scripts by their hashes.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/desktop_shell.h"
#include "desktop/asset_table.h"

namespace tovelin::desktop {

// One directive of the content-security policy and its sources, in policy order.
using CspDirective = std::pair<std::string, std::vector<std::string>>;

// The shell's policy; auth_domain is the hosted authentication backend's domain.
std::vector<CspDirective> shell_csp(std::string_view auth_domain);
// The header value: "directive source source; directive ...", script-src extended by extra.
std::string csp_header_value(const std::vector<CspDirective>& policy,
                             const std::vector<std::string>& extra_script_sources);

// The content type of a path by its extension, or empty when the extension says nothing.
std::string content_type_for_path(std::string_view path);
// The content type of bytes by their signature; "application/octet-stream" when unknown.
std::string content_type_for_bytes(std::string_view bytes);

// "'sha256-<base64>'" of a script text.
std::string script_hash_source(std::string_view script);

// The candidate keys of a requested path, in lookup order.
std::vector<std::string> lookup_candidates(std::string_view path);

class AssetServer {
 public:
  AssetServer(const AssetTable& table, std::vector<CspDirective> policy,
              std::vector<std::string> injected_script_hashes);

  platform::ServedAsset serve(std::string_view path) const;

 private:
  const AssetTable& table_;
  std::vector<CspDirective> policy_;
  std::vector<std::string> injected_hashes_;
};

}  // namespace tovelin::desktop
