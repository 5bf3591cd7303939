// The application configuration: package information, the three windows, the content-security
// policy, the one capability, the deep-link scheme and the default window icon, with the embedded
// assets as the page server. Built once per start; nothing in it changes afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/desktop_shell.h"
#include "desktop/asset_table.h"

namespace tovelin::desktop {

inline constexpr std::string_view kProductName = "Tovelin";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kAuthors = "Tovelin";
inline constexpr std::string_view kDescription =
    "Tovelin - meeting recording, Hebrew transcription and summaries";
inline constexpr std::string_view kDeepLinkScheme = "tovelin";

// The application identifier (reverse domain of the product's web domain, a build setting).
std::string_view application_id();
// The hosted authentication backend's domain (a build setting).
std::string_view auth_backend_domain();

// The three window records, in creation order: main, widget, detection.
std::vector<platform::WindowConfig> window_configs();

// The program's commands, in the order of the permission list.
const std::vector<std::string_view>& permitted_commands();
// The page object's shell calls the capability grants.
const std::vector<std::string_view>& permitted_shell_operations();
// The opener's URL scope.
const std::vector<std::string_view>& opener_scope();
platform::Capability app_capability();

// The default window icon: 16 x 16 RGBA, 1,024 bytes.
std::vector<std::uint8_t> default_window_icon();

// The whole configuration, serving the given asset table (the program's by default).
platform::ShellConfig app_config(const AssetTable& assets = program_assets());

}  // namespace tovelin::desktop
