/*
 * Turns a buffer id into a file below the data folder, grows that file slice by slice and streams
 * it out through the HTTP client. The calls share nothing but the file, so each one that takes an
 * id checks it again through upload_buffer_path before touching the disk. Sizes are read from the
 * open descriptor, not from the path, so they describe the very file that is written or sent.
 */
#include "net/upload_buffers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "core/durable_file.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/staging_folders.h"
#include "net/base64.h"
#include "net/url_rules.h"

namespace tovelin::net {
namespace fs = std::filesystem;

namespace {

// Call this directly after the system call that failed: another call in between may overwrite
// errno.
AppError errno_error() { return AppError::storage(std::strerror(errno)); }

}  // namespace

Result<fs::path> upload_buffer_path(const fs::path& data_dir, std::string_view buffer_id) {
  // The allowed characters include no dot and no slash, so an id can name neither a parent folder
  // nor a subfolder, and the result lies directly inside the buffer folder.
  const bool valid = !buffer_id.empty() && buffer_id.size() <= 80 &&
                     std::all_of(buffer_id.begin(), buffer_id.end(), [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                              (c >= '0' && c <= '9') || c == '-' || c == '_';
                     });
  if (!valid) return fail(AppError::internal("invalid buffer id"));
  return data_dir / kUploadBufferFolder / std::string(buffer_id);
}

Result<std::string> begin_upload_buffer(const fs::path& data_dir) {
  // The buffers hold meeting audio in the clear: the folder is the user's alone.
  if (auto made = create_private_folder(data_dir / kUploadBufferFolder); !made) {
    return fail(std::move(made.error()));
  }
  std::string id = Uuid::new_v4().to_string();
  auto file = open_stored_file_below(data_dir, fs::path(kUploadBufferFolder) / id,
                                     O_WRONLY | O_CREAT | O_TRUNC, "create upload buffer");
  if (!file) return fail(std::move(file.error()));
  return id;
}

Status append_upload_buffer(const fs::path& data_dir, std::string_view buffer_id,
                            std::string_view data_base64) {
  // Checked before decoding, so an oversized text costs no decoding work. The decoded size needs
  // its own check below: 786,432 bytes take 1,048,576 Base64 characters, so a text between that
  // length and this limit can still hold too much.
  if (data_base64.size() > kMaxAppendBase64Bytes) {
    return fail(AppError::internal("append chunk too large"));
  }
  // Needed for the id check alone; the file is opened further down from the data folder and a
  // relative path.
  auto path = upload_buffer_path(data_dir, buffer_id);
  if (!path) return fail(path.error());
  auto bytes = base64_decode(data_base64);
  if (!bytes) return fail(AppError::internal("bad base64: " + bytes.error()));
  if (bytes->size() > kMaxAppendBytes) return fail(AppError::internal("append chunk too large"));

  // Opened without O_CREAT: a buffer that was removed meanwhile stays gone.
  auto file = open_stored_file_below(data_dir, fs::path(kUploadBufferFolder) / std::string(buffer_id),
                                     O_WRONLY | O_APPEND, "open upload buffer");
  if (!file) return fail(std::move(file.error()));
  struct stat st{};
  if (::fstat(file->get(), &st) != 0) return fail(errno_error());
  const auto current = static_cast<std::uint64_t>(st.st_size);
  // The sum may equal the limit: with 2,146,697,216 bytes in the file a full slice of 786,432
  // still fits, with one byte more it is refused and nothing is written.
  if (current + bytes->size() > kMaxUploadBufferBytes) {
    return fail(AppError::internal("upload buffer too large"));
  }
  if (auto written = append_all_fd(file->get(), as_bytes_span(*bytes), "append upload buffer"); !written) {
    return written;
  }
  // Closed by hand so that an error reported only at close fails the append too.
  if (::close(file->release()) != 0) return fail(errno_error());
  return {};
}

Result<HttpResponseOut> put_upload_buffer(const fs::path& data_dir, std::string_view buffer_id,
                                          std::string_view url_text, const HeaderList& headers) {
  // The URL is checked first, so a refused address fails before the buffer is opened.
  auto url = check_url_allowed(url_text);
  if (!url) return fail(url.error());
  auto path = upload_buffer_path(data_dir, buffer_id);
  if (!path) return fail(path.error());
  auto file = open_stored_file_below(data_dir, fs::path(kUploadBufferFolder) / std::string(buffer_id),
                                     O_RDONLY, "read upload buffer");
  if (!file) return fail(std::move(file.error()));
  struct stat st{};
  if (::fstat(file->get(), &st) != 0) return fail(errno_error());
  // Used for the log line only; taken now because the descriptor moves into the request next.
  const auto size = static_cast<std::uint64_t>(st.st_size);
  auto opened = std::make_shared<UniqueFd>(std::move(*file));

  auto client = build_http_client();
  if (!client) return fail(client.error());
  OutgoingRequest request{.method = "PUT",
                          .url = *url,
                          .headers = forward_request_headers(headers),
                          .body = FileBody{*path, std::move(opened)}};
  const auto& allowed = net_settings().allowed_hosts;
  // Each redirect target must pass the same host list as the first URL; where the redirect comes
  // from plays no part.
  auto raw = client->send(std::move(request), [&](const Url&, const Url& to) {
    return allowed_target_refusal(to, allowed);
  });
  if (!raw) return fail(AppError::storage("http_put failed: " + raw.error()));
  if (raw->body_error) raw->body.clear();
  HttpResponseOut response = read_http_response(*raw);
  std::error_code ec;
  // Reached for any status, an HTTP error included, so a retry after such a response needs a new
  // buffer. A failed removal is ignored because the response is already in hand.
  fs::remove(*path, ec);
  log::info(kHttpLogTarget, "http_put_upload_buffer_done",
            {{"status", response.status}, {"bytes", size}});
  return response;
}

Status discard_upload_buffer(const fs::path& data_dir, std::string_view buffer_id) {
  auto path = upload_buffer_path(data_dir, buffer_id);
  if (!path) return fail(path.error());
  // The result of the removal is dropped, so discarding a buffer that is already gone succeeds;
  // only a malformed id is an error.
  std::error_code ec;
  fs::remove(*path, ec);
  return {};
}

}  // namespace tovelin::net
