#include "net/upload_buffers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "core/ids.h"
#include "support/capture_log.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"
#include "support/tls_test_server.h"

namespace tovelin::net {
namespace {
namespace fs = std::filesystem;

using testing::CannedResponse;
using testing::FileSizeLimit;
using testing::RecordedRequest;
using testing::TempDir;
using testing::read_file;
using testing::TestServer;

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                 static_cast<unsigned char>(bytes[i + 1]) << 8 | static_cast<unsigned char>(bytes[i + 2]);
    for (int k = 3; k >= 0; --k) out += kAlphabet[(v >> (6 * k)) & 63];
  }
  if (bytes.size() - i == 1) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string pattern(std::size_t size, char seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + static_cast<char>(i % 251));
  return out;
}

class UploadBuffers : public ::testing::Test {
 protected:
  fs::path buffer(const std::string& id) const { return dir_.path() / "http_upload_buffers" / id; }
  std::string begin() {
    auto id = begin_upload_buffer(dir_.path());
    EXPECT_TRUE(id.has_value());
    return id.value_or("");
  }
  TempDir dir_;
};

TEST_F(UploadBuffers, BeginMakesAnEmptyFileUnderARandomId) {
  std::string a = begin();
  std::string b = begin();
  EXPECT_NE(a, b);
  EXPECT_EQ(Uuid::parse(a)->to_string(), a);
  EXPECT_TRUE(fs::is_regular_file(buffer(a)));
  EXPECT_EQ(fs::file_size(buffer(a)), 0u);
}

TEST_F(UploadBuffers, AppendsAddUpInOrder) {
  std::string id = begin();
  ASSERT_TRUE(append_upload_buffer(dir_.path(), id, base64("first ")).has_value());
  ASSERT_TRUE(append_upload_buffer(dir_.path(), id, "").has_value());
  ASSERT_TRUE(append_upload_buffer(dir_.path(), id, base64("second")).has_value());
  EXPECT_EQ(read_file(buffer(id)), "first second");
}

TEST_F(UploadBuffers, SliceLimitsAreExact) {
  std::string id = begin();
  // Text length is checked before anything else, even the id.
  EXPECT_EQ(append_upload_buffer(dir_.path(), "bad.id", std::string(kMaxAppendBase64Bytes, 'A')).error(),
            AppError::internal("invalid buffer id"));
  EXPECT_EQ(append_upload_buffer(dir_.path(), "bad.id", std::string(kMaxAppendBase64Bytes + 1, 'A')).error(),
            AppError::internal("append chunk too large"));
  ASSERT_TRUE(append_upload_buffer(dir_.path(), id, base64(pattern(kMaxAppendBytes, 'a'))).has_value());
  EXPECT_EQ(append_upload_buffer(dir_.path(), id, base64(pattern(kMaxAppendBytes + 1, 'b'))).error(),
            AppError::internal("append chunk too large"));
  EXPECT_EQ(read_file(buffer(id)), pattern(kMaxAppendBytes, 'a'));
}

TEST_F(UploadBuffers, WholeBufferMayReachTwoGibibytesAndNoMore) {
  std::string id = begin();
  // A sparse file stands in for 2 GiB of appended slices.
  fs::resize_file(buffer(id), kMaxUploadBufferBytes - 3);
  ASSERT_TRUE(append_upload_buffer(dir_.path(), id, base64("abc")).has_value());
  EXPECT_EQ(fs::file_size(buffer(id)), kMaxUploadBufferBytes);
  EXPECT_EQ(append_upload_buffer(dir_.path(), id, base64("d")).error(),
            AppError::internal("upload buffer too large"));
  EXPECT_EQ(fs::file_size(buffer(id)), kMaxUploadBufferBytes);
}

TEST_F(UploadBuffers, RefusedAppendsLeaveTheFileAsItWas) {
  std::string id = begin();
  ASSERT_TRUE(append_upload_buffer(dir_.path(), id, base64("kept")).has_value());
  auto bad = append_upload_buffer(dir_.path(), id, "not base64!");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ErrorKind::kInternal);
  EXPECT_TRUE(bad.error().text().starts_with("bad base64: ")) << bad.error().text();
  EXPECT_EQ(read_file(buffer(id)), "kept");
}

