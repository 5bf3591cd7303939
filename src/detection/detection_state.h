// The detection state the application shares between the detection thread and the detection
// commands, and the records of an offer.
//
// DetectionState has two locks that are never held together:
// - `lock` (the detection lock) guards `first_seen` and `dismissed_until`;
// - `pending_lock` guards `pending`, the last offer made.
// Hold either only to read or update the fields: never while taking snapshots of the desktop,
// reading settings or calling the shell.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.h"
#include "detection/platform_rules.h"

namespace tovelin::detection {

using DetectionClock = std::chrono::steady_clock;
using Instant = DetectionClock::time_point;

// How long a dismissed platform is not offered.
inline constexpr std::chrono::seconds kDismissDuration{900};
inline constexpr std::uint32_t kCountdownSeconds = 5;

struct MeetingCandidate {
  MeetingPlatform platform = MeetingPlatform::kZoom;
  std::optional<std::string> suggested_title;
  float confidence = 0.0f;
  bool supports_process_loopback = false;
};

struct PendingDetection {
  MeetingCandidate candidate;
  DetectionMode mode = DetectionMode::kAsk;  // ask or automatic
  std::uint32_t countdown_seconds = kCountdownSeconds;
};

// {platform, display_name, source, suggested_title (text or null), confidence (the
// single-precision score widened to double; null when not finite), supports_process_loopback}.
Json to_json(const MeetingCandidate& candidate);
// {candidate, mode ("automatic" or "ask"), countdownSeconds}.
Json to_json(const PendingDetection& pending);

struct DetectionState {
  std::mutex lock;
  // When each platform was first seen at or above the threshold: the start of its debounce.
  std::map<MeetingPlatform, Instant> first_seen;
  // Until when each dismissed platform is not offered.
  std::map<MeetingPlatform, Instant> dismissed_until;

  std::mutex pending_lock;
  std::optional<PendingDetection> pending;
};

// Starts the platform's debounce over. The caller holds state.lock.
void clear_first_seen(DetectionState& state, MeetingPlatform platform);

}  // namespace tovelin::detection
