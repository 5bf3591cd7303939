/*
 * Tests detection from the inside out: scoring one snapshot of processes and windows, turning a
 * result into JSON, one full pass, and the thread that repeats passes. A pass scores the desktop
 * against DetectionState, where first_seen times the 8 s debounce. On an offer it fills pending,
 * clears the debounce and posts the event and window calls to the main loop. The pass tests set
 * first_seen by hand to skip the wait. The loop tests drive now and sleep from one StepClock, so a
 * step of 2 s runs one pass.
 */
#include "detection/detection_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <map>

#include "detection_fakes.h"
#include "support/capture_log.h"
#include "support/recording_shell.h"

namespace tovelin::detection {
namespace {

using namespace std::chrono_literals;
using platform::ProcessInfo;
using platform::WindowInfo;
using testing::RecordingShell;
using testing::ScriptedScanner;
using testing::StepClock;

constexpr auto kZoom = MeetingPlatform::kZoom;
constexpr auto kMeet = MeetingPlatform::kGoogleMeet;
constexpr auto kTeams = MeetingPlatform::kTeams;
constexpr auto kAsk = DetectionMode::kAsk;
constexpr auto kOff = DetectionMode::kOff;

// A fixed instant well above the clock's zero, so the offsets subtracted from it below never reach
// the start of the range.
const Instant kNow = Instant{} + 100h;

// The first number ties windows to processes: a window with 100 belongs to kZoomApp. That link is
// what keeps a Meet code in bash's window 400 from counting for the browser with 200.
const ProcessInfo kZoomApp{100, 1, "zoom.exe"};
const ProcessInfo kLinuxZoom{101, 1, "zoom"};
const ProcessInfo kChrome{200, 1, "chrome"};
const ProcessInfo kFirefoxEsr{201, 1, "firefox-esr"};
const ProcessInfo kTeamsApp{300, 1, "ms-teams.exe"};
const ProcessInfo kBash{400, 1, "bash"};

const WindowInfo kZoomMeeting{100, "Zoom Meeting"};
const WindowInfo kTeamsMeeting{300, "Meeting with Dana | Microsoft Teams"};

// The exact doubles of the single-precision scores.
constexpr double kZoomScore = 0.7000000476837158;  // 0.35 + 0.25 + 0.1
// 0.35f + 0.25f is not 0.6 once widened to double, so a comparison with the literal 0.6 would
// fail.
constexpr double kMeetScore = 0.6000000238418579;  // 0.35 + 0.25

using Offsets = std::map<MeetingPlatform, std::chrono::milliseconds>;

// Negative offsets lie in the past and positive ones in the future: -8000ms under first_seen means
// seen 8 s ago, while 1ms under dismissed_until means still dismissed for 1 ms.
std::map<MeetingPlatform, Instant> at(const Offsets& offsets) {
  std::map<MeetingPlatform, Instant> out;
  for (auto [p, offset] : offsets)
    out[p] = kNow + offset;
  return out;
}

// The defaulted fields at the end let a row without an offer stop after first_seen_after. That
// field lists the whole map expected afterwards, so {} means every debounce entry must be gone.
struct PassCase {
  std::string name;
  std::vector<ProcessInfo> processes;
  std::vector<WindowInfo> windows;
  Offsets first_seen;
  Offsets first_seen_after;
  std::optional<MeetingPlatform> offered = {};
  double confidence = 0;
  std::optional<std::string> matched_title = {};
  // The first entry is Zoom's: {kOff, kAsk, kAsk} turns only Zoom off.
  std::array<DetectionMode, 3> modes = {kAsk, kAsk, kAsk};
  Offsets dismissed_until = {};
};

// Three outcomes for a debounce entry are easy to mix up. A score below the threshold erases it,
// so the wait starts over. A mode that is off, or a running dismissal, leaves it as it was. A
// score at the threshold adds it if missing and otherwise keeps the old start. An offer needs a
// full 8 s: a start at -7999ms gives none, one at -8000ms does. A start later than now counts as
// not yet due and is kept.
TEST(ScorePlatforms, OnePassOverTimeProcessesWindowsModesAndState) {
  // The dismissal rows bracket the end of the period: with 899 s gone, dismissed_until is still
  // ahead of kNow and blocks; with 900 s gone it is not. The 0ms row shows that an end equal to
  // now no longer blocks.
  const PassCase cases[] = {
      {"first pass at the threshold starts the debounce",
       {kZoomApp},
       {kZoomMeeting},
       {},
       {{kZoom, 0ms}}},
      {"below 8 s of debounce", {kZoomApp}, {kZoomMeeting}, {{kZoom, -7999ms}}, {{kZoom, -7999ms}}},
      {"8 s of debounce: offered",
       {kZoomApp},
       {kZoomMeeting},
       {{kZoom, -8000ms}},
       {{kZoom, -8000ms}},
       kZoom,
       kZoomScore,
       "Zoom Meeting"},
      {"clock earlier than the debounce start",
       {kZoomApp},
       {kZoomMeeting},
       {{kZoom, 1000ms}},
       {{kZoom, 1000ms}}},
      {"application without a meeting title stays below and starts over",
       {kZoomApp},
       {{100, "Zoom Workplace"}},
       {{kZoom, -20000ms}},
       {}},
      {"no titled window at all", {kZoomApp}, {}, {{kZoom, -20000ms}}, {}},
      {"a browser alone is no meeting",
       {kChrome},
       {{200, "Inbox - Google Chrome"}},
       {{kMeet, -20000ms}, {kZoom, -20000ms}},
       {}},
      {"meet tab scores exactly the threshold",
       {kChrome},
       {{200, "Meet - abc-defg-hij - Google Chrome"}},
       {{kMeet, -8000ms}},
       {{kMeet, -8000ms}},
       kMeet,
       kMeetScore,
       "Meet - abc-defg-hij - Google Chrome"},
      {"meet code in a terminal window while a browser runs",
       {kChrome, kBash},
       {{400, "abc-defg-hij"}, {400, "vim meet.google.com/abc-defg-hij"}},
       {{kMeet, -20000ms}},
       {}},
      {"linux browser names count",
       {kFirefoxEsr},
       {{201, "meet.google.com/abc-defg-hij - Mozilla Firefox"}},
       {{kMeet, -8000ms}},
       {{kMeet, -8000ms}},
       kMeet,
       kMeetScore,
       "meet.google.com/abc-defg-hij - Mozilla Firefox"},
      {"zoom in a browser tab",
       {kChrome},
       {{200, "Zoom Meeting - Google Chrome"}},
       {{kZoom, -8000ms}},
       {{kZoom, -8000ms}},
       kZoom,
       kZoomScore,
       "Zoom Meeting - Google Chrome"},
      {"linux zoom client",
       {kLinuxZoom},
       {{101, "Zoom Meeting"}},
       {{kZoom, -8000ms}},
       {{kZoom, -8000ms}},
       kZoom,
       kZoomScore,
       "Zoom Meeting"},
      {"the first matching title in window order",
       {kZoomApp},
       {{100, "Zoom Workplace"}, {100, "Zoom Webinar"}, {100, "Zoom Meeting"}},
       {{kZoom, -9000ms}},
       {{kZoom, -9000ms}},
       kZoom,
       kZoomScore,
       "Zoom Webinar"},
      {"processes gone",
       {},
       {kZoomMeeting},
       {{kZoom, -20000ms}, {kMeet, -1ms}, {kTeams, -1ms}},
       {}},
      {"mode off: not scored and its entry kept",
       {kZoomApp},
       {{100, "Documents"}},
       {{kZoom, -20000ms}},
       {{kZoom, -20000ms}},
       {},
       0,
       {},
       {kOff, kAsk, kAsk}},
      {"zoom off while teams is offered",
       {kZoomApp, kTeamsApp},
       {kZoomMeeting, kTeamsMeeting},
       {{kZoom, -20000ms}, {kTeams, -8000ms}},
       {{kZoom, -20000ms}, {kTeams, -8000ms}},
       kTeams,
       kZoomScore,
       kTeamsMeeting.title,
       {kOff, kAsk, kAsk}},
      {"dismissed zoom is skipped and teams offered in the same pass",
       {kZoomApp, kTeamsApp},
       {kZoomMeeting, kTeamsMeeting},
       {{kZoom, -20000ms}, {kTeams, -8000ms}},
       {{kZoom, -20000ms}, {kTeams, -8000ms}},
       kTeams,
       kZoomScore,
       kTeamsMeeting.title,
       {kAsk, kAsk, kAsk},
       {{kZoom, 1ms}}},
      {"dismissed platform starts no debounce",
       {kZoomApp},
       {kZoomMeeting},
       {},
       {},
       {},
       0,
       {},
       {kAsk, kAsk, kAsk},
       {{kZoom, 1ms}}},
      {"dismissed 899 s ago",
       {kZoomApp},
       {kZoomMeeting},
       {{kZoom, -8000ms}},
       {{kZoom, -8000ms}},
       {},
       0,
       {},
       {kAsk, kAsk, kAsk},
       {{kZoom, std::chrono::duration_cast<std::chrono::milliseconds>(kDismissDuration - 899s)}}},
      {"dismissed 900 s ago",
       {kZoomApp},
       {kZoomMeeting},
       {{kZoom, -8000ms}},
       {{kZoom, -8000ms}},
       kZoom,
       kZoomScore,
       "Zoom Meeting",
       {kAsk, kAsk, kAsk},
       {{kZoom, std::chrono::duration_cast<std::chrono::milliseconds>(kDismissDuration - 900s)}}},
      {"a dismissal ends at its instant",
       {kZoomApp},
       {kZoomMeeting},
       {{kZoom, -8000ms}},
       {{kZoom, -8000ms}},
       kZoom,
       kZoomScore,
       "Zoom Meeting",
       {kAsk, kAsk, kAsk},
       {{kZoom, 0ms}}},
      {"first platform in table order wins and later ones are not looked at",
       {kZoomApp, kTeamsApp},
       {kTeamsMeeting, kZoomMeeting},
       {{kZoom, -8000ms}},
       {{kZoom, -8000ms}},
       kZoom,
       kZoomScore,
       "Zoom Meeting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DetectionState state;
    state.first_seen = at(c.first_seen);
    state.dismissed_until = at(c.dismissed_until);
    // The time is part of the input, so scoring here depends on no clock and each row can sit
    // exactly on a boundary.
    PassInput input{kNow, c.processes, c.windows, c.modes};

    auto meeting = score_platforms(state, input);

    // ASSERT because both optionals are dereferenced below when there is an offer.
    ASSERT_EQ(meeting.has_value(), c.offered.has_value());
    if (meeting) {
      EXPECT_EQ(meeting->platform, *c.offered);
      // Widening a float to double is exact, so plain equality works here without a tolerance.
      EXPECT_EQ(static_cast<double>(meeting->confidence), c.confidence);
      EXPECT_EQ(meeting->matched_title, c.matched_title);
      // Google Meet is the one platform in these rows that is offered without process loopback.
      EXPECT_EQ(meeting->supports_process_loopback, *c.offered != kMeet);
    }
    // Comparing the whole map also catches entries that should not have been added. In the last
    // row Teams has a meeting window too, but Zoom is offered first, so no Teams entry may appear.
    EXPECT_EQ(state.first_seen, at(c.first_seen_after));
    // Scoring leaves dismissals alone, even ended ones: the 0ms entry is still there after the
    // offer.
    EXPECT_EQ(state.dismissed_until, at(c.dismissed_until));
  }
}

// Compares the text and not the parsed value, so the order of the keys counts as well. The
// suggested title is not simply the matched one: Teams loses its " | Microsoft Teams" ending, and
// Meet gives null even though a tab title matched. A NaN confidence, which JSON cannot hold,
// becomes null.
TEST(PendingDetectionJson, ExactKeysOrderAndWidenedConfidence) {
  struct Case {
    MeetingPlatform platform;
    const char* matched_title;  // null: no title matched
    float confidence;
    bool loopback;
    DetectionMode mode;
    std::string json;
  } cases[] = {
      {kZoom, "Zoom Meeting", 0.35f + 0.25f + 0.1f, true, DetectionMode::kAsk,
       R"({"candidate":{"platform":"zoom","display_name":"Zoom","source":"zoom",)"
       R"("suggested_title":"Zoom Meeting","confidence":0.7000000476837158,)"
       R"("supports_process_loopback":true},"mode":"ask","countdownSeconds":5})"},
      {kMeet, "Meet - abc-defg-hij - Google Chrome", 0.35f + 0.25f, false,
       DetectionMode::kAutomatic,
       R"({"candidate":{"platform":"google_meet","display_name":"Google Meet",)"
       R"("source":"google_meet","suggested_title":null,"confidence":0.6000000238418579,)"
       R"("supports_process_loopback":false},"mode":"automatic","countdownSeconds":5})"},
      {kTeams, nullptr, 1.0f, true, DetectionMode::kAsk,
       R"({"candidate":{"platform":"teams","display_name":"Microsoft Teams","source":"teams",)"
       R"("suggested_title":null,"confidence":1.0,"supports_process_loopback":true},)"
       R"("mode":"ask","countdownSeconds":5})"},
      {kTeams, "Design review | Microsoft Teams", std::numeric_limits<float>::quiet_NaN(), true,
       DetectionMode::kAsk,
       R"({"candidate":{"platform":"teams","display_name":"Microsoft Teams","source":"teams",)"
       R"("suggested_title":"Design review","confidence":null,)"
       R"("supports_process_loopback":true},"mode":"ask","countdownSeconds":5})"},
  };
  for (const auto& c : cases) {
    DetectedMeeting meeting;
    meeting.platform = c.platform;
    // A null here leaves matched_title empty, which is a different case from an empty title.
    if (c.matched_title != nullptr)
      meeting.matched_title = c.matched_title;
    meeting.confidence = c.confidence;
    meeting.supports_process_loopback = c.loopback;
    EXPECT_EQ(dump_json(to_json(make_pending_detection(meeting, c.mode))), c.json);
  }
}

// Only exact lower-case values count, so "Automatic" falls back to ask just as a missing row does.
TEST(DetectionModeFor, ReadsTheSettingAndFallsBackToAsk) {
  // std::less<> lets find take the string_view directly, without building a std::string for each
  // look-up.
  std::map<std::string, std::string, std::less<>> settings = {{"detection.zoom", "off"},
                                                              {"detection.teams", "Automatic"}};
  std::vector<std::string> keys;
  SettingReader reader = [&](std::string_view key) -> std::optional<std::string> {
    keys.emplace_back(key);
    auto it = settings.find(key);
    return it == settings.end() ? std::nullopt : std::optional(it->second);
  };
  EXPECT_EQ(detection_mode_for(reader, kZoom), kOff);
  EXPECT_EQ(detection_mode_for(reader, kMeet), kAsk);   // missing row
  EXPECT_EQ(detection_mode_for(reader, kTeams), kAsk);  // capital A
  settings["detection.google_meet"] = "automatic";
  EXPECT_EQ(detection_mode_for(reader, kMeet), DetectionMode::kAutomatic);
  // Meet appears twice because each call reads the setting again. Nothing is cached, so a changed
  // setting takes effect at the next read.
  EXPECT_EQ(keys, (std::vector<std::string>{"detection.zoom", "detection.google_meet",
                                            "detection.teams", "detection.google_meet"}));
  // A reader that holds no function must give the default; calling it would throw.
  EXPECT_EQ(detection_mode_for(SettingReader{}, kZoom), kAsk);
}

// A pass of the loop with a scripted desktop, in-memory settings and a recording shell.
struct PassFixture : ::testing::Test {
  // Posted work waits in a queue until run_posted, so a test can tell what the pass did itself
  // from what it left to the main loop.
  RecordingShell shell{
      {std::string(platform::kMainWindow), std::string(platform::kDetectionWindow)},
      RecordingShell::PostMode::kQueued};
  ScriptedScanner scanner;
  DetectionState state;
  std::map<std::string, std::string, std::less<>> settings;
  // In the loop tests the reader runs on the detection thread, so access to the map is guarded.
  std::mutex settings_mutex;
  // Atomic because the loop tests flip it while the detection thread is running.
  std::atomic<bool> recording{false};
  DetectionContext context;

  // The callbacks capture this, so a thread started with this context must end before the fixture
  // does. The tests hold the thread in a local variable, which goes first.
  PassFixture() {
    context.shell = &shell;
    context.read_setting = [this](std::string_view key) -> std::optional<std::string> {
      std::lock_guard lock(settings_mutex);
      auto it = settings.find(key);
      return it == settings.end() ? std::nullopt : std::optional(it->second);
    };
    context.is_recording_active = [this] { return recording.load(); };
    context.now = [] { return kNow; };
    // By default the desktop already shows a Zoom meeting at the threshold, so first_seen alone
    // decides whether a pass makes an offer.
    scanner.set({kZoomApp}, {kZoomMeeting});
  }
};

TEST_F(PassFixture, AnOfferIsStoredAndPostedToTheMainLoopWhichEmitsAndRaisesTheWindow) {
  // Exactly 8 s ago, the earliest start that still gives an offer.
  state.first_seen[kZoom] = kNow - 8s;

  auto offer = run_detection_pass(context, state, scanner);

  ASSERT_TRUE(offer.has_value());
  EXPECT_TRUE(state.first_seen.empty()) << "an offer starts the debounce over";
  ASSERT_TRUE(state.pending.has_value());
  Json expected = to_json(*offer);
  EXPECT_EQ(to_json(*state.pending), expected);
  // Nothing reached the windows from the detection thread itself.
  EXPECT_EQ(shell.queued_count(), 1u);
  EXPECT_TRUE(shell.events().empty());
  EXPECT_TRUE(shell.window_calls().empty());

  EXPECT_EQ(shell.run_posted(), 1u);
  auto events = shell.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "tovelin://meeting-detected");
  EXPECT_EQ(events[0].payload, expected);
  // Read back as a double to show that the payload carries the widened float unrounded.
  EXPECT_EQ(events[0].payload["candidate"]["confidence"].get<double>(), kZoomScore);
  auto calls = shell.window_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].call, "show_centred");
  EXPECT_EQ(calls[1].call, "always_on_top");
  EXPECT_EQ(calls[1].flag, true);
  EXPECT_EQ(calls[2].call, "focus");
  for (const auto& call : calls) {
    EXPECT_EQ(call.label, "detection");
    // Set for calls made from inside posted work, which proves that the windows were touched by
    // the main loop's turn and not by the pass.
    EXPECT_TRUE(call.in_posted);
  }
  EXPECT_TRUE(shell.window_visible("detection"));
  EXPECT_TRUE(shell.window_on_top("detection"));
}

