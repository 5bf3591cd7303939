/*
 * Checks fetching an exported document and saving it: the download with its address, redirect,
 * status, size and certificate rules, the save dialog, and the write to disk. Downloads run
 * against local servers over TLS or plain HTTP, whose recorded requests show what was really sent.
 * The dialog tests queue posted work, so another thread must run or drop it while the caller
 * waits. The write tests inspect the files left in a temporary directory.
 */
#include "net/export_download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <sstream>
#include <future>
#include <thread>

#include "support/recording_shell.h"
#include "support/temp_dir.h"
#include "support/tls_test_server.h"

namespace tovelin::net {
namespace {
namespace fs = std::filesystem;

using testing::CannedResponse;
using testing::RecordedRequest;
using testing::TempDir;
using testing::read_file;
using testing::TestServer;

using testing::RecordingShell;

// Plays the main loop: runs what the worker posted once it has been posted.
std::thread main_loop(RecordingShell& shell) {
  // The shell is captured by reference and must outlive the thread. Callers join before their
  // first ASSERT, because an ASSERT returns from the test and destroying an unjoined std::thread
  // ends the program.
  return std::thread([&shell] {
    if (shell.wait_for_posts(1)) shell.run_posted();
  });
}

TEST(ExportDownload, DownloadsOverHttpsAndLoopbackHttp) {
  TestServer tls;
  TestServer plain(TestServer::Transport::kPlain);
  tls.set_handler([](const RecordedRequest&) { return CannedResponse::ok("docx bytes"); });
  plain.set_handler([](const RecordedRequest&) { return CannedResponse::ok("txt bytes"); });
  auto a = download_export(tls.base("api.tovelin.test") + "/export/1.docx?sig=x");
  ASSERT_TRUE(a.has_value()) << a.error().text();
  EXPECT_EQ(*a, "docx bytes");
  auto b = download_export("http://127.0.0.1:" + std::to_string(plain.port()) + "/export/1.txt");
  ASSERT_TRUE(b.has_value()) << b.error().text();
  EXPECT_EQ(*b, "txt bytes");
  auto c = download_export(plain.base("localhost") + "/e");
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(tls.requests()[0].method, "GET");
  // The query has to reach the server unchanged along with the path.
  EXPECT_EQ(tls.requests()[0].target, "/export/1.docx?sig=x");
}

TEST(ExportDownload, RefusedUrlsSendNothing) {
  TestServer plain(TestServer::Transport::kPlain);
  const std::string port = std::to_string(plain.port());
  for (const std::string& url : {"http://127.0.0.1:" + port + "@elsewhere.test:" + port + "/",
                                "http://elsewhere.test:" + port + "/",
                                "http://127.0.0.2:" + port + "/", std::string("http://127.0.0.1")}) {
    auto result = download_export(url);
    ASSERT_FALSE(result.has_value()) << url;
    EXPECT_EQ(result.error(), AppError::internal("unsafe download url")) << url;
  }
  EXPECT_EQ(plain.request_count(), 0u);
}

// HTTPS may move to another HTTPS host, and loopback HTTP may move up to HTTPS. HTTPS may not move
// down to loopback HTTP, although that address is accepted as a first one, and loopback HTTP may
// not move to HTTP elsewhere.
TEST(ExportDownload, RedirectsFollowTheSameRuleAndNeverDropToHttp) {
  TestServer tls;
  TestServer plain(TestServer::Transport::kPlain);
  const std::string http_port = std::to_string(plain.port());
  tls.set_handler([&](const RecordedRequest& r) {
    if (r.target == "/to-https") return CannedResponse::redirect(302, "https://storage.tovelin.test:" + std::to_string(tls.port()) + "/file");
    if (r.target == "/to-loopback-http") return CannedResponse::redirect(302, "http://127.0.0.1:" + http_port + "/file");
    return CannedResponse::ok("from tls");
  });
  plain.set_handler([&](const RecordedRequest& r) {
    if (r.target == "/to-elsewhere") return CannedResponse::redirect(302, "http://elsewhere.test:" + http_port + "/file");
    if (r.target == "/to-tls") return CannedResponse::redirect(301, tls.base("elsewhere.test") + "/file");
    return CannedResponse::ok("from plain");
  });
  auto followed = download_export(tls.base("api.tovelin.test") + "/to-https");
  ASSERT_TRUE(followed.has_value()) << followed.error().text();
  EXPECT_EQ(*followed, "from tls");
  auto upgraded = download_export(plain.base("127.0.0.1") + "/to-tls");
  ASSERT_TRUE(upgraded.has_value()) << upgraded.error().text();
  EXPECT_EQ(*upgraded, "from tls");

  for (const std::string& url : {tls.base("api.tovelin.test") + "/to-loopback-http",
                                plain.base("127.0.0.1") + "/to-elsewhere"}) {
    auto refused = download_export(url);
    ASSERT_FALSE(refused.has_value()) << url;
    // A refused redirect is a storage error with its own prefix, unlike a refused first address,
    // which is the internal error "unsafe download url".
    EXPECT_EQ(refused.error().kind(), ErrorKind::kStorage);
    EXPECT_TRUE(refused.error().text().starts_with("redirect refused: ")) << refused.error().text();
  }
  EXPECT_EQ(plain.request_count(), 2u);  // /to-tls and /to-elsewhere, never /file
}

TEST(ExportDownload, StatusOutsideTwoHundredsFails) {
  TestServer tls;
  tls.set_handler([](const RecordedRequest&) {
    CannedResponse r;
    r.status = 404;
    // Unlike the standard phrase on purpose: the error must name the status by its number, giving
    // "Not Found", and not repeat the server's words.
    r.reason = "Gone Fishing";
    return r;
  });
  auto result = download_export(tls.base("api.tovelin.test") + "/x");
  EXPECT_EQ(result.error(), AppError::storage("download status 404 Not Found"));
}

TEST(ExportDownload, SizeLimitIsTwentyFiveMebibytes) {
  TestServer tls;
  tls.set_handler([](const RecordedRequest& r) {
    // The limit is inclusive: a body of exactly kMaxExportBytes passes and one more byte fails.
    std::size_t size = r.target == "/exact" ? kMaxExportBytes : kMaxExportBytes + 1;
    return CannedResponse::ok(std::string(size, 'e'));
  });
  auto exact = download_export(tls.base("api.tovelin.test") + "/exact");
  ASSERT_TRUE(exact.has_value()) << exact.error().text();
  EXPECT_EQ(exact->size(), kMaxExportBytes);
  auto over = download_export(tls.base("api.tovelin.test") + "/over");
  EXPECT_EQ(over.error(), AppError::internal("export too large"));
}

TEST(ExportDownload, UntrustedCertificateIsASendFailure) {
  TestServer rogue(TestServer::Transport::kTls, TestServer::Certificate::kRogue);
  auto result = download_export(rogue.base("api.tovelin.test") + "/x");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::kStorage);
  // The connection fails in the TLS handshake, before an HTTP request can be sent.
  EXPECT_EQ(rogue.request_count(), 0u);
}

TEST(SaveDialog, RunsOnTheShellsMainLoopWithTheNameAndOneFilter) {
  TempDir dir;
  RecordingShell shell({}, RecordingShell::PostMode::kQueued);
  shell.set_save_dialog_answer(dir.path() / "chosen.docx");
  // Started first, because run_save_dialog blocks this thread until the posted dialog has been
  // run.
  std::thread loop = main_loop(shell);
  auto chosen = run_save_dialog(&shell, {"Meeting.DOCX", export_filter("Meeting.DOCX")});
  loop.join();
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, dir.path() / "chosen.docx");
  auto shown = shell.save_dialogs();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].default_filename, "Meeting.DOCX");
  ASSERT_EQ(shown[0].filters.size(), 1u);
  // The filter comes from the extension whatever its case: ".DOCX" gives "Word" with "docx", while
  // the suggested file name keeps its capitals.
  EXPECT_EQ(shown[0].filters[0].name, "Word");
  EXPECT_EQ(shown[0].filters[0].extensions, std::vector<std::string>{"docx"});
}

