/*
 * Plays an audio system in memory: a test scripts endpoints, packets, failures and holds on the
 * backend, and the code under test drives it through enumerator, endpoint and stream objects that
 * share it. Their fallible calls first pass enter(), which counts the call, blocks while it is
 * held and hands out a scripted failure; shared state is then read under a separate lock of
 * mutex_. Packets go to the stream started last, told from older ones by a generation number.
 * Notification clients and activation handlers are called with the mutex free.
 */
#include "support/fake_audio_backend.h"

#include <algorithm>
#include <cstring>

namespace tovelin::testing {

using platform::AudioFailure;
using platform::AudioFlow;
using platform::AudioResult;

class FakeStream final : public platform::AudioStream {
 public:
  FakeStream(std::shared_ptr<FakeAudioBackend> backend, std::string endpoint_id,
             std::optional<std::uint32_t> process_id, platform::MixFormat format)
      : backend_(std::move(backend)),
        endpoint_id_(std::move(endpoint_id)),
        process_id_(process_id),
        format_(format) {
    std::lock_guard lock(backend_->mutex_);
    ++backend_->live_streams_;
  }
  ~FakeStream() override {
    std::lock_guard lock(backend_->mutex_);
    --backend_->live_streams_;
    // Clears the current generation only if it is still this stream's. If this one is 4 and a
    // newer stream has started as 5, the newer one stays current. Generation 0 marks a stream that
    // was never started.
    if (generation_ != 0 && backend_->stream_generation_ == generation_) {
      backend_->stream_generation_ = 0;
    }
  }

  // Gives the format the stream was created with until initialize() replaces it.
  AudioResult<platform::MixFormat> mix_format() override {
    if (auto f = backend_->enter("mix_format"))
      return std::unexpected(*f);
    return format_;
  }

  AudioResult<void> initialize(const platform::MixFormat& format, bool loopback,
                               std::chrono::nanoseconds) override {
    if (auto f = backend_->enter("initialize"))
      return std::unexpected(*f);
    format_ = format;
    loopback_ = loopback;
    return {};
  }

  AudioResult<void> start() override {
    if (auto f = backend_->enter("start"))
      return std::unexpected(*f);
    std::lock_guard lock(backend_->mutex_);
    // Taking a new generation makes this the stream that receives packets; an older stream still
    // alive reads 0 frames from now on, apart from a packet it already holds.
    generation_ = backend_->next_generation_++;
    backend_->stream_generation_ = generation_;
    // A break belongs to an earlier stream, so a restart begins unbroken.
    backend_->broken_.reset();
    backend_->opens_.push_back({endpoint_id_, process_id_, loopback_, format_});
    backend_->cv_.notify_all();
    return {};
  }

  // The stream stays current after a stop; its destruction or another stream's start ends that.
  void stop() override {}

  AudioResult<std::uint32_t> next_packet_size() override {
    if (auto f = backend_->enter("next_packet_size"))
      return std::unexpected(*f);
    std::lock_guard lock(backend_->mutex_);
    if (auto f = gone_locked())
      return std::unexpected(*f);
    // A packet not yet released is reported again rather than replaced, so repeated size queries
    // lose no audio.
    if (current_)
      return current_->frames;
    if (backend_->stream_generation_ != generation_)
      return 0u;
    if (!backend_->packets_.empty()) {
      current_ = std::move(backend_->packets_.front());
      backend_->packets_.pop_front();
      return current_->frames;
    }
    // The steady packet is given once, then a 0 follows, so that a caller reading until 0 gets out
    // of its loop. With 480 frames and a release after each packet, the sizes run 480, 0, 480, 0.
    // Queued packets go first.
    if (backend_->steady_ && !gave_steady_) {
      gave_steady_ = true;
      current_ = *backend_->steady_;
      return current_->frames;
    }
    gave_steady_ = false;
    return 0u;
  }

