#include "models/install/prerequisites.hpp"


#include <fmt/format.h>

#include "platform/framework/app.hpp"

namespace tavrin::models::install {
namespace fs = std::filesystem;
namespace {

// The first library of the row that is not found in `folders`, if any.
std::optional<std::string> first_missing(const SystemPrerequisite& row, const std::vector<fs::path>& folders) {
  for (const auto& library : row.libraries) {
    if (!find_system_library(library, folders)) return library;
  }
  return std::nullopt;
}

}  // namespace

std::vector<fs::path> system_library_folders() {
  return {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64",
          "/lib",                  "/usr/lib",                  "/usr/local/lib"};
}

const std::vector<SystemPrerequisite>& windows_prerequisites() {
  static const std::vector<SystemPrerequisite> rows = {
      {"C++ runtime",
       {"libstdc++.so.6", "libgomp.so.1"},
       "Install the GNU C++ and OpenMP runtime libraries (on Debian and Ubuntu: libstdc++6 and libgomp1), then try again."},
      {"Vulkan runtime",
       {"libvulkan.so.1"},
       "Install the Vulkan loader and your graphics driver's Vulkan support (on Debian and Ubuntu: libvulkan1 and "
       "mesa-vulkan-drivers), then try again."},
  };
  return rows;
}

std::optional<fs::path> find_system_library(std::string_view library, const std::vector<fs::path>& folders) {
  for (const auto& folder : folders) {
    std::error_code ec;
    // A link is fine here (libraries are installed as links to their versioned files), as long as it
    // leads to a file.
    if (fs::is_regular_file(folder / library, ec)) return folder;
  }
  return std::nullopt;
}

Task<Status> ensure_prerequisite(AppHandle app, DownloadProgressContext context, fs::path /*cache_dir*/,
                                 SystemPrerequisite row, float percent_base, float /*percent_span*/) {
  auto checking = ModelInstallProgress::for_context(context, fmt::format("Checking {}", row.name), percent_base);
  emit_model_install_progress(std::move(checking), app);
  if (auto missing = first_missing(row, install_settings(app).library_folders)) {
    co_return fail(fmt::format("{} is missing: {} was not found on this system. {}", row.name, *missing, row.remedy));
  }
  co_return Status{};
}

bool cpp_runtime_installed() {
  return !first_missing(windows_prerequisites().front(), system_library_folders()).has_value();
}

bool vulkan_runtime_installed() {
  return !first_missing(windows_prerequisites().back(), system_library_folders()).has_value();
}

}  // namespace tavrin::models::install
