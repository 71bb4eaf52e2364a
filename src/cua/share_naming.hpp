// Naming a shared workflow bundle after the workflow's title ("note-the-sum.tavrinworkflow") and keeping
// the profile's share folder `cache/share`, where bundles wait to be shared, free of bundles older than a
// day. The bundle itself is the workflow library's writer's business; its options pass through unchanged.
//
//   TAVRIN_ASSIGN_OR_RETURN(auto path, write_share_bundle(services, "note-sum", options));
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace tavrin::cua {

inline constexpr std::string_view kBundleExtension = ".tavrinworkflow";
inline constexpr std::chrono::seconds kShareBundleLifetime{86400};

struct ShareBundleServices {
  // Writes the bundle of the workflow folder `name` to `destination` with the share options; answers
  // the path it wrote.
  std::function<Result<std::filesystem::path>(std::string_view name, const std::filesystem::path& destination,
                                               const nlohmann::json& options)>
      write_bundle{};
  // Its wall clock ages the bundles already there.
  std::shared_ptr<const tavrin::Clock> clock = shared_real_clock();
};

// The title's slug (displayTitle, else name of workflow.json when not blank, else the folder name; an
// unreadable workflow.json counts as none) followed by ".tavrinworkflow".
[[nodiscard]] Result<std::string> bundle_file_name(std::string_view name);

// Creates the share folder, removes files in it last changed more than a day ago (failures ignored,
// sub-folders kept), then has the bundle written there under bundle_file_name.
[[nodiscard]] Result<std::filesystem::path> write_share_bundle(const ShareBundleServices& services,
                                                               std::string_view name, const nlohmann::json& options);

}  // namespace tavrin::cua