TEST_F(PassFixture, ModeAtTheTimeOfTheOfferDecidesAutomaticOrAsk) {
  struct Case {
    std::optional<std::string> setting;
    std::string mode;
  } cases[] = {{std::nullopt, "ask"},
               {"automatic", "automatic"},
               {"Automatic", "ask"},
               {"ask", "ask"},
               {"", "ask"}};
  for (const auto& c : cases) {
    settings.clear();
    if (c.setting)
      settings["detection.zoom"] = *c.setting;
    // Must be set again for each case, because the offer of the round before cleared it. Otherwise
    // the next pass would only start a new debounce. The pending offer left from that round does
    // not hold back a new one.
    state.first_seen[kZoom] = kNow - 10s;
    auto offer = run_detection_pass(context, state, scanner);
    ASSERT_TRUE(offer.has_value());
    EXPECT_EQ(to_json(*offer)["mode"], c.mode) << c.setting.value_or("(none)");
  }
}

TEST_F(PassFixture, ModeTurnedOffDuringThePassDropsTheOffer) {
  state.first_seen[kZoom] = kNow - 8s;
  int reads = 0;
  // The mode is read twice in a pass: once for scoring and once more just before the offer, so a
  // user who switches detection off in between gets no prompt. Other keys return before the
  // counter, so reads counts Zoom's look-ups alone.
  context.read_setting = [&](std::string_view key) -> std::optional<std::string> {
    if (key != "detection.zoom")
      return std::nullopt;
    return ++reads == 1 ? "ask" : "off";  // the second read is the check before the offer
  };

  EXPECT_FALSE(run_detection_pass(context, state, scanner).has_value());
  EXPECT_EQ(reads, 2);
  EXPECT_FALSE(state.pending.has_value());
  EXPECT_EQ(shell.posted_count(), 0u);
  // The dropped offer leaves the debounce untouched, unlike a completed one, which clears it.
  EXPECT_EQ(state.first_seen.at(kZoom), kNow - 8s);
}

