/*
 * Takes a command call from its name and payload to a single reply. invoke_handler finds the table
 * row, builds the shared record of the call and runs the body through run_guarded, either at once
 * or on the async pool. The body reads its arguments through Args and answers through a respond
 * function, and these meet in send, where one atomic flag lets the first reply through. State and
 * shell are picked up when a call starts, so they must be set before the commands that need them
 * arrive.
 */
#include "commands/dispatcher.h"

#include <fmt/core.h>

#include <atomic>
#include <limits>

#include "core/command_records.h"
#include "core/log.h"

namespace tovelin::commands {

// ---------------------------------------------------------------------------------------------
// Argument readers

std::string Args::describe(const Json& value) { return json_describe(value); }

std::string Args::type_error(const Json& found, std::string_view expected) {
  return json_type_error(found, expected);
}

ArgError Args::invalid(std::string_view key, std::string_view message) const {
  return ArgError{fmt::format("invalid args `{}` for command `{}`: {}", key, command_, message)};
}

std::optional<ArgError> Args::unreadable(std::string_view key) const {
  // Checked before the lookup, because optional() returns null for a bytes payload and the
  // optional readers would take that for an argument left out.
  if (payload_.bytes) {
    return ArgError{fmt::format(
        "command {} expected a value for key {} but the IPC call used a bytes payload", command_,
        key)};
  }
  // The value is not in args, so without this test a required key would be reported as missing and
  // an optional one would quietly get its default. Other keys of the same payload stay readable.
  if (payload_.too_deep && *payload_.too_deep == key) {
    return invalid(key, fmt::format("nesting deeper than {} levels", kMaxMessageDepth));
  }
  return std::nullopt;
}

// The pointer leads into the call's payload and is valid as long as that lives. A key present with
// JSON null counts as found here, so text() answers null with a type error, not with the
// missing-key message.
ArgResult<const Json*> Args::required(std::string_view key) const {
  if (auto refused = unreadable(key)) return std::unexpected(std::move(*refused));
  const Json* value = optional(key);
  if (value == nullptr) {
    return std::unexpected(ArgError{
        fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                    command_, command_, key)});
  }
  return value;
}

const Json* Args::optional(std::string_view key) const {
  if (payload_.bytes || !payload_.args.is_object()) return nullptr;
  auto it = payload_.args.find(key);
  if (it == payload_.args.end()) return nullptr;
  return &*it;
}

namespace {

// Reads an unsigned integer no larger than max; floats, negatives and larger values are refused
// with the reader's texts.
std::expected<std::uint64_t, std::string> read_unsigned(const Json& v, std::uint64_t max,
                                                        std::string_view expected) {
  // The unsigned test must come first: is_number_integer() is also true for unsigned values, and
  // reading one above the int64 range as signed would turn it negative. With the u32 maximum,
  // 4294967295 passes and 4294967296 is refused.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > max) return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, expected));
    return n;
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    // The sign is tested before the cast, since -1 cast to uint64 becomes the largest value and
    // would pass when max is the u64 maximum.
    if (n < 0 || static_cast<std::uint64_t>(n) > max) {
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, expected));
    }
    return static_cast<std::uint64_t>(n);
  }
  return std::unexpected(Args::type_error(v, expected));
}

}  // namespace

ArgResult<Uuid> Args::uuid(std::string_view key) const {
  auto value = required(key);
  if (!value) return std::unexpected(value.error());
  const Json& v = **value;
  if (!v.is_string()) return std::unexpected(invalid(key, type_error(v, "a formatted UUID string")));
  // get_ref throws on a value of another type, so the string check above has to stay ahead of it.
  auto parsed = Uuid::parse(v.get_ref<const std::string&>());
  if (!parsed) return std::unexpected(invalid(key, "UUID parsing failed: " + parsed.error()));
  return *parsed;
}

ArgResult<std::string> Args::text(std::string_view key) const {
  auto value = required(key);
  if (!value) return std::unexpected(value.error());
  const Json& v = **value;
  if (!v.is_string()) return std::unexpected(invalid(key, type_error(v, "a string")));
  return v.get<std::string>();
}

ArgResult<std::optional<std::string>> Args::optional_text(std::string_view key) const {
  if (auto refused = unreadable(key)) return std::unexpected(std::move(*refused));
  const Json* v = optional(key);
  // Absent and null both give an empty optional, while an empty string stays a present value.
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(invalid(key, type_error(*v, "a string")));
  return std::optional<std::string>(v->get<std::string>());
}

ArgResult<bool> Args::boolean(std::string_view key) const {
  auto value = required(key);
  if (!value) return std::unexpected(value.error());
  const Json& v = **value;
  if (!v.is_boolean()) return std::unexpected(invalid(key, type_error(v, "a boolean")));
  return v.get<bool>();
}

