// One capture thread records one audio channel into a block channel.
//
// The microphone channel records a capture endpoint; the system channel records a render
// endpoint in loopback, or one process tree through process loopback. The thread polls its stream
// every 10 ms and sends every packet, as mono 16 kHz float samples, as one CaptureBlock. It keeps
// the channel's 16 kHz timeline equal to the time since the origin minus the pauses.
//
// Where audio goes is decided by when it was captured, not by when the thread reads it:
//
//   audio captured ...                            goes ...
//   before a pause instant, read after it         on the timeline, in order
//   between a pause instant and its resume        nowhere, however late it is read
//   after the end instant                         nowhere
//   in steady delivery, or late (the stream       at the end of the timeline, in order: no zeros
//     still delivers, or says it is on its way)     in front of it
//   in a block that arrives whole                 over the span before its arrival
//   before a stretch the stream lost              first; then zeros for the lost stretch
//   for a stretch already filled with zeros       ending now: what the zeros cover is dropped
//
// The stream tells when what it hands out was captured where the audio system can: the age of a
// stream's first packet, and how much it has captured and not handed out yet (its unread audio).
// The thread asks at a pause, a resume and a stop, and whenever the timeline lags; between two
// answers it counts the samples it took. Zeros stand only for time in which nothing was
// captured: a lag is filled (in blocks of at most 128,000 samples) once it exceeds 50 ms and the
// stream says the audio is not coming, or, where the stream cannot tell, once the stream has also
// stopped delivering (200 ms without audio). A source that hands its audio on in blocks (packets
// longer than 30 ms) is waited for as long as its longest block lasts, whatever it says: a block
// takes the span before its arrival rather than zeros, and the timeline trails wall time by up to
// a block. The stream keeps several seconds, so that a stall of the process loses nothing: the
// backlog follows in place once the thread runs again. After a stretch was filled, the audio
// that comes for it (the audio system held it back, then delivered it at once) does not take the
// timeline more than 50 ms past the clock; an output's monitor may otherwise run ahead by what
// its device renders ahead.
// A stream's first audio is placed on the timeline where it was captured (ending at its arrival
// at the latest), whatever the lag before it, so that two channels opened at different moments
// still line up.
//
// Pauses: set_capture_paused gives the recorder's instant; the thread cuts the timeline there,
// so both channels of a recording leave out exactly the same span. A pause flag written without
// an instant takes effect at the thread's next look.
//
// A recording ends both of its channels at one instant (end_capture_at, before either thread is
// joined): each thread takes what its stream still holds from before that instant (the backlog
// of a stall, a block on its way; at most a few seconds), fills the rest with zeros exactly up to
// that instant, less its pauses, and sends nothing past it, so the two channels end at the same
// place wherever each thread was when it noticed the stop (in a run, in an outage's reopen wait,
// paused). A thread stopped without an end (the channel test) ends where it is.
//
// start_capture waits (at most 10 s) for the first open. After that the thread reports no error
// to anybody: when its stream fails, or a device notification says the stream must move, it logs,
// sends one boundary block (the receiver closes its current chunk), waits 350 ms, fills the
// outage with silence and opens again, without limit, until it is stopped or the receiver is
// gone. A process-loopback run that ends continues on the output endpoint (`fell_back`).
//
// Ownership: the caller owns the CaptureHandle; dropping it stops and joins the thread. The
// recorder writes `paused` (through set_capture_paused) and reads `status`; everything else
// belongs to the thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "audio/block_channel.h"
#include "audio/capture_block.h"
#include "core/clock.h"
#include "core/error.h"
#include "platform/audio.h"

