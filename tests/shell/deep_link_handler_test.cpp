// The tovelin: scheme's URL handler: the shell test host makes itself the handler in a private
// HOME and XDG folders, and `gio open` of a tovelin URL reaches the running instance.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "host_process.h"
#include "support/temp_dir.h"

// Starts the shell test host with its own HOME and XDG folders and looks at the two files that
// decide who opens a tovelin URL: the desktop entry under data/applications and the choices in
// config/mimeapps.list. Cases that need an earlier state write these files before the host starts,
// then wait for its page to load and read them again. One case also runs gio through run_with in
// the same environment and waits for the URL to arrive in the page.
extern char** environ;

namespace tovelin::testing {
namespace {

// Serves both as the file name of the desktop entry and as the value looked for in mimeapps.list.
const std::string kEntryName = std::string(TOVELIN_APPLICATION_ID) + ".desktop";

// A missing file reads as empty text, so a search in it simply finds nothing.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream is closed at the end of the statement, so the text is written out before
  // a host starts and reads it.
  std::ofstream(path) << text;
}

// Whether the user's choices in the private HOME name the program's entry for the scheme.
bool handles_scheme(const TempDir& dir) {
  // Matches only when the entry stands directly after the equals sign, as the first choice for the
  // scheme.
  return read_file(dir.path() / "config" / "mimeapps.list")
             .find("x-scheme-handler/tovelin=" + kEntryName) != std::string::npos;
}

// Runs a program with the hosts' environment; its exit code, or -1.
int run_with(const HostEnvironment& env, std::vector<std::string> args) {
  // envp and argv only point into the strings of vars and args. Both vectors must stay alive and
  // unchanged until the spawn, and both pointer arrays end with a null.
  std::vector<std::string> vars = env.variables();
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  // A program ended by a signal has no exit code and gives -1 too, the same as one that could not
  // be started.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(DeepLinkHandler, GioOpenOfATovelinUrlReachesTheRunningInstance) {
  const std::string missing = missing_services();
  ASSERT_TRUE(missing.empty()) << missing;
  TempDir dir;
  HostEnvironment env{dir.path()};
  HostProcess host(env, {});
  ASSERT_TRUE(host.connect()) << host.output();
  // The page keeps the list of events that is searched below, so it has to be loaded before the
  // URL is sent.
  ASSERT_TRUE(host.wait_for("main", "return !!(window.__testPage && window.__testPage.loaded);"));

  const auto entry = dir.path() / "data" / "applications" / kEntryName;
  // The path is quoted and %u stands outside the quotes, where the opener puts the URL.
  EXPECT_NE(read_file(entry).find("Exec=\"" + std::string(TOVELIN_SHELL_TEST_HOST) + "\" %u"),
            std::string::npos)
      << read_file(entry);
  EXPECT_TRUE(handles_scheme(dir));

  // Exit code 0 says only that gio found and started a handler. Whether the URL reached the
  // running host is seen in the page's events, which may take a moment, hence the wait.
  ASSERT_EQ(run_with(env, {"gio", "open", "tovelin://auth/verify?code=x"}), 0);
  ASSERT_TRUE(host.wait_for(
      "main",
      "return window.__testPage.events.some(e => e.name === 'tovelin://second-instance' && "
      "JSON.stringify(e.payload).includes('tovelin://auth/verify?code=x'));"))
      << host.output();
}

TEST(DeepLinkHandler, AnotherHandlerAndAnotherCopysEntryAreLeftAlone) {
  const std::string missing = missing_services();
  ASSERT_TRUE(missing.empty()) << missing;
  {
    // The user chose another program for the scheme.
    TempDir dir;
    HostEnvironment env{dir.path()};
    const std::string chosen = "[Default Applications]\nx-scheme-handler/tovelin=other.desktop\n";
    // In place before the host starts, as the host must find the user's choice already made.
    write_file(dir.path() / "config" / "mimeapps.list", chosen);
    write_file(dir.path() / "data" / "applications" / "other.desktop",
               "[Desktop Entry]\nType=Application\nName=Other\nExec=true %u\n"
               "MimeType=x-scheme-handler/tovelin;\n");
    HostProcess host(env, {});
    ASSERT_TRUE(host.connect()) << host.output();
    ASSERT_TRUE(host.wait_for("main", "return !!(window.__testPage && window.__testPage.loaded);"));
    // Compared as a whole, so even an added line would be noticed.
    EXPECT_EQ(read_file(dir.path() / "config" / "mimeapps.list"), chosen);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "data" / "applications" / kEntryName));
  }
  {
    // Another copy of the program owns the entry of the application id.
    TempDir dir;
    HostEnvironment env{dir.path()};
    const auto entry = dir.path() / "data" / "applications" / kEntryName;
    const std::string other = "[Desktop Entry]\nType=Application\nName=Tovelin\n"
                              "Exec=/bin/true %u\nMimeType=x-scheme-handler/tovelin;\n";
    // This entry has the program's own file name but starts /bin/true, a program that exists,
    // unlike the lost copy in the next case.
    write_file(entry, other);
    HostProcess host(env, {});
    ASSERT_TRUE(host.connect()) << host.output();
    ASSERT_TRUE(host.wait_for("main", "return !!(window.__testPage && window.__testPage.loaded);"));
    EXPECT_EQ(read_file(entry), other);
    // Leaving the entry alone is not enough: the host must not name it as the handler either. A
    // mimeapps.list that was never written passes as well.
    EXPECT_EQ(read_file(dir.path() / "config" / "mimeapps.list").find(kEntryName), std::string::npos);
  }
}

