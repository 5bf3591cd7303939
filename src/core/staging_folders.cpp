/*
 * Creates staging folders that only their owner can enter, and empties the two known ones under
 * the data directory. Both paths check the type of the folder itself before changing its mode,
 * since a mode change follows links.
 */
#include "core/staging_folders.h"

#include <optional>
#include <system_error>
#include <vector>

#include "core/durable_file.h"

namespace tovelin {
namespace fs = std::filesystem;

namespace {

Status make_private(const fs::path& folder) {
  std::error_code ec;
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return fail(storage_error_from_io("restrict staging folder", ec));
  return {};
}

}  // namespace

Status create_private_folder(const fs::path& folder) {
  if (auto made = create_private_dirs(folder, "create staging folder"); !made) return made;
  // A link in the folder's place would take the staged audio, and the mode change, elsewhere.
  std::error_code ec;
  auto status = fs::symlink_status(folder, ec);
  if (ec) return fail(storage_error_from_io("create staging folder", ec));
  if (status.type() != fs::file_type::directory) {
    return fail(AppError::storage("create staging folder: " + folder.filename().string() +
                                  " is a link, not a folder"));
  }
  return make_private(folder);
}

Status sweep_staging_folders(const fs::path& data_dir) {
  std::optional<AppError> first;
  // Only the first error is kept for the result; later ones are dropped and the sweep goes on, so
  // one stubborn entry does not keep the rest on disk.
  auto keep = [&](AppError error) {
    if (!first) first = std::move(error);
  };
  for (std::string_view name : {kImportStagingFolder, kUploadBuffersFolder}) {
    const fs::path folder = data_dir / name;
    std::error_code ec;
    auto status = fs::symlink_status(folder, ec);
    // Tested before ec, because a missing folder can set ec too and is no failure here.
    if (status.type() == fs::file_type::not_found) continue;
    if (ec) {
      keep(storage_error_from_io("read staging folder status", ec));
      continue;
    }
    if (status.type() != fs::file_type::directory) continue;
    if (auto restricted = make_private(folder); !restricted) keep(std::move(restricted.error()));
    // Paths are collected before anything is removed, as it is unspecified whether a directory
    // iterator notices entries deleted during the walk. If listing fails midway, those already
    // collected are still removed.
    std::vector<fs::path> entries;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
    if (ec) keep(storage_error_from_io("list staging folder", ec));
    for (const auto& entry : entries) {
      std::error_code entry_ec;
      fs::remove_all(entry, entry_ec);
      if (entry_ec) keep(storage_error_from_io("remove staged files", entry_ec));
    }
  }
  if (first) return fail(std::move(*first));
  return {};
}

}  // namespace tovelin