  AudioResult<platform::AudioPacket> get_buffer() override {
    if (auto f = backend_->enter("get_buffer"))
      return std::unexpected(*f);
    std::lock_guard lock(backend_->mutex_);
    if (auto f = gone_locked())
      return std::unexpected(*f);
    if (!current_)
      return platform::AudioPacket{};
    // The data pointer refers to current_, so it is valid until release_buffer() drops the packet.
    return platform::AudioPacket{current_->bytes.data(), current_->frames, current_->silent,
                                 current_->captured_ago};
  }

  // The frame count is ignored: the whole packet is released at once.
  AudioResult<void> release_buffer(std::uint32_t) override {
    if (auto f = backend_->enter("release_buffer"))
      return std::unexpected(*f);
    current_.reset();
    return {};
  }

  // The return type has no room for a failure, so the result of enter() is discarded. The call is
  // still counted and can still be held.
  std::optional<std::chrono::nanoseconds> unread_audio() override {
    (void)backend_->enter("unread_audio");
    std::lock_guard lock(backend_->mutex_);
    return backend_->unread_;
  }

 private:
  // The caller must hold mutex_. A scripted break hits just the generation it was recorded for.
  std::optional<AudioFailure> gone_locked() {
    if (backend_->broken_ && backend_->broken_->first == generation_)
      return backend_->broken_->second;
    // A process stream has an empty endpoint id, so the lookup is skipped for it; otherwise it
    // would count as removed from the start.
    if (!process_id_ && backend_->find_locked(endpoint_id_) == nullptr) {
      return AudioFailure{"", kFakeDeviceInvalidated, false};
    }
    return std::nullopt;
  }

  std::shared_ptr<FakeAudioBackend> backend_;
  std::string endpoint_id_;
  std::optional<std::uint32_t> process_id_;
  platform::MixFormat format_;
  bool loopback_ = false;
  std::uint64_t generation_ = 0;
  std::optional<FakeAudioBackend::Packet> current_;
  bool gave_steady_ = false;
};

class FakeEndpoint final : public platform::AudioEndpoint {
 public:
  FakeEndpoint(std::shared_ptr<FakeAudioBackend> backend, std::string id)
      : backend_(std::move(backend)), id_(std::move(id)) {}

  AudioResult<std::string> id() override {
    if (auto f = backend_->enter("id"))
      return std::unexpected(*f);
    return id_;
  }

  AudioResult<std::string> friendly_name() override {
    if (auto f = backend_->enter("friendly_name"))
      return std::unexpected(*f);
    std::lock_guard lock(backend_->mutex_);
    const auto* entry = backend_->find_locked(id_);
    // An endpoint removed in the meantime yields an empty name, not a failure.
    return entry ? entry->name : std::string();
  }

  AudioResult<std::unique_ptr<platform::AudioStream>> activate() override {
    if (auto f = backend_->enter("activate"))
      return std::unexpected(*f);
    // The format is copied out in a scope of its own, because the FakeStream constructor locks
    // mutex_ itself and must find it free.
    platform::MixFormat format;
    {
      std::lock_guard lock(backend_->mutex_);
      const auto* entry = backend_->find_locked(id_);
      if (entry == nullptr)
        return std::unexpected(AudioFailure{"", kFakeDeviceInvalidated, false});
      format = entry->format;
    }
    return std::make_unique<FakeStream>(backend_, id_, std::nullopt, format);
  }

 private:
  std::shared_ptr<FakeAudioBackend> backend_;
  std::string id_;
};

class FakeEnumerator final : public platform::AudioEnumerator {
 public:
  FakeEnumerator(std::shared_ptr<FakeAudioBackend> backend, int key)
      : backend_(std::move(backend)), key_(key) {
    std::lock_guard lock(backend_->mutex_);
    ++backend_->live_enumerators_;
  }
  ~FakeEnumerator() override {
    std::lock_guard lock(backend_->mutex_);
    backend_->clients_.erase(key_);
    --backend_->live_enumerators_;
    backend_->cv_.notify_all();
  }

