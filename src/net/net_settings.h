// Build-time settings of the network layer.
//
// The allowed host list decides where http_request and the upload PUT may go. Each entry is a
// lower-case host name with its match rule:
//   kDomainAndBelow  the host itself and every host ending in "." + host
//   kExact           exactly the host
//   kBelowOnly       every host ending in "." + host; the bare host is refused
// The production values come from the CMake cache (TOVELIN_HOST_*). The development
// configuration, which test binaries and local runs link in (tovelin_net_dev_settings), adds the
// test host names, points a few names at 127.0.0.1 and trusts one extra root certificate read
// from a file made when the tests start. A production binary carries none of those.
#pragma once

#include <string>
#include <vector>

namespace tovelin::net {

enum class HostRule { kDomainAndBelow, kExact, kBelowOnly };

struct AllowedHost {
  std::string host;
  HostRule rule;
};

struct NetSettings {
  std::vector<AllowedHost> allowed_hosts;
  // Host names whose connections go to 127.0.0.1 (same port), whatever the resolver says.
  std::vector<std::string> loopback_names;
  // A PEM file whose certificates are trusted besides the built-in roots; empty for none.
  std::string extra_root_file;
};

// The settings this binary was built with. Never changes while the program runs.
const NetSettings& net_settings();

}  // namespace tovelin::net
