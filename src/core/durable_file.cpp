#include "core/durable_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

namespace tovelin {
namespace {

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
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return fail(storage_error_from_errno(step("write", path), errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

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

Status write_file_durably(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  const auto temp = temp_sibling_path(path);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return fail(storage_error_from_errno(step("create", temp), errno));

  Status written = write_all(fd, bytes, temp);
  if (written && ::fsync(fd) != 0)
    written = fail(storage_error_from_errno(step("fsync", temp), errno));
  if (::close(fd) != 0 && written) {
    written = fail(storage_error_from_errno(step("close", temp), errno));
  }
  if (written)
    written = rename_durably(temp, path);
  if (!written) {
    // The rename may have happened before the folder flush failed; only a leftover sibling is
    // removed, never the final file.
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
  }
  return written;
}

namespace {
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
}  // namespace

Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path, std::string_view step) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return fail(storage_error_from_errno(step, errno));
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[65536];
  while (true) {
    std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    bytes.insert(bytes.end(), buffer, buffer + n);
    if (n < sizeof buffer) {
      if (std::ferror(file.get())) return fail(storage_error_from_errno(step, errno));
      break;
    }
  }
  return bytes;
}

}  // namespace tovelin
