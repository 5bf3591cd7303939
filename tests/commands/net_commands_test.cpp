/*
 * Exercises the network commands end to end: each call goes through the real command table and
 * dispatcher to a local TLS server, with a recording shell standing in for the save dialog. The
 * server keeps the requests it received, so tests compare both what the command sent and what it
 * replied. Commands with a dialog need the test thread to act as the main loop, since posted work
 * waits in the shell until run_posted() is called. HTTP answers, refused addresses, buffer files
 * and cancelled dialogs are each followed through to the reply and to the files left on disk.
 */
#include "commands/net_commands.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "commands/app_state.h"
#include "support/capture_log.h"
#include "support/recording_shell.h"
#include "support/temp_dir.h"
#include "support/tls_test_server.h"

namespace tovelin::commands {
namespace {
namespace fs = std::filesystem;

using testing::CannedResponse;
using testing::RecordingShell;
using testing::RecordedRequest;
using testing::TempDir;
using testing::read_file;
using testing::TestServer;

class NetCommands : public ::testing::Test {
 protected:
  // Queued posts let a test decide when the dialog is answered. The default answer is a path in
  // "saved", which a test can replace before its call.
  NetCommands() : shell_({}, RecordingShell::PostMode::kQueued) {
    shell_.set_save_dialog_answer(dir_.path() / "saved" / "chosen.docx");
    dispatcher_.manage_state(
        std::make_shared<AppState>(dir_.path() / "data", nullptr, nullptr, AudioKey({})));
    dispatcher_.set_shell(&shell_);
    // Only the dialog's target folder is made here; "data" is left to the commands that need it.
    fs::create_directories(dir_.path() / "saved");
  }

  // Sends one command and waits (generously) for its one reply. With a dialog, the test thread
  // plays the main loop: the command's worker posts the dialog there and waits for the answer.
  Reply call(std::string_view name, Json args, bool dialog = false) {
    // Shared with the callback, so a reply that arrives after the wait below has given up still
    // finds a live promise.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    bool known = dispatcher_.invoke_handler(name, Payload{std::move(args), false}, Caller{"main"},
                                            [promise](Reply r) { promise->set_value(std::move(r)); });
    EXPECT_TRUE(known) << name;
    if (dialog) {
      EXPECT_TRUE(shell_.wait_for_posts(shell_.posted_count() + 1)) << "no dialog posted";
      shell_.run_posted();
    }
    // Turns a command that does not reply into a reported failure instead of a test run that
    // hangs.
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not reply";
      return {};
    }
    return future.get();
  }

  TempDir dir_;
  RecordingShell shell_;
  Dispatcher dispatcher_;
  TestServer server_;
};

TEST_F(NetCommands, AllSixAreInTheTableWithTheirKinds) {
  // The flag is the async column: the three commands that transfer data are async, the three that
  // only handle the buffer file are not.
  const std::pair<std::string_view, bool> rows[] = {
      {"http_request", true},
      {"begin_http_upload_buffer", false},
      {"append_http_upload_buffer", false},
      {"http_put_upload_buffer", true},
      {"discard_http_upload_buffer", false},
      {"save_export_download", true},
  };
  for (const auto& [name, async] : rows) {
    auto it = std::ranges::find(command_table(), name, &CommandSpec::name);
    ASSERT_NE(it, command_table().end()) << name;
    EXPECT_EQ(it->async, async) << name;
  }
}

TEST_F(NetCommands, HttpRequestRepliesWithTheResponseRecord) {
  server_.set_handler([](const RecordedRequest&) {
    CannedResponse r;
    // A 404 is still a successful command: the reply is ok and carries the status, leaving its
    // meaning to the caller.
    r.status = 404;
    r.reason = "Not Found";
    r.header_lines = {"X-A: 1"};
    r.body = "missing";
    return r;
  });
  // The lower-case method and the unknown member "extra" must both be accepted.
  Reply reply = call("http_request",
                     {{"request",
                       {{"method", "get"},
                        {"url", server_.base("api.tovelin.test") + "/v1/x"},
                        {"headers", {{"Authorization", "Bearer t"}}},
                        {"extra", Json::array({1, 2})}}}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  ASSERT_TRUE(reply.value.is_object());
  // Collects the keys in reply order, which pins the order as well as the set; sorted keys would
  // put body first.
  std::vector<std::string> members;
  for (const auto& [key, value] : reply.value.items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"status", "headers", "body"}));
  EXPECT_EQ(reply.value["status"], 404);
  // The order of the header members carries no meaning.
  EXPECT_EQ(nlohmann::json::parse(reply.value["headers"].dump()),
            (nlohmann::json{{"x-a", "1"}, {"content-length", "7"}}));
  EXPECT_EQ(reply.value["body"], "missing");
  // Shows that the caller's header was sent on, not just accepted.
  EXPECT_EQ(server_.requests().at(0).header("authorization"), "Bearer t");
}