TEST(SaveDialog, CancelIsNoPathAndALostAnswerIsAnError) {
  RecordingShell cancelling({}, RecordingShell::PostMode::kQueued);
  cancelling.set_save_dialog_answer(std::nullopt);
  std::thread loop = main_loop(cancelling);
  auto cancelled = run_save_dialog(&cancelling, {"a.txt", export_filter("a.txt")});
  loop.join();
  ASSERT_TRUE(cancelled.has_value());
  // Two layers: the outer result says the dialog ran, the inner optional is empty because the user
  // chose nothing.
  EXPECT_FALSE(cancelled->has_value());

  // A shell that drops the queued dialog (shutting down) never answers: the wait ends anyway.
  RecordingShell dropping({}, RecordingShell::PostMode::kQueued);
  auto waiting = std::async(std::launch::async, [&dropping] {
    return run_save_dialog(&dropping, {"a.txt", export_filter("a.txt")});
  });
  // Without this wait, clear() could run before the dialog is queued and would drop nothing.
  ASSERT_TRUE(dropping.wait_for_posts(1));
  dropping.clear();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto lost = waiting.get();
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().kind(), ErrorKind::kInternal);
  // A null shell gives an error instead of a wait.
  EXPECT_EQ(run_save_dialog(nullptr, {"a.txt", export_filter("a.txt")}).error().kind(),
            ErrorKind::kInternal);
}

