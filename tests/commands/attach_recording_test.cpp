// attach_meeting while a recording runs, on the scripted audio backend with the real recorder.
#include <gtest/gtest.h>

#include "commands/recording_driver.h"
#include "core/session_store.h"
#include "support/fake_audio_backend.h"

namespace tovelin {
namespace {

using platform::AudioFlow;

// Runs the commands against a fake microphone and output, both defaults, so starting needs no
// device choice.
class AttachRecordingTest : public ::testing::Test {
 protected:
  AttachRecordingTest() {
    backend_->add_endpoint(AudioFlow::kCapture, "mic-1", "Microphone");
    backend_->add_endpoint(AudioFlow::kRender, "speakers-1", "Speakers");
    backend_->set_default(AudioFlow::kCapture, "mic-1");
    backend_->set_default(AudioFlow::kRender, "speakers-1");
    testing::DriverOptions options;
    options.audio = backend_;
    driver_ = std::make_unique<testing::RecordingDriver>(std::move(options));
    driver_->set_free_bytes(std::uint64_t{100} << 30);
  }

  // Returns the value even after a failure, which is recorded with the command's name; a later
  // check on the value may then fail as well.
  Json ok(std::string_view name, Json args = Json::object()) {
    commands::Reply r = driver_->call(name, args);
    EXPECT_TRUE(r.ok) << name << " -> " << r.value.dump();
    return r.value;
  }
  // Drops the ok flag, because the value alone tells the outcome here: null for success, so
  // comparing with nullptr also rejects an error object.
  Json attach(const std::string& session, const Uuid& meeting) {
    return driver_->call("attach_meeting", {{"sessionId", session}, {"meetingId", meeting.to_string()}})
        .value;
  }

  // Declared before the driver that shares it, so it is ready when the constructor fills in the
  // options.
  std::shared_ptr<testing::FakeAudioBackend> backend_ = std::make_shared<testing::FakeAudioBackend>();
  std::unique_ptr<testing::RecordingDriver> driver_;
};

TEST_F(AttachRecordingTest, TheRunningRecordingTakesTheMeetingAtOnce) {
  // An older session that is not running: attaching it leaves the recording alone.
  const Uuid older = Uuid::new_v4();
  ASSERT_TRUE(insert_session(driver_->db(), {.id = older, .server_meeting_id = std::nullopt, .title = "",
                                             .source = "manual", .entity_id = std::nullopt,
                                             .started_monotonic_ns = 0,
                                             .started_wall_time = "2026-12-16T08:00:00+00:00"}));
  commands::Reply started = driver_->start({{"source", "manual"}});
  ASSERT_TRUE(started.ok) << started.value.dump();
  const std::string running = started.value.get<std::string>();
  EXPECT_EQ(ok("recording_snapshot")["meeting_id"], nullptr);

  // The attach succeeds for a session that is not recording, yet the snapshot must still show no
  // meeting. Updating the recorder without comparing session ids would fail here.
  EXPECT_EQ(attach(older.to_string(), Uuid::new_v4()), nullptr);
  EXPECT_EQ(ok("recording_snapshot")["meeting_id"], nullptr);

  const Uuid meeting = Uuid::new_v4();
  EXPECT_EQ(attach(running, meeting), nullptr);
  EXPECT_EQ(ok("recording_snapshot")["meeting_id"], meeting.to_string());
  // Both sessions now have a meeting, so neither is waiting to be registered.
  Json pending = ok("pending_meeting_registrations");
  EXPECT_EQ(pending, Json::array()) << pending.dump();

  // The result of the stop must carry the meeting attached halfway, although the recording started
  // without one.
  Json stopped = ok("stop_recording");
  EXPECT_EQ(stopped["session_id"], running);
  EXPECT_EQ(stopped["meeting_id"], meeting.to_string());
}

}  // namespace
}  // namespace tovelin
