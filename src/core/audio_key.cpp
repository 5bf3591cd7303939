/*
 * Keeps the audio key on disk in protected form and seals or opens byte blobs with it through
 * OpenSSL's AES-256-GCM. Loading reads and unprotects the key file, and falls through to creating
 * a key only when the file is absent. The resulting AudioKey is then passed to encrypt_blob and
 * decrypt_blob, which share the slice loop and the layout nonce, ciphertext, tag. Temporary key
 * copies made here are wiped once they have been used, and output buffers are wiped when a cipher
 * step fails.
 */
#include "core/audio_key.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "core/durable_file.h"
#include "core/ids.h"
#include "core/log.h"

namespace tovelin {
namespace {

constexpr std::string_view kTarget = "tovelin_lib::crypto";
constexpr std::string_view kKeyFileName = "audio.key";
// EVP takes int lengths; large inputs go through in slices.
constexpr std::size_t kSliceSize = std::size_t{1} << 30;

// Frees the context on every return path; OpenSSL also clears the key schedule held in it.
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

AppError encrypt_failed() {
  return AppError::encryption("encrypt failed");
}
// One text serves every failed step, so a caller cannot tell a wrong key from altered bytes.
AppError decrypt_failed() {
  return AppError::encryption("decrypt failed");
}

// Runs the cipher over `in` into `out` (same length; GCM is a stream mode).
bool update_in_slices(EVP_CIPHER_CTX* ctx, bool encrypting, std::span<const std::uint8_t> in,
                      std::uint8_t* out) {
  std::size_t done = 0;
  while (done < in.size()) {
    // The cast cannot overflow, since a slice is at most 2^30 bytes. An input of 2.5 GiB goes
    // through as 1, 1 and 0.5 GiB; an empty input skips the loop and succeeds.
    const int slice = static_cast<int>(std::min(kSliceSize, in.size() - done));
    int produced = 0;
    const int ok = encrypting
                       ? EVP_EncryptUpdate(ctx, out + done, &produced, in.data() + done, slice)
                       : EVP_DecryptUpdate(ctx, out + done, &produced, in.data() + done, slice);
    // The offsets assume one byte out for each byte in, so a short count would misplace every
    // later slice.
    if (ok != 1 || produced != slice)
      return false;
    done += static_cast<std::size_t>(slice);
  }
  return true;
}

// Reads the whole key file; a file that does not exist sets `missing` and is no error.
Result<std::vector<std::uint8_t>> read_key_file(const std::filesystem::path& path, bool& missing) {
  missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only ENOENT counts as missing. Any other failure must stay an error, or the caller would
    // write a new key over one that is merely unreadable at the moment.
    if (errno == ENOENT) {
      missing = true;
      return std::vector<std::uint8_t>{};
    }
    return fail(storage_error_from_errno("open audio.key", errno));
  }
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[4096];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      // Saved first, because close() may change errno.
      int err = errno;
      ::close(fd);
      return fail(storage_error_from_errno("read audio.key", err));
    }
    if (n == 0)
      break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  ::close(fd);
  return bytes;
}

}  // namespace

std::string audio_key_id(const AudioKey& key) {
  // The label goes in front of the key, so the id differs from a plain SHA-256 of the key bytes.
  static constexpr std::string_view kLabel = "tovelin audio key id";
  std::vector<std::uint8_t> input(kLabel.begin(), kLabel.end());
  input.insert(input.end(), key.bytes().begin(), key.bytes().end());
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const bool ok = EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr) == 1;
  // The buffer holds the key in the clear, so it is wiped whether or not the digest succeeded.
  OPENSSL_cleanse(input.data(), input.size());
  std::string out(kLegacyAudioKeyId);
  out += ':';
  static constexpr char kHex[] = "0123456789abcdef";
  // Half of the 32-byte digest is used, high nibble first: 16 bytes give 32 digits, and a byte
  // 0xa7 becomes "a7".
  for (unsigned int i = 0; ok && i < 16; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

Result<std::vector<std::uint8_t>> encrypt_blob(const AudioKey& key,
                                               std::span<const std::uint8_t> plain) {
  // The nonce is drawn straight into the front of the output, where the cipher setup reads it. GCM
  // breaks down if a nonce repeats under the same key, so it must stay fresh for each call.
  std::vector<std::uint8_t> out(kBlobNonceSize);
  secure_random_bytes(out);
  if (plain.size() > kMaxBlobPlaintext)
    return fail(encrypt_failed());

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes().data(),
                                 out.data()) != 1) {
    return fail(encrypt_failed());
  }
  // Grown only after setup has taken its copy of the nonce, as resizing may move the buffer. For
  // 100 bytes of plaintext the result is 128: nonce at 0 to 11, ciphertext at 12 to 111, tag at
  // 112 to 127.
  out.resize(kBlobNonceSize + plain.size() + kBlobTagSize);
  int final_len = 0;
  if (!update_in_slices(ctx.get(), true, plain, out.data() + kBlobNonceSize) ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kBlobNonceSize + plain.size(), &final_len) != 1 ||
      final_len != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kBlobTagSize),
                          out.data() + kBlobNonceSize + plain.size()) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return fail(encrypt_failed());
  }
  return out;
}

