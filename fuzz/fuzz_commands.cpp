// The command door: every command of the table, with argument text from the input, through the
// real dispatcher, as the shell hands a page call to it.
//
// An input is one or more calls separated by a NUL byte; each call is one byte that chooses the
// command (its place in the table, modulo the table's length) followed by the JSON text of the
// call's arguments. The text is read the way the shell reads a page message (the bounded parser
// on {"args": <text>}, with the shell's rule for a value nested too deep); a text that is not JSON
// never reaches the dispatcher, as the page cannot send one.
//
// The ids the commands hand out (a session, a staging folder, an upload buffer, a chunk) are new
// every run, so an input names them by place: "@0" to "@9" in the argument text stand for the
// most recent ids the replies so far carried (a string that is a UUID, or any string under a key
// that ends in "id" or "Id"), "@0" the newest.
//
// Each input gets a fresh data folder with its own store and key, so that a finding replays from
// its input alone. The facilities outside the process are stand-ins or absent: a scripted audio
// backend for recordings (the device list and the channel test find no sound server), an empty
// desktop, a recording shell for windows, tray and dialogs, a fake key protector, no network and
// no program on PATH (isolation.h). Every known command must answer exactly once.
// TOVELIN_FUZZ_TRACE=1 prints each call and its reply (to replay a finding).
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "audio/recorder.h"
#include "commands/app_state.h"
#include "commands/dispatcher.h"
#include "core/audio_key.h"
#include "core/clock.h"
#include "core/command_names.h"
#include "core/db.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/log.h"
#include "isolation.h"
#include "platform/desktop_scan.h"
#include "support/fake_audio_backend.h"
#include "support/fake_data_protector.h"
#include "support/recording_shell.h"

namespace {

using namespace tovelin;
namespace fs = std::filesystem;

constexpr std::size_t kMaxCallsPerInput = 8;

class EmptyDesktop final : public platform::DesktopScanner {
 public:
  std::vector<platform::ProcessInfo> running_process_names() override { return {}; }
  std::vector<platform::WindowInfo> visible_window_titles() override { return {}; }
};

// Every event is formatted as the console would write it, and then dropped.
class FormattingLog final : public log::Subscriber {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(const log::Event& event) override { (void)log::format_event(event, false); }
};

[[noreturn]] void finding(const std::string& what) {
  std::fprintf(stderr, "fuzz_commands: %s\n", what.c_str());
  std::abort();
}

struct Door {
  std::shared_ptr<testing::FakeAudioBackend> audio = std::make_shared<testing::FakeAudioBackend>();
  std::shared_ptr<testing::FakeDataProtector> protector =
      std::make_shared<testing::FakeDataProtector>();
  testing::RecordingShell shell;
  // Few workers: the machine is shared, and a fuzz input waits for its replies anyway.
  commands::Dispatcher dispatcher{commands::DispatcherOptions{2, 8}};

