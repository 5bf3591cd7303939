/*
 * Wraps and unwraps bytes under a key kept in one file of the user's. protect() reads that file
 * first and, only when it is missing, makes the folders, draws a random key and tries to link it
 * into place; if another creator was faster, it rereads the file and uses that key. unprotect()
 * checks the marker before it touches the disk and treats a missing file as an error, since a new
 * key could not open old data. On success both wipe their key array once an AudioKey has been
 * built from it.
 */
#include "platform/linux/key_file_protector.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/durable_file.h"
#include "core/ids.h"
#include "platform/linux/wrapped_bytes.h"

namespace tovelin::platform {
namespace {

AppError failure(std::string_view call, std::string_view reason) {
  std::string text(call);
  text += ": ";
  text += reason;
  return AppError::encryption(std::move(text));
}

AppError errno_failure(std::string_view call, std::string_view step, int err) {
  std::string reason(step);
  reason += ": ";
  reason += std::strerror(err);
  return failure(call, reason);
}

// Creates every missing folder on the way to `folder`, each readable by the user only.
Status make_private_folders(const std::filesystem::path& folder, std::string_view call) {
  // Grows one part at a time: /home/u/.config is tried as /, /home, /home/u and then in full.
  // EEXIST counts as success, so folders already there keep their mode.
  std::filesystem::path prefix;
  for (const auto& part : folder) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(errno_failure(call, "create folder " + prefix.string(), errno));
    }
  }
  return {};
}

enum class ReadOutcome { kRead, kMissing };

// Reads exactly a wrapping key from `path`.
Result<ReadOutcome> read_wrapping_key(const std::filesystem::path& path, std::string_view call,
                                      std::array<std::uint8_t, kAudioKeySize>& key) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Absence is an outcome and not an error, because protect() answers it by creating a key.
    // Other open errors, such as denied permission, end the call.
    if (errno == ENOENT)
      return ReadOutcome::kMissing;
    return fail(errno_failure(call, "open key file", errno));
  }
  // The spare byte exposes a file that is too long: with a 32-byte key, a 40-byte file fills all
  // 33 bytes and fails the length check, which a 32-byte buffer would let pass.
  std::uint8_t buffer[kAudioKeySize + 1];
  std::size_t have = 0;
  while (have < sizeof buffer) {
    ssize_t n = ::read(fd, buffer + have, sizeof buffer - have);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      // Saved first, because close() may change errno.
      int err = errno;
      ::close(fd);
      return fail(errno_failure(call, "read key file", err));
    }
    if (n == 0)
      break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (have != kAudioKeySize) {
    OPENSSL_cleanse(buffer, sizeof buffer);
    return fail(failure(call, "key file has the wrong length"));
  }
  std::memcpy(key.data(), buffer, kAudioKeySize);
  OPENSSL_cleanse(buffer, sizeof buffer);
  return ReadOutcome::kRead;
}

// Writes a new key under a unique temporary name and links it into place. Returns false in
// `created` when another creator's file was already there.
Status create_wrapping_key(const std::filesystem::path& path, std::string_view call,
                           const std::array<std::uint8_t, kAudioKeySize>& key, bool& created) {
  created = false;
  // The temporary file shares the final folder because link() cannot cross file systems. mkstemp()
  // replaces the X's in place, so temp then holds the real name.
  std::string temp = path.string() + ".XXXXXX";
  int fd = ::mkstemp(temp.data());  // mode 0600
  if (fd < 0)
    return fail(errno_failure(call, "create key file", errno));
  // For failures while fd is open. Callers build the error first, so errno is read before close()
  // and unlink() can change it.
  auto discard = [&](AppError error) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(std::move(error));
  };
  std::size_t done = 0;
  while (done < key.size()) {
    ssize_t n = ::write(fd, key.data() + done, key.size() - done);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return discard(errno_failure(call, "write key file", errno));
    }
    // write() may take fewer bytes than asked; the loop goes on from the first unwritten one.
    done += static_cast<std::size_t>(n);
  }
  // The contents must reach the disk before the final name exists, or a crash could leave that
  // name on an incomplete key.
  if (::fsync(fd) != 0)
    return discard(errno_failure(call, "fsync key file", errno));
  // Does not go through discard, which would close fd a second time; Linux releases the descriptor
  // even when close() reports an error.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(errno_failure(call, "close key file", err));
  }
  // rename() would replace an existing key and make everything wrapped under it unreadable; link()
  // fails with EEXIST instead.
  const int linked = ::link(temp.c_str(), path.c_str());
  const int link_err = errno;
  ::unlink(temp.c_str());
  if (linked != 0 && link_err != EEXIST)
    return fail(errno_failure(call, "link key file", link_err));
  created = linked == 0;
  // Also runs when another creator won, so the name is flushed before data is wrapped under its
  // key.
  if (auto synced = sync_directory(path.parent_path()); !synced) {
    return fail(failure(call, synced.error().text()));
  }
  return {};
}

}  // namespace

