// Writing files that must survive a crash or a power loss.
//
// A durable write never leaves a half-written file under the final name: the bytes go to a
// temporary sibling, are flushed to the disk, the sibling is renamed over the final name
// (replacing any file there) and the folder is flushed so that the rename itself is on the disk.
// After a crash the final name holds either the old content or the complete new content; at worst
// a stale temporary sibling stays behind, and the next write of the same file truncates it.
// Files are created readable and writable by the owner only. Every failure is `storage_failure`
// whose text names the failed step and the file ("fsync audio.key.tmp: ..."). Safe on any
// thread; two writers of the same path at once are the caller's fault.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace tovelin {

// The temporary sibling of a file: its name with ".tmp" after the extension
// (audio.key -> audio.key.tmp, 000003.opus -> 000003.opus.tmp).
std::filesystem::path temp_sibling_path(const std::filesystem::path& path);

// Writes `bytes` to the temporary sibling of `path` (created or truncated), flushes it, renames it
// to `path` and flushes the folder. On failure the temporary sibling is removed where possible;
// `path` is unchanged unless only the final folder flush failed.
[[nodiscard]] Status write_file_durably(const std::filesystem::path& path,
                                        std::span<const std::uint8_t> bytes);

// The first half of write_file_durably: writes `bytes` to `temp` (created or truncated), flushes
// it and closes it. On failure `temp` is removed where possible.
[[nodiscard]] Status write_flushed_file(const std::filesystem::path& temp,
                                        std::span<const std::uint8_t> bytes);

// Renames a finished, already flushed file to `to` (replacing any file there) and flushes the
// folder of `to`. For writers that fill their temporary file bit by bit.
[[nodiscard]] Status rename_durably(const std::filesystem::path& from,
                                    const std::filesystem::path& to);

// Flushes a folder's entries (new, renamed or removed names) to the disk.
[[nodiscard]] Status sync_directory(const std::filesystem::path& folder);

// An open file descriptor, closed when it goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Opens a file the program stores (a chunk, a staged import, an upload buffer) with `flags` plus
// O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC: a symbolic link in the file's place is refused, a FIFO
// or device is never waited on, and anything but a regular file is storage_failure
// "<step>: not a regular file". A file it creates (O_CREAT) gets mode 0600 whatever the umask.
// `absent`, when given, tells whether a failure means that nothing is there (no such file, or a
// path through something that is not a folder).
[[nodiscard]] Result<UniqueFd> open_stored_file(const std::filesystem::path& path, int flags,
                                                std::string_view step, bool* absent = nullptr);

// The same for a file below `base` (the data directory, which may itself be a link the user
// made): every folder of `relative` is opened without following a link, so a link planted below
// `base` cannot take a read or write outside it.
[[nodiscard]] Result<UniqueFd> open_stored_file_below(const std::filesystem::path& base,
                                                      const std::filesystem::path& relative,
                                                      int flags, std::string_view step,
                                                      bool* absent = nullptr);

// Creates `folder` with its missing parents. Every folder this call creates gets mode 0700
// whatever the umask; folders that already exist keep their mode. storage_failure "<step>: ...".
[[nodiscard]] Status create_private_dirs(const std::filesystem::path& folder, std::string_view step);

// Reads a whole stored file, opened as open_stored_file does (a FIFO, a link or a folder in its
// place is refused, never waited on); storage_failure "<step>: <reason>" on failure.
[[nodiscard]] Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path,
                                                               std::string_view step);
// Reads what an open file holds from its current offset to its end.
[[nodiscard]] Result<std::vector<std::uint8_t>> read_whole_fd(int fd, std::string_view step);
inline std::span<const std::uint8_t> as_bytes_span(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
// Writes all the bytes.
[[nodiscard]] Status write_all_fd(int fd, std::span<const std::uint8_t> bytes, std::string_view step);
// Appends all the bytes to a file open for appending. A write that fails part way (a full disk)
// cuts the file back to its length before the append, so that what a caller goes on adding is
// not stored behind bytes it was told had failed.
[[nodiscard]] Status append_all_fd(int fd, std::span<const std::uint8_t> bytes, std::string_view step);

}  // namespace tovelin