TEST_F(PassFixture, DuringARecordingNothingIsScannedOrChanged) {
  recording = true;
  state.first_seen[kZoom] = kNow - 30s;
  // No Teams process is running, so a normal pass would erase this entry. Finding it still there
  // shows that the state was not touched during the recording.
  state.first_seen[kTeams] = kNow - 1s;
  state.dismissed_until[kMeet] = kNow - 1s;

  EXPECT_FALSE(run_detection_pass(context, state, scanner).has_value());
  EXPECT_EQ(scanner.scans(), 0);
  EXPECT_EQ(state.first_seen.size(), 2u);
  EXPECT_EQ(state.dismissed_until.size(), 1u);
  EXPECT_EQ(shell.posted_count(), 0u);

  // The debounce that ran out during the recording gives an offer on the first pass after it.
  recording = false;
  auto offer = run_detection_pass(context, state, scanner);
  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ(offer->candidate.platform, kZoom);
}

// A window that does not exist ends the window calls after the first one, but the event goes out
// all the same. Nothing calls run_posted here, so this shell has to run posted work at once.
TEST_F(PassFixture, WithoutADetectionWindowTheEventIsStillSent) {
  RecordingShell bare({std::string(platform::kMainWindow)});
  context.shell = &bare;
  state.first_seen[kZoom] = kNow - 8s;
  ASSERT_TRUE(run_detection_pass(context, state, scanner).has_value());
  EXPECT_EQ(bare.events_named("tovelin://meeting-detected").size(), 1u);
  auto calls = bare.window_calls();
  ASSERT_EQ(calls.size(), 1u);  // the look-up, nothing after it
  EXPECT_EQ(calls[0].call, "show_centred");
  EXPECT_FALSE(calls[0].ok);
}

