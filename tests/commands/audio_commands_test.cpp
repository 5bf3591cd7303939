// The audio commands' rows and the answers they give before any device is touched.
#include <gtest/gtest.h>

#include "commands/audio_command_call.h"
#include "commands/command_table.h"
#include "support/capture_log.h"

namespace tovelin::commands {
namespace {

// Checks only the two audio rows, so adding other commands to the table leaves this test alone.
// Both rows do without managed state, which is why the tests below can use a bare Dispatcher.
TEST(AudioCommands, RowsAreInTheTableWithTheirKinds) {
  // Gives the address of the row inside the table, or null when no name matches.
  auto find = [](std::string_view name) -> const CommandSpec* {
    for (const auto& spec : command_table()) {
      if (spec.name == name)
        return &spec;
    }
    return nullptr;
  };
  const CommandSpec* list = find("list_audio_devices");
  const CommandSpec* test = find("test_audio_channel");
  // ASSERT rather than EXPECT, since both pointers are dereferenced right after.
  ASSERT_NE(list, nullptr);
  ASSERT_NE(test, nullptr);
  EXPECT_FALSE(list->async);
  EXPECT_FALSE(list->needs_state);
  EXPECT_TRUE(test->async);
  EXPECT_FALSE(test->needs_state);
}

TEST(AudioCommands, AnUnknownChannelIsABadChannelBeforeAnyDeviceIsTouched) {
  testing::CaptureLog log;
  Dispatcher dispatcher;  // no state managed: neither command needs it
  // "System" is refused while the lower-case "system" is used as a good channel further down, so
  // case matters; the empty name gets the same answer as a wrong one.
  for (const char* channel : {"System", "Microphone", "", "speakers"}) {
    auto reply = call_command(dispatcher, "test_audio_channel", Json{{"channel", channel}});
    ASSERT_TRUE(reply.has_value());
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(dump_json(reply->value), R"({"code":"internal","hint":null})") << channel;
  }
  auto logged = log.events_named("app_error");
  ASSERT_EQ(logged.size(), 4u);
  // The reason goes to the log only; the caller sees just the internal code with a null hint.
  EXPECT_EQ(logged[0].field("detail"), "\"bad channel\"");
  EXPECT_EQ(log.count("capture_started"), 0u);
}

TEST(AudioCommands, ArgumentsAreReadByKind) {
  Dispatcher dispatcher;
  struct Case {
    const char* command;
    Json args;
  };
  // Each row that is about seconds or deviceId carries a good channel, so the failure can only
  // come from the member under test.
  const Case cases[] = {
      {"list_audio_devices", Json::object()},
      {"list_audio_devices", Json{{"capture", "yes"}}},
      {"list_audio_devices", Json{{"capture", nullptr}}},
      {"test_audio_channel", Json::object()},
      {"test_audio_channel", Json{{"channel", "system"}, {"seconds", -1}}},
      {"test_audio_channel", Json{{"channel", "system"}, {"seconds", 1.5}}},
      {"test_audio_channel", Json{{"channel", "system"}, {"deviceId", 7}}},
  };
  for (const auto& c : cases) {
    auto reply = call_command(dispatcher, c.command, c.args);
    ASSERT_TRUE(reply.has_value());
    EXPECT_FALSE(reply->ok) << c.args.dump();
    // A text value marks an argument error; an error raised by the body would be an object with
    // code and hint.
    EXPECT_TRUE(reply->value.is_string()) << c.args.dump();  // the argument error text
  }
}

}  // namespace
}  // namespace tovelin::commands
