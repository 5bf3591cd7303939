/*
 * Fetches an export into memory, helps the user choose where to put it and writes it to disk.
 * download_export checks the address, applies the time and size limits and vets redirects before
 * it returns the body. export_file_name and export_filter turn a suggested name into a file name
 * and a dialog filter, and run_save_dialog waits for the shell's answer. save_export_body takes
 * the chosen path and writes through a temporary file beside it, so the target changes only in the
 * final rename. The functions share no state; failures come back as results.
 */
#include "net/export_download.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <future>
#include <optional>
#include <memory>

#include "core/durable_file.h"
#include "core/ids.h"
#include "net/http_client.h"
#include "net/url_rules.h"
#include "platform/shell.h"

namespace tovelin::net {
namespace fs = std::filesystem;

namespace {

// Decodes valid UTF-8 (the text has been through utf8_lossy) into code points.
std::u32string code_points(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    // The lead byte alone gives the number of continuation bytes, which is right only for valid
    // UTF-8. For example, 0xE2 is below 0xF0, so two more bytes follow and four bits of the lead
    // byte count.
    int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
    // The bound on the text size keeps the loop from reading past the end.
    for (int k = 1; k <= extra && i + static_cast<std::size_t>(k) < text.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]) & 0x3F);
    }
    out += cp;
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

// The inverse of code_points: each range of values gets the shortest UTF-8 form, from one to four
// bytes.
std::string to_utf8(std::u32string_view text) {
  std::string out;
  for (char32_t cp : text) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Covers codes that have a known phrase; any other, such as 299, gets the placeholder so that the
// status text still has its usual shape.
std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

// Passed to the client's send in download_export to judge a redirect target. The target must
// satisfy the text rule and the target rule, and a download that began on https may not continue
// on http. The reverse, http to https, is allowed. An empty result means no objection.
std::optional<std::string> export_redirect_refusal(const Url& from, const Url& to) {
  if (!export_url_text_accepted(to.serialize())) return "unsafe download url";
  if (auto refusal = export_target_refusal(to)) return refusal;
  if (from.scheme() == "https" && to.scheme() != "https") return "https may not redirect to http";
  return std::nullopt;
}

}  // namespace

// Works on code points so that neither the replacements nor the length limit can split a
// character. For "reports/ .Q1: notes.txt" the part after the slash is kept, the colon becomes
// "_", then the leading space and dot go, leaving "Q1_ notes.txt".
std::string export_file_name(std::string_view suggested) {
  std::u32string name = code_points(utf8_lossy(suggested));
  // Both separators count, whichever system the name came from, so no directory part survives.
  if (auto cut = name.find_last_of(U"/\\"); cut != std::u32string::npos) {
    name = name.substr(cut + 1);
  }
  for (char32_t& c : name) {
    // Control characters are replaced before the trimming below, so a tab at the end becomes "_"
    // and is no longer trimmed as whitespace.
    if (c == U'"' || c == U'*' || c == U':' || c == U'<' || c == U'>' || c == U'?' || c == U'|' ||
        c <= 31 || (c >= 127 && c <= 159)) {
      c = U'_';
    }
  }
  std::size_t begin = 0;
  std::size_t end = name.size();
  while (begin < end && is_white_space(name[begin])) ++begin;
  while (end > begin && is_white_space(name[end - 1])) --end;
  while (begin < end && name[begin] == U'.') ++begin;
  // Reached for an empty name, one ending in a separator, or one made only of dots, such as "..".
  if (begin == end) return "export.bin";
  return to_utf8(std::u32string_view(name).substr(begin, std::min<std::size_t>(end - begin, 180)));
}

ExportFilter export_filter(std::string_view file_name) {
  // Only the text after the last dot counts: "Notes.v2.DOCX" gives the extension "docx" and the
  // label "Word". A name without a dot is treated as "bin".
  std::size_t dot = file_name.rfind('.');
  std::string extension =
      dot == std::string_view::npos ? std::string("bin") : ascii_lower(file_name.substr(dot + 1));
  std::string label = extension == "txt"    ? "Text"
                      : extension == "docx" ? "Word"
                      : extension == "srt"  ? "Subtitles"
                                            : "Export";
  return {std::move(label), std::move(extension)};
}

std::string download_status_text(std::uint16_t status) {
  return fmt::format("download status {} {}", status, reason_phrase(status));
}

