// Structured logging.
//
// An event has a level, a target naming the emitting module (tovelin_lib::db, ...), a message
// name in lower snake case and named fields. One global subscriber receives every event that its
// filter lets through; install_console_subscriber() installs the program's console subscriber
// (standard output, colour unless NO_COLOR is non-empty, filter from TOVELIN_LOG or the default
// "tovelin=info,warn"). Tests swap in their own sink with set_subscriber(). Safe on any thread;
// the subscriber serialises output.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovelin::log {

enum class Level : std::uint8_t { kError = 1, kWarn = 2, kInfo = 3, kDebug = 4, kTrace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", ...

using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

struct Field {
  std::string_view name;
  Value value;

  Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, std::string_view v) : name(n), value(std::string(v)) {}
  Field(std::string_view n, const char* v) : name(n), value(std::string(v)) {}
  Field(std::string_view n, bool v) : name(n), value(v) {}
  Field(std::string_view n, double v) : name(n), value(v) {}
  Field(std::string_view n, float v) : name(n), value(static_cast<double>(v)) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Field(std::string_view n, I v) {
    name = n;
    if constexpr (std::is_signed_v<I>) {
      value = static_cast<std::int64_t>(v);
    } else {
      value = static_cast<std::uint64_t>(v);
    }
  }
};

struct Event {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

// Level filter made of comma-separated directives: "level", "target" or "target=level", where
// level is trace, debug, info, warn, error or off. A target matches every event target that
// begins with its text ("tovelin" covers tovelin_lib::db); the longest matching target wins; a
// bare level applies to all targets; nothing matching means off.
class Filter {
 public:
  // Every directive must parse, else none is taken.
  static std::optional<Filter> parse(std::string_view text);
  // "tovelin=info,warn".
  static Filter default_filter();
  // The filter from TOVELIN_LOG when it is set and valid, else the default.
  static Filter from_environment();

  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: all targets
    int max_level = 0;   // the most verbose Level let through; 0: off
  };
  std::vector<Directive> directives_;
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(const Event& event) = 0;
};

// Writes one line per event: time, level, target, message, fields.
class ConsoleSubscriber final : public Subscriber {
 public:
  ConsoleSubscriber(Filter filter, bool colour, std::FILE* out = stdout);
  bool enabled(Level level, std::string_view target) const override;
  void write(const Event& event) override;

 private:
  Filter filter_;
  bool colour_;
  std::FILE* out_;
};

// Formats an event without colour, as the console writes it.
std::string format_event(const Event& event, bool colour);
// Formats one field value the way the console writes it: strings bare when they hold no blank,
// quote, backslash or control character, else in double quotes, escaped as escape_log_text
// does and with a quote as \".
std::string format_value(const Value& value);
// A text as a log writes it, so that it stays on its line and cannot pass for a line of its
// own: CR as \r, LF as \n, NUL as \0, every other byte below 0x20 as \xHH (lower-case hex),
// and the backslash as \\. keep_tab leaves TAB as it is.
std::string escape_log_text(std::string_view text, bool keep_tab = false);

// Replaces the global subscriber (null: logging off). Returns the previous one.
std::shared_ptr<Subscriber> set_subscriber(std::shared_ptr<Subscriber> subscriber);
// Installs the console subscriber: colour unless NO_COLOR holds a non-empty value.
void install_console_subscriber();
// Whether NO_COLOR asks for plain output (set and non-empty).
bool colour_disabled_by_environment();

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});
void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields);

inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  emit(Level::kError, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  emit(Level::kWarn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  emit(Level::kInfo, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  emit(Level::kDebug, target, message, fields);
}

}  // namespace tovelin::log