Result<std::vector<std::uint8_t>> decrypt_blob(const AudioKey& key,
                                               std::span<const std::uint8_t> sealed) {
  // Up to 12 bytes get their own message; 13 to 27 bytes have a nonce but no full tag. Exactly 28
  // bytes is valid and opens to an empty plaintext. These checks also keep the subtraction below
  // from wrapping.
  if (sealed.size() <= kBlobNonceSize)
    return fail(AppError::encryption("ciphertext too short"));
  if (sealed.size() < kBlobOverhead)
    return fail(decrypt_failed());
  const auto nonce = sealed.first(kBlobNonceSize);
  const auto tag = sealed.last(kBlobTagSize);
  const auto ciphertext = sealed.subspan(kBlobNonceSize, sealed.size() - kBlobOverhead);
  if (ciphertext.size() > kMaxBlobPlaintext + kBlobTagSize)
    return fail(decrypt_failed());

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes().data(),
                                 nonce.data()) != 1) {
    return fail(decrypt_failed());
  }
  std::vector<std::uint8_t> plain(ciphertext.size());
  // OpenSSL takes the tag through a non-const pointer, while the sealed input is read-only.
  std::uint8_t tag_copy[kBlobTagSize];
  std::copy(tag.begin(), tag.end(), tag_copy);
  int final_len = 0;
  // The final step compares the tags in constant time; until it passes, the buffer holds
  // unauthenticated bytes and is wiped rather than released.
  if (!update_in_slices(ctx.get(), false, ciphertext, plain.data()) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kBlobTagSize),
                          tag_copy) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + plain.size(), &final_len) != 1 ||
      final_len != 0) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail(decrypt_failed());
  }
  return plain;
}

Result<AudioKey> load_or_create_audio_key(const std::filesystem::path& data_dir,
                                          platform::DataProtector& protector) {
  const auto key_path = data_dir / kKeyFileName;
  bool missing = false;
  auto stored = read_key_file(key_path, missing);
  if (!stored)
    return fail(stored.error());

  std::array<std::uint8_t, kAudioKeySize> key_bytes{};
  if (!missing) {
    auto plain = protector.unprotect(*stored);
    if (!plain)
      return fail(plain.error());
    // Checked before the copy, which would otherwise overrun or only partly fill the fixed array.
    if (plain->size() != kAudioKeySize) {
      OPENSSL_cleanse(plain->data(), plain->size());
      return fail(AppError::encryption("stored key has the wrong length"));
    }
    std::copy(plain->begin(), plain->end(), key_bytes.begin());
    OPENSSL_cleanse(plain->data(), plain->size());
    AudioKey key(key_bytes);
    OPENSSL_cleanse(key_bytes.data(), key_bytes.size());
    return key;
  }

  return create_audio_key(data_dir, protector);
}

Result<AudioKey> create_audio_key(const std::filesystem::path& data_dir,
                                  platform::DataProtector& protector) {
  const auto key_path = data_dir / kKeyFileName;
  std::array<std::uint8_t, kAudioKeySize> key_bytes{};
  secure_random_bytes(key_bytes);
  // Copied before protecting, because the local bytes are wiped right after protect() whether or
  // not it succeeded.
  AudioKey key(key_bytes);
  auto protected_bytes = protector.protect(key_bytes);
  OPENSSL_cleanse(key_bytes.data(), key_bytes.size());
  if (!protected_bytes)
    return fail(protected_bytes.error());
  // Flushed before and after the rename: a key file left empty by a power loss would lose every
  // recording sealed under it.
  if (auto written = write_file_durably(key_path, *protected_bytes); !written) {
    return fail(written.error());
  }
  // Reached only once the key is on disk, so no caller gets a key that a restart could not load
  // again.
  log::info(kTarget, "audio_key_created");
  return key;
}

}  // namespace tovelin
