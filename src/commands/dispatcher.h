// The command dispatcher: the one door from the web UI to the native side.
//
// The shell hands every command message to Dispatcher::invoke_handler: a name, the JSON argument
// object (or a raw byte payload, which no command accepts), the calling window and a reply
// function. A name outside the command table is not answered (invoke_handler returns false and the
// shell answers "not found"); every known command is answered exactly once, through the reply
// function, with a success value or an error value.
//
// Synchronous commands run to completion on the calling thread (the shell's main loop). The four
// asynchronous commands run on the async worker pool; work that blocks for long (a channel
// measurement, a save dialog) goes on to the separate blocking pool with spawn_blocking, so it
// never holds up an http_request. Replies of asynchronous commands arrive on a pool thread: the
// shell's reply function posts them to its main loop.
//
// Error values: a body's AppError becomes {"code", "hint"} after being logged once as app_error
// (by the respond_* helpers, so bodies never log the error they return); argument errors are the
// JSON strings the UI reads as the code "internal" and are not logged.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "commands/worker_pool.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/json.h"

namespace tovelin {
struct AppState;
namespace platform {
class Shell;
}
}  // namespace tovelin

namespace tovelin::commands {

struct Caller {
  std::string window_label;
};

struct Reply {
  bool ok = true;
  Json value;  // the success value, or the error value ({code, hint} object or a string)
};
using ReplyFn = std::function<void(Reply)>;

struct Payload {
  Payload() = default;
  Payload(Json arguments, bool raw_bytes, std::optional<std::string> nested_too_deep = std::nullopt)
      : args(std::move(arguments)), bytes(raw_bytes), too_deep(std::move(nested_too_deep)) {}

  Json args = Json::object();
  bool bytes = false;  // a raw byte payload, which no command accepts
  // The argument whose value nested deeper than the message parser allows (it is not in args):
  // reading it is an argument error.
  std::optional<std::string> too_deep;
};

// An argument error: the exact JSON string the UI receives.
struct ArgError {
  std::string message;
};
template <class T>
using ArgResult = std::expected<T, ArgError>;

// Reads the top-level arguments of one command by key, with the rules of each argument kind.
class Args {
 public:
  Args(std::string_view command, const Payload& payload) : command_(command), payload_(payload) {}

  ArgResult<Uuid> uuid(std::string_view key) const;
  ArgResult<std::string> text(std::string_view key) const;
  ArgResult<std::optional<std::string>> optional_text(std::string_view key) const;
  ArgResult<bool> boolean(std::string_view key) const;
  ArgResult<std::uint32_t> u32(std::string_view key) const;
  // `limit`: absent or null gives the command's default.
  ArgResult<std::uint32_t> limit(std::uint32_t default_value) const;
  ArgResult<std::uint64_t> u64(std::string_view key) const;
  ArgResult<std::optional<std::uint64_t>> optional_u64(std::string_view key) const;

  // A record read by R::from_json(const Json&) -> std::expected<R, std::string>, whose error
  // text is the reader's message.
  template <class R>
  ArgResult<R> record(std::string_view key) const {
    auto value = required(key);
    if (!value) return std::unexpected(value.error());
    auto parsed = R::from_json(**value);
    if (!parsed) return std::unexpected(invalid(key, parsed.error()));
    return std::move(*parsed);
  }

  template <class R>
  ArgResult<std::vector<R>> records(std::string_view key) const {
    auto value = required(key);
    if (!value) return std::unexpected(value.error());
    const Json& list = **value;
    if (!list.is_array()) return std::unexpected(invalid(key, type_error(list, "a sequence")));
    std::vector<R> out;
    out.reserve(list.size());
    for (const Json& element : list) {
      auto parsed = R::from_json(element);
      if (!parsed) return std::unexpected(invalid(key, parsed.error()));
      out.push_back(std::move(*parsed));
    }
    return out;
  }