TEST_F(NetCommands, HttpRequestErrorsReachTheUiAsCodes) {
  testing::CaptureLog log;
  // The host is refused before any connection. The caller sees only the internal code, while the
  // log names the host.
  Reply refused = call("http_request", {{"request", {{"method", "GET"}, {"url", "https://elsewhere.test/"}}}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value.dump(), R"({"code":"internal","hint":null})");
  ASSERT_EQ(log.count("app_error"), 1u);
  EXPECT_EQ(log.events_named("app_error")[0].field("detail"), "\"host not allowed: elsewhere.test\"");

  // Records that cannot be read at all: a missing field, wrong types for the headers or one value,
  // and the array form with two of four elements.
  const std::pair<Json, std::string> bad_records[] = {
      {Json{{"method", "GET"}}, "missing field `url`"},
      {Json{{"method", "GET"}, {"url", "https://x"}, {"headers", nullptr}}, "expected a map"},
      {Json{{"method", "GET"}, {"url", "https://x"}, {"headers", {{"a", 1}}}}, "expected a string"},
      {Json::array({"GET", "https://x"}), "invalid length 2, expected struct HttpRequestIn with 4 elements"},
      {Json("GET"), "expected struct HttpRequestIn"},
  };
  for (const auto& [record, text] : bad_records) {
    Reply reply = call("http_request", {{"request", record}});
    ASSERT_FALSE(reply.ok);
    ASSERT_TRUE(reply.value.is_string()) << reply.value.dump();
    // Looks for a part of the text, since the reply is longer than the piece that matters here.
    EXPECT_NE(reply.value.get<std::string>().find(text), std::string::npos) << reply.value.dump();
  }
  // Covers the refused host as well as the bad records: nothing reached the server.
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(NetCommands, SlowTransfersAreAllInFlightAtOnceAndHoldUpNothingElse) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  // Every answer except the one for /fast is held until the gate opens, so the slow transfers stay
  // in flight as long as the test wants.
  server_.set_handler([gate](const RecordedRequest& r) {
    CannedResponse answer = CannedResponse::ok("done " + r.target);
    if (r.target != "/fast") answer.gate = gate;
    return answer;
  });
  std::vector<std::future<Reply>> replies;
  // Starts a command without waiting and keeps its future, unlike call(), which would block on the
  // closed gate.
  auto start = [&](std::string_view name, Json args) {
    auto promise = std::make_shared<std::promise<Reply>>();
    replies.push_back(promise->get_future());
    EXPECT_TRUE(dispatcher_.invoke_handler(name, Payload{std::move(args), false}, Caller{"main"},
                                           [promise](Reply r) { promise->set_value(std::move(r)); }));
  };
  // More slow transfers than the async workers, of every kind.
  for (int i = 0; i < 6; ++i) {
    start("http_request", {{"request", {{"method", "GET"},
                                        {"url", fmt::format("{}/slow/{}", server_.base("api.tovelin.test"), i)}}}});
  }
  // Has to be answered while six requests are already held. The buffer stays empty, which is
  // enough for the upload below.
  Reply begun = call("begin_http_upload_buffer", Json::object());
  ASSERT_TRUE(begun.ok) << begun.value.dump();
  start("http_put_upload_buffer", {{"request", {{"bufferId", begun.value}, {"url", server_.base("storage.tovelin.test") + "/put"}}}});
  start("save_export_download", {{"url", server_.base("api.tovelin.test") + "/export"}, {"defaultFilename", "e.txt"}});
  // Six requests, one upload and one export make eight. If waiting transfers used up workers, some
  // of them would not arrive before the gate opens.
  EXPECT_TRUE(server_.wait_for_requests(8)) << server_.request_count() << " of 8 reached the server";

  // Another call is answered while all of them wait.
  Reply fast = call("http_request", {{"request", {{"method", "GET"}, {"url", server_.base("api.tovelin.test") + "/fast"}}}});
  ASSERT_TRUE(fast.ok) << fast.value.dump();
  EXPECT_EQ(fast.value["body"], "done /fast");

  // Counted before the release: once released, the export may post its dialog at once.
  const auto posts_before = shell_.posted_count();
  // Opens the gate for all held answers at once, as they share one future.
  release.set_value();
  EXPECT_TRUE(shell_.wait_for_posts(posts_before + 1)) << "no export dialog posted";
  // Must run before the replies are awaited: the export replies only after its dialog was
  // answered, and that happens on this thread.
  shell_.run_posted();
  for (auto& reply : replies) {
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    Reply r = reply.get();
    EXPECT_TRUE(r.ok) << r.value.dump();
  }
}

TEST_F(NetCommands, UploadBufferRoundTrip) {
  Reply begun = call("begin_http_upload_buffer", Json::object());
  ASSERT_TRUE(begun.ok) << begun.value.dump();
  const std::string id = begun.value.get<std::string>();
  // The id doubles as the file name, which lets the test follow the buffer on disk.
  const fs::path file = dir_.path() / "data" / "http_upload_buffers" / id;
  EXPECT_TRUE(fs::exists(file));
  // Each slice is complete base64 with its own padding, so slices are decoded one by one and the
  // bytes joined.
  for (const char* slice : {"T2dnUw==", "AAAA"}) {  // "OggS", then three zero bytes
    Reply appended = call("append_http_upload_buffer", {{"bufferId", id}, {"dataBase64", slice}});
    ASSERT_TRUE(appended.ok) << appended.value.dump();
    EXPECT_TRUE(appended.value.is_null());
  }
  Reply put = call("http_put_upload_buffer",
                   {{"request", {{"bufferId", id}, {"url", server_.base("storage.tovelin.test") + "/o"}}}});
  ASSERT_TRUE(put.ok) << put.value.dump();
  EXPECT_EQ(put.value["status"], 200);
  // The length is given because the text holds zero bytes, at which a plain literal would end: 4 +
  // 3 = 7.
  EXPECT_EQ(server_.requests().at(0).body, std::string("OggS\0\0\0", 7));
  // A successful upload removes its buffer, so the caller does not have to discard it.
  EXPECT_FALSE(fs::exists(file));
  // Discarding a buffer that is already gone succeeds, so cleaning up twice does no harm. An id
  // that is not a plain name is an error instead.
  Reply discarded = call("discard_http_upload_buffer", {{"bufferId", id}});
  EXPECT_TRUE(discarded.ok);
  Reply invalid = call("discard_http_upload_buffer", {{"bufferId", "../x"}});
  EXPECT_EQ(invalid.value.dump(), R"({"code":"internal","hint":null})");
}

TEST_F(NetCommands, SaveExportDownloadWritesWhereTheUserChose) {
  server_.set_handler([](const RecordedRequest&) { return CannedResponse::ok("the export"); });
  // The suggested name carries a folder step and two characters that file names may not hold on
  // some platforms.
  Reply saved = call("save_export_download", {{"url", server_.base("api.tovelin.test") + "/e.docx"},
                                              {"defaultFilename", "../Weekly: sync?.docx"}},
                       /*dialog=*/true);
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  EXPECT_EQ(saved.value, true);
  // The content goes to the path the dialog returned, not to the suggested name.
  EXPECT_EQ(read_file(dir_.path() / "saved" / "chosen.docx"), "the export");
  auto shown = shell_.save_dialogs();
  ASSERT_EQ(shown.size(), 1u);
  // The folder part is dropped, and ':' and '?' each become an underscore; the space and the
  // extension stay.
  EXPECT_EQ(shown[0].default_filename, "Weekly_ sync_.docx");
  EXPECT_EQ(shown[0].filters.at(0).name, "Word");
}

TEST_F(NetCommands, CancelledExportWritesNothing) {
  // An empty answer stands for the user closing the dialog and replaces the path set by the
  // fixture.
  shell_.set_save_dialog_answer(std::nullopt);
  Reply reply = call("save_export_download", {{"url", server_.base("api.tovelin.test") + "/e.txt"},
                                              {"defaultFilename", "e.txt"}},
                     /*dialog=*/true);
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  // Cancelling is no error: the reply is ok with false, where a saved export gives true.
  EXPECT_EQ(reply.value, false);
  EXPECT_TRUE(fs::is_empty(dir_.path() / "saved"));
}

TEST_F(NetCommands, RefusedExportOpensNoDialog) {
  // An error status ends an export, although http_request passes one on as a normal reply.
  server_.set_handler([](const RecordedRequest&) {
    CannedResponse r;
    r.status = 500;
    return r;
  });
  // Called without the dialog flag, since none may be posted. The address is refused as internal,
  // while the 500 from the allowed host becomes storage_failure.
  Reply unsafe = call("save_export_download", {{"url", "http://example.com/x"}, {"defaultFilename", "x"}});
  EXPECT_EQ(unsafe.value.dump(), R"({"code":"internal","hint":null})");
  Reply failed = call("save_export_download", {{"url", server_.base("api.tovelin.test") + "/x"},
                                               {"defaultFilename", "x"}});
  EXPECT_EQ(failed.value.dump(), R"({"code":"storage_failure","hint":null})");
  EXPECT_TRUE(shell_.save_dialogs().empty());
}

}  // namespace
}  // namespace tovelin::commands
