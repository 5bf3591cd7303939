// The generated asset table against the folder it was made from, and the asset server's lookup,
// content types and policy header.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "platform/page_object.h"
#include "desktop/app_config.h"
#include "desktop/asset_server.h"
#include "desktop/asset_table.h"
#include "support/temp_dir.h"

namespace tovelin::desktop {
// Declared outside the unnamed namespace on purpose: inside it the name would have internal
// linkage and could not refer to a definition in another source file.
const AssetTable& test_page_assets();
}

namespace tovelin::desktop {
namespace {

using tovelin::testing::read_file;

// Every file of the folder is in the table under its URL path, byte for byte, and nothing else.
void expect_table_matches_folder(const AssetTable& table, const std::filesystem::path& folder) {
  std::size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    // The walk also yields directories, which have no table entry of their own and must not be
    // counted.
    if (!e.is_regular_file()) continue;
    ++files;
    // generic_string gives forward slashes, and the leading slash turns the relative path into the
    // form the table uses, such as /assets/test-page.js.
    const std::string key = "/" + std::filesystem::relative(e.path(), folder).generic_string();
    const AssetEntry* entry = find_asset(table, key);
    // ASSERT needs a function returning void and leaves just this helper. The calling test goes on
    // to its next table.
    ASSERT_NE(entry, nullptr) << key;
    auto bytes = decompress_asset(*entry);
    ASSERT_TRUE(bytes.has_value()) << key;
    EXPECT_EQ(*bytes, read_file(e.path())) << key;
    // Compression can make a tiny or already compressed file slightly larger, so the stored size
    // may exceed the original by up to 63 bytes.
    EXPECT_LT(entry->size, entry->original_size + 64) << key;
  }
  // Each file was found above, so equal counts rule out entries that have no file behind them.
  EXPECT_EQ(table.entries.size(), files);
}

TEST(AssetTable, GeneratedTablesMatchTheFoldersTheyWereMadeFrom) {
  expect_table_matches_folder(test_page_assets(), TOVELIN_TEST_PAGE_DIR);
  expect_table_matches_folder(program_assets(), TOVELIN_UI_DIST_DIR);
}

TEST(AssetTable, InlineScriptHashesAreThoseOfTheDocumentsScripts) {
  const std::string html = read_file(std::filesystem::path(TOVELIN_TEST_PAGE_DIR) / "index.html");
  // [\s\S] is used because a dot does not match line breaks in this regex grammar. The lazy *?
  // stops at the first closing tag, and a script tag with attributes does not match at all.
  std::regex inline_script("<script>([\\s\\S]*?)</script>");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(html, m, inline_script));
  const AssetEntry* entry = find_asset(test_page_assets(), "/index.html");
  ASSERT_NE(entry, nullptr);
  // Full equality, not a search: the entry holds the hash of this one script and nothing else, so
  // a second inline script in the page would fail here.
  EXPECT_EQ(entry->inline_script_hashes, script_hash_source(m[1].str()));
  EXPECT_EQ(find_asset(test_page_assets(), "/assets/test-page.js")->inline_script_hashes, "");
}

TEST(AssetTable, LookupIsExactAndASizeMismatchIsRefused) {
  const auto& table = test_page_assets();
  // find_asset does no folding, trimming or index lookup. Those fallbacks belong to the server, so
  // "/index" finds nothing here.
  for (const char* key : {"/INDEX.HTML", "/index.html ", "index.html", "/index", "", "/assets/"}) {
    EXPECT_EQ(find_asset(table, key), nullptr) << key;
  }
  // A copy is altered because the table is const and shared by the other tests. Being off by one
  // byte is enough for decompression to refuse the entry.
  AssetEntry copy = *find_asset(table, "/index.html");
  copy.original_size += 1;
  EXPECT_FALSE(decompress_asset(copy).has_value());
}

TEST(AssetServer, PathsFallBackToHtmlIndexAndThePage) {
  AssetServer server(test_page_assets(), shell_csp("auth.example"), {});
  struct Case {
    const char* path;
    const char* served;  // the file whose bytes come back
  };
  // Rows that are not direct hits show the fallbacks: /about gains .html, /guide becomes a folder
  // index, and an unknown path returns the page with status 200 so that the page can handle its
  // own routes. That includes a missing script, which yields HTML and not a 404.
  const Case cases[] = {
      {"/index.html", "index.html"},
      {"/", "index.html"},
      {"", "index.html"},
      {"/meetings/some-id", "index.html"},
      {"/about", "about.html"},
      {"/guide", "guide/index.html"},
      {"/guide/", "guide/index.html"},
      {"/assets/test-page.css", "assets/test-page.css"},
      {"/assets/missing.js", "index.html"},
  };
  for (const auto& c : cases) {
    auto a = server.serve(c.path);
    EXPECT_EQ(a.status, 200) << c.path;
    EXPECT_EQ(a.body, read_file(std::filesystem::path(TOVELIN_TEST_PAGE_DIR) / c.served)) << c.path;
  }
  // The order decides which file wins: the exact path, then .html, then the folder's index, and
  // the main page last.
  EXPECT_EQ(lookup_candidates("/meetings/x"),
            (std::vector<std::string>{"/meetings/x", "/meetings/x.html", "/meetings/x/index.html",
                                      "/index.html"}));
}

