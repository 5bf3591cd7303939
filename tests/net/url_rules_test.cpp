#include <gtest/gtest.h>

#include "net/url.h"
#include "net/url_rules.h"

namespace tovelin::net {
namespace {

struct ParseCase {
  const char* input;
  const char* serialized;  // null: the parse must fail
  const char* host;
};

// What a browser makes of these texts is what goes on the wire.
TEST(UrlParse, SerializesTheWayBrowsersDo) {
  const ParseCase cases[] = {
      {"HTTPS://API.Example.COM/a/../b?q=1#frag", "https://api.example.com/b?q=1#frag",
       "api.example.com"},
      {"https://host.example:443/x", "https://host.example/x", "host.example"},
      {"https://host.example:8443", "https://host.example:8443/", "host.example"},
      {"http://host.example:80/", "http://host.example/", "host.example"},
      {"  https://host.example/p\t\n ", "https://host.example/p", "host.example"},
      {"https://host.example/a b/\"c\"?x y'#f g", "https://host.example/a%20b/%22c%22?x%20y%27#f%20g",
       "host.example"},
      {"https://host.example/%2e/./x/%2E%2e/y", "https://host.example/y", "host.example"},
      {"https://host.example/\xC3\xA9", "https://host.example/%C3%A9", "host.example"},
      // A backslash is a slash: the host ends before it.
      {"https://allowed.example\\@elsewhere.example/", "https://allowed.example/@elsewhere.example/",
       "allowed.example"},
      {"https:\\\\host.example\\a\\b", "https://host.example/a/b", "host.example"},
      // Everything before the last "@" is credentials.
      {"https://user:pa@ss@host.example/", "https://user:pa%40ss@host.example/", "host.example"},
      {"https://allowed.example@elsewhere.example/", "https://allowed.example@elsewhere.example/",
       "elsewhere.example"},
      {"https://M\xC3\x9CNCHEN.example/", "https://xn--mnchen-3ya.example/", "xn--mnchen-3ya.example"},
      {"https://ex%41mple.com/", "https://example.com/", "example.com"},
      {"https://0x7f.1/", "https://127.0.0.1/", "127.0.0.1"},
      {"https://2130706433/", "https://127.0.0.1/", "127.0.0.1"},
      {"https://[::1]:8443/", "https://[::1]:8443/", "[::1]"},
      // IPv6 in the standard's all-hex form, never with a dotted IPv4 tail.
      {"https://[::ffff:127.0.0.1]/", "https://[::ffff:7f00:1]/", "[::ffff:7f00:1]"},
      {"https://[::127.0.0.1]/", "https://[::7f00:1]/", "[::7f00:1]"},
      {"https://[0:0:0:0:0:0:0:0]/", "https://[::]/", "[::]"},
      {"https://[2001:DB8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]/", "[2001:db8::1:0:0:1]"},
      {"https://[1:0:2:0:0:3:4:5]/", "https://[1:0:2::3:4:5]/", "[1:0:2::3:4:5]"},
      {"https://[1:0:0:2:0:0:3:4]/", "https://[1::2:0:0:3:4]/", "[1::2:0:0:3:4]"},
      {"https://[1:2:3:4:5:6:7:0]/", "https://[1:2:3:4:5:6:7:0]/", "[1:2:3:4:5:6:7:0]"},
      {"https://[1::]/", "https://[1::]/", "[1::]"},
      {"https:host.example/x", "https://host.example/x", "host.example"},
      {"relative/path", nullptr, nullptr},
      {"https://", nullptr, nullptr},
      {"https://user@/", nullptr, nullptr},
      {"https://host.example:99999/", nullptr, nullptr},
      {"https://host.example:8a/", nullptr, nullptr},
      {"https://exa mple.com/", nullptr, nullptr},
      {"https://exa%20mple.com/", nullptr, nullptr},
      {"https://[::1/", nullptr, nullptr},
      {"https://256.0.0.1/", nullptr, nullptr},
      {"https://xn--a.example/", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse_url(c.input);
    if (c.serialized == nullptr) {
      EXPECT_FALSE(url.has_value()) << url->serialize();
      continue;
    }
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->serialize(), c.serialized);
    EXPECT_EQ(url->host(), c.host);
  }
}

TEST(UrlParse, ResolvesRedirectTargetsAgainstTheCurrentUrl) {
  auto base = parse_url("https://api.example.com:8443/v1/items/7?x=1");
  ASSERT_TRUE(base.has_value());
  const std::pair<const char*, const char*> cases[] = {
      {"/other", "https://api.example.com:8443/other"},
      {"next", "https://api.example.com:8443/v1/items/next"},
      {"../up", "https://api.example.com:8443/v1/up"},
      {"?y=2", "https://api.example.com:8443/v1/items/7?y=2"},
      {"//cdn.example.com/f", "https://cdn.example.com/f"},
      {"\\\\cdn.example.com\\f", "https://cdn.example.com/f"},
      {"http://plain.example/", "http://plain.example/"},
      {"https://Other.Example/z", "https://other.example/z"},
  };
  for (const auto& [location, expected] : cases) {
    SCOPED_TRACE(location);
    auto url = parse_url(location, &*base);
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->serialize(), expected);
  }
}

TEST(UrlParse, RedactedFormDropsCredentialsQueryAndFragment) {
  auto url = parse_url("https://u:secret@host.example:8443/upload/a?X-Signature=abc#f");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->redacted(), "https://host.example:8443/upload/a");
  EXPECT_EQ(url->request_text(), "https://u:secret@host.example:8443/upload/a?X-Signature=abc");
}