namespace tovelin::audio {

struct CaptureConfig {
  // Endpoint id of the chosen device; absent or empty = the flow's default, followed when it
  // changes.
  std::optional<std::string> device_id;
  // Present: capture this process tree through process loopback (system channel only).
  std::optional<std::uint32_t> process_id;
  AudioChannel channel = AudioChannel::kMicrophone;
  // True for the system channel: the render flow, recorded in loopback.
  bool loopback = false;
  // Where the channel's timeline starts: the recording's start instant, shared by both channels
  // (and by a retry of the system channel on the endpoint) so that their timelines agree. Absent
  // (the channel test): the thread takes the instant just before its first open.
  std::optional<MonoTime> origin;
};

// An instant handed to the thread: where a stopped channel's timeline ends (set once, before the
// thread is stopped), or when the pause flag last changed.
class CaptureInstant {
 public:
  void set(MonoTime end) { ns_.store(end.time_since_epoch().count()); }
  std::optional<MonoTime> get() const {
    const auto ns = ns_.load();
    if (ns == kUnset)
      return std::nullopt;
    return MonoTime(MonoTime::duration(ns));
  }

 private:
  static constexpr MonoTime::rep kUnset = std::numeric_limits<MonoTime::rep>::min();
  std::atomic<MonoTime::rep> ns_{kUnset};
};

// Written by the capture thread, read by anybody; each member on its own.
struct CaptureStatus {
  std::atomic<std::uint32_t> level{0};           // per mille of the last block's peak, 0..1000
  std::atomic<std::uint32_t> silent_seconds{0};  // whole seconds of passes without a block
  std::atomic<bool> active{false};               // a stream is started and running
  std::atomic<bool> fell_back{false};            // process loopback was lost; now the endpoint
  std::atomic<bool> device_changed{false};       // an endpoint run ended by notification or error
};

// What a capture thread runs on: the audio system and the clock it paces itself by.
struct CaptureEnvironment {
  std::shared_ptr<platform::AudioBackend> backend;
  std::shared_ptr<Clock> clock;
};

// The machine's audio system and the steady clock.
CaptureEnvironment default_capture_environment();

class CaptureHandle;

// Starts the thread ("tovelin-capture-<channel>"; the system shows it as "tovelin-cap-mic" or
// "tovelin-cap-sys") and waits for its first open: the handle on success, else that open's
// error (microphone_denied, no_output_device, audio_unavailable with the failing step), or
// audio_unavailable "device open timed out" after 10 s (the thread then ends by itself).
[[nodiscard]] Result<CaptureHandle> start_capture(
    CaptureConfig config, BlockSender sender,
    CaptureEnvironment environment = default_capture_environment());

// Sets `stop` and joins the thread. Returns within one poll step (10 ms) plus the current pass
// (after an end instant: plus taking what the stream holds from before it, at most 5 s),
// unless the thread waits to send into a full block channel.
void stop_capture(CaptureHandle& handle);

// Ends the channel's timeline at `end` (an instant of the clock the thread runs on) and tells the
// thread to stop, without waiting for it; stop_capture then joins it. The thread takes the
// packets that are ready without waiting for more, fills the rest up to `end` with zeros (its
// pauses, the one in progress included, are not on the timeline) and cuts off what lies past it.
void end_capture_at(CaptureHandle& handle, MonoTime end);

// Pauses (or resumes) the channel as of `at` (an instant of the clock the thread runs on, not
// later than now): audio captured from the pause's instant to the resume's is not recorded.
void set_capture_paused(CaptureHandle& handle, bool paused, MonoTime at);

class CaptureHandle {
 public:
  CaptureHandle() = default;
  CaptureHandle(CaptureHandle&&) noexcept = default;
  CaptureHandle& operator=(CaptureHandle&& other) noexcept;
  ~CaptureHandle();

  std::shared_ptr<CaptureStatus> status;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> paused;
  std::shared_ptr<CaptureInstant> end;
  std::shared_ptr<CaptureInstant> paused_changed_at;  // when `paused` last changed, if told

 private:
  friend Result<CaptureHandle> start_capture(CaptureConfig, BlockSender, CaptureEnvironment);
  friend void stop_capture(CaptureHandle&);
  std::optional<std::thread> thread_;
};

// Samples of the 16 kHz timeline that `elapsed` covers (floor, saturating; negative = 0).
std::uint64_t timeline_samples(std::chrono::nanoseconds elapsed);

}  // namespace tovelin::audio