TEST(DeepLinkHandler, TheProgramKeepsItsOwnEntryAndTakesBackTheEntryOfItsMovedCopy) {
  const std::string missing = missing_services();
  ASSERT_TRUE(missing.empty()) << missing;
  const std::string own_exec = "Exec=\"" + std::string(TOVELIN_SHELL_TEST_HOST) + "\" %u";
  {
    // A later start finds the entry its first start wrote.
    TempDir dir;
    HostEnvironment env{dir.path()};
    const auto entry = dir.path() / "data" / "applications" / kEntryName;
    // Both starts share one folder but each has its own HostProcess, so the second meets the files
    // the first left behind. Neither may log that it left the handler to someone else.
    for (int start = 0; start < 2; ++start) {
      HostProcess host(env, {});
      ASSERT_TRUE(host.connect()) << host.output();
      ASSERT_TRUE(host.wait_for("main", "return !!(window.__testPage && window.__testPage.loaded);"));
      EXPECT_EQ(host.output().find("deep_link_handler_left"), std::string::npos) << host.output();
    }
    EXPECT_NE(read_file(entry).find(own_exec), std::string::npos) << read_file(entry);
    EXPECT_TRUE(handles_scheme(dir));
  }
  {
    // The entry, written as the program writes it, starts a copy that is no longer there.
    TempDir dir;
    HostEnvironment env{dir.path()};
    const auto entry = dir.path() / "data" / "applications" / kEntryName;
    // The path lies in the temporary folder and is never created, so the entry starts nothing.
    // That is what allows the host to replace it with its own.
    write_file(entry, "[Desktop Entry]\nType=Application\nName=Tovelin\n"
                      "Exec=\"" + (dir.path() / "gone" / "tovelin").string() + "\" %u\n"
                      "MimeType=x-scheme-handler/tovelin;\n");
    HostProcess host(env, {});
    ASSERT_TRUE(host.connect()) << host.output();
    ASSERT_TRUE(host.wait_for("main", "return !!(window.__testPage && window.__testPage.loaded);"));
    EXPECT_NE(read_file(entry).find(own_exec), std::string::npos) << read_file(entry);
    EXPECT_TRUE(handles_scheme(dir));
  }
}

}  // namespace
}  // namespace tovelin::testing