TEST(SaveExportBody, ReplacesAnExistingFileWhole) {
  TempDir dir;
  const fs::path target = dir.path() / "export.txt";
  // Longer than the new text, so a write over it without truncating would leave a tail. The
  // unnamed stream closes at the end of the statement, so the content is in the file before the
  // save.
  std::ofstream(target) << "old content that is longer than the new";
  ASSERT_TRUE(save_export_body(target, "new").has_value());
  EXPECT_EQ(read_file(target), "new");
  // One entry means that no temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  EXPECT_EQ(save_export_body("relative.txt", "x").error().kind(), ErrorKind::kStorage);
}

TEST(SaveExportBody, AFileNamedLikeATemporaryIsLeftAndModesAreTheUsers) {
  TempDir dir;
  const fs::path target = dir.path() / "notes.txt";
  const fs::path users_own = dir.path() / "notes.txt.tmp";
  std::ofstream(users_own) << "the user's own file";
  std::ofstream(target) << "old";
  fs::permissions(target, fs::perms(0644), fs::perm_options::replace);
  // The umask belongs to the whole process, so it is fixed for the two saves and put back before
  // an ASSERT can return. With 022, a new file asked for with 0666 gets 0644.
  const mode_t saved = ::umask(022);
  auto replaced = save_export_body(target, "new");
  auto created = save_export_body(dir.path() / "new.txt", "fresh");
  ::umask(saved);
  ASSERT_TRUE(replaced.has_value()) << replaced.error().text();
  ASSERT_TRUE(created.has_value()) << created.error().text();
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(read_file(users_own), "the user's own file");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(dir.path() / "new.txt").permissions(), fs::perms(0644));
  // Nothing else is left beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
}

TEST(SaveExportBody, FailedWriteLeavesTheExistingFileAlone) {
  TempDir dir;
  const fs::path target = dir.path() / "export.docx";
  // At 3000 bytes the old file fits under the 4096 limit set below; the 10,000 new bytes do not.
  const std::string old(3000, 'o');
  std::ofstream(target) << old;
  // A file size limit makes the write fail part way, as a full disk would.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit previous{};
  ::getrlimit(RLIMIT_FSIZE, &previous);
  // Lowers only the soft limit, which a process may raise again without privileges. It is restored
  // right after the save, before the checks.
  rlimit small = previous;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = save_export_body(target, std::string(10'000, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &previous);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::kStorage);
  EXPECT_EQ(read_file(target), old);
}

}  // namespace
}  // namespace tovelin::net