TEST_F(PassFixture, AFailingWindowCallNeitherStopsTheOthersNorLosesTheOffer) {
  shell.set_post_mode(RecordingShell::PostMode::kImmediate);
  // The window exists but its call fails with an internal error. Unlike a missing window, this
  // must not skip always_on_top and focus.
  shell.fail_window_call("show_centred", "detection", AppError::internal("window gone"));
  state.first_seen[kZoom] = kNow - 8s;
  ASSERT_TRUE(run_detection_pass(context, state, scanner).has_value());
  auto calls = shell.window_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_FALSE(calls[0].ok);
  EXPECT_EQ(calls[1].call, "always_on_top");
  EXPECT_EQ(calls[2].call, "focus");
  EXPECT_TRUE(state.pending.has_value());
}

// The desktop may be read through the program's own main loop (reading its own windows' titles
// does so on some systems), and the main loop may be running a command that waits for the
// detection lock: snapshots and settings must be taken without that lock.
TEST_F(PassFixture, SnapshotsAndSettingsAreReadWithoutTheDetectionLock) {
  // The lock is tried from another thread, because try_lock on a std::mutex that the calling
  // thread already holds is undefined. std::launch::async forces that thread, and get() waits for
  // its answer, so the check finishes inside the callback it is made from.
  auto lock_is_free = [this] {
    return std::async(std::launch::async,
                      [this] {
                        std::unique_lock lock(state.lock, std::try_to_lock);
                        return lock.owns_lock();
                      })
        .get();
  };
  std::atomic<int> checks{0};
  std::atomic<int> blocked{0};
  auto check = [&] {
    ++checks;
    if (!lock_is_free())
      ++blocked;
  };
  scanner.on_windows(check);
  // Replaces the fixture's reader. Returning nullopt makes all modes ask, so the pass goes on to
  // the offer and its second read.
  context.read_setting = [&](std::string_view) -> std::optional<std::string> {
    check();
    return std::nullopt;
  };
  state.first_seen[kZoom] = kNow - 8s;

  ASSERT_TRUE(run_detection_pass(context, state, scanner).has_value());
  // Fixing the count keeps the next check from passing merely because no callback ran.
  EXPECT_EQ(checks.load(), 1 + 3 + 1);  // windows, three modes, the re-read
  EXPECT_EQ(blocked.load(), 0);
}