  AudioResult<std::unique_ptr<platform::AudioEndpoint>> default_endpoint(
      AudioFlow flow, platform::AudioRole) override {
    if (auto f = backend_->enter("default_endpoint"))
      return std::unexpected(*f);
    std::lock_guard lock(backend_->mutex_);
    const auto& id =
        flow == AudioFlow::kRender ? backend_->default_render_ : backend_->default_capture_;
    // A default that is unset and one that names a removed endpoint give the same failure. The
    // role plays no part.
    if (!id || backend_->find_locked(*id) == nullptr) {
      return std::unexpected(AudioFailure{"", kFakeNotFound, false});
    }
    // Creating the endpoint under the lock works because its constructor doesn't lock, unlike that
    // of FakeStream.
    return std::make_unique<FakeEndpoint>(backend_, *id);
  }

  AudioResult<std::unique_ptr<platform::AudioEndpoint>> device(const std::string& id) override {
    if (auto f = backend_->enter("device"))
      return std::unexpected(*f);
    std::lock_guard lock(backend_->mutex_);
    if (backend_->find_locked(id) == nullptr) {
      return std::unexpected(AudioFailure{"", kFakeNotFound, false});
    }
    return std::make_unique<FakeEndpoint>(backend_, id);
  }

  AudioResult<std::vector<std::unique_ptr<platform::AudioEndpoint>>> active_endpoints(
      AudioFlow flow) override {
    if (auto f = backend_->enter("active_endpoints"))
      return std::unexpected(*f);
    std::lock_guard lock(backend_->mutex_);
    std::vector<std::unique_ptr<platform::AudioEndpoint>> out;
    for (const auto& e : backend_->endpoints_) {
      if (e.flow == flow)
        out.push_back(std::make_unique<FakeEndpoint>(backend_, e.id));
    }
    return out;
  }

  AudioResult<void> register_notifications(
      std::shared_ptr<platform::AudioNotificationClient> client) override {
    if (auto f = backend_->enter("register_notifications"))
      return std::unexpected(*f);
    std::lock_guard lock(backend_->mutex_);
    // There is one client per enumerator: registering again replaces the earlier one.
    backend_->clients_[key_] = std::move(client);
    return {};
  }

  void unregister_notifications() override {
    std::lock_guard lock(backend_->mutex_);
    backend_->clients_.erase(key_);
  }

  AudioResult<void> activate_process_loopback(
      std::uint32_t process_id, std::shared_ptr<platform::ActivationCompletion> handler) override {
    if (auto f = backend_->enter("activate_process_loopback"))
      return std::unexpected(*f);
    // Mode and failure are copied so that the lock is gone before a stream is built or the handler
    // runs; both may need the mutex.
    FakeAudioBackend::Activation mode;
    AudioFailure failure;
    {
      std::lock_guard lock(backend_->mutex_);
      mode = backend_->activation_;
      failure = backend_->activation_failure_;
    }
    // Each call builds a new stream, so kTwice hands the handler two separate ones.
    auto make = [&] {
      return std::make_unique<FakeStream>(backend_, std::string(), process_id,
                                          platform::kProcessLoopbackFormat);
    };
    switch (mode) {
      case FakeAudioBackend::Activation::kImmediate:
        handler->activate_completed(make());
        break;
      case FakeAudioBackend::Activation::kTwice:
        handler->activate_completed(make());
        handler->activate_completed(make());
        break;
      case FakeAudioBackend::Activation::kNever: {
        std::lock_guard lock(backend_->mutex_);
        // Parked for complete_pending_activation(). There is one slot, so a second pending
        // activation replaces the first.
        backend_->pending_handler_ = std::move(handler);
        backend_->pending_pid_ = process_id;
        backend_->cv_.notify_all();
        break;
      }
      case FakeAudioBackend::Activation::kFail:
        // This failure arrives through the handler while the call itself succeeds. To make the
        // call itself fail, script it with fail_at().
        handler->activate_completed(std::unexpected(failure));
        break;
    }
    return {};
  }

