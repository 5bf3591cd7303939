/*
 * Builds a self-contained recording setup in a temporary folder and runs commands against it by
 * name. The constructor opens the database and hands the same folder, database and key to both the
 * recorder and the application state, which the dispatcher then manages. A call goes through the
 * dispatcher and comes back as a reply, while teardown suspends a running recording before the
 * state is released. The free functions at the end read the process's thread list, so a test can
 * wait for recording threads to disappear.
 */
#include "commands/recording_driver.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "audio/chunk_writer.h"
#include "commands/command_table.h"
#include "core/ids.h"

namespace tovelin::testing {

AudioKey random_audio_key() {
  std::array<std::uint8_t, kAudioKeySize> bytes{};
  secure_random_bytes(bytes);
  return AudioKey(bytes);
}

// A constructor has no result to return, so a database that fails to open is logged as a test
// failure and then aborts the process.
RecordingDriver::RecordingDriver(DriverOptions options) : key_(random_audio_key()) {
  auto db = open_database(dir_.path());
  if (!db) {
    ADD_FAILURE() << "open_database: " << app_error_debug(db.error());
    std::abort();
  }
  audio::RecorderEnvironment environment;
  environment.audio = options.audio ? options.audio : platform::system_audio_backend();
  environment.clock = options.clock ? options.clock : steady_clock();
  environment.capture_clock = options.capture_clock;
  // The lambda holds its own shared pointer to the pinned value and loads it on each query, so a
  // later set_free_bytes reaches a recorder that is already built. Zero counts as pinned; a
  // negative value falls through to the real disk space.
  environment.free_bytes = [pinned = pinned_free_](const std::filesystem::path& path) {
    const std::int64_t value = pinned->load();
    return value >= 0 ? static_cast<std::uint64_t>(value) : audio::available_disk_bytes(path);
  };
  environment.make_scanner = options.make_scanner
                                 ? options.make_scanner
                                 : [] {
                                     return std::unique_ptr<platform::DesktopScanner>(
                                         std::make_unique<FixedDesktop>(
                                             std::vector<platform::ProcessInfo>{},
                                             std::vector<platform::WindowInfo>{}));
                                   };
  auto recorder =
      std::make_shared<audio::Recorder>(dir_.path(), *db, key_, std::move(environment));
  state_ = std::make_shared<AppState>(dir_.path(), *db, std::move(recorder), key_);
  dispatcher_ = std::make_unique<commands::Dispatcher>();
  dispatcher_->manage_state(state_);
  dispatcher_->set_shell(&shell_);
}

RecordingDriver::~RecordingDriver() {
  // The dispatcher goes first, so no command can be invoked through it while the recording is
  // being suspended.
  dispatcher_.reset();
  // A recording a test left running ends here, before the folder goes.
  if (state_ && state_->recorder) {
    auto suspended = audio::suspend_active_recording(*state_->recorder);
    (void)suspended;
  }
  state_.reset();
}

commands::Reply RecordingDriver::call(std::string_view name, Json args) {
  std::optional<commands::Reply> reply;
  // The callback writes to a local by reference, so it must not run after this function returns;
  // the reply is read only after drain().
  const bool known = dispatcher_->invoke_handler(
      name, commands::Payload{std::move(args), false}, commands::Caller{"main"},
      [&](commands::Reply r) { reply = std::move(r); });
  dispatcher_->drain();
  EXPECT_TRUE(known) << name;
  EXPECT_TRUE(reply.has_value()) << name << " gave no reply";
  return reply ? std::move(*reply) : commands::Reply{false, Json("no reply")};
}

commands::Reply RecordingDriver::start(Json request) {
  return call("start_recording", Json{{"request", std::move(request)}});
}

void RecordingDriver::set_free_bytes(std::optional<std::uint64_t> bytes) {
  // The count must fit a signed 64-bit integer, because negative means unpinned: 100 << 30 is
  // stored as 107374182400, and no value as -1.
  pinned_free_->store(bytes ? static_cast<std::int64_t>(*bytes) : -1);
}

std::vector<std::string> recording_threads() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // A thread that exits between the listing and the read leaves the name empty, which matches
    // neither prefix.
    if (name.starts_with("tovelin-cap") || name.starts_with("tovelin-chunk")) {
      names.push_back(name);
    }
  }
  return names;
}

bool recording_threads_gone() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!recording_threads().empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tovelin::testing