ArgResult<std::uint32_t> Args::u32(std::string_view key) const {
  auto value = required(key);
  if (!value) return std::unexpected(value.error());
  auto n = read_unsigned(**value, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!n) return std::unexpected(invalid(key, n.error()));
  // Cannot lose bits, as read_unsigned has already refused anything above the u32 maximum.
  return static_cast<std::uint32_t>(*n);
}

ArgResult<std::uint32_t> Args::limit(std::uint32_t default_value) const {
  constexpr std::string_view kKey = "limit";
  if (auto refused = unreadable(kKey)) return std::unexpected(std::move(*refused));
  const Json* v = optional(kKey);
  if (v == nullptr || v->is_null()) return default_value;
  auto n = read_unsigned(*v, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!n) return std::unexpected(invalid(kKey, n.error()));
  return static_cast<std::uint32_t>(*n);
}

ArgResult<std::uint64_t> Args::u64(std::string_view key) const {
  auto value = required(key);
  if (!value) return std::unexpected(value.error());
  auto n = read_unsigned(**value, std::numeric_limits<std::uint64_t>::max(), "u64");
  if (!n) return std::unexpected(invalid(key, n.error()));
  return *n;
}

ArgResult<std::optional<std::uint64_t>> Args::optional_u64(std::string_view key) const {
  if (auto refused = unreadable(key)) return std::unexpected(std::move(*refused));
  const Json* v = optional(key);
  if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>();
  auto n = read_unsigned(*v, std::numeric_limits<std::uint64_t>::max(), "u64");
  if (!n) return std::unexpected(invalid(key, n.error()));
  return std::optional<std::uint64_t>(*n);
}

// ---------------------------------------------------------------------------------------------
// Invocation

struct Invocation::Shared {
  // args keeps a view of name and a reference to payload, so it is built from the members, not
  // from the parameters, and both members must be declared before it. The record has to stay at
  // one address, which the shared pointer ensures.
  Shared(std::string n, Payload p, Caller c) : name(std::move(n)), payload(std::move(p)),
                                               caller(std::move(c)), args(name, payload) {}
  std::string name;
  Payload payload;
  Caller caller;
  Args args;
  std::shared_ptr<AppState> state;
  platform::Shell* shell = nullptr;
  WorkerPool* blocking_pool = nullptr;
  ReplyFn reply;
  std::atomic<bool> sent{false};

  // Every known command is answered exactly once: a body that dropped its last reference
  // without replying still answers, with an internal error.
  ~Shared() {
    // Runs on whichever thread drops the last copy of the call, so this reply too may arrive on a
    // pool thread. Setting the flag here follows the same rule as send.
    if (!sent.exchange(true) && reply) {
      AppError error = log_app_error(AppError::internal(name + " ended without a reply"));
      reply(Reply{false, error_to_bridge_value(std::move(error))});
    }
  }
};

std::string_view Invocation::name() const { return shared_->name; }
const Caller& Invocation::caller() const { return shared_->caller; }
const Args& Invocation::args() const { return shared_->args; }
// The plain pointer is good while a copy of the call exists; work that keeps the state for longer
// takes shared_state().
AppState* Invocation::state() const { return shared_->state.get(); }
std::shared_ptr<AppState> Invocation::shared_state() const { return shared_->state; }
platform::Shell* Invocation::shell() const { return shared_->shell; }

void Invocation::send(Reply reply) const {
  // Test and set are one atomic step, because copies of the call can answer from different threads
  // at the same moment; the loser returns without touching the reply function.
  if (shared_->sent.exchange(true)) return;
  if (shared_->reply) shared_->reply(std::move(reply));
}

namespace {
Reply error_reply(AppError error) {
  // Logging happens while the reply is being built, before send looks at the flag, so an error
  // that comes after the first reply is still logged although the UI never gets it.
  return Reply{false, error_to_bridge_value(log_app_error(std::move(error)))};
}
}  // namespace

void Invocation::respond_unit(const Status& outcome) const {
  send(outcome ? Reply{true, nullptr} : error_reply(outcome.error()));
}

void Invocation::respond_string(Result<std::string> outcome) const {
  send(outcome ? Reply{true, Json(std::move(*outcome))} : error_reply(std::move(outcome.error())));
}

void Invocation::respond_optional_string(Result<std::optional<std::string>> outcome) const {
  if (!outcome) return send(error_reply(std::move(outcome.error())));
  // A success without a string becomes JSON null with ok set, which keeps it apart from an error
  // and from an empty string.
  send(Reply{true, *outcome ? Json(std::move(**outcome)) : Json(nullptr)});
}