 private:
  std::shared_ptr<FakeAudioBackend> backend_;
  int key_;
};

FakeAudioBackend::Packet FakeAudioBackend::float_packet(const std::vector<float>& interleaved,
                                                        std::uint16_t channels) {
  Packet p;
  p.bytes.resize(interleaved.size() * sizeof(float));
  std::memcpy(p.bytes.data(), interleaved.data(), p.bytes.size());
  // Samples are counted across all channels: 960 samples in 2 channels make 480 frames. channels
  // must not be 0.
  p.frames = static_cast<std::uint32_t>(interleaved.size() / channels);
  return p;
}

FakeAudioBackend::Packet FakeAudioBackend::pcm16_packet(
    const std::vector<std::int16_t>& interleaved, std::uint16_t channels) {
  Packet p;
  p.bytes.resize(interleaved.size() * sizeof(std::int16_t));
  std::memcpy(p.bytes.data(), interleaved.data(), p.bytes.size());
  p.frames = static_cast<std::uint32_t>(interleaved.size() / channels);
  return p;
}

// The packet carries a frame count but no bytes, so a reader has to go by the silent flag and not
// touch the data.
FakeAudioBackend::Packet FakeAudioBackend::silent_packet(std::uint32_t frames) {
  Packet p;
  p.frames = frames;
  p.silent = true;
  return p;
}

void FakeAudioBackend::add_endpoint(AudioFlow flow, std::string id, std::string name,
                                    platform::MixFormat format) {
  std::lock_guard lock(mutex_);
  endpoints_.push_back({flow, std::move(id), std::move(name), format});
}

// Open streams on this endpoint fail from their next packet query on. A default that names it is
// left set, and default_endpoint() then reports it as not found.
void FakeAudioBackend::remove_endpoint(const std::string& id) {
  {
    std::lock_guard lock(mutex_);
    std::erase_if(endpoints_, [&](const EndpointEntry& e) { return e.id == id; });
  }
  // Called after the lock is released, since clients_copy() takes it again.
  notify_removed(id);
}

// Tells no client; a test that wants the callback calls notify_default_changed() as well.
void FakeAudioBackend::set_default(AudioFlow flow, std::optional<std::string> id) {
  std::lock_guard lock(mutex_);
  (flow == AudioFlow::kRender ? default_render_ : default_capture_) = std::move(id);
}

void FakeAudioBackend::notify_default_changed(AudioFlow flow, platform::AudioRole role,
                                              const std::string& id) {
  // Walks a copy with the mutex free, so a callback may call into the backend or unregister. The
  // copied pointers keep the clients alive meanwhile.
  for (auto& c : clients_copy())
    c->on_default_device_changed(flow, role, id);
}

void FakeAudioBackend::notify_added(const std::string& id) {
  for (auto& c : clients_copy())
    c->on_device_added(id);
}

void FakeAudioBackend::notify_removed(const std::string& id) {
  for (auto& c : clients_copy())
    c->on_device_removed(id);
}

void FakeAudioBackend::notify_state(const std::string& id, platform::DeviceState state) {
  for (auto& c : clients_copy())
    c->on_device_state_changed(id, state);
}

bool FakeAudioBackend::has_notification_client() {
  std::lock_guard lock(mutex_);
  return !clients_.empty();
}

// Failures for one call queue up in order, and a count of 0 or less never runs out. After
// fail_at("start", a, 2) and fail_at("start", b, 1), starts one and two fail with a, the third
// with b, and the fourth succeeds.
void FakeAudioBackend::fail_at(const std::string& call, AudioFailure failure, int times) {
  std::lock_guard lock(mutex_);
  failures_[call].emplace_back(std::move(failure), times);
}

void FakeAudioBackend::hold(const std::string& call) {
  std::lock_guard lock(mutex_);
  held_[call] = true;
}

void FakeAudioBackend::release(const std::string& call) {
  std::lock_guard lock(mutex_);
  held_[call] = false;
  cv_.notify_all();
}

void FakeAudioBackend::break_stream(AudioFailure failure) {
  std::lock_guard lock(mutex_);
  // Tied to the stream that is current now, so one started later isn't affected.
  broken_ = std::make_pair(stream_generation_, std::move(failure));
}

void FakeAudioBackend::push_packet(Packet packet) {
  std::lock_guard lock(mutex_);
  packets_.push_back(std::move(packet));
}

void FakeAudioBackend::set_unread_audio(std::optional<std::chrono::nanoseconds> unread) {
  std::lock_guard lock(mutex_);
  unread_ = unread;
}

void FakeAudioBackend::set_steady_packet(std::optional<Packet> packet) {
  std::lock_guard lock(mutex_);
  steady_ = std::move(packet);
}

void FakeAudioBackend::set_activation(Activation mode, AudioFailure failure) {
  std::lock_guard lock(mutex_);
  activation_ = mode;
  activation_failure_ = std::move(failure);
}

void FakeAudioBackend::complete_pending_activation() {
  std::shared_ptr<platform::ActivationCompletion> handler;
  std::uint32_t pid = 0;
  {
    std::lock_guard lock(mutex_);
    // Moving the handler out empties the slot, so a second call does nothing, and lets the handler
    // run without the lock.
    handler = std::move(pending_handler_);
    pid = pending_pid_;
  }
  if (handler) {
    handler->activate_completed(std::make_unique<FakeStream>(shared_from_this(), std::string(), pid,
                                                             platform::kProcessLoopbackFormat));
  }
}

std::vector<FakeAudioBackend::Open> FakeAudioBackend::opens() {
  std::lock_guard lock(mutex_);
  return opens_;
}

bool FakeAudioBackend::wait_for_opens(std::size_t count, std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  // Counts all starts so far, not the streams still alive. Returns false if the bound passes
  // first.
  return cv_.wait_for(lock, bound, [&] { return opens_.size() >= count; });
}

int FakeAudioBackend::live_streams() {
  std::lock_guard lock(mutex_);
  return live_streams_;
}

int FakeAudioBackend::live_enumerators() {
  std::lock_guard lock(mutex_);
  return live_enumerators_;
}

int FakeAudioBackend::calls(const std::string& call) {
  std::lock_guard lock(mutex_);
  auto it = calls_.find(call);
  return it == calls_.end() ? 0 : it->second;
}

bool FakeAudioBackend::wait_for_calls(const std::string& call, int count,
                                      std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, bound, [&] { return calls_[call] >= count; });
}