TEST(AssetServer, ContentTypesComeFromThePathElseTheBytes) {
  struct Case {
    const char* path;
    const char* type;
  };
  // The last extension counts, so .js.map is JSON, and its case is ignored. A dot in a folder name
  // is not an extension. An empty result means that the path gives no answer.
  const Case by_path[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-a1.js", "text/javascript; charset=utf-8"},
      {"/assets/index-a1.js.map", "application/json"},
      {"/assets/index-a1.CSS", "text/css; charset=utf-8"},
      {"/assets/heebo-hebrew-wght-normal-x.woff2", "font/woff2"},
      {"/assets/tovelin-logo-x.png", "image/png"},
      {"/favicon.svg", "image/svg+xml"},
      {"/assets/noext", ""},
      {"/dir.d/noext", ""},
  };
  for (const auto& c : by_path) EXPECT_EQ(content_type_for_path(c.path), c.type) << c.path;
  // The PNG sample gives its length because it contains zero bytes. The wOF2 sample is built from
  // a plain literal and ends at its first zero byte, so four bytes must be enough. A byte order
  // mark and spaces before the doctype are skipped.
  const std::pair<std::string, const char*> by_bytes[] = {
      {std::string("\x89PNG\r\n\x1a\n\0\0", 10), "image/png"},
      {"wOF2\0\1", "font/woff2"},
      {"\xEF\xBB\xBF  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<svg xmlns=", "image/svg+xml"},
      {"GIF89a...", "image/gif"},
      {"random bytes", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& [bytes, type] : by_bytes) EXPECT_EQ(content_type_for_bytes(bytes), type) << bytes;
  AssetServer server(test_page_assets(), shell_csp("auth.example"), {});
  // Through the server, a path without an extension falls through to the check of the bytes.
  EXPECT_EQ(server.serve("/assets/blob-without-extension").content_type, "image/png");
}

TEST(AssetServer, HtmlCarriesThePolicyWithTheInlineAndInjectedScriptHashes) {
  AssetServer server(test_page_assets(), shell_csp("auth.example"), {"'sha256-INJECTED='"});
  // This path has no file and falls back to index.html, so the policy must carry that document's
  // inline hash, not one looked up by the requested path.
  auto page = server.serve("/meetings/abc");
  ASSERT_EQ(page.headers.size(), 1u);
  EXPECT_EQ(page.headers[0].first, "Content-Security-Policy");
  const std::string inline_hash(find_asset(test_page_assets(), "/index.html")->inline_script_hashes);
  // The whole header is compared, so directive order and spacing count too. The host given to
  // shell_csp appears twice in connect-src, once for https and once for wss, and the injected hash
  // follows the inline one.
  EXPECT_EQ(page.headers[0].second,
            "base-uri 'none'; "
            "connect-src 'self' ipc: http://ipc.localhost asset: http://asset.localhost "
            "https://asset.localhost http://127.0.0.1:* ws://127.0.0.1:* http://localhost:* "
            "ws://localhost:* https://* wss://* https://*.auth.example wss://*.auth.example; "
            "default-src 'self'; font-src 'self' data:; frame-ancestors 'none'; "
            "img-src 'self' data: blob: asset: http://asset.localhost; "
            "media-src 'self' blob: asset: http://asset.localhost; object-src 'none'; "
            "script-src 'self' " + inline_hash + " 'sha256-INJECTED='; "
            "style-src 'self' 'unsafe-inline'");
  // The policy is sent with HTML documents; scripts and styles get no extra headers.
  EXPECT_TRUE(server.serve("/assets/test-page.js").headers.empty());
  EXPECT_TRUE(server.serve("/assets/test-page.css").headers.empty());
}

TEST(AssetServer, ScriptHashesUseTheSha256Base64Form) {
  // Known digest of the empty text and of "alert(1)".
  EXPECT_EQ(script_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(script_hash_source("alert(1)"), "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='");
}

TEST(AssetServer, EveryWindowsInjectedScriptIsAdmittedByTheProgramsPolicy) {
  auto config = app_config(test_page_assets());
  auto page = config.serve_asset("/");
  ASSERT_FALSE(page.headers.empty());
  for (const auto& w : config.windows) {
    // The hash covers the exact script text including the label, so a single changed character, or
    // a window whose hash was left out, would get the script blocked by the policy.
    const std::string script = platform::injected_script_for(w.label);
    EXPECT_NE(page.headers[0].second.find(script_hash_source(script)), std::string::npos) << w.label;
  }
}

}  // namespace
}  // namespace tovelin::desktop
