// The system share sheet for one file. This desktop offers no share service, so the call reports that
// cleanly instead of pretending a sheet opened; the caller logs the failure and tells the interface
// that nothing was shared.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace tavrin::platform {

// The platform's failure code for an operation it does not implement.
inline constexpr std::uint32_t kShareSheetUnavailableCode = 0x80004001;

// Whether a share sheet can be shown on this system.
bool share_sheet_available();

// Offers `path` read-only under `title` to the system's share targets, on behalf of the top-level
// window `window` (its native handle). The file is not checked. Fails with the platform's message and
// its code ("0x........") as the error's code.
[[nodiscard]] Status show_share_sheet(std::uintptr_t window, const std::filesystem::path& path, std::string_view title);

}  // namespace tavrin::platform
