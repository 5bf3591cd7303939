// A recording program without the web view: a data directory, a real SQLite store, an audio key,
// the recorder and the command dispatcher with the real command table, and a recording shell in
// place of the desktop. Recordings are driven by command name and JSON arguments, exactly as the
// UI drives them, against whatever audio backend the options name (the machine's sound system
// by default).
//
// The free space the commands and the chunk writer see can be pinned with set_free_bytes; by
// default it is the real free space of the data directory's volume.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/recorder.h"
#include "commands/app_state.h"
#include "commands/dispatcher.h"
#include "core/audio_key.h"
#include "core/clock.h"
#include "core/db.h"
#include "core/json.h"
#include "platform/audio.h"
#include "platform/desktop_scan.h"
#include "support/recording_shell.h"
#include "support/temp_dir.h"

namespace tovelin::testing {

struct DriverOptions {
  std::shared_ptr<platform::AudioBackend> audio;  // null: the machine's sound system
  std::shared_ptr<Clock> clock;                   // null: the steady clock
  std::shared_ptr<Clock> capture_clock;           // null: `clock`
  // null: an empty desktop (no meeting application runs).
  std::function<std::unique_ptr<platform::DesktopScanner>()> make_scanner;
};

// A desktop with fixed processes and windows.
class FixedDesktop final : public platform::DesktopScanner {
 public:
  FixedDesktop(std::vector<platform::ProcessInfo> processes,
               std::vector<platform::WindowInfo> windows)
      : processes_(std::move(processes)), windows_(std::move(windows)) {}
  std::vector<platform::ProcessInfo> running_process_names() override { return processes_; }
  std::vector<platform::WindowInfo> visible_window_titles() override { return windows_; }

 private:
  std::vector<platform::ProcessInfo> processes_;
  std::vector<platform::WindowInfo> windows_;
};

class RecordingDriver {
 public:
  explicit RecordingDriver(DriverOptions options = {});
  ~RecordingDriver();
  RecordingDriver(const RecordingDriver&) = delete;
  RecordingDriver& operator=(const RecordingDriver&) = delete;

  // Runs one command to its reply.
  commands::Reply call(std::string_view name, Json args = Json::object());
  // start_recording with this request; the reply.
  commands::Reply start(Json request);

  // The free bytes every caller sees from now on; none: the real value.
  void set_free_bytes(std::optional<std::uint64_t> bytes);

  const std::filesystem::path& data_dir() const { return dir_.path(); }
  Db& db() { return *state_->db; }
  const AudioKey& key() const { return key_; }
  AppState& state() { return *state_; }
  std::shared_ptr<AppState> shared_state() { return state_; }
  audio::Recorder& recorder() { return *state_->recorder; }
  RecordingShell& shell() { return shell_; }

 private:
  TempDir dir_;
  AudioKey key_;
  RecordingShell shell_;
  std::shared_ptr<std::atomic<std::int64_t>> pinned_free_ =
      std::make_shared<std::atomic<std::int64_t>>(-1);
  std::shared_ptr<AppState> state_;
  std::unique_ptr<commands::Dispatcher> dispatcher_;
};

// A fresh random key.
AudioKey random_audio_key();

// Names of this process's threads that belong to a recording (capture threads, chunk writer).
std::vector<std::string> recording_threads();

// True once no recording thread is listed, waiting up to 30 s: a thread that has been joined can
// stay in the process's task list for a moment after the join returns.
bool recording_threads_gone();

}  // namespace tovelin::testing
