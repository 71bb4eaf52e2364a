// The system libraries the pinned llama.cpp build needs and does not ship: the C++ and OpenMP runtime
// and the Vulkan loader. On this platform the installer only checks that they are present and says
// plainly what is missing; it never downloads or runs a system installer.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "models/install/download.hpp"

namespace tavrin::models::install {

struct SystemPrerequisite {
  std::string name;                    // shown in progress and error texts
  std::vector<std::string> libraries;  // every one must be found
  std::string remedy;                  // what the user installs to provide them
};

// In the order they are checked: "C++ runtime", then "Vulkan runtime".
const std::vector<SystemPrerequisite>& windows_prerequisites();

// The folder holding `library` among `folders` (the system's library folders unless given), if any.
std::optional<std::filesystem::path> find_system_library(
    std::string_view library, const std::vector<std::filesystem::path>& folders = system_library_folders());

// Sends "Checking <name>" and checks presence. Missing: "<name> is missing: <library> was not found on
// this system. <remedy>".
[[nodiscard]] Task<Status> ensure_prerequisite(AppHandle app, DownloadProgressContext context,
                                               std::filesystem::path cache_dir, SystemPrerequisite row,
                                               float percent_base, float percent_span);
// Whether the C++ runtime row is present (the status report asks).
bool cpp_runtime_installed();
// Whether the Vulkan runtime row is present: the status report's check, so that it never calls missing
// what an install accepts.
bool vulkan_runtime_installed();

}  // namespace tavrin::models::install
