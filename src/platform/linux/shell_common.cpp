#include <algorithm>
#include <cctype>

#include "platform/desktop_shell.h"
#include "platform/shell.h"
#include "platform/single_instance.h"

namespace tovelin::platform {

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (u < 0x80 && std::isalnum(u)) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

Status check_event_name(std::string_view name) {
  if (is_valid_event_name(name)) return {};
  return fail(AppError::internal("invalid event name: " + std::string(name)));
}

bool Capability::allows_url(std::string_view url) const {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string normalized;
  for (std::size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.')) return false;
    normalized.push_back(static_cast<char>(std::tolower(c)));
  }
  normalized.append(url.substr(colon));
  for (const auto& pattern : opener_scope) {
    if (pattern.empty() || pattern.back() != '*') continue;
    std::string_view prefix(pattern.data(), pattern.size() - 1);
    if (normalized.size() > prefix.size() && normalized.starts_with(prefix)) return true;
  }
  return false;
}

std::vector<std::string> sanitize_arguments(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const auto& a : args) out.push_back(to_valid_utf8(a));
  return out;
}

}  // namespace tovelin::platform
