/*
 * Runs small command bodies through a Dispatcher and pins what comes back for each way a call can
 * go: unknown name, unreadable argument, missing state, failing, throwing or silent body, and a
 * reply from a pool. The fixture builds the dispatcher from its own table, and its call() turns
 * the reply callback into an Outcome that the tests compare with exact texts and values. Argument
 * and state errors come back as plain strings, errors from a body as an object with a code and a
 * hint. The last test leaves the fixture and checks the order of the real command table.
 */
#include "commands/dispatcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "commands/app_state.h"
#include "commands/command_table.h"
#include "support/capture_log.h"

namespace tovelin::commands {
namespace {

// A small table of commands that exercise every argument kind and reply form.
void cmd_echo_uuid(const Invocation& call) {
  // The lambda runs only when every argument was read; otherwise with_args answers with the
  // argument error and the body is skipped. The other bodies with arguments rely on this too.
  with_args(call, [&](Uuid id) { call.respond_session_id(id); }, call.args().uuid("sessionId"));
}

// Sends both numbers back as an array, so a test sees the values after defaults and range checks:
// a delaySeconds of 3 without a limit gives [10,3].
void cmd_limits(const Invocation& call) {
  with_args(
      call,
      [&](std::uint32_t limit, std::uint64_t delay) {
        call.respond_json(Json::array({limit, delay}));
      },
      call.args().limit(10), call.args().u64("delaySeconds"));
}

// The id is read but not used; it is there so that two keys can fail in one call and show which is
// reported.
void cmd_two_keys(const Invocation& call) {
  with_args(
      call, [&](Uuid, std::string text) { call.respond_string(text); },
      call.args().uuid("meetingId"), call.args().text("idempotencyKey"));
}

// Turns an absent optional into a JSON null, keeping the three positions fixed whatever was sent.
void cmd_optional(const Invocation& call) {
  with_args(
      call,
      [&](std::optional<std::string> text, bool flag, std::optional<std::uint64_t> seconds) {
        call.respond_json(Json::array(
            {text ? Json(*text) : Json(nullptr), flag, seconds ? Json(*seconds) : Json(nullptr)}));
      },
      call.args().optional_text("error"), call.args().boolean("success"),
      call.args().optional_u64("seconds"));
}

// The 7 comes back as the hint text "7" in the tests below.
void cmd_fail(const Invocation& call) { call.respond_unit(fail(AppError::disk_full(7))); }

// Asking a JSON string for a number throws inside the body, after the arguments stage and before
// any reply was given.
void cmd_throws(const Invocation& call) {
  Json not_a_number = "text";
  call.respond_u32(not_a_number.get<std::uint32_t>());
}

// Returns without calling a respond method, which leaves the answer to the dispatcher.
void cmd_silent(const Invocation&) {}

void cmd_slow_async(const Invocation& call) {
  // The invocation is captured by copy, as this body may return before the job runs.
  call.spawn_blocking([call] { call.respond_bool(true); });
}

// Keeps two results apart: whether the name was found, and whether the callback ran. An unknown
// name leaves reply empty instead of holding an error.
struct Outcome {
  bool known = false;
  std::optional<Reply> reply;
};

class DispatcherTest : public ::testing::Test {
 protected:
  // The columns are name, async, needs_state and body. Two rows share cmd_fail and differ only in
  // needs_state, so a dispatcher without state can be tried with and without the requirement.
  DispatcherTest()
      : dispatcher_({{"echo_uuid", false, true, cmd_echo_uuid},
                     {"limits", false, true, cmd_limits},
                     {"two_keys", false, true, cmd_two_keys},
                     {"optional", false, true, cmd_optional},
                     {"fail", false, true, cmd_fail},
                     {"throws", false, true, cmd_throws},
                     {"silent", false, true, cmd_silent},
                     {"no_state", false, false, cmd_fail},
                     {"slow_async", true, false, cmd_slow_async}}) {
    // Null pointers are enough here, since no body in this table reads the state; it only has to
    // be present for the rows that need it.
    dispatcher_.manage_state(
        std::make_shared<AppState>("/nonexistent", nullptr, nullptr, AudioKey({})));
  }

  // The callback holds references to locals of this function, so no reply may arrive after it
  // returns; drain() comes before the result is read for that reason.
  Outcome call(std::string_view name, Json args = Json::object(), bool bytes = false) {
    Outcome out;
    std::promise<Reply> promise;
    auto future = promise.get_future();
    std::mutex m;
    bool replied = false;
    out.known = dispatcher_.invoke_handler(name, Payload{std::move(args), bytes}, Caller{"main"},
                                           [&](Reply r) {
                                             std::lock_guard lock(m);
                                             replied = true;
                                             // set_value throws on a second call, so a double
                                             // reply cannot pass as a single one.
                                             promise.set_value(std::move(r));
                                           });
    // The lock is taken only after draining: a reply from another thread needs the same mutex, and
    // holding it here would block that reply.
    dispatcher_.drain();
    std::lock_guard lock(m);
    if (replied) out.reply = future.get();
    return out;
  }