// One entry of every kind the allowed host list has.
const std::vector<AllowedHost> kList = {
    {"product.com", HostRule::kDomainAndBelow},   // the product web domain
    {"api.product.com", HostRule::kExact},        // the product API host
    {"containers.app", HostRule::kBelowOnly},     // shared container-hosting domain
    {"auth.cloud", HostRule::kBelowOnly},         // shared domain of auth projects
    {"storage.example", HostRule::kDomainAndBelow},  // object storage
    {"api.example", HostRule::kExact},            // the storage provider's general API
};

TEST(AllowedHosts, EachRuleAcceptsExactlyItsHosts) {
  const std::pair<const char*, bool> cases[] = {
      {"product.com", true},
      {"www.product.com", true},
      {"a.b.product.com", true},
      {"api.product.com", true},
      {"evilproduct.com", false},
      {"product.com.evil.net", false},
      {"containers.app", false},
      {"tovelin-api.containers.app", true},
      {"evilcontainers.app", false},
      {"auth.cloud", false},
      {"project.auth.cloud", true},
      {"storage.example", true},
      {"bucket.storage.example", true},
      {"xstorage.example", false},
      {"api.example", true},
      {"sub.api.example", false},
      {".product.com", true},
      {"", false},
      {"127.0.0.1", false},
  };
  for (const auto& [host, accepted] : cases) {
    EXPECT_EQ(host_is_allowed(host, kList), accepted) << host;
  }
}

struct CheckCase {
  const char* url;
  const char* error;  // null: accepted
  const char* host;
};

TEST(CheckUrlAllowed, RefusesWithTheTextsTheCallersKnow) {
  const CheckCase cases[] = {
      {"HTTPS://API.PRODUCT.COM/v1/x", nullptr, "api.product.com"},
      {"https://WWW.Product.Com/", nullptr, "www.product.com"},
      {"http://api.product.com/v1/x", "only https urls are allowed", nullptr},
      {"mailto:someone@product.com", "only https urls are allowed", nullptr},
      {"https://WWW.EVIL.NET/", "host not allowed: www.evil.net", nullptr},
      {"https://127.0.0.1/", "host not allowed: 127.0.0.1", nullptr},
      {"https://[::1]/", "host not allowed: [::1]", nullptr},
      {"https://[::ffff:127.0.0.1]/", "host not allowed: [::ffff:7f00:1]", nullptr},
      {"https://containers.app/", "host not allowed: containers.app", nullptr},
      {"https://auth.cloud/", "host not allowed: auth.cloud", nullptr},
      {"https://evilproduct.com/", "host not allowed: evilproduct.com", nullptr},
      // The host sent is the host checked, whatever the user-name and backslash tricks.
      {"https://api.product.com@evil.net/", "host not allowed: evil.net", nullptr},
      {"https://api.product.com:443@evil.net/", "host not allowed: evil.net", nullptr},
      {"https://evil.net\\@api.product.com/", "host not allowed: evil.net", nullptr},
      {"https://api.product.com\\@evil.net/", nullptr, "api.product.com"},
      {"https://user:pw@api.product.com/", nullptr, "api.product.com"},
      {"https://b\xC3\xBC" "cher.product.com/", nullptr, "xn--bcher-kva.product.com"},
      {"https://api.product.com%2eevil.net/", "host not allowed: api.product.com.evil.net", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = check_url_allowed(c.url, kList);
    if (c.error != nullptr) {
      ASSERT_FALSE(url.has_value());
      EXPECT_EQ(url.error(), AppError::internal(c.error));
    } else {
      ASSERT_TRUE(url.has_value()) << url.error().text();
      EXPECT_EQ(url->host(), c.host);
    }
  }
  auto bad = check_url_allowed("not a url", kList);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ErrorKind::kInternal);
  EXPECT_TRUE(bad.error().text().starts_with("invalid url: ")) << bad.error().text();
}

TEST(CheckExportUrl, KeepsTheTextRuleAndChecksTheParsedUrl) {
  const std::pair<const char*, bool> cases[] = {
      {"https://files.example.net/e.docx", true},
      {"HTTPS://files.example.net/e.docx", true},
      {"http://127.0.0.1/", true},
      {"http://127.0.0.1:8787/export/1.txt", true},
      {"HTTP://LOCALHOST:8787/x", true},
      {"http://localhost/x.srt", true},
      {"http://127.0.0.1", false},
      {"http://localhost", false},
      {"http://127.0.0.2/x", false},
      {"http://example.com/x", false},
      {"http://127.0.0.1.evil.net/x", false},
      {"http://localhost.evil.net/x", false},
      {"http://127.0.0.1:1@elsewhere.net/", false},
      {"http://localhost:80@127.0.0.1/", false},
      {"http://127.0.0.1:99999/", false},
      {"ftp://127.0.0.1/x", false},
      {"https://", false},
      {" https://files.example.net/", false},
  };
  for (const auto& [url, accepted] : cases) {
    SCOPED_TRACE(url);
    auto checked = check_export_url(url);
    EXPECT_EQ(checked.has_value(), accepted);
    if (!checked) {
      EXPECT_EQ(checked.error(), AppError::internal("unsafe download url"));
    }
  }
}

}  // namespace
}  // namespace tovelin::net
