/*
 * Drives a fresh RecorderStateCell through the 64 pairs of from and to states and checks the
 * result, the stored state and the logged events against a hand-written table. path_to supplies
 * the setup moves, so a broken move on such a path also fails the pairs that start further along
 * it. The second test pins the enum values and texts that the table and the error checks lean on,
 * then covers set_idle.
 */
#include "audio/recorder_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/capture_log.h"

namespace tovelin::audio {
namespace {

using S = RecorderState;

// The way from idle to each state through allowed moves only.
std::vector<S> path_to(S state) {
  // The starting state is left out of the path, so idle gives an empty one. A step not allowed by
  // the table would stop the test in its setup.
  switch (state) {
    case S::kIdle: return {};
    case S::kPreparing: return {S::kPreparing};
    case S::kRecording: return {S::kPreparing, S::kRecording};
    case S::kPaused: return {S::kPreparing, S::kRecording, S::kPaused};
    case S::kFinalizing: return {S::kPreparing, S::kRecording, S::kFinalizing};
    case S::kFinalized: return {S::kPreparing, S::kRecording, S::kFinalizing, S::kFinalized};
    case S::kFailed: return {S::kPreparing, S::kFailed};
    case S::kDiscarding: return {S::kPreparing, S::kRecording, S::kDiscarding};
  }
  // An enumerator without a case would land here, leave the cell idle and fail the check of the
  // starting state.
  return {};
}

// Row = from, column = to, in the order idle, preparing, recording, paused, finalizing,
// finalized, failed, discarding. '=' same state (success, no event), 'y' allowed, '.' refused.
constexpr const char* kTable[8] = {
    "=y......",  // idle
    ".=y...y.",  // preparing
    "..=yy.yy",  // recording
    "..y=y.yy",  // paused
    "....=yy.",  // finalizing
    ".....=..",  // finalized
    "......=.",  // failed
    ".......=",  // discarding
};

// Positions in kRecorderStates index the table directly: from 1 to 2 reads kTable[1][2], 'y', for
// preparing to recording. A new state needs a row, a column and a path.
TEST(RecorderState, EveryPairOfStatesMovesAsTheTableSays) {
  for (std::size_t from = 0; from < kRecorderStates.size(); ++from) {
    for (std::size_t to = 0; to < kRecorderStates.size(); ++to) {
      const S from_state = kRecorderStates[from];
      const S to_state = kRecorderStates[to];
      SCOPED_TRACE(std::string(recorder_state_text(from_state)) + " -> " +
                   std::string(recorder_state_text(to_state)));
      RecorderStateCell cell;
      for (S step : path_to(from_state)) ASSERT_TRUE(cell.transition(step).has_value());
      ASSERT_EQ(cell.get(), from_state);

      // Created after the setup moves, whose own events would otherwise be counted.
      testing::CaptureLog log;
      Status outcome = cell.transition(to_state);
      const char expected = kTable[from][to];
      // For '=' this is false although transition() succeeds: staying put is accepted without
      // being an allowed move.
      EXPECT_EQ(transition_allowed(from_state, to_state), expected == 'y');
      if (expected == '.') {
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error(), AppError::invalid_state(std::string(recorder_state_text(from_state)),
                                                           std::string(recorder_state_text(to_state))));
        EXPECT_EQ(cell.get(), from_state);
        EXPECT_EQ(log.count("recording_state"), 0u);
      } else {
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(cell.get(), to_state);
        auto events = log.events_named("recording_state");
        if (expected == '=') {
          EXPECT_TRUE(events.empty());
        } else {
          ASSERT_EQ(events.size(), 1u);
          EXPECT_EQ(events[0].target, "tovelin_lib::recorder");
          EXPECT_EQ(events[0].level, log::Level::kInfo);
          EXPECT_EQ(events[0].field("from"), recorder_state_text(from_state));
          EXPECT_EQ(events[0].field("to"), recorder_state_text(to_state));
        }
      }
    }
  }
}

TEST(RecorderState, TextsAndTheDirectWayBackToIdle) {
  const char* texts[] = {"idle",      "preparing", "recording", "paused",
                         "finalizing", "finalized", "failed",    "discarding"};
  for (std::size_t i = 0; i < kRecorderStates.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(kRecorderStates[i]), i);
    EXPECT_EQ(recorder_state_text(kRecorderStates[i]), texts[i]);
  }
  // The three dead ends leave only through set_idle, silently.
  for (S dead_end : {S::kFinalized, S::kFailed, S::kDiscarding}) {
    RecorderStateCell cell;
    for (S step : path_to(dead_end)) ASSERT_TRUE(cell.transition(step).has_value());
    testing::CaptureLog log;
    cell.set_idle();
    EXPECT_EQ(cell.get(), S::kIdle);
    EXPECT_EQ(log.count("recording_state"), 0u);
    // Shows that the cell is usable again, not merely labelled idle.
    EXPECT_TRUE(cell.transition(S::kPreparing).has_value());
  }
}

}  // namespace
}  // namespace tovelin::audio