  Door() {
    using platform::AudioFlow;
    audio->add_endpoint(AudioFlow::kCapture, "mic-1", "Microphone");
    audio->add_endpoint(AudioFlow::kRender, "speakers-1", "Speakers");
    audio->set_default(AudioFlow::kCapture, "mic-1");
    audio->set_default(AudioFlow::kRender, "speakers-1");
    // A quiet tone in every poll of the running capture, so a recording has audio to store.
    std::vector<float> tone(2 * 480);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = (i / 2) % 48 < 24 ? 0.1f : -0.1f;
    audio->set_steady_packet(testing::FakeAudioBackend::float_packet(tone, 2));
    dispatcher.set_shell(&shell);
  }
};

Door& door() {
  static Door* instance = new Door();  // never destroyed: pool threads may outlive exit handlers
  return *instance;
}

std::shared_ptr<AppState> fresh_state(const fs::path& folder) {
  auto db = open_database(folder);
  if (!db) finding("open_database: " + app_error_debug(db.error()));
  std::array<std::uint8_t, kAudioKeySize> bytes{};
  bytes.fill(0x5a);
  AudioKey key(bytes);
  audio::RecorderEnvironment environment;
  environment.audio = door().audio;
  environment.clock = steady_clock();
  environment.free_bytes = [](const fs::path&) { return std::uint64_t{1} << 40; };
  environment.make_scanner = [] {
    return std::unique_ptr<platform::DesktopScanner>(std::make_unique<EmptyDesktop>());
  };
  auto recorder = std::make_shared<audio::Recorder>(folder, *db, key, std::move(environment));
  auto state = std::make_shared<AppState>(folder, *db, std::move(recorder), key);
  state->key_protector = door().protector;
  return state;
}

// The shell's reading of a page call's arguments; none when the shell would refuse the message.
std::optional<commands::Payload> payload_of(std::string_view text) {
  std::string message = "{\"args\":";
  message.append(text);
  message.push_back('}');
  BoundedJson parsed = parse_json_bounded(message);
  if (parsed.value.is_discarded() || !parsed.value.is_object()) return std::nullopt;
  auto args = parsed.value.find("args");
  const auto& too_deep = parsed.too_deep;
  const bool deep_argument = too_deep && too_deep->size() >= 2 && (*too_deep)[0] == "args" &&
                             !(*too_deep)[1].empty() && args != parsed.value.end() &&
                             args->is_object();
  if (too_deep && !deep_argument) return std::nullopt;
  commands::Payload payload;
  if (args != parsed.value.end()) payload.args = std::move(*args);
  if (too_deep) payload.too_deep = (*too_deep)[1];
  return payload;
}

constexpr std::size_t kRememberedIds = 10;

// The ids seen in replies of this input, newest first.
std::vector<std::string>& seen_ids() {
  static std::vector<std::string> ids;
  return ids;
}

void remember_id(const std::string& id) {
  auto& ids = seen_ids();
  std::erase(ids, id);
  ids.insert(ids.begin(), id);
  if (ids.size() > kRememberedIds) ids.pop_back();
}

void collect_ids(const Json& value, std::string_view key, std::size_t depth = 0) {
  if (depth > kMaxMessageDepth) return;
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (Uuid::parse(text) || key.ends_with("id") || key.ends_with("Id")) remember_id(text);
  } else if (value.is_object()) {
    for (const auto& [k, v] : value.items()) collect_ids(v, k, depth + 1);
  } else if (value.is_array()) {
    for (const auto& v : value) collect_ids(v, key, depth + 1);
  }
}

std::string with_ids(std::string_view text) {
  const auto& ids = seen_ids();
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '@' && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') {
      const auto n = static_cast<std::size_t>(text[i + 1] - '0');
      if (n < ids.size()) {
        out += ids[n];
        ++i;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

void call(std::string_view name, commands::Payload payload) {
  Door& d = door();
  static const bool trace = std::getenv("TOVELIN_FUZZ_TRACE") != nullptr;
  if (trace) {
    std::fprintf(stderr, "%.*s %s\n", static_cast<int>(name.size()), name.data(),
                 dump_json(payload.args).c_str());
  }
  auto replies = std::make_shared<std::atomic<int>>(0);
  auto last = std::make_shared<commands::Reply>();
  const bool known = d.dispatcher.invoke_handler(
      name, std::move(payload), commands::Caller{"main"},
      [replies, last](commands::Reply reply) {
        if (replies->fetch_add(1) == 0) *last = std::move(reply);
      });
  d.dispatcher.drain();
  if (!known) finding(std::string(name) + " is in the table but not known");
  if (replies->load() != 1) {
    finding(std::string(name) + " answered " + std::to_string(replies->load()) + " times");
  }
  // What the shell then sends to the page.
  const std::string sent = dump_json(last->value);
  if (trace) std::fprintf(stderr, "%.*s -> %s %s\n", static_cast<int>(name.size()), name.data(),
                          last->ok ? "ok" : "error", sent.c_str());
  if (last->ok) collect_ids(last->value, "");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::isolate_fuzz_process();
  log::set_subscriber(std::make_shared<FormattingLog>());
  const auto& table = commands::command_table();
  if (table.size() != kCommandNames.size()) {
    finding("the table has " + std::to_string(table.size()) + " commands, the list " +
            std::to_string(kCommandNames.size()));
  }
  door();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& table = commands::command_table();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const fs::path folder = fuzzing::fresh_scratch_folder("data");
  {
    auto state = fresh_state(folder);
    door().dispatcher.manage_state(state);
    for (std::size_t n = 0; n < kMaxCallsPerInput && !input.empty(); ++n) {
      const std::size_t end = input.find('\0');
      std::string_view one = input.substr(0, end);
      input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
      if (one.empty()) continue;
      const auto& command = table[static_cast<unsigned char>(one[0]) % table.size()];
      if (auto payload = payload_of(with_ids(one.substr(1)))) {
        call(command.name, std::move(*payload));
      }
    }
    // A recording an input started ends with it, before its folder goes.
    (void)audio::suspend_active_recording(*state->recorder);
    door().dispatcher.manage_state(nullptr);
  }
  seen_ids().clear();
  std::error_code ec;
  fs::remove_all(folder, ec);
  return 0;
}
