/*
 * Filters log events, formats them as single lines and hands them to one replaceable global
 * subscriber. An emitted event takes a snapshot of the subscriber, asks it whether level and
 * target pass, and only then is stamped with the time and written. The console subscriber answers
 * from a filter parsed out of comma-separated directives and turns the event into text. One mutex
 * guards the subscriber slot and another the console output, so a slow write does not hold up a
 * swap of subscribers.
 */
#include "core/log.h"

#include <fmt/chrono.h>
#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "core/json.h"
#include "core/unicode_text.h"

namespace tovelin::log {
namespace {

// Function-local statics are built on first use, so logging also works from the initialisers of
// other files' globals.
std::mutex& subscriber_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<Subscriber>& subscriber_slot() {
  static std::shared_ptr<Subscriber> s;
  return s;
}

// Returns a copy of the pointer, so a subscriber that is replaced meanwhile stays alive until the
// caller has finished with it.
std::shared_ptr<Subscriber> current() {
  std::lock_guard lock(subscriber_mutex());
  return subscriber_slot();
}

// The most verbose level a directive lets through; 0 means off, -1 not a level.
int parse_level(std::string_view text) {
  // Case is ignored: "WARN" and "warn" both give 2.
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "trace") return static_cast<int>(Level::kTrace);
  if (lower == "debug") return static_cast<int>(Level::kDebug);
  if (lower == "info") return static_cast<int>(Level::kInfo);
  if (lower == "warn") return static_cast<int>(Level::kWarn);
  if (lower == "error") return static_cast<int>(Level::kError);
  if (lower == "off") return 0;
  return -1;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::ranges::all_of(target, [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

// The result is a view into the caller's text and is valid only as long as that text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::kError: return "\x1b[31m";
    case Level::kWarn: return "\x1b[33m";
    case Level::kInfo: return "\x1b[32m";
    case Level::kDebug: return "\x1b[34m";
    case Level::kTrace: return "\x1b[35m";
  }
  return "";
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kError: return "ERROR";
    case Level::kWarn: return "WARN";
    case Level::kInfo: return "INFO";
    case Level::kDebug: return "DEBUG";
    case Level::kTrace: return "TRACE";
  }
  return "?";
}

// Splits at commas and skips blank parts, so "info,,": one directive. "tovelin=info,warn" gives
// {"tovelin", 3} and {"", 2}. A text with no directive at all yields nothing rather than an empty
// filter, which would silence everything.
std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  bool any = false;
  while (true) {
    auto comma = text.find(',');
    std::string_view part = trim(text.substr(0, comma));
    if (!part.empty()) {
      Directive directive;
      auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        // Level names are tried first, so a bare "debug" is a level and not a target; "off" is 0
        // and passes this test too.
        if (int level = parse_level(part); level >= 0) {
          directive.max_level = level;
        } else if (valid_target(part)) {
          directive.target = std::string(part);
          directive.max_level = static_cast<int>(Level::kTrace);
        } else {
          return std::nullopt;
        }
      } else {
        std::string_view target = trim(part.substr(0, eq));
        int level = parse_level(trim(part.substr(eq + 1)));
        // The split is at the first '=', so "a=b=info" leaves "b=info" as the level and is
        // refused, as is "=info" with its empty target.
        if (level < 0 || !valid_target(target)) return std::nullopt;
        directive.target = std::string(target);
        directive.max_level = level;
      }
      filter.directives_.push_back(std::move(directive));
      any = true;
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  return filter;
}

// Dereferenced without a check, so the literal must remain a valid directive list.
Filter Filter::default_filter() { return *parse("tovelin=info,warn"); }

Filter Filter::from_environment() {
  const char* value = std::getenv("TOVELIN_LOG");
  if (value == nullptr) return default_filter();
  std::string_view text(value);
  // The variable must be valid UTF-8 to be read at all.
  Json probe = std::string(text);
  // dump() with its default strict handling throws on invalid UTF-8; the text it produces is not
  // needed.
  try {
    (void)probe.dump();
  } catch (const nlohmann::json::exception&) {
    return default_filter();
  }
  if (auto parsed = parse(text)) return *parsed;
  return default_filter();
}

// An empty directive target is a prefix of every target and so serves as the fallback. With
// "tovelin=info,warn", tovelin_lib::db passes at info (3 <= 3) but not at debug (4), while an
// unrelated target passes only up to warn. Levels start at 1, so a maximum of 0 blocks them all.
bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    if (!target.starts_with(d.target)) continue;
    // Later directives of the same length win, as a later setting overrides an earlier one.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  return best != nullptr && static_cast<int>(level) <= best->max_level;
}

