/*
 * Turns meeting candidates and pending offers into JSON records and resets the debounce of a
 * single platform.
 */
#include "detection/detection_state.h"

#include <cmath>

namespace tovelin::detection {

Json to_json(const MeetingCandidate& candidate) {
  Json out = Json::object();
  out["platform"] = platform_text(candidate.platform);
  out["display_name"] = platform_display_name(candidate.platform);
  out["source"] = platform_text(candidate.platform);
  out["suggested_title"] =
      candidate.suggested_title ? Json(*candidate.suggested_title) : Json(nullptr);
  // Widening keeps the float's exact value, so a score of 0.1f is written as about 0.100000001.
  // JSON has no NaN or infinity, hence the null.
  double confidence = static_cast<double>(candidate.confidence);
  out["confidence"] = std::isfinite(confidence) ? Json(confidence) : Json(nullptr);
  out["supports_process_loopback"] = candidate.supports_process_loopback;
  return out;
}

Json to_json(const PendingDetection& pending) {
  Json out = Json::object();
  out["candidate"] = to_json(pending.candidate);
  out["mode"] = pending.mode == DetectionMode::kAutomatic ? "automatic" : "ask";
  out["countdownSeconds"] = pending.countdown_seconds;
  return out;
}

void clear_first_seen(DetectionState& state, MeetingPlatform platform) {
  // Erasing an absent platform does nothing, so callers need no check first.
  state.first_seen.erase(platform);
}

}  // namespace tovelin::detection
