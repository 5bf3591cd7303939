// One running instance per user: a kernel lock (flock) on a file and a Unix socket beside it.
//
// The folder is <runtime>/<application id>, created 0700 and refused when it is a link, belongs to
// another user or is open to others. <runtime> is the given folder, else XDG_RUNTIME_DIR, else
// <tmp>/<application id>-<uid>.
//
// The first instance holds the lock for its whole life, removes a socket left by a dead instance
// and listens; each message is one JSON array of strings (at most kMaxMessageBytes, all of it
// within a second of connecting) from a peer of the same uid, answered with "ok" once the program
// took it. A later start finds the lock taken, sends its arguments (made valid UTF-8) and, when
// "ok" comes back, is done: the caller exits 0. When nobody listens or the arguments are not
// taken (an instance that is ending stops listening but keeps the lock until it is gone), the
// later start tries the lock and the socket again for a while, and takes the lock when it comes
// free: it is then the first instance itself.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

namespace tovelin::platform {

inline constexpr std::size_t kMaxMessageBytes = 256 * 1024;

class InstanceListener {
 public:
  // on_arguments runs on the listener's own thread; it returns whether the program took the
  // arguments (false: the sender gets no answer and tries again).
  using Callback = std::function<bool(std::vector<std::string> args)>;
  virtual ~InstanceListener() = default;
  // Starts the listener thread. Call once.
  virtual void listen(Callback on_arguments) = 0;
  // Ends the listener thread and removes the socket; the lock stays held. Safe to call twice.
  virtual void stop_listening() = 0;
  virtual const std::filesystem::path& folder() const = 0;
};

struct HandedOff {};

// The folder rule above; creates the folder.
Result<std::filesystem::path> instance_folder(const std::filesystem::path& runtime_dir,
                                              std::string_view application_id);

// Either this process is the first (the listener, lock held) or its arguments went to the first.
Result<std::variant<std::unique_ptr<InstanceListener>, HandedOff>> claim_single_instance(
    const std::filesystem::path& runtime_dir, std::string_view application_id,
    const std::vector<std::string>& args);

// Reads one message from a connected peer until it closes its side (all of it within a second):
// the arguments, each made valid UTF-8, or none when the message is refused (too long, not
// a JSON array of strings, nested too deep, or cut off). `bytes` receives how many bytes came.
std::optional<std::vector<std::string>> read_instance_message(int fd, std::size_t* bytes = nullptr);

// Valid UTF-8 of a text: every invalid byte becomes U+FFFD.
std::string to_valid_utf8(std::string_view text);

}  // namespace tovelin::platform
