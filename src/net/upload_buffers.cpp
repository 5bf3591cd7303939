#include "net/upload_buffers.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "core/ids.h"
#include "core/log.h"
#include "net/base64.h"
#include "net/url_rules.h"

namespace tovelin::net {
namespace fs = std::filesystem;

namespace {

AppError errno_error() { return AppError::storage(std::strerror(errno)); }

}  // namespace

Result<fs::path> upload_buffer_path(const fs::path& data_dir, std::string_view buffer_id) {
  const bool valid = !buffer_id.empty() && buffer_id.size() <= 80 &&
                     std::all_of(buffer_id.begin(), buffer_id.end(), [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                              (c >= '0' && c <= '9') || c == '-' || c == '_';
                     });
  if (!valid) return fail(AppError::internal("invalid buffer id"));
  return data_dir / kUploadBufferFolder / std::string(buffer_id);
}

Result<std::string> begin_upload_buffer(const fs::path& data_dir) {
  std::error_code ec;
  fs::create_directories(data_dir / kUploadBufferFolder, ec);
  if (ec) return fail(storage_error_from_io(ec));
  std::string id = Uuid::new_v4().to_string();
  std::FILE* file = std::fopen((data_dir / kUploadBufferFolder / id).c_str(), "wb");
  if (file == nullptr) return fail(errno_error());
  std::fclose(file);
  return id;
}

Status append_upload_buffer(const fs::path& data_dir, std::string_view buffer_id,
                            std::string_view data_base64) {
  if (data_base64.size() > kMaxAppendBase64Bytes) {
    return fail(AppError::internal("append chunk too large"));
  }
  auto path = upload_buffer_path(data_dir, buffer_id);
  if (!path) return fail(path.error());
  auto bytes = base64_decode(data_base64);
  if (!bytes) return fail(AppError::internal("bad base64: " + bytes.error()));
  if (bytes->size() > kMaxAppendBytes) return fail(AppError::internal("append chunk too large"));

  std::error_code ec;
  const auto status = fs::status(*path, ec);
  if (ec) return fail(storage_error_from_io(ec));
  if (!fs::is_regular_file(status)) {
    return fail(storage_error_from_io(std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  const std::uint64_t current = fs::file_size(*path, ec);
  if (ec) return fail(storage_error_from_io(ec));
  if (current + bytes->size() > kMaxUploadBufferBytes) {
    return fail(AppError::internal("upload buffer too large"));
  }
  // "r+b" never creates the file: a buffer that was removed meanwhile stays gone.
  std::FILE* file = std::fopen(path->c_str(), "r+b");
  if (file == nullptr) return fail(errno_error());
  bool ok = std::fseek(file, 0, SEEK_END) == 0 &&
            std::fwrite(bytes->data(), 1, bytes->size(), file) == bytes->size();
  int write_errno = errno;
  if (std::fclose(file) != 0 && ok) {
    ok = false;
    write_errno = errno;
  }
  if (!ok) return fail(AppError::storage(std::strerror(write_errno)));
  return {};
}

Result<HttpResponseOut> put_upload_buffer(const fs::path& data_dir, std::string_view buffer_id,
                                          std::string_view url_text, const HeaderList& headers) {
  auto url = check_url_allowed(url_text);
  if (!url) return fail(url.error());
  auto path = upload_buffer_path(data_dir, buffer_id);
  if (!path) return fail(path.error());
  std::error_code ec;
  const std::uint64_t size = fs::file_size(*path, ec);
  if (ec) return fail(storage_error_from_io(ec));

  auto client = build_http_client();
  if (!client) return fail(client.error());
  OutgoingRequest request{.method = "PUT",
                          .url = *url,
                          .headers = forward_request_headers(headers),
                          .body = FileBody{*path}};
  const auto& allowed = net_settings().allowed_hosts;
  auto raw = client->send(std::move(request), [&](const Url&, const Url& to) {
    return allowed_target_refusal(to, allowed);
  });
  if (!raw) return fail(AppError::storage("http_put failed: " + raw.error()));
  if (raw->body_error) raw->body.clear();
  HttpResponseOut response = read_http_response(*raw);
  fs::remove(*path, ec);
  log::info(kHttpLogTarget, "http_put_upload_buffer_done",
            {{"status", response.status}, {"bytes", size}});
  return response;
}

Status discard_upload_buffer(const fs::path& data_dir, std::string_view buffer_id) {
  auto path = upload_buffer_path(data_dir, buffer_id);
  if (!path) return fail(path.error());
  std::error_code ec;
  fs::remove(*path, ec);
  return {};
}

}  // namespace tovelin::net
