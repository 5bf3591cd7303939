// The detection loop: one thread, `tovelin-detection`, for the life of the program.
//
// Every poll period (2 s), unless a recording is active, it takes a snapshot of the running
// processes and the visible windows, reads each platform's mode, and scores the platforms in
// table order:
//   base 0.35 when some window has a title, else 0.2; +0.25 when a window title shows a meeting
//   of the platform; + the rule's bonus; capped at 1.0; all in single precision.
// A platform that scores at least 0.6 on every pass for 8 s is offered: its debounce starts
// over, the offer is stored as the pending detection, and the shell's main loop is asked (the
// loop posts and never waits) to send `tovelin://meeting-detected` with it to every window and
// to show, raise and focus the `detection` window (a hidden one opens centred at its full size,
// wherever the last prompt was moved or minimized). At most one platform is offered per pass,
// the first in table order. A platform whose mode is off is not looked at; a dismissed one is
// skipped until its instant passes.
//
// Snapshots and settings are read before the detection lock is taken, and the lock is held
// only to update the maps: the program's own windows may be read through the main loop, which
// may itself be waiting for that lock.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "detection/detection_state.h"
#include "platform/desktop_scan.h"
#include "platform/shell.h"

namespace tovelin::detection {

inline constexpr std::string_view kMeetingDetectedEvent = "tovelin://meeting-detected";
inline constexpr std::string_view kDetectionThreadName = "tovelin-detection";

inline constexpr std::chrono::seconds kPollPeriod{2};
inline constexpr std::chrono::seconds kDebounce{8};
inline constexpr float kBaseScoreWithTitles = 0.35f;
inline constexpr float kBaseScoreWithoutTitles = 0.2f;
inline constexpr float kTitleMatchScore = 0.25f;
inline constexpr float kMaxScore = 1.0f;
inline constexpr float kScoreThreshold = 0.6f;

// Reads one setting: its text, or none when the row is missing or cannot be read.
using SettingReader = std::function<std::optional<std::string>(std::string_view key)>;

// The platform's mode from its setting; missing or unreadable is ask.
DetectionMode detection_mode_for(const SettingReader& read_setting, MeetingPlatform platform);

// What one pass looks at, collected before the detection lock is taken.
struct PassInput {
  Instant now;
  std::vector<platform::ProcessInfo> processes;
  std::vector<platform::WindowInfo> windows;  // in enumeration order, topmost first
  std::array<DetectionMode, 3> modes{};       // by platform value
};

struct DetectedMeeting {
  MeetingPlatform platform = MeetingPlatform::kZoom;
  std::optional<std::string> matched_title;
  float confidence = 0.0f;
  bool supports_process_loopback = false;
};

// Scores the platforms and updates first_seen under the detection lock (taken here); gives the
// platform whose debounce has run out, if any. The caller then clears its first_seen entry.
std::optional<DetectedMeeting> score_platforms(DetectionState& state, const PassInput& input);

PendingDetection make_pending_detection(const DetectedMeeting& meeting, DetectionMode mode);

// What the loop needs from the rest of the program.
struct DetectionContext {
  platform::Shell* shell = nullptr;  // outlives the thread
  SettingReader read_setting;        // none given: every mode is ask
  std::function<bool()> is_recording_active;
  std::function<Instant()> now = [] { return DetectionClock::now(); };
  // Waits for the duration; false when the thread is asked to stop.
  std::function<bool(std::stop_token, std::chrono::nanoseconds)> sleep = sleep_interruptibly;
  // Called on the detection thread, which keeps the scanner to itself.
  std::function<std::unique_ptr<platform::DesktopScanner>()> make_scanner = [] {
    return platform::make_desktop_scanner();
  };

  static bool sleep_interruptibly(std::stop_token stop, std::chrono::nanoseconds duration);
};

// One pass after the sleep: returns the offer it made, if any.
std::optional<PendingDetection> run_detection_pass(const DetectionContext& context,
                                                   DetectionState& state,
                                                   platform::DesktopScanner& scanner);

// Sleep, pass, repeat, until stop is requested (in the program: never).
void detection_loop(std::stop_token stop, const DetectionContext& context, DetectionState& state,
                    platform::DesktopScanner& scanner);

// The thread body: names the thread, makes its scanner and runs the loop.
void detection_thread_entry(std::stop_token stop, DetectionContext context,
                            std::shared_ptr<DetectionState> state);

// Starts the thread. Destroying the handle stops and joins it. The application state owns the
// DetectionState; hand the thread an aliasing pointer into it, so the state lives as long as
// the thread.
std::jthread start_detection_thread(DetectionContext context,
                                    std::shared_ptr<DetectionState> state);

}  // namespace tovelin::detection
