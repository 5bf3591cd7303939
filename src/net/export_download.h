// Export download: fetch a prepared export, let the user choose where it goes, save it there.
//
// download_export applies the export URL rule (url_rules.h), GETs the file with a 60 s limit
// for the whole request (redirects only to targets that pass the same rule, never from https
// down to http) and returns its body, at most 25 MiB. export_file_name and export_filter turn
// the server's suggested name into a safe file name and the dialog's one filter.
// save_export_body writes the body to the chosen path through a temporary sibling that is
// flushed and then moved into place (core/durable_file.h), so an existing file is either replaced
// whole or left as it was. run_save_dialog shows the shell's save dialog from a worker thread and waits for the
// answer; the main loop never waits on it. Everything here but run_save_dialog's wait is quick
// or bounded by the time limit; call it from worker threads.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tovelin::platform {
class Shell;
}

namespace tovelin::net {

inline constexpr std::uint64_t kMaxExportBytes = 26'214'400;
inline constexpr std::chrono::seconds kExportTimeLimit{60};

struct ExportFilter {
  std::string label;      // "Text", "Word", "Subtitles" or "Export"
  std::string extension;  // lower case, without the dot; may be empty
};

struct ExportDialogRequest {
  std::string file_name;
  ExportFilter filter;
};

// The suggested name made safe: last path part, forbidden characters replaced by "_", trimmed,
// leading dots removed, at most 180 characters, "export.bin" when nothing is left.
std::string export_file_name(std::string_view suggested);
ExportFilter export_filter(std::string_view file_name);

// "download status 404 Not Found" and the like.
std::string download_status_text(std::uint16_t status);

// Errors: internal "unsafe download url", storage_failure for a failed send, a status outside
// 200-299 or a body that did not arrive, internal "export too large".
Result<std::string> download_export(std::string_view url);

// The dialog's answer: a path, or none when the user cancelled. A failure of the dialog itself
// is internal.
using SaveDialogJob =
    std::function<Result<std::optional<std::filesystem::path>>(const ExportDialogRequest&)>;

// Blocks the calling (worker) thread until the shell's dialog answers.
Result<std::optional<std::filesystem::path>> run_save_dialog(platform::Shell* shell,
                                                             const ExportDialogRequest& request);

// Replaces (or creates) path with body. storage_failure on any file error; the file at path is
// then unchanged.
Status save_export_body(const std::filesystem::path& path, std::string_view body);

}  // namespace tovelin::net
