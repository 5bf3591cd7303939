/*
 * Puts bytes on disk and reads them back through raw POSIX descriptors, turning failed calls into
 * storage errors. A whole-file write runs from write_file_durably through write_flushed_file to
 * rename_durably, and that order matters: renaming before the data is flushed could leave the
 * final name pointing at content a crash has lost. Stored files are opened by plain path or folder
 * by folder below a base, and both routes end in the same check on the open descriptor.
 */
#include "core/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace tovelin {
namespace {

// Uses only the last path component, so error texts leave out the folder: "write" with
// /data/audio.key.tmp gives "write audio.key.tmp".
std::string step(std::string_view verb, const std::filesystem::path& path) {
  std::string out(verb);
  out += ' ';
  out += path.filename().string();
  return out;
}

// Parent folder of a path, "." for a bare file name.
std::filesystem::path folder_of(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

Status write_all(int fd, std::span<const std::uint8_t> bytes, const std::filesystem::path& path) {
  return write_all_fd(fd, bytes, step("write", path));
}

// O_NONBLOCK matters during open itself, which could hang on a FIFO before checked_stored_file
// gets to look at it. It does not change how regular files are read or written.
constexpr int kStoredFileFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

bool absent_errno(int err) { return err == ENOENT || err == ENOTDIR; }

// Checks what an open stored file is, and gives a file this open created the private mode.
Result<UniqueFd> checked_stored_file(int fd, int flags, std::string_view what) {
  // Takes ownership first, so every early return below closes the descriptor. The checks use the
  // descriptor and not the path, so they describe the file that was really opened even if the name
  // is replaced meanwhile.
  UniqueFd file(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(storage_error_from_errno(what, errno));
  if (!S_ISREG(st.st_mode)) {
    return fail(AppError::storage(std::string(what) + ": not a regular file"));
  }
  // O_CREAT without O_EXCL cannot tell a new file from an old one; every file opened for
  // creation is the program's own, so it is made private either way.
  if ((flags & O_CREAT) != 0 && (st.st_mode & 0777) != 0600 && ::fchmod(fd, 0600) != 0) {
    return fail(storage_error_from_errno(what, errno));
  }
  return file;
}

// Sets `absent` only for a failed open. Callers clear it at their start, so a refusal for another
// reason, such as a bad relative path, leaves it false.
Result<UniqueFd> open_failure(std::string_view what, int err, bool* absent) {
  if (absent != nullptr) *absent = absent_errno(err);
  // O_NOFOLLOW on a link answers ELOOP, which reads as if the link looped.
  if (err == ELOOP) return fail(AppError::storage(std::string(what) + ": not a regular file"));
  return fail(storage_error_from_errno(what, err));
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Status write_all_fd(int fd, std::span<const std::uint8_t> bytes, std::string_view what) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return fail(storage_error_from_errno(what, errno));
    }
    // A write may take fewer bytes than offered: if 4 of 10 go out, the next round starts at
    // offset 4 with 6 left.
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status append_all_fd(int fd, std::span<const std::uint8_t> bytes, std::string_view what) {
  struct stat st{};
  // The length has to be read before writing, since it is the point to cut back to: a 100-byte
  // file that got 4 bytes of a failed append shrinks from 104 to 100.
  if (::fstat(fd, &st) != 0) return fail(storage_error_from_errno(what, errno));
  Status written = write_all_fd(fd, bytes, what);
  if (!written) {
    // Only an interrupted truncate is retried; after any other outcome the caller still gets the
    // error of the write.
    while (::ftruncate(fd, st.st_size) != 0 && errno == EINTR) {
    }
  }
  return written;
}

Result<UniqueFd> open_stored_file(const std::filesystem::path& path, int flags,
                                  std::string_view what, bool* absent) {
  if (absent != nullptr) *absent = false;
  int fd = ::open(path.c_str(), flags | kStoredFileFlags, 0600);
  if (fd < 0) return open_failure(what, errno, absent);
  return checked_stored_file(fd, flags, what);
}

Result<UniqueFd> open_stored_file_below(const std::filesystem::path& base,
                                        const std::filesystem::path& relative, int flags,
                                        std::string_view what, bool* absent) {
  if (absent != nullptr) *absent = false;
  std::vector<std::string> parts;
  for (const auto& part : relative) {
    const std::string name = part.string();
    // An absolute path yields "/" as its first part and a trailing slash yields an empty last one.
    // Paths like a/../b are refused outright, not normalised, before anything is opened.
    if (name.empty() || name == "." || name == ".." || name == "/") {
      return fail(AppError::storage(std::string(what) + ": not a path below the data folder"));
    }
    parts.push_back(name);
  }
  if (parts.empty()) return fail(AppError::storage(std::string(what) + ": no file name"));
  UniqueFd folder(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return open_failure(what, errno, absent);
  // O_NOFOLLOW guards only the last component of a path, so each folder gets its own openat. For
  // a/b/c.opus the loop opens a, then b inside it, and leaves c.opus to the final openat.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = ::openat(folder.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      const int err = errno;
      // A link opened with O_DIRECTORY and O_NOFOLLOW may answer either code, and ENOTDIR would
      // count as absent in open_failure. The extra look gives a link its own error and keeps
      // `absent` false.
      if (err == ELOOP || err == ENOTDIR) {
        // A link (or a file) where a folder of the data directory belongs.
        struct stat st{};
        if (::fstatat(folder.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode)) {
          return fail(AppError::storage(std::string(what) + ": " + parts[i] + " is a link, not a folder"));
        }
      }
      return open_failure(what, err, absent);
    }
    // The parent is closed by this assignment, after the child is already open.
    folder = UniqueFd(next);
  }
  int fd = ::openat(folder.get(), parts.back().c_str(), flags | kStoredFileFlags, 0600);
  if (fd < 0) return open_failure(what, errno, absent);
  return checked_stored_file(fd, flags, what);
}

Status create_private_dirs(const std::filesystem::path& folder, std::string_view what) {
  std::filesystem::path built;
  for (const auto& part : folder) {
    // Grows the path one part at a time, so /data/x tries /data and then /data/x.
    built /= part;
    if (part == "/" || part.empty()) continue;
    if (::mkdir(built.c_str(), 0700) == 0) {
      // mkdir's mode passes through the umask; the folder is the user's alone in any case.
      if (::chmod(built.c_str(), 0700) != 0) return fail(storage_error_from_errno(what, errno));
      continue;
    }
    const int err = errno;
    struct stat st{};
    // stat follows links, so a link to an existing folder is accepted here.
    if (err == EEXIST && ::stat(built.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // When the name is taken by something other than a folder, ENOTDIR explains the failure better
    // than "file exists".
    return fail(storage_error_from_errno(what, err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

std::filesystem::path temp_sibling_path(const std::filesystem::path& path) {
  std::filesystem::path out = path;
  out += ".tmp";
  return out;
}

Status sync_directory(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return fail(storage_error_from_errno(step("open folder", folder), errno));
  int rc = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0)
    return fail(storage_error_from_errno(step("fsync folder", folder), err));
  return {};
}

Status rename_durably(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return fail(storage_error_from_errno(step("rename", from), errno));
  }
  return sync_directory(folder_of(to));
}

Status write_flushed_file(const std::filesystem::path& temp, std::span<const std::uint8_t> bytes) {
  auto opened = open_stored_file(temp, O_WRONLY | O_CREAT | O_TRUNC, step("create", temp));
  if (!opened) return fail(std::move(opened.error()));
  // Closed here rather than by the wrapper: a failing close is a failed write.
  const int fd = opened->release();

  Status written = write_all(fd, bytes, temp);
  if (written && ::fsync(fd) != 0)
    written = fail(storage_error_from_errno(step("fsync", temp), errno));
  // close comes first in the condition so that it runs even after a failed write or flush. The
  // first error is the one reported; a close error counts only if all went well before.
  if (::close(fd) != 0 && written) {
    written = fail(storage_error_from_errno(step("close", temp), errno));
  }
  if (!written) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
  }
  return written;
}

Status write_file_durably(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  // The sibling lies in the same folder as the target, which keeps the rename within one file
  // system, as rename requires.
  const auto temp = temp_sibling_path(path);
  if (auto written = write_flushed_file(temp, bytes); !written) return written;
  Status moved = rename_durably(temp, path);
  if (!moved) {
    // The rename may have happened before the folder flush failed; only a leftover sibling is
    // removed, never the final file.
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
  }
  return moved;
}

// Reads until read returns 0 and does not ask for the size first. An empty file gives an empty
// vector, not an error, and the descriptor stays open for the caller.
Result<std::vector<std::uint8_t>> read_whole_fd(int fd, std::string_view what) {
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(storage_error_from_errno(what, errno));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path, std::string_view what) {
  auto file = open_stored_file(path, O_RDONLY, what);
  if (!file) return fail(std::move(file.error()));
  return read_whole_fd(file->get(), what);
}

}  // namespace tovelin