// On Linux /proc/self/task has one directory for each thread, and its comm file holds the thread's
// name. A file that cannot be read adds an empty name, which does no harm to a search for one
// name.
std::vector<std::string> thread_names_of_this_process() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

// Runs the real thread against the stepped clock. now and sleep have to use the same clock: if
// only the sleep were stepped, passes would run but the debounce would never grow older.
struct LoopFixture : PassFixture {
  StepClock clock;

  LoopFixture() {
    // No test here empties a queue, so posted work has to run at once for offers to be counted
    // after a step.
    shell.set_post_mode(RecordingShell::PostMode::kImmediate);
    context.now = [this] { return clock.now(); };
    context.sleep = [this](std::stop_token stop, std::chrono::nanoseconds d) {
      return clock.sleep(stop, d);
    };
    context.make_scanner = [this]() -> std::unique_ptr<platform::DesktopScanner> {
      return std::make_unique<Forwarding>(scanner);
    };
  }

  // The thread owns its scanner; this one hands the calls to the fixture's.
  struct Forwarding final : platform::DesktopScanner {
    // Holds only a reference, so the fixture's scanner must outlive the thread that owns this
    // object.
    explicit Forwarding(ScriptedScanner& s) : target(s) {}
    std::vector<ProcessInfo> running_process_names() override {
      return target.running_process_names();
    }
    std::vector<WindowInfo> visible_window_titles() override {
      return target.visible_window_titles();
    }
    ScriptedScanner& target;
  };