void Invocation::respond_session_id(const Result<Uuid>& outcome) const {
  send(outcome ? Reply{true, Json(outcome->to_string())} : error_reply(outcome.error()));
}

void Invocation::respond_u32(const Result<std::uint32_t>& outcome) const {
  send(outcome ? Reply{true, Json(*outcome)} : error_reply(outcome.error()));
}

void Invocation::respond_u64(const Result<std::uint64_t>& outcome) const {
  send(outcome ? Reply{true, Json(*outcome)} : error_reply(outcome.error()));
}

void Invocation::respond_bool(const Result<bool>& outcome) const {
  send(outcome ? Reply{true, Json(*outcome)} : error_reply(outcome.error()));
}

void Invocation::respond_json(Result<Json> outcome) const {
  send(outcome ? Reply{true, std::move(*outcome)} : error_reply(std::move(outcome.error())));
}

void Invocation::respond_arg_error(const ArgError& error) const {
  send(Reply{false, Json(error.message)});
}

void Invocation::respond_missing_state() const {
  send(Reply{false, Json(fmt::format("state not managed for field `state` on command `{}`. You "
                                     "must call `.manage()` before using this command",
                                     shared_->name))});
}

void Invocation::spawn_blocking(std::function<void()> work) const {
  // Without a pool the work runs on the calling thread, and the caller waits for it.
  if (shared_->blocking_pool == nullptr) {
    work();
    return;
  }
  // Posted work runs outside the try block of run_guarded, so it has to turn its own failures into
  // replies. A copy of the call captured in the work keeps the record alive until then.
  shared_->blocking_pool->post(std::move(work));
}

// ---------------------------------------------------------------------------------------------
// Dispatcher

Dispatcher::Dispatcher(DispatcherOptions options) : Dispatcher(command_table(), options) {}

Dispatcher::Dispatcher(std::vector<CommandSpec> table, DispatcherOptions options)
    : table_(std::move(table)),
      blocking_pool_("tovelin-block", 0, options.blocking_threads_max),
      async_pool_("tovelin-async", options.async_workers, options.async_workers) {}

Dispatcher::~Dispatcher() = default;

void Dispatcher::manage_state(std::shared_ptr<AppState> state) { state_ = std::move(state); }
void Dispatcher::set_shell(platform::Shell* shell) { shell_ = shell; }

const CommandSpec* Dispatcher::find(std::string_view name) const {
  // The first row with the name wins, so a second row of the same name is never reached.
  for (const auto& spec : table_) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

void Dispatcher::run_guarded(const CommandSpec& spec, const Invocation& call) {
  // Lets bodies whose row sets needs_state use call.state() without a null check; a row that
  // clears the flag gives up that guarantee.
  if (spec.needs_state && call.state() == nullptr) {
    call.respond_missing_state();
    return;
  }
  try {
    spec.run(call);
  } catch (const nlohmann::json::exception& e) {
    call.respond_unit(fail(AppError::internal(fmt::format("json: {}", e.what()))));
  } catch (const std::exception& e) {
    call.respond_unit(fail(AppError::internal(fmt::format("{}: {}", spec.name, e.what()))));
  }
}

bool Dispatcher::invoke_handler(std::string_view name, Payload payload, Caller caller,
                                ReplyFn reply) {
  const CommandSpec* spec = find(name);
  // Here the reply function is dropped uncalled. A true result further down says only that the
  // name was known, not that the command succeeded.
  if (spec == nullptr) return false;
  auto shared = std::make_shared<Invocation::Shared>(std::string(name), std::move(payload),
                                                     std::move(caller));
  // These fields are filled in before the call is posted, so a pool thread sees them complete. The
  // call holds its own share of the state and keeps it even if manage_state sets another one
  // later.
  shared->state = state_;
  shared->shell = shell_;
  shared->blocking_pool = &blocking_pool_;
  shared->reply = std::move(reply);
  Invocation call(shared);
  if (spec->async) {
    // The job keeps a pointer into table_, which is not changed after construction and, being
    // declared before the pools, is destroyed after them. The copied call keeps the arguments
    // alive once invoke_handler has returned.
    async_pool_.post([this, spec, call] { run_guarded(*spec, call); });
  } else {
    run_guarded(*spec, call);
  }
  return true;
}

void Dispatcher::drain() {
  // Async jobs may post blocking work, so their pool is emptied first; waiting on the blocking
  // pool alone could end before that work is queued. The last wait covers async commands queued
  // while the blocking pool was finishing.
  async_pool_.wait_idle();
  blocking_pool_.wait_idle();
  async_pool_.wait_idle();
}

}  // namespace tovelin::commands