AudioResult<std::unique_ptr<platform::AudioEnumerator>> FakeAudioBackend::create_enumerator() {
  if (auto f = enter("create_enumerator"))
    return std::unexpected(*f);
  int key;
  {
    std::lock_guard lock(mutex_);
    key = next_enumerator_++;
  }
  // shared_from_this() requires the backend itself to be owned by a shared_ptr.
  return std::make_unique<FakeEnumerator>(shared_from_this(), key);
}

// Takes mutex_ itself, so a caller must not hold it yet.
std::optional<AudioFailure> FakeAudioBackend::enter(const std::string& call) {
  std::unique_lock lock(mutex_);
  // Counted and announced before the hold, so a test can use wait_for_calls() to learn that a
  // thread has arrived at a held call, then change the script and release it.
  ++calls_[call];
  cv_.notify_all();
  cv_.wait(lock, [&] { return !held_[call]; });
  // Looked up after the hold ends, so a failure scripted during the hold applies to this very
  // call.
  auto it = failures_.find(call);
  if (it == failures_.end() || it->second.empty())
    return std::nullopt;
  auto& [failure, times] = it->second.front();
  // Copied first, because failure refers into the queue entry that may be popped next.
  AudioFailure out = failure;
  if (times > 0 && --times == 0)
    it->second.pop_front();
  return out;
}

// The caller must hold mutex_ and finish with the returned pointer before letting go, as adding or
// removing endpoints can invalidate it.
const FakeAudioBackend::EndpointEntry* FakeAudioBackend::find_locked(const std::string& id) const {
  for (const auto& e : endpoints_) {
    if (e.id == id)
      return &e;
  }
  return nullptr;
}

std::vector<std::shared_ptr<platform::AudioNotificationClient>> FakeAudioBackend::clients_copy() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<platform::AudioNotificationClient>> out;
  for (auto& [key, client] : clients_)
    out.push_back(client);
  return out;
}

}  // namespace tovelin::testing
