/*
 * Sends requests through http_request to a local test server and checks both ends: the result the
 * caller gets and the request the server recorded. A test that needs a particular answer installs
 * a handler before its first call, then reads server.requests() or request_count() afterwards. The
 * count shows whether a failure came before anything was sent or after some hop. Refusals of the
 * caller's own host, scheme, method or body size are AppError::internal values, while failures
 * during the transfer have ErrorKind::kStorage and a text prefix naming the stage. HTTP error
 * statuses are not failures at all but ordinary results.
 */
#include "net/http_bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "support/capture_log.h"
#include "support/tls_test_server.h"

namespace tovelin::net {
namespace {

using testing::CannedResponse;
using testing::CaptureLog;
using testing::RecordedRequest;
using testing::TestServer;

// Names of the development configuration: two allowed hosts and one that is not allowed; all
// three connect to 127.0.0.1.
constexpr std::string_view kApi = "api.tovelin.test";
constexpr std::string_view kStorage = "storage.tovelin.test";
constexpr std::string_view kElsewhere = "elsewhere.test";

// A body of nullopt and an empty body are different requests: the first goes out without
// Content-Length, the second with Content-Length: 0.
HttpCall call(std::string method, std::string url, HeaderList headers = {},
              std::optional<std::string> body = std::nullopt) {
  return {std::move(method), std::move(url), std::move(headers), std::move(body)};
}

// The ASSERT keeps error() from being read on a success, but it returns only from this helper, so
// the calling test carries on. The text is compared by prefix because the detail after it may
// vary.
void expect_error(const Result<HttpResponseOut>& result, ErrorKind kind, std::string_view prefix) {
  ASSERT_FALSE(result.has_value()) << "status " << result->status;
  EXPECT_EQ(result.error().kind(), kind) << result.error().text();
  EXPECT_TRUE(result.error().text().starts_with(prefix)) << result.error().text();
}

TEST(HttpRequest, SendsExactlyTheCallersRequestAndReturnsTheWholeResponse) {
  TestServer server;
  server.set_handler([](const RecordedRequest&) {
    CannedResponse r;
    r.status = 201;
    r.reason = "Created";
    r.header_lines = {"X-Request-Id: abc", "Content-Type: application/json"};
    r.body = R"({"id":"7"})";
    return r;
  });
  CaptureLog log;
  // The method is in lower case and must arrive as POST. HOST, Connection and content-length are
  // given with wrong values and in mixed case: the client sets or omits these itself, so the
  // caller's versions must be dropped whatever their spelling.
  auto result = http_request(call("post", server.base(kApi) + "/v1/meetings?token=secret",
                                  {{"Authorization", "Bearer t0ken"},
                                   {"Content-Type", "application/json"},
                                   {"X-Empty", ""},
                                   {"HOST", "evil.example"},
                                   {"Connection", "close"},
                                   {"content-length", "999"}},
                                  R"({"title":"x"})"));
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(result->status, 201);
  EXPECT_EQ(result->body, R"({"id":"7"})");
  EXPECT_EQ(result->headers.at("x-request-id"), "abc");
  EXPECT_EQ(result->headers.at("content-type"), "application/json");
  // The first 23 characters are enough to pin the key order, status before headers, as well as the
  // number being written without quotes.
  EXPECT_EQ(dump_json(write_http_response_json(*result)).substr(0, 23), R"({"status":201,"headers")");

  ASSERT_EQ(server.request_count(), 1u);
  const RecordedRequest r = server.requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/meetings?token=secret");
  EXPECT_EQ(r.body, R"({"title":"x"})");
  // The length is known before sending, so the body must go out with a Content-Length, not in
  // chunks.
  EXPECT_FALSE(r.chunked);
  EXPECT_EQ(r.server_name, kApi);
  EXPECT_EQ(r.header("host"), std::string(kApi) + ":" + std::to_string(server.port()));
  // The length is counted from the 13 bytes of {"title":"x"}; the caller's 999 would leave the
  // server waiting for bytes that never come.
  EXPECT_EQ(r.header("content-length"), "13");
  EXPECT_EQ(r.header("authorization"), "Bearer t0ken");
  EXPECT_EQ(r.header("content-type"), "application/json");
  // header() yields an optional, so this tells a header sent with an empty value from one that was
  // left out.
  EXPECT_EQ(r.header("x-empty"), "");
  EXPECT_EQ(r.header_count("host"), 1u);
  // Nothing of the client's own.
  for (const char* absent : {"accept", "expect", "user-agent", "connection", "accept-encoding"}) {
    EXPECT_FALSE(r.header(absent).has_value()) << absent;
  }
  // Host, Content-Length, Authorization, Content-Type and X-Empty make five. The total catches an
  // added header that the list of absent names does not foresee.
  EXPECT_EQ(r.headers.size(), 5u);

  auto done = log.events_named("http_request_done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].target, "tovelin_lib::http_client");
  EXPECT_EQ(done[0].field("status"), "201");
  // The body {"id":"7"} is 10 bytes long.
  EXPECT_EQ(done[0].field("bytes"), "10");
  // Scheme, host and path only: the query may carry a token.
  EXPECT_EQ(done[0].field("url"), server.base(kApi) + "/v1/meetings");
}

TEST(HttpRequest, RefusalsComeFirstAndSendNothing) {
  TestServer server;
  const std::string api = server.base(kApi);
  struct Case {
    HttpCall call;
    const char* error;
  };
  // One byte over the limit, the smallest body that must be refused.
  const std::string big(kMaxRequestBodyBytes + 1, 'x');
  // In the case with the @ sign the allowed name and port become user information, and the host
  // really addressed is elsewhere.test. The check must therefore use the parsed host and not look
  // for an allowed name at the start of the text.
  const Case cases[] = {
      {call("GET", server.base(kElsewhere) + "/"), "host not allowed: elsewhere.test"},
      {call("GET", "https://127.0.0.1:" + std::to_string(server.port()) + "/"),
       "host not allowed: 127.0.0.1"},
      {call("GET", "http://api.tovelin.test:" + std::to_string(server.port()) + "/"),
       "only https urls are allowed"},
      {call("GET", api + "@elsewhere.test:" + std::to_string(server.port()) + "/"),
       "host not allowed: elsewhere.test"},
      {call("OPTIONS", api + "/"), "method not allowed"},
      {call("CONNECT", "https://elsewhere.test/"), "host not allowed: elsewhere.test"},
      {call("TRACE", api + "/", {}, big), "method not allowed"},
      {call("POST", api + "/", {}, big), "request body too large"},
  };
  for (const auto& c : cases) {
    auto result = http_request(c.call);
    ASSERT_FALSE(result.has_value()) << c.call.url;
    // The whole error is compared, kind and text, so a case cannot pass by being refused for
    // another reason.
    EXPECT_EQ(result.error(), AppError::internal(c.error)) << c.call.url;
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpRequest, BodyOfExactlyTwoMebibytesIsSent) {
  TestServer server;
  std::string body(kMaxRequestBodyBytes, 'b');
  // Different first and last bytes make a body that lost or shifted an end compare unequal, which
  // a run of equal letters would show only by its length.
  body[0] = 'a';
  body.back() = 'z';
  auto result = http_request(call("PUT", server.base(kApi) + "/big", {}, body));
  ASSERT_TRUE(result.has_value()) << result.error().text();
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].body, body);
  EXPECT_EQ(server.requests()[0].header("content-length"), std::to_string(body.size()));
  // Some HTTP clients, libcurl among them, add Expect: 100-continue to large bodies and then wait
  // for the server's go-ahead. This one must not.
  EXPECT_FALSE(server.requests()[0].header("expect").has_value());
}

TEST(HttpRequest, MethodsAndBodiesGoOutAsGiven) {
  TestServer server;
  struct Case {
    const char* method;
    std::optional<std::string> body;
    const char* sent_method;
    std::optional<std::string> content_length;
  };
  // An absent content_length means the header must be missing, not zero. The GET with an empty
  // string shows that the presence of a body decides this, not the method.
  const Case cases[] = {
      {"get", std::nullopt, "GET", std::nullopt},
      {"delete", std::nullopt, "DELETE", std::nullopt},
      {"Patch", std::string("{}"), "PATCH", std::string("2")},
      {"POST", std::string(""), "POST", std::string("0")},
      {"get", std::string(""), "GET", std::string("0")},
      {"HEAD", std::nullopt, "HEAD", std::nullopt},
  };
  server.set_handler([](const RecordedRequest&) { return CannedResponse::ok("body-of-get"); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // The server is shared by all cases, so each one measures the growth of the count instead of
    // its total.
    std::size_t before = server.request_count();
    auto result = http_request(call(c.method, server.base(kApi) + "/m", {}, c.body));
    ASSERT_TRUE(result.has_value()) << result.error().text();
    ASSERT_EQ(server.request_count(), before + 1);
    const auto r = server.requests().back();
    EXPECT_EQ(r.method, c.sent_method);
    EXPECT_EQ(r.header("content-length"), c.content_length);
    // The handler offers the same body to every method, but a response to HEAD has none, so the
    // result must be empty there.
    EXPECT_EQ(result->body, std::string_view(c.sent_method) == "HEAD" ? "" : "body-of-get");
  }
}

// A 404 or 500 still gives a value with its status and body; the error side is kept for requests
// that brought back no complete response.
TEST(HttpRequest, ErrorStatusesAreResults) {
  TestServer server;
  server.set_handler([](const RecordedRequest& r) {
    CannedResponse c;
    c.status = r.target == "/missing" ? 404 : 500;
    c.reason = "Whatever";
    c.body = "nope";
    return c;
  });
  for (const char* path : {"/missing", "/broken"}) {
    auto result = http_request(call("GET", server.base(kApi) + path));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, std::string_view(path) == "/missing" ? 404 : 500);
    EXPECT_EQ(result->body, "nope");
  }
}

TEST(HttpRequest, ResponseHeadersAndBodyAreReadAsText) {
  TestServer server;
  // The lines cover a value beyond ASCII, a tab inside a value, a repeated name, a repeated name
  // whose later value is not valid text, and a name in mixed case.
  server.set_handler([](const RecordedRequest&) {
    CannedResponse r;
    r.header_lines = {"X-Latin: caf\xC3\xA9", "X-Tab: a\tb", "X-Twice: first", "X-Twice: second",
                      "X-Mixed: ok", "X-Mixed: bad\xFF", "MiXeD-Case: v"};
    r.body = "ok \xFF\xFE and \xD7\xA9";
    return r;
  });
  CaptureLog log;
  auto result = http_request(call("GET", server.base(kApi) + "/h"));
  ASSERT_TRUE(result.has_value()) << result.error().text();
  // The value is valid UTF-8, yet the header is left out whole instead of being passed on altered.
  // The body is treated differently: its bad bytes are replaced.
  EXPECT_FALSE(result->headers.contains("x-latin"));
  EXPECT_EQ(result->headers.at("x-tab"), "a\tb");
  EXPECT_EQ(result->headers.at("x-twice"), "second");
  // A later duplicate replaces an earlier one, as x-twice shows, but the unusable second x-mixed
  // is skipped before it can do so, and the first value stays.
  EXPECT_EQ(result->headers.at("x-mixed"), "ok");
  EXPECT_EQ(result->headers.at("mixed-case"), "v");
  // FF and FE each turn into their own U+FFFD, written EF BF BD, while the valid pair D7 A9 passes
  // unchanged.
  EXPECT_EQ(result->body, "ok \xEF\xBF\xBD\xEF\xBF\xBD and \xD7\xA9");
  auto done = log.events_named("http_request_done");
  ASSERT_EQ(done.size(), 1u);
  // The log counts the converted text: 12 bytes were served, but two of them grew to three bytes
  // each, so the event says 16.
  EXPECT_EQ(done[0].field("bytes"), std::to_string(result->body.size()));
}

// /hop/N redirects to /hop/N-1; /hop/0 answers.
void serve_redirect_chain(TestServer& server) {
  server.set_handler([](const RecordedRequest& r) {
    // Skips the five characters of "/hop/", so "/hop/10" gives 10. A target without a number there
    // would make stoi throw.
    int n = std::stoi(r.target.substr(5));
    if (n == 0) return CannedResponse::ok("arrived");
    return CannedResponse::redirect(302, "/hop/" + std::to_string(n - 1));
  });
}

// Starting at /hop/N takes exactly N redirects and N + 1 requests to arrive, so the number in the
// path is the number of redirects tested.
TEST(HttpRequest, FollowsTenRedirectsButNotEleven) {
  TestServer server;
  serve_redirect_chain(server);
  auto ten = http_request(call("GET", server.base(kApi) + "/hop/10"));
  ASSERT_TRUE(ten.has_value()) << ten.error().text();
  EXPECT_EQ(ten->body, "arrived");
  // The first request plus ten followed redirects, /hop/10 down to /hop/0.
  EXPECT_EQ(server.request_count(), 11u);

  auto eleven = http_request(call("GET", server.base(kApi) + "/hop/11"));
  expect_error(eleven, ErrorKind::kStorage, "http_request failed: too many redirects");
  // The second chain also sends 11 requests, /hop/11 down to /hop/1. The answer to the last is the
  // eleventh redirect, which is refused, so /hop/0 is not asked for.
  EXPECT_EQ(server.request_count(), 11u + 11u);
}

TEST(HttpRequest, RedirectsLeavingTheAllowedHostsFailBeforeAnythingIsSent) {
  TestServer server;
  const std::string port = std::to_string(server.port());
  server.set_handler([&](const RecordedRequest& r) {
    if (r.target == "/to-elsewhere") {
      return CannedResponse::redirect(302, "https://elsewhere.test:" + port + "/stolen");
    }
    if (r.target == "/to-http") {
      return CannedResponse::redirect(301, "http://api.tovelin.test:" + port + "/plain");
    }
    if (r.target == "/to-userinfo") {
      // The allowed name is only user information here; the host is elsewhere.test.
      return CannedResponse::redirect(307, "https://api.tovelin.test@elsewhere.test:" + port + "/");
    }
    return CannedResponse::ok("should not be reached");
  });
  for (const char* path : {"/to-elsewhere", "/to-http", "/to-userinfo"}) {
    SCOPED_TRACE(path);
    std::size_t before = server.request_count();
    auto result = http_request(call("GET", server.base(kApi) + path));
    // The first URL was acceptable, so this is a failed transfer with kind kStorage, unlike a
    // refusal of the caller's own URL.
    expect_error(result, ErrorKind::kStorage, "http_request failed: redirect refused: ");
    EXPECT_EQ(server.request_count(), before + 1);
  }
}

TEST(HttpRequest, CredentialsStayWithTheirOrigin) {
  TestServer server;
  const std::string storage = server.base(kStorage);
  server.set_handler([&](const RecordedRequest& r) {
    if (r.target == "/same") return CannedResponse::redirect(307, "/same-done");
    // Both names lead to the same server and port, so the host name alone makes this another
    // origin.
    if (r.target == "/cross") return CannedResponse::redirect(307, storage + "/cross-done");
    return CannedResponse::ok();
  });
  const HeaderList headers = {{"Authorization", "Bearer secret"},
                              {"Cookie", "session=1"},
                              {"Proxy-Authorization", "Basic x"},
                              {"apikey", "publishable-key"},
                              {"X-Keep", "kept"}};
  ASSERT_TRUE(http_request(call("GET", server.base(kApi) + "/same", headers)).has_value());
  ASSERT_TRUE(http_request(call("GET", server.base(kApi) + "/cross", headers)).has_value());
  auto requests = server.requests();
  // Each call is a redirect and its follow-up: 0 is /same, 1 is /same-done, 2 is /cross and 3 is
  // /cross-done.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].header("authorization"), "Bearer secret");
  EXPECT_EQ(requests[1].header("cookie"), "session=1");
  EXPECT_EQ(requests[1].header("apikey"), "publishable-key");
  EXPECT_EQ(requests[3].server_name, kStorage);
  EXPECT_FALSE(requests[3].header("authorization").has_value());
  EXPECT_FALSE(requests[3].header("cookie").has_value());
  EXPECT_FALSE(requests[3].header("proxy-authorization").has_value());
  // The key header is not a standard credential header, so it must be named in the client's own
  // rule to be dropped. X-Keep below shows that ordinary headers still cross.
  EXPECT_FALSE(requests[3].header("apikey").has_value());
  EXPECT_EQ(requests[3].header("x-keep"), "kept");
}

TEST(HttpRequest, RedirectStatusesChangeTheMethodAsHttpSays) {
  TestServer server;
  server.set_handler([](const RecordedRequest& r) {
    if (r.target.starts_with("/r")) {
      // The status is read from the path: "/r303" answers 303. The target "/done" does not begin
      // with "/r", so the second request ends the chain.
      return CannedResponse::redirect(std::stoi(r.target.substr(2)), "/done");
    }
    return CannedResponse::ok();
  });
  struct Case {
    const char* method;
    int status;
    const char* then;
    bool body_kept;
  };
  // A 303 turns every method here except HEAD into GET. A 301 or 302 does so just for POST, while
  // PUT and DELETE stay as they are. A 307 or 308 keeps both method and body.
  const Case cases[] = {
      {"POST", 303, "GET", false},  {"PUT", 303, "GET", false},  {"HEAD", 303, "HEAD", false},
      {"POST", 302, "GET", false},  {"POST", 301, "GET", false}, {"PUT", 302, "PUT", true},
      {"POST", 307, "POST", true},  {"PUT", 308, "PUT", true},   {"DELETE", 301, "DELETE", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status));
    std::optional<std::string> body;
    // HEAD and DELETE are sent without a body, so body_kept is false for them because there was
    // none, not because it was dropped.
    if (std::string_view(c.method) != "HEAD" && std::string_view(c.method) != "DELETE") {
      body = "payload";
    }
    std::size_t before = server.request_count();
    auto result = http_request(call(c.method, server.base(kApi) + "/r" + std::to_string(c.status),
                                    {{"Content-Type", "text/plain"}}, body));
    ASSERT_TRUE(result.has_value()) << result.error().text();
    ASSERT_EQ(server.request_count(), before + 2);
    const auto second = server.requests().back();
    EXPECT_EQ(second.target, "/done");
    EXPECT_EQ(second.method, c.then);
    EXPECT_EQ(second.body, c.body_kept ? "payload" : "");
    // Content headers go with the body when the method turns into GET.
    EXPECT_EQ(second.header("content-type").has_value(), std::string_view(c.then) == c.method);
  }
}

TEST(HttpRequest, HeadersThatCouldSplitTheRequestFailTheSend) {
  TestServer server;
  // Line breaks and NUL are tried in values, and a space and a line break in names. The NUL case
  // passes its length, 8, because a string built from the bare literal would end at "nul".
  const HeaderList bad[] = {
      {{"X-Ok", "fine"}, {"X-Bad", "v\r\nX-Injected: 1"}},
      {{"X-Bad", "line\nfeed"}},
      {{"X-Bad", std::string("nul\0byte", 8)}},
      {{"Bad Name", "v"}},
      {{"X-Injected: 1\r\nX", "v"}},
  };
  for (const auto& headers : bad) {
    auto result = http_request(call("GET", server.base(kApi) + "/", headers));
    // One bad header fails the whole call, even beside a good one as in the first case; dropping
    // it silently would send a request the caller did not ask for.
    expect_error(result, ErrorKind::kStorage, "http_request failed: invalid header");
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpRequest, SendsTheSerializedUrlNotTheCallersText) {
  TestServer server;
  // The scheme and host are put in lower case, "a/.." is resolved, the backslash becomes a slash,
  // the space and quotes are percent-encoded, and the fragment is not sent. Checking and sending
  // the same serialized form leaves no second reading of the text.
  auto result = http_request(
      call("GET", "HTTPS://API.Tovelin.TEST:" + std::to_string(server.port()) +
                      "/v1/a/../b c\\d?q=\"x\"#fragment"));
  ASSERT_TRUE(result.has_value()) << result.error().text();
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/v1/b%20c/d?q=%22x%22");
  EXPECT_EQ(server.requests()[0].server_name, kApi);
}

// A backslash ends the host in an https URL just as a slash does, so the rest is path. A parser
// that took it for an ordinary character would see elsewhere.test as the host; the name checked
// and the name connected to must be the same.
TEST(HttpRequest, BackslashUserinfoTrickReachesTheCheckedHost) {
  TestServer server;
  auto result = http_request(call("GET", server.base(kApi) + "\\@elsewhere.test/"));
  ASSERT_TRUE(result.has_value()) << result.error().text();
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].server_name, kApi);
  EXPECT_EQ(server.requests()[0].target, "/@elsewhere.test/");
}

