// The shared application state that every command reaches: built once at start-up, in this field
// order, and held by the dispatcher and the shell through a shared pointer. Each member carries
// its own lock where it needs one; see the members' own headers for their rules.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "core/audio_key.h"
#include "core/db.h"
#include "detection/detection_state.h"

namespace tovelin {

namespace audio {
class Recorder;
}

struct AppState {
  AppState(std::filesystem::path dir, std::shared_ptr<Db> database,
           std::shared_ptr<audio::Recorder> rec, AudioKey key)
      : data_dir(std::move(dir)),
        db(std::move(database)),
        recorder(std::move(rec)),
        audio_key_(key) {}

  const std::filesystem::path data_dir;
  // The one connection, shared with the recorder and its chunk writer.
  const std::shared_ptr<Db> db;
  const std::shared_ptr<audio::Recorder> recorder;

  // The key that seals chunks and secure settings. Wiping the local data replaces it, so it is
  // read and replaced under its own lock.
  AudioKey audio_key() const {
    std::lock_guard lock(audio_key_lock_);
    return audio_key_;
  }
  void replace_audio_key(const AudioKey& key) {
    std::lock_guard lock(audio_key_lock_);
    audio_key_ = key;
  }

  // The detection maps and the pending candidate, each behind its own lock.
  detection::DetectionState detection;

 private:
  mutable std::mutex audio_key_lock_;
  AudioKey audio_key_;
};

}  // namespace tovelin