// Each check returns at once, so the caller gets either a complete 2xx body or a single error.
Result<std::string> download_export(std::string_view url_text) {
  auto url = check_export_url(url_text);
  if (!url) return fail(url.error());
  auto client = build_http_client({.total_timeout = kExportTimeLimit,
                                   .allow_plain_http = true,
                                   .max_body_bytes = kMaxExportBytes});
  if (!client) return fail(client.error());
  auto raw = client->send({.method = "GET", .url = *url, .headers = {}, .body = {}},
                          export_redirect_refusal);
  if (!raw) return fail(AppError::storage(raw.error()));
  // The status is judged before the body, so an error page that is also too large or cut short is
  // reported by its status. A 3xx that arrives here is a failure as well.
  if (raw->status < 200 || raw->status > 299) {
    return fail(AppError::storage(download_status_text(raw->status)));
  }
  if (raw->body_too_large) return fail(AppError::internal("export too large"));
  if (raw->body_error) return fail(AppError::storage(*raw->body_error));
  return std::move(raw->body);
}

// Blocks the calling thread until the dialog is answered, so it must not run on a thread the shell
// needs to deliver that answer. An answer without a path is a success holding nothing, distinct
// from the two errors.
Result<std::optional<fs::path>> run_save_dialog(platform::Shell* shell,
                                                const ExportDialogRequest& request) {
  if (shell == nullptr) return fail(AppError::internal("save dialog unavailable"));
  // The shared pointer keeps the callback copyable, which a promise captured directly would not
  // allow. The future has to be taken before the pointer is moved into the callback.
  auto answer = std::make_shared<std::promise<std::optional<fs::path>>>();
  auto future = answer->get_future();
  platform::SaveDialogOptions options{
      .default_filename = request.file_name,
      .filters = {{.name = request.filter.label, .extensions = {request.filter.extension}}}};
  // Only the callback holds the promise: a shell that drops the callback unanswered breaks it,
  // and the wait below ends instead of hanging.
  shell->show_save_dialog(std::move(options), [answer = std::move(answer)](
                                                  std::optional<fs::path> chosen) {
    try {
      answer->set_value(std::move(chosen));
    } catch (const std::future_error&) {
      // Answered twice: the first answer stands.
    }
  });
  try {
    return future.get();
  } catch (const std::future_error&) {
    return fail(AppError::internal("save dialog ended without an answer"));
  }
}

Status save_export_body(const fs::path& path, std::string_view body) {
  if (path.empty() || !path.is_absolute() || !path.has_filename()) {
    return fail(AppError::storage("save dialog answer is not a local file path"));
  }
  // A file the user replaces keeps its mode; a new one gets the mode the umask gives.
  std::optional<mode_t> kept_mode;
  if (struct stat st{}; ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky:
    // 0100640 becomes 0640.
    kept_mode = st.st_mode & 07777;
  }
  // The temporary file is a name of its own, made exclusively: a file of the user's that happens
  // to be called like it is never truncated or replaced.
  fs::path temp;
  UniqueFd file;
  // Only a name that already exists leads to another try with fresh random bytes; any other error
  // returns at once.
  for (int attempt = 0; attempt < 16 && !file; ++attempt) {
    std::array<std::uint8_t, 8> random{};
    secure_random_bytes(random);
    std::string suffix;
    for (std::uint8_t b : random) suffix += fmt::format("{:02x}", b);
    // The temporary file lies in the target's own directory because a rename cannot cross file
    // systems. Eight random bytes give sixteen hex digits in its name.
    temp = path.parent_path() / ("." + path.filename().string() + "." + suffix + ".tmp");
    // When a mode is to be restored, the file starts as 0600, so the contents are not readable by
    // others while they are being written. Otherwise 0666 is narrowed by the umask.
    file = UniqueFd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           kept_mode ? 0600 : 0666));
    if (!file && errno != EEXIST) {
      return fail(storage_error_from_errno("create " + temp.filename().string(), errno));
    }
  }
  if (!file) return fail(storage_error_from_errno("create temporary export file", EEXIST));
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  // From here each step runs only if the ones before it succeeded, so the status holds the first
  // failure.
  Status written = write_all_fd(file.get(), bytes, "write " + temp.filename().string());
  if (written && kept_mode && ::fchmod(file.get(), *kept_mode) != 0) {
    written = fail(storage_error_from_errno("keep the mode of " + path.filename().string(), errno));
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file.
  if (written && ::fsync(file.get()) != 0) {
    written = fail(storage_error_from_errno("fsync " + temp.filename().string(), errno));
  }
  // Closing happens even after a failure, and releasing the descriptor first prevents a second
  // close by its owner. A close error is recorded only if nothing failed earlier.
  if (::close(file.release()) != 0 && written) {
    written = fail(storage_error_from_errno("close " + temp.filename().string(), errno));
  }
  // Until this rename the user's existing file is untouched, so any failure above leaves it as it
  // was.
  if (written) written = rename_durably(temp, path);
  if (!written) {
    // A failed cleanup is ignored so that the caller sees the original error.
    std::error_code ignored;
    fs::remove(temp, ignored);
  }
  return written;
}

}  // namespace tovelin::net