TEST(HttpRequest, CertificateFromAnUntrustedAuthorityIsRefused) {
  TestServer rogue(TestServer::Transport::kTls, TestServer::Certificate::kRogue);
  // The host is an allowed one, so the call gets past the host check and the failure comes from
  // the certificate. The zero count below shows that the Authorization header was not delivered.
  auto result = http_request(call("GET", rogue.base(kApi) + "/", {{"Authorization", "Bearer x"}}));
  expect_error(result, ErrorKind::kStorage, "http_request failed: ");
  EXPECT_EQ(rogue.request_count(), 0u);
}

// The parsed roots are kept between calls: every call, from any thread, must still verify the
// server against them, and open its own connection with a TLS session of its own.
TEST(HttpRequest, EveryCallVerifiesOnItsOwnConnectionAndSession) {
  TestServer trusted;
  TestServer rogue(TestServer::Transport::kTls, TestServer::Certificate::kRogue);
  constexpr int kRounds = 3;
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  std::atomic<int> refused{0};
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing t. The rest may be
    // references, since the threads are joined before those objects go away.
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        auto ok = http_request(call("GET", trusted.base(kApi) + "/t" + std::to_string(t)));
        if (ok.has_value() && ok->status == 200) ++good;
        // Good and rogue servers alternate in each thread, so a verification result carried over
        // from one call to the next would show up as a wrong count.
        auto bad = http_request(call("GET", rogue.base(kApi) + "/"));
        if (!bad.has_value() && bad.error().text().starts_with("http_request failed: ")) ++refused;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), kRounds * kThreads);
  EXPECT_EQ(refused.load(), kRounds * kThreads);
  EXPECT_EQ(rogue.request_count(), 0u);

  auto requests = trusted.requests();
  ASSERT_EQ(requests.size(), static_cast<std::size_t>(kRounds * kThreads));
  std::set<std::size_t> connections;
  for (const auto& r : requests) {
    connections.insert(r.connection);
    EXPECT_FALSE(r.session_reused) << "connection " << r.connection;
  }
  // The set drops repeated connection numbers, so equal sizes mean that the 12 requests used 12
  // connections.
  EXPECT_EQ(connections.size(), requests.size());
}