std::filesystem::path KeyFileProtector::default_key_file() {
  std::filesystem::path config;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && std::filesystem::path(xdg).is_absolute()) {
    config = xdg;
  } else {
    std::string home;
    if (const char* env_home = std::getenv("HOME"); env_home != nullptr && *env_home != '\0') {
      home = env_home;
    } else {
      struct passwd entry {};
      struct passwd* found = nullptr;
      // pw_dir points into this buffer, so it is copied into home before the buffer goes out of
      // scope.
      std::string buffer(16384, '\0');
      if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
          found != nullptr && found->pw_dir != nullptr) {
        home = found->pw_dir;
      }
    }
    // An empty home is not absolute either, so a failed lookup also ends here.
    if (!std::filesystem::path(home).is_absolute())
      return {};
    config = std::filesystem::path(home) / ".config";
  }
  return config / "tovelin" / "wrapping.key";
}

Result<std::vector<std::uint8_t>> KeyFileProtector::protect(std::span<const std::uint8_t> plain) {
  constexpr std::string_view kCall = "protect data";
  if (key_file_.empty())
    return fail(failure(kCall, "no configuration folder for the key file"));

  std::array<std::uint8_t, kAudioKeySize> key{};
  auto outcome = read_wrapping_key(key_file_, kCall, key);
  if (!outcome)
    return fail(outcome.error());
  if (*outcome == ReadOutcome::kMissing) {
    if (auto made = make_private_folders(key_file_.parent_path(), kCall); !made) {
      return fail(made.error());
    }
    secure_random_bytes(key);
    bool created = false;
    auto status = create_wrapping_key(key_file_, kCall, key, created);
    if (status && !created) {
      // Another creator won the race: its key is the one on disk.
      auto reread = read_wrapping_key(key_file_, kCall, key);
      if (!reread)
        status = fail(reread.error());
      else if (*reread == ReadOutcome::kMissing)
        status = fail(failure(kCall, "key file vanished"));
    }
    // key may already hold the new random bytes, so this exit wipes it too.
    if (!status) {
      OPENSSL_cleanse(key.data(), key.size());
      return fail(status.error());
    }
  }
  AudioKey wrapping_key(key);
  OPENSSL_cleanse(key.data(), key.size());
  auto wrapped = wrap_bytes(kKeyFileMarker, wrapping_key, plain);
  if (!wrapped)
    return fail(failure(kCall, wrapped.error().text()));
  return wrapped;
}

Result<std::vector<std::uint8_t>> KeyFileProtector::unprotect(
    std::span<const std::uint8_t> protected_bytes) {
  constexpr std::string_view kCall = "unprotect data";
  if (!has_marker(protected_bytes, kKeyFileMarker)) {
    return fail(failure(kCall, "not made by the key-file protector"));
  }
  if (key_file_.empty())
    return fail(failure(kCall, "no configuration folder for the key file"));
  std::array<std::uint8_t, kAudioKeySize> key{};
  auto outcome = read_wrapping_key(key_file_, kCall, key);
  if (!outcome)
    return fail(outcome.error());
  if (*outcome == ReadOutcome::kMissing)
    return fail(failure(kCall, "key file is missing"));
  AudioKey wrapping_key(key);
  OPENSSL_cleanse(key.data(), key.size());
  auto plain = unwrap_bytes(wrapping_key, protected_bytes);
  if (!plain)
    return fail(failure(kCall, plain.error().text()));
  return plain;
}

}  // namespace tovelin::platform