std::string escape_log_text(std::string_view text, bool keep_tab) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Doubling the backslash keeps a literal backslash followed by "n" distinct from an escaped
    // line feed.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\0') {
      out += "\\0";
    } else if (byte < 0x20 && !(keep_tab && c == '\t')) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

std::string format_value(const Value& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          // An empty string is quoted, so that the field shows "" instead of nothing after its
          // '='.
          bool bare = !v.empty() && std::ranges::none_of(v, [](unsigned char c) {
            return c <= ' ' || c == '"' || c == '\\' || c == 0x7f;
          });
          if (bare)
            return v;
          std::string quoted = "\"";
          for (char c : escape_log_text(to_valid_utf8(v))) {
            // Quotes are escaped after escape_log_text has run; done earlier, the backslash added
            // here would itself be doubled. The text say "hi" comes out as "say \"hi\"".
            if (c == '"')
              quoted += '\\';
            quoted += c;
          }
          quoted += '"';
          return quoted;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else {
          return fmt::format("{}", v);
        }
      },
      value);
}

std::string format_event(const Event& event, bool colour) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(event.time);
  // The cast truncates towards zero, so a time before 1970 would leave negative microseconds:
  // -0.25 s is moved to second -1 with 750000 microseconds.
  if (secs > event.time) secs -= seconds(1);
  auto micros = duration_cast<microseconds>(event.time - secs).count();
  std::string line = fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z ", secs, micros);
  if (colour) {
    // The level is padded to five characters inside the colour codes, so the escape bytes do not
    // count towards the width.
    line += fmt::format("{}{:>5}\x1b[0m \x1b[2m{}:\x1b[0m {}", level_colour(event.level),
                        level_name(event.level), event.target, event.message);
  } else {
    line += fmt::format("{:>5} {}: {}", level_name(event.level), event.target, event.message);
  }
  for (const Field& field : event.fields) {
    line += ' ';
    line += colour ? fmt::format("\x1b[3m{}\x1b[0m=", field.name) : fmt::format("{}=", field.name);
    line += format_value(field.value);
  }
  return line;
}

// The stream is borrowed: it is not closed here and must stay open as long as the subscriber may
// write.
ConsoleSubscriber::ConsoleSubscriber(Filter filter, bool colour, std::FILE* out)
    : filter_(std::move(filter)), colour_(colour), out_(out) {}

bool ConsoleSubscriber::enabled(Level level, std::string_view target) const {
  return filter_.enabled(level, target);
}

void ConsoleSubscriber::write(const Event& event) {
  std::string line = format_event(event, colour_);
  line += '\n';
  // Static, hence shared by all console subscribers, since several may write to the same stream.
  // The line is formatted before the lock is taken, and the flush makes it visible at once.
  static std::mutex out_mutex;
  std::lock_guard lock(out_mutex);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

std::shared_ptr<Subscriber> set_subscriber(std::shared_ptr<Subscriber> subscriber) {
  std::lock_guard lock(subscriber_mutex());
  // After the swap the parameter holds the previous subscriber. It leaves through the return
  // value, so if the caller drops it, its destructor runs after the lock is released.
  std::swap(subscriber_slot(), subscriber);
  return subscriber;
}

bool colour_disabled_by_environment() {
  const char* value = std::getenv("NO_COLOR");
  return value != nullptr && value[0] != '\0';
}

void install_console_subscriber() {
  // The environment is read once, here; later changes to it have no effect until this is called
  // again.
  set_subscriber(std::make_shared<ConsoleSubscriber>(Filter::from_environment(),
                                                     !colour_disabled_by_environment()));
}

bool enabled(Level level, std::string_view target) {
  auto s = current();
  return s && s->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields) {
  auto s = current();
  if (!s || !s->enabled(level, target)) return;
  // The event holds only views of target, message and fields, so a subscriber that keeps events
  // beyond write() must copy what they refer to.
  s->write(Event{std::chrono::system_clock::now(), level, target, message, fields});
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  // The explicit span selects the other overload; passing the list itself on would call this
  // function again without end.
  emit(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

}  // namespace tovelin::log