  // Gives a text reply without its JSON quotes; any other value is dumped, so a mismatch prints
  // the whole object.
  static std::string text_of(const Outcome& o) {
    EXPECT_TRUE(o.reply.has_value());
    EXPECT_FALSE(o.reply->ok);
    return o.reply->value.is_string() ? o.reply->value.get<std::string>() : o.reply->value.dump();
  }

  Dispatcher dispatcher_;
};

// A change of case, a trailing space, a prefix and a longer name must all miss. The arguments are
// good, so only the name can be the cause.
TEST_F(DispatcherTest, NamesMatchExactlyAndUnknownNamesGetNoReply) {
  for (std::string_view name : {"Echo_uuid", "echo_uuid ", "echo", "", "echo_uuidx"}) {
    SCOPED_TRACE(name);
    Outcome o = call(name, {{"sessionId", "67e55044-10b1-426f-9247-bb680e5fe0c8"}});
    EXPECT_FALSE(o.known);
    EXPECT_FALSE(o.reply.has_value());
  }
  // An upper-case id is accepted and comes back in lower case.
  Outcome o = call("echo_uuid", {{"sessionId", "67E55044-10B1-426F-9247-BB680E5FE0C8"}});
  ASSERT_TRUE(o.known && o.reply && o.reply->ok);
  EXPECT_EQ(o.reply->value, "67e55044-10b1-426f-9247-bb680e5fe0c8");
}

struct ArgCase {
  std::string command;
  Json args;
  std::string expected;  // the exact argument-error text
};

TEST_F(DispatcherTest, ArgumentErrorsNameTheKeyAndTheCommand) {
  // Numbers are judged by range and by form: 4294967296 is one past the largest u32, and 12.0 is
  // refused for a u64 although it has no fraction.
  const std::vector<ArgCase> cases = {
      {"echo_uuid", Json::object(),
       "invalid args `sessionId` for command `echo_uuid`: command echo_uuid missing required key "
       "sessionId"},
      {"echo_uuid", {{"sessionId", "nope"}},
       "invalid args `sessionId` for command `echo_uuid`: UUID parsing failed: invalid length: "
       "expected length 32 for simple format, found 4"},
      {"echo_uuid", {{"sessionId", nullptr}},
       "invalid args `sessionId` for command `echo_uuid`: invalid type: null, expected a "
       "formatted UUID string"},
      {"limits", {{"limit", -1}, {"delaySeconds", 1}},
       "invalid args `limit` for command `limits`: invalid value: integer `-1`, expected u32"},
      {"limits", {{"limit", 4294967296ull}, {"delaySeconds", 1}},
       "invalid args `limit` for command `limits`: invalid value: integer `4294967296`, expected "
       "u32"},
      {"limits", {{"delaySeconds", 1.5}},
       "invalid args `delaySeconds` for command `limits`: invalid type: floating point `1.5`, "
       "expected u64"},
      {"limits", {{"delaySeconds", -5}},
       "invalid args `delaySeconds` for command `limits`: invalid value: integer `-5`, expected "
       "u64"},
      {"limits", {{"delaySeconds", 12.0}},
       "invalid args `delaySeconds` for command `limits`: invalid type: floating point `12.0`, "
       "expected u64"},
      // The first failing key in argument order wins.
      {"two_keys", {{"idempotencyKey", 5}},
       "invalid args `meetingId` for command `two_keys`: command two_keys missing required key "
       "meetingId"},
      {"two_keys", {{"meetingId", "67e55044-10b1-426f-9247-bb680e5fe0c8"}, {"idempotencyKey", 5}},
       "invalid args `idempotencyKey` for command `two_keys`: invalid type: integer `5`, expected "
       "a string"},
      {"optional", {{"error", true}, {"success", true}},
       "invalid args `error` for command `optional`: invalid type: boolean `true`, expected a "
       "string"},
      {"optional", {{"success", "yes"}},
       "invalid args `success` for command `optional`: invalid type: string \"yes\", expected a "
       "boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    // A new capture for each case, so the count of zero belongs to that case alone.
    testing::CaptureLog log;
    Outcome o = call(c.command, c.args);
    EXPECT_TRUE(o.known);
    EXPECT_EQ(text_of(o), c.expected);
    EXPECT_EQ(log.count("app_error"), 0u) << "argument errors are not logged";
  }
}

TEST_F(DispatcherTest, LimitAbsentOrNullTakesTheDefaultAndExtraMembersAreIgnored) {
  // Three ways to leave the limit unset or add noise: no key, a null, and an unknown member. All
  // end in [10,3].
  for (Json args : {Json{{"delaySeconds", 3}}, Json{{"delaySeconds", 3}, {"limit", nullptr}},
                    Json{{"delaySeconds", 3}, {"extra", {1, 2}}}}) {
    Outcome o = call("limits", args);
    ASSERT_TRUE(o.reply && o.reply->ok) << args.dump();
    EXPECT_EQ(o.reply->value, Json::array({10, 3}));
  }
  // An explicit zero is a value and does not fall back to 10. 18446744073709551615 is the largest
  // u64, which would be altered by a trip through a signed integer or a double.
  Outcome zero = call("limits", {{"limit", 0}, {"delaySeconds", 18446744073709551615ull}});
  ASSERT_TRUE(zero.reply && zero.reply->ok);
  EXPECT_EQ(zero.reply->value, Json::array({0, 18446744073709551615ull}));
}

TEST_F(DispatcherTest, OptionalKindsTakeNullAsAbsent) {
  Outcome o = call("optional", {{"error", nullptr}, {"success", false}});
  ASSERT_TRUE(o.reply && o.reply->ok);
  // The first null was sent as null, the last stands for a key that was not sent.
  EXPECT_EQ(o.reply->value.dump(), "[null,false,null]");
}

TEST_F(DispatcherTest, BodyErrorsBecomeTheBridgeValueAndAreLoggedOnce) {
  testing::CaptureLog log;
  Outcome o = call("fail");
  ASSERT_TRUE(o.reply && !o.reply->ok);
  EXPECT_EQ(o.reply->value.dump(), R"({"code":"disk_full","hint":"7"})");
  // Exactly one entry, in contrast to argument errors, which log none.
  EXPECT_EQ(log.count("app_error"), 1u);
}

TEST_F(DispatcherTest, AJsonExceptionInABodyBecomesAnInternalError) {
  Outcome o = call("throws");
  ASSERT_TRUE(o.reply && !o.reply->ok);
  // The message of the exception does not reach the caller; code and hint are all it gets.
  EXPECT_EQ(o.reply->value.dump(), R"({"code":"internal","hint":null})");
}

TEST_F(DispatcherTest, ABodyThatForgetsToReplyStillAnswersOnce) {
  Outcome o = call("silent");
  ASSERT_TRUE(o.reply && !o.reply->ok);
  // The answer is an error, so a caller waiting for a reply is not left hanging by such a body.
  EXPECT_EQ(o.reply->value["code"], "internal");
}

TEST_F(DispatcherTest, BytesPayloadAndMissingStateHaveTheirTexts) {
  // The object is empty as well, yet the text speaks of the bytes payload and not of a missing
  // key.
  Outcome bytes = call("echo_uuid", Json::object(), true);
  EXPECT_EQ(text_of(bytes),
            "command echo_uuid expected a value for key sessionId but the IPC call used a bytes "
            "payload");

  // No manage_state() call here, unlike the fixture's dispatcher.
  Dispatcher bare({{"echo_uuid", false, true, cmd_echo_uuid}, {"no_state", false, false, cmd_fail}});
  std::optional<Reply> reply;
  // sessionId is missing too, but the state text wins, so state is looked at before the arguments.
  // The reply is read without draining because this row is not async.
  bare.invoke_handler("echo_uuid", Payload{}, Caller{"main"}, [&](Reply r) { reply = r; });
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->value,
            "state not managed for field `state` on command `echo_uuid`. You must call "
            "`.manage()` before using this command");
  reply.reset();
  // With needs_state false the body runs even without state, and its own error comes back.
  bare.invoke_handler("no_state", Payload{}, Caller{"main"}, [&](Reply r) { reply = r; });
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->value["code"], "disk_full");
}

TEST_F(DispatcherTest, AsyncCommandsReplyFromThePoolsAndDoNotBlockTheCaller) {
  std::mutex m;
  std::condition_variable cv;
  int replies = 0;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(dispatcher_.invoke_handler("slow_async", Payload{}, Caller{"main"}, [&](Reply r) {
      EXPECT_TRUE(r.ok);
      std::lock_guard lock(m);
      ++replies;
      // Notified with the mutex held, so the waiting test cannot see the last reply, return and
      // destroy the condition variable while it is still in use here.
      cv.notify_all();
    }));
  }
  std::unique_lock lock(m);
  // The predicate also covers replies counted before the wait began. Sixty seconds is only the
  // upper bound; the wait ends at the twentieth reply.
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return replies == 20; }));
}

TEST(CommandTableTest, RowsAreKnownNamesInPermissionOrder) {
  const auto& table = command_table();
  // Zero is itself a valid position, so the first row is exempt from the comparison below.
  std::size_t last = 0;
  for (const auto& spec : table) {
    auto it = std::ranges::find(kCommandOrder, spec.name);
    ASSERT_NE(it, kCommandOrder.end()) << spec.name;
    std::size_t pos = static_cast<std::size_t>(it - kCommandOrder.begin());
    // Strictly greater catches both faults in the order: positions 3, 7, 5 fail on the 5, and 3,
    // 7, 7 fail on the second 7.
    EXPECT_TRUE(table.size() == 1 || &spec == &table.front() || pos > last)
        << spec.name << " is out of order or listed twice";
    last = pos;
  }
}

}  // namespace
}  // namespace tovelin::commands
