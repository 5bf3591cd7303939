// Upload buffers: the bytes of one upload, staged in a file by Base64 slices and then sent with
// one PUT.
//
// A buffer is the file <data dir>/http_upload_buffers/<id> and nothing else: no row, no memory.
// begin makes it empty, append adds one slice (at most 786,432 decoded bytes from at most
// 1,572,864 characters of Base64; the whole buffer at most 2 GiB), put streams the file to an
// allowed https URL with its exact Content-Length and removes it once any response arrives
// (a failed send keeps it for another try), discard removes it. Ids are 1 to 80 ASCII letters,
// digits, "-" or "_"; begin makes random UUIDs. No lock: the caller appends to one buffer in
// sequence and puts it after its last append. put blocks on the network: worker threads only.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "net/http_client.h"

namespace tovelin::net {

inline constexpr std::size_t kMaxAppendBase64Bytes = 1'572'864;
inline constexpr std::size_t kMaxAppendBytes = 786'432;
inline constexpr std::uint64_t kMaxUploadBufferBytes = 2'147'483'648ull;
inline constexpr std::string_view kUploadBufferFolder = "http_upload_buffers";

// internal "invalid buffer id" when the id breaks the rule.
Result<std::filesystem::path> upload_buffer_path(const std::filesystem::path& data_dir,
                                                 std::string_view buffer_id);

Result<std::string> begin_upload_buffer(const std::filesystem::path& data_dir);
Status append_upload_buffer(const std::filesystem::path& data_dir, std::string_view buffer_id,
                            std::string_view data_base64);
// Errors: the URL check's, "invalid buffer id", storage_failure for a buffer that cannot be read,
// storage_failure "http_put failed: ..." when sending fails (the buffer stays). A body that does
// not arrive whole is taken as empty.
Result<HttpResponseOut> put_upload_buffer(const std::filesystem::path& data_dir,
                                          std::string_view buffer_id, std::string_view url,
                                          const HeaderList& headers);
Status discard_upload_buffer(const std::filesystem::path& data_dir, std::string_view buffer_id);

}  // namespace tovelin::net