  std::size_t offers() const { return shell.events_named(kMeetingDetectedEvent).size(); }
};

TEST_F(LoopFixture, OffersOnceAfterTheDebounceAndAgainAfterAFreshOne) {
  // The deleter does nothing because the state is a member of the fixture. With the default one,
  // the last shared_ptr would delete memory that was never allocated on its own.
  auto shared = std::shared_ptr<DetectionState>(&state, [](DetectionState*) {});
  auto thread = start_detection_thread(context, shared);
  // The loop sleeps before its first pass, so nothing has been scanned yet at t = 0.
  ASSERT_TRUE(clock.wait_for_sleep(1));

  // Passes every 2 s from t = 2 s; the platform is first seen at t = 2 s.
  std::vector<std::size_t> after_each;
  for (int pass = 1; pass <= 10; ++pass) {
    // step returns once the loop is asleep again, so the pass is complete and the count read next
    // cannot change under the test.
    ASSERT_TRUE(clock.step()) << "pass " << pass;
    after_each.push_back(offers());
  }
  // First seen at t = 2 s, so 8 s are over at t = 10 s, in pass 5. That offer clears the debounce.
  // Pass 6 at t = 12 s starts a new one, which is due at t = 20 s, in pass 10.
  EXPECT_EQ(after_each, (std::vector<std::size_t>{0, 0, 0, 0, 1, 1, 1, 1, 1, 2}));
  auto names = thread_names_of_this_process();
  EXPECT_NE(std::ranges::find(names, "tovelin-detecti"), names.end())
      << "the thread is named tovelin-detection, cut to the system's 15 bytes";
}