  // The JSON reader's type error: "invalid type: <what was found>, expected <expected>".
  static std::string type_error(const Json& found, std::string_view expected);
  // How a JSON value is described in reader errors, e.g. "string \"abc\"", "integer `-1`".
  static std::string describe(const Json& value);

 private:
  ArgResult<const Json*> required(std::string_view key) const;
  // The error of a key that cannot be read at all (a bytes payload, a value nested too deep).
  std::optional<ArgError> unreadable(std::string_view key) const;
  const Json* optional(std::string_view key) const;
  ArgError invalid(std::string_view key, std::string_view message) const;

  std::string_view command_;
  const Payload& payload_;
};

class Dispatcher;

// One command call in progress. Cheap to copy; all copies share the one reply, which is sent at
// most once (later sends are ignored).
class Invocation {
 public:
  std::string_view name() const;
  const Caller& caller() const;
  const Args& args() const;
  // The managed application state; null when it is not registered (respond_missing_state then).
  AppState* state() const;
  std::shared_ptr<AppState> shared_state() const;
  // The shell, for commands that act on windows, the tray or the program's lifetime.
  platform::Shell* shell() const;

  void respond_unit(const Status& outcome) const;
  void respond_string(Result<std::string> outcome) const;
  void respond_optional_string(Result<std::optional<std::string>> outcome) const;
  void respond_session_id(const Result<Uuid>& outcome) const;
  void respond_u32(const Result<std::uint32_t>& outcome) const;  // result_to_ipc_value
  void respond_u64(const Result<std::uint64_t>& outcome) const;
  void respond_bool(const Result<bool>& outcome) const;
  // A record or a list already written by its own writer.
  void respond_json(Result<Json> outcome) const;
  void respond_arg_error(const ArgError& error) const;
  // "state not managed for field `state` on command `<name>`. ..."
  void respond_missing_state() const;

  // Runs work on the blocking pool (async commands only).
  void spawn_blocking(std::function<void()> work) const;

 private:
  friend class Dispatcher;
  struct Shared;
  explicit Invocation(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  void send(Reply reply) const;
  std::shared_ptr<Shared> shared_;
};

// Reads every argument, then runs body with the values; the first failing argument in the given
// order is the reply instead. The readers have no side effects, so reading them all first gives
// the same outcome as stopping at the first failure.
template <class F, class... T>
void with_args(const Invocation& call, F&& body, ArgResult<T>... args) {
  const ArgError* first = nullptr;
  ((first == nullptr && !args.has_value() ? (first = &args.error(), 0) : 0), ...);
  if (first != nullptr) {
    call.respond_arg_error(*first);
    return;
  }
  body(std::move(*args)...);
}

struct CommandSpec {
  std::string_view name;
  bool async = false;
  bool needs_state = true;
  void (*run)(const Invocation& call) = nullptr;
};

// The one table of commands, in the order of the permission list (command_table.cpp).
const std::vector<CommandSpec>& command_table();

struct DispatcherOptions {
  std::size_t async_workers = 4;
  std::size_t blocking_threads_max = 64;
};

class Dispatcher {
 public:
  explicit Dispatcher(DispatcherOptions options = {});
  // Uses this table instead of command_table() (tests).
  Dispatcher(std::vector<CommandSpec> table, DispatcherOptions options = {});
  ~Dispatcher();

  void manage_state(std::shared_ptr<AppState> state);
  void set_shell(platform::Shell* shell);

  // Returns whether the name was a command. Never throws.
  bool invoke_handler(std::string_view name, Payload payload, Caller caller, ReplyFn reply);

  // Waits until every queued asynchronous command has finished (shutdown, tests).
  void drain();

 private:
  const CommandSpec* find(std::string_view name) const;
  void run_guarded(const CommandSpec& spec, const Invocation& call);

  std::vector<CommandSpec> table_;
  std::shared_ptr<AppState> state_;
  platform::Shell* shell_ = nullptr;
  // Declared before the async pool so that it outlives the async jobs that post to it.
  WorkerPool blocking_pool_;
  WorkerPool async_pool_;
};

}  // namespace tovelin::commands