TEST(HttpRequest, BodyCutShortIsABodyReadFailure) {
  TestServer server;
  server.set_handler([](const RecordedRequest&) {
    CannedResponse r = CannedResponse::ok("partial");
    r.missing_body_bytes = 100;
    return r;
  });
  auto result = http_request(call("GET", server.base(kApi) + "/cut"));
  // Headers arrived before the failure, so the prefix differs from that of a failed send. The
  // bytes already received are not returned as if they were the whole body.
  expect_error(result, ErrorKind::kStorage, "http body read failed: ");
}

TEST(HttpRequest, CallsInFlightDoNotWaitForEachOther) {
  TestServer server;
  std::promise<void> release;
  // A shared_future can be copied, which lets the handler, itself copyable, hand the gate to the
  // response it returns.
  std::shared_future<void> gate = release.get_future().share();
  server.set_handler([&](const RecordedRequest& r) {
    CannedResponse c = CannedResponse::ok(r.target);
    if (r.target == "/slow") c.gate = gate;
    return c;
  });
  auto slow = std::async(std::launch::async, [&] {
    return http_request(call("GET", server.base(kApi) + "/slow"));
  });
  // Makes sure the slow request has reached the server before the fast one starts; otherwise the
  // two might not overlap.
  ASSERT_TRUE(server.wait_for_requests(1));
  auto fast = http_request(call("GET", server.base(kApi) + "/fast"));
  ASSERT_TRUE(fast.has_value()) << fast.error().text();
  EXPECT_EQ(fast->body, "/fast");
  // A wait of zero only asks for the state: timeout means that the slow call is still held at the
  // gate after the fast one has finished.
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Must come before slow.get(), which would otherwise wait for a response that nothing releases.
  release.set_value();
  auto slow_result = slow.get();
  ASSERT_TRUE(slow_result.has_value()) << slow_result.error().text();
  EXPECT_EQ(slow_result->body, "/slow");
}

TEST(HttpRequest, ProxyEnvironmentIsIgnored) {
  TestServer server;
  // A proxy that would swallow the request; the client must go straight to the server.
  ::setenv("https_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  auto result = http_request(call("GET", server.base(kApi) + "/direct"));
  ::unsetenv("https_proxy");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("ALL_PROXY");
  // Checked after the variables are removed: a failing ASSERT leaves the test at once and would
  // otherwise leave the proxy settings to later tests.
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
}  // namespace tovelin::net
