// The two folders of the data directory that hold meeting audio in the clear while it passes
// through: `import_staging` (an import's WAV copy, staged slice by slice before it is sealed) and
// `http_upload_buffers` (an upload's bytes, staged before they are sent). Both are created
// readable by the user only, and swept: at start-up, nothing in them belongs to an import or
// upload that can still finish, and the wipe of the local data must leave no audio behind.
// No lock: call the sweep when no import or upload runs (start-up, the wipe).
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace tovelin {

inline constexpr std::string_view kImportStagingFolder = "import_staging";
inline constexpr std::string_view kUploadBuffersFolder = "http_upload_buffers";

// Creates `folder` with its missing parents (each created folder 0700) and gives the folder itself
// the mode 0700 (also when it already existed); a link in the folder's place is refused.
// storage_failure with the failing step.
[[nodiscard]] Status create_private_folder(const std::filesystem::path& folder);

// Removes everything inside both folders and leaves each folder (when present) with the mode
// 0700; a folder that does not exist is fine. Every entry is tried; the first failure is returned
// as storage_failure.
[[nodiscard]] Status sweep_staging_folders(const std::filesystem::path& data_dir);

}  // namespace tovelin
