// The chunk read path: sealed blobs and Ogg Opus chunk streams from arbitrary bytes.
//
// The first byte chooses what the rest is. Even: a sealed chunk file as it is read back from
// disk, opened with the audio key and, when it opens, read as a chunk stream. Odd: the plaintext
// of a chunk, sealed and opened again (it must come back unchanged, and a blob with any one byte
// altered must not open), and read as a chunk stream.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "audio/chunk_adoption.h"
#include "core/audio_key.h"

namespace {

using namespace tovelin;

const AudioKey& key() {
  static const AudioKey k = [] {
    std::array<std::uint8_t, kAudioKeySize> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return AudioKey(bytes);
  }();
  return k;
}

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "fuzz_chunk: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    auto plain = decrypt_blob(key(), rest);
    if (plain) (void)audio::chunk_stream_samples(*plain);
    (void)audio::chunk_stream_samples(rest);
    return 0;
  }
  auto sealed = encrypt_blob(key(), rest);
  if (!sealed) finding("a plaintext could not be sealed");
  if (sealed->size() != rest.size() + kBlobOverhead) finding("a sealed blob has the wrong length");
  auto opened = decrypt_blob(key(), *sealed);
  if (!opened || !std::equal(opened->begin(), opened->end(), rest.begin(), rest.end())) {
    finding("a sealed blob does not open to its plaintext");
  }
  std::vector<std::uint8_t> altered = *sealed;
  altered[data[0] % altered.size()] ^= static_cast<std::uint8_t>(1u << (data[0] % 8));
  if (decrypt_blob(key(), altered)) finding("an altered blob opened");
  std::vector<std::uint8_t> cut(sealed->begin(), sealed->end() - 1);
  if (decrypt_blob(key(), cut)) finding("a blob cut short opened");
  (void)audio::chunk_stream_samples(rest);
  return 0;
}
