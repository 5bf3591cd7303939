/*
 * Watches for running meeting programs and offers to record the one that stays detected long
 * enough. The thread entry makes the scanner and enters the loop, which sleeps and then runs one
 * pass. A pass gathers its input without a lock, lets score_platforms choose a platform, stores
 * the offer and posts it to the main loop. first_seen and dismissed_until are used under
 * state.lock, the pending offer under pending_lock, and the two locks are never held together
 * here.
 */
#include "detection/detection_loop.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "core/log.h"
#include "platform/thread_name.h"

namespace tovelin::detection {

namespace {

constexpr std::string_view kTarget = "tovelin_lib::detection";

// The value indexes PassInput::modes, so a platform added to the enum needs room in that array of
// three.
std::size_t index_of(MeetingPlatform platform) {
  return static_cast<std::size_t>(platform);
}

// Asks the main loop to deliver the offer; failures there change nothing here, as the offer
// stays stored for the UI to fetch. A hidden prompt opens centred at its full size, wherever the
// last one was moved or minimized; one still open stays where it is.
void post_offer(platform::Shell& shell, const PendingDetection& pending) {
  // The offer is turned into JSON before posting, so the task owns its payload and does not depend
  // on pending, which belongs to the caller. The shell is held by reference and must outlive the
  // task.
  shell.post_to_main([&shell, payload = to_json(pending)]() mutable {
    shell.emit_event(kMeetingDetectedEvent, std::move(payload));
    auto shown = shell.show_window_centred(platform::kDetectionWindow);
    // Only a missing window ends the task; after another failure to show it, raising and focusing
    // are still tried.
    if (!shown && shown.error().kind() == ErrorKind::kNotFound)
      return;  // no such window
    (void)shell.set_always_on_top(platform::kDetectionWindow, true);
    (void)shell.focus_window(platform::kDetectionWindow);
  });
}

}  // namespace

DetectionMode detection_mode_for(const SettingReader& read_setting, MeetingPlatform platform) {
  if (!read_setting)
    return DetectionMode::kAsk;
  auto value = read_setting(platform_setting_key(platform));
  return value ? parse_detection_mode(*value) : DetectionMode::kAsk;
}

std::optional<DetectedMeeting> score_platforms(DetectionState& state, const PassInput& input) {
  std::unordered_set<std::string_view> running;
  std::unordered_map<std::uint32_t, bool> browser_by_pid;
  for (const auto& process : input.processes) {
    running.insert(process.name);
    browser_by_pid[process.pid] = is_browser_process(process.name);
  }
  // A window whose process is not in the snapshot counts as not owned by a browser.
  auto owner_is_browser = [&](std::uint32_t pid) {
    auto found = browser_by_pid.find(pid);
    return found != browser_by_pid.end() && found->second;
  };
  const float base = input.windows.empty() ? kBaseScoreWithoutTitles : kBaseScoreWithTitles;

  // Taken only after the lookups are built, and held to the end of scoring because first_seen and
  // dismissed_until are read and changed throughout the loop.
  std::lock_guard lock(state.lock);
  for (const DetectionRule& rule : detection_rules()) {
    const MeetingPlatform platform = rule.platform;
    if (input.modes[index_of(platform)] == DetectionMode::kOff)
      continue;

    bool present = false;
    // Set when one of the rule's running processes is not a browser. It is passed to the title
    // match, together with whether the window's own process is a browser.
    bool native = false;
    for (auto name : rule.process_names) {
      if (!running.contains(name))
        continue;
      present = true;
      if (!is_browser_process(name))
        native = true;
    }
    if (!present) {
      // The debounce needs an unbroken run of passes, so one pass without the process makes the
      // eight seconds start again.
      clear_first_seen(state, platform);
      continue;
    }

    // Takes the first match in enumeration order, so the topmost matching window supplies the
    // title.
    auto matched = std::ranges::find_if(input.windows, [&](const platform::WindowInfo& window) {
      return title_matches_platform(platform, window.title, native, owner_is_browser(window.pid));
    });
    float score = base;
    if (matched != input.windows.end())
      score += kTitleMatchScore;
    score += rule.bonus;
    const float confidence = std::min(score, kMaxScore);
    // With titles and a match, 0.35f + 0.25f rounds to exactly 0.6f and passes even without a
    // bonus. With titles but no match, the bonus must supply the missing 0.25; with no windows the
    // base is 0.2 and it must supply 0.4.
    if (confidence < kScoreThreshold) {
      clear_first_seen(state, platform);
      continue;
    }

    // A dismissed platform is skipped before first_seen is touched, so the debounce neither starts
    // nor resets on this pass. At the stored instant itself it is considered again.
    if (auto until = state.dismissed_until.find(platform);
        until != state.dismissed_until.end() && input.now < until->second) {
      continue;
    }

    // try_emplace keeps an existing instant, so the time runs from the first qualifying pass.
    // First seen at 0 s, the platform waits at 2, 4 and 6 s and is returned at 8 s, since 8 - 8 is
    // no longer below the debounce. An instant later than now also waits.
    auto [seen, inserted] = state.first_seen.try_emplace(platform, input.now);
    if (input.now < seen->second || input.now - seen->second < kDebounce)
      continue;

    DetectedMeeting meeting;
    meeting.platform = platform;
    if (matched != input.windows.end())
      meeting.matched_title = matched->title;
    meeting.confidence = confidence;
    meeting.supports_process_loopback = rule.supports_process_loopback;
    // Platforms further down the table are not scored on this pass, so their first_seen entries
    // stay as they were.
    return meeting;
  }
  return std::nullopt;
}

PendingDetection make_pending_detection(const DetectedMeeting& meeting, DetectionMode mode) {
  PendingDetection pending;
  pending.candidate.platform = meeting.platform;
  if (meeting.matched_title) {
    pending.candidate.suggested_title = suggest_title(meeting.platform, *meeting.matched_title);
  }
  pending.candidate.confidence = meeting.confidence;
  pending.candidate.supports_process_loopback = meeting.supports_process_loopback;
  pending.mode =
      mode == DetectionMode::kAutomatic ? DetectionMode::kAutomatic : DetectionMode::kAsk;
  pending.countdown_seconds = kCountdownSeconds;
  return pending;
}

bool DetectionContext::sleep_interruptibly(std::stop_token stop,
                                           std::chrono::nanoseconds duration) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // Nothing notifies this condition variable and the predicate is always false, so the wait ends
  // only when the time runs out or stop is requested. A spurious wake-up goes back to waiting.
  wake.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

std::optional<PendingDetection> run_detection_pass(const DetectionContext& context,
                                                   DetectionState& state,
                                                   platform::DesktopScanner& scanner) {
  // A pass during a recording leaves the debounce and the dismissals as they are.
  if (context.is_recording_active && context.is_recording_active())
    return std::nullopt;

  PassInput input;
  input.processes = scanner.running_process_names();
  input.windows = scanner.visible_window_titles();
  for (auto platform : kMeetingPlatforms) {
    input.modes[index_of(platform)] = detection_mode_for(context.read_setting, platform);
  }
  // Read after the snapshots, so time spent scanning counts towards the debounce and the
  // dismissals.
  input.now = context.now();

  auto meeting = score_platforms(state, input);
  if (!meeting)
    return std::nullopt;

  // The mode may have changed while the platform was being scored.
  DetectionMode mode = detection_mode_for(context.read_setting, meeting->platform);
  if (mode == DetectionMode::kOff)
    return std::nullopt;
  {
    // An offer nobody answers comes again after a fresh debounce.
    std::lock_guard lock(state.lock);
    // score_platforms has released the lock by now, so it is taken again for this change.
    clear_first_seen(state, meeting->platform);
  }

  PendingDetection pending = make_pending_detection(*meeting, mode);
  {
    // Stored before the post, so that a UI that reacts to the event by fetching the offer finds it
    // already there.
    std::lock_guard lock(state.pending_lock);
    state.pending = pending;
  }
  log::info(kTarget, "meeting_detected",
            {{"platform", platform_text(pending.candidate.platform)},
             {"confidence", pending.candidate.confidence},
             {"mode", detection_mode_text(pending.mode)}});
  if (context.shell != nullptr)
    post_offer(*context.shell, pending);
  return pending;
}

void detection_loop(std::stop_token stop, const DetectionContext& context, DetectionState& state,
                    platform::DesktopScanner& scanner) {
  // Sleeping comes first, so the first pass runs one poll period after the start, and a stop
  // requested during the sleep ends the loop without another pass.
  while (context.sleep(stop, kPollPeriod)) {
    try {
      (void)run_detection_pass(context, state, scanner);
    } catch (const std::exception& error) {
      // The thread must outlive any one pass (an allocation failure, say).
      log::error(kTarget, "detection_pass_failed", {{"error", error.what()}});
    }
  }
}

void detection_thread_entry(std::stop_token stop, DetectionContext context,
                            std::shared_ptr<DetectionState> state) {
  platform::set_current_thread_name(kDetectionThreadName);
  std::unique_ptr<platform::DesktopScanner> scanner;
  try {
    scanner = context.make_scanner();
  } catch (const std::exception& error) {
    log::error(kTarget, "detection_scanner_failed", {{"error", error.what()}});
  }
  // Reached both when make_scanner returned null and when it threw; a throw therefore logs two
  // lines. Without a scanner the thread ends, and nothing here starts it again.
  if (!scanner) {
    log::error(kTarget, "detection_scanner_failed", {{"error", "no scanner"}});
    return;
  }
  detection_loop(stop, context, *state, *scanner);
}

std::jthread start_detection_thread(DetectionContext context,
                                    std::shared_ptr<DetectionState> state) {
  // std::jthread supplies its own stop token as the first argument. The context and the state
  // pointer are moved into the thread, so the references detection_loop receives stay valid while
  // it runs.
  return std::jthread(detection_thread_entry, std::move(context), std::move(state));
}

}  // namespace tovelin::detection