// The data folder fills up in the middle of an append: the append fails and the buffer keeps
// only what was acknowledged, so later appends follow it directly.
TEST_F(UploadBuffers, AnAppendThatRunsOutOfSpaceLeavesTheBufferAsItWas) {
  std::string id = begin();
  const std::string first = pattern(300'000, 'a');
  const std::string last = pattern(100'000, 'c');
  ASSERT_TRUE(append_upload_buffer(dir_.path(), id, base64(first)).has_value());
  {
    FileSizeLimit full(first.size() + 50'000);
    auto cut = append_upload_buffer(dir_.path(), id, base64(pattern(200'000, 'b')));
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().kind(), ErrorKind::kStorage);
  }
  EXPECT_EQ(fs::file_size(buffer(id)), first.size());
  ASSERT_TRUE(append_upload_buffer(dir_.path(), id, base64(last)).has_value());
  EXPECT_TRUE(read_file(buffer(id)) == first + last);
}

TEST_F(UploadBuffers, AppendToABufferThatDoesNotExistIsAStorageFailure) {
  auto never = append_upload_buffer(dir_.path(), "never-begun", base64("x"));
  ASSERT_FALSE(never.has_value());
  EXPECT_EQ(never.error().kind(), ErrorKind::kStorage);
  EXPECT_FALSE(fs::exists(buffer("never-begun")));
}

TEST_F(UploadBuffers, IdRuleHoldsForAppendPutAndDiscard) {
  const std::string ids[] = {"", std::string(81, 'a'), "a.b", "a/b", "..", "a b", "\xC3\xA9"};
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    const AppError invalid = AppError::internal("invalid buffer id");
    EXPECT_EQ(append_upload_buffer(dir_.path(), id, base64("x")).error(), invalid);
    EXPECT_EQ(put_upload_buffer(dir_.path(), id, "https://api.tovelin.test/", {}).error(), invalid);
    EXPECT_EQ(discard_upload_buffer(dir_.path(), id).error(), invalid);
  }
  EXPECT_TRUE(upload_buffer_path(dir_.path(), std::string(80, 'Z')).has_value());
  EXPECT_TRUE(upload_buffer_path(dir_.path(), "A-z_09").has_value());
}

TEST_F(UploadBuffers, DiscardIgnoresAMissingFile) {
  std::string id = begin();
  ASSERT_TRUE(discard_upload_buffer(dir_.path(), id).has_value());
  EXPECT_FALSE(fs::exists(buffer(id)));
  EXPECT_TRUE(discard_upload_buffer(dir_.path(), id).has_value());
}

TEST_F(UploadBuffers, PutStreamsTheWholeBufferWithItsExactLengthAndRemovesIt) {
  TestServer server;
  server.set_handler([](const RecordedRequest&) {
    CannedResponse r;
    r.header_lines = {"ETag: \"abc\""};
    return r;
  });
  std::string id = begin();
  std::string expected;
  for (char seed : {'a', 'k', 'u'}) {
    std::string slice = pattern(524'288, seed);
    expected += slice;
    ASSERT_TRUE(append_upload_buffer(dir_.path(), id, base64(slice)).has_value());
  }
  testing::CaptureLog log;
  auto result = put_upload_buffer(dir_.path(), id, server.base("storage.tovelin.test") + "/b/o?X-Sig=1",
                                  {{"Content-Type", "audio/ogg"}, {"Content-Length", "1"}});
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->headers.at("etag"), "\"abc\"");
  ASSERT_EQ(server.request_count(), 1u);
  const auto r = server.requests()[0];
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.target, "/b/o?X-Sig=1");
  EXPECT_FALSE(r.chunked);
  EXPECT_EQ(r.header("content-length"), std::to_string(expected.size()));
  EXPECT_EQ(r.header_count("content-length"), 1u);
  EXPECT_EQ(r.header("content-type"), "audio/ogg");
  EXPECT_FALSE(r.header("expect").has_value());
  EXPECT_TRUE(r.body == expected);
  EXPECT_FALSE(fs::exists(buffer(id)));
  auto done = log.events_named("http_put_upload_buffer_done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].field("status"), "200");
  EXPECT_EQ(done[0].field("bytes"), std::to_string(expected.size()));
}

TEST_F(UploadBuffers, AnyAnswerRemovesTheBufferAndAnEmptyBufferSendsAnEmptyBody) {
  TestServer server;
  server.set_handler([](const RecordedRequest&) {
    CannedResponse r;
    r.status = 403;
    r.reason = "Forbidden";
    r.body = "<Error>expired</Error>";
    return r;
  });
  std::string id = begin();
  auto result = put_upload_buffer(dir_.path(), id, server.base("storage.tovelin.test") + "/o", {});
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(result->status, 403);
  EXPECT_EQ(result->body, "<Error>expired</Error>");
  EXPECT_EQ(server.requests()[0].header("content-length"), "0");
  EXPECT_FALSE(fs::exists(buffer(id)));
  EXPECT_TRUE(discard_upload_buffer(dir_.path(), id).has_value());
  // A put of a buffer that is gone reads nothing and sends nothing.
  auto again = put_upload_buffer(dir_.path(), id, server.base("storage.tovelin.test") + "/o", {});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), ErrorKind::kStorage);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(UploadBuffers, FailedSendKeepsTheBufferForAnotherTry) {
  TestServer rogue(TestServer::Transport::kTls, TestServer::Certificate::kRogue);
  TestServer server;
  std::string id = begin();
  ASSERT_TRUE(append_upload_buffer(dir_.path(), id, base64("same bytes")).has_value());

  auto tls = put_upload_buffer(dir_.path(), id, rogue.base("storage.tovelin.test") + "/o", {});
  ASSERT_FALSE(tls.has_value());
  EXPECT_EQ(tls.error().kind(), ErrorKind::kStorage);
  EXPECT_TRUE(tls.error().text().starts_with("http_put failed: ")) << tls.error().text();
  auto header = put_upload_buffer(dir_.path(), id, server.base("storage.tovelin.test") + "/o",
                                  {{"X-Meta", "a\r\nX-Injected: 1"}});
  ASSERT_FALSE(header.has_value());
  EXPECT_TRUE(header.error().text().starts_with("http_put failed: invalid header")) << header.error().text();
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(read_file(buffer(id)), "same bytes");

  auto retry = put_upload_buffer(dir_.path(), id, server.base("storage.tovelin.test") + "/o", {});
  ASSERT_TRUE(retry.has_value()) << retry.error().text();
  EXPECT_EQ(server.requests()[0].body, "same bytes");
}

TEST_F(UploadBuffers, TemporaryRedirectSendsTheFileAgainFromItsStart) {
  TestServer server;
  server.set_handler([](const RecordedRequest& r) {
    if (r.target == "/first") return CannedResponse::redirect(307, "/second");
    return CannedResponse::ok();
  });
  std::string id = begin();
  const std::string bytes = pattern(300'000, 'q');
  ASSERT_TRUE(append_upload_buffer(dir_.path(), id, base64(bytes)).has_value());
  auto result = put_upload_buffer(dir_.path(), id, server.base("storage.tovelin.test") + "/first", {});
  ASSERT_TRUE(result.has_value()) << result.error().text();
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_TRUE(server.requests()[1].body == bytes);
  EXPECT_EQ(server.requests()[1].method, "PUT");
  EXPECT_EQ(server.requests()[1].header("content-length"), std::to_string(bytes.size()));
}

TEST_F(UploadBuffers, PutChecksTheUrlBeforeTheBuffer) {
  auto result = put_upload_buffer(dir_.path(), "bad.id", "https://elsewhere.test/", {});
  EXPECT_EQ(result.error(), AppError::internal("host not allowed: elsewhere.test"));
}

TEST_F(UploadBuffers, OnlyARegularFileInsideTheDataFolderIsABuffer) {
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "victim") << "victim";
  // Something else in a buffer's place: refused at once, never followed or waited on.
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> places = {
      {"a link", [&](const fs::path& p) { fs::create_symlink(outside / "victim", p); }},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const auto& [name, make] : places) {
    SCOPED_TRACE(name);
    const std::string id = begin();
    fs::remove(buffer(id));
    make(buffer(id));
    auto appended = append_upload_buffer(dir_.path(), id, base64("payload"));
    ASSERT_FALSE(appended.has_value());
    EXPECT_EQ(appended.error().kind(), ErrorKind::kStorage);
    auto put = put_upload_buffer(dir_.path(), id, "https://storage.tovelin.test/o", {});
    ASSERT_FALSE(put.has_value());
    EXPECT_EQ(put.error().kind(), ErrorKind::kStorage);
  }
  // The buffer folder itself a link: nothing is created or written there.
  fs::remove_all(dir_.path() / "http_upload_buffers");
  fs::create_directory_symlink(outside, dir_.path() / "http_upload_buffers");
  EXPECT_FALSE(begin_upload_buffer(dir_.path()).has_value());
  EXPECT_FALSE(append_upload_buffer(dir_.path(), "victim", base64("payload")).has_value());
  EXPECT_EQ(read_file(outside / "victim"), "victim");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  EXPECT_EQ(fs::status(outside).permissions() & fs::perms::others_read, fs::perms::others_read);
}

TEST_F(UploadBuffers, BuffersAreTheUsersAloneWhateverTheUmask) {
  const mode_t saved = ::umask(0);
  const std::string id = begin();
  ::umask(saved);
  EXPECT_EQ(fs::status(buffer(id)).permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(dir_.path() / "http_upload_buffers").permissions(), fs::perms(0700));
}

}  // namespace
}  // namespace tovelin::net