TEST_F(LoopFixture, ARecordingPausesDetectionWithoutResettingIt) {
  auto shared = std::shared_ptr<DetectionState>(&state, [](DetectionState*) {});
  auto thread = start_detection_thread(context, shared);
  ASSERT_TRUE(clock.wait_for_sleep(1));
  ASSERT_TRUE(clock.step());  // first seen
  // Set while the loop sleeps, so the very next pass already sees it.
  recording = true;
  int scans = scanner.scans();
  for (int pass = 0; pass < 10; ++pass)
    ASSERT_TRUE(clock.step());
  // The steps succeeded, so the loop kept turning during the recording; it just did not scan.
  EXPECT_EQ(scanner.scans(), scans);
  EXPECT_EQ(offers(), 0u);
  recording = false;
  ASSERT_TRUE(clock.step());
  // First seen at t = 2 s and now at t = 24 s, after ten paused passes. The time spent recording
  // counts towards the debounce, so the first pass after it offers at once.
  EXPECT_EQ(offers(), 1u);
}

TEST(DetectionThread, StopsWhenItsHandleGoesAway) {
  ScriptedScanner scanner;
  DetectionContext context;  // the real sleep, 2 s long
  context.make_scanner = [&]() -> std::unique_ptr<platform::DesktopScanner> {
    return std::make_unique<LoopFixture::Forwarding>(scanner);
  };
  auto state = std::make_shared<DetectionState>();
  // Taken before the thread starts, so the time measured covers the start, the stop and the end of
  // the handle. It must stay below one poll period.
  auto started = std::chrono::steady_clock::now();
  { auto thread = start_detection_thread(context, state); }
  // Uninterrupted, the first sleep alone would have lasted the whole poll period.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kPollPeriod)
      << "the sleep was not interrupted";
}

// A factory that returns null must end in one log event and not in a call through the null
// pointer. The thread's handle is gone before the count is read, and exactly one event means the
// failure is not logged again and again.
TEST(DetectionThread, AScannerThatCannotBeMadeIsLogged) {
  testing::CaptureLog log;
  DetectionContext context;
  context.make_scanner = [] { return std::unique_ptr<platform::DesktopScanner>(); };
  { auto thread = start_detection_thread(context, std::make_shared<DetectionState>()); }
  EXPECT_EQ(log.count("detection_scanner_failed"), 1u);
}

}  // namespace
}  // namespace tovelin::detection
