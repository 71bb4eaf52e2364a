#include "platform/share_sheet.hpp"

#include <fmt/format.h>

namespace tavrin::platform {

bool share_sheet_available() { return false; }

Status show_share_sheet(std::uintptr_t /*window*/, const std::filesystem::path& /*path*/, std::string_view /*title*/) {
  return fail("the system share sheet is not available on Linux", fmt::format("0x{:08X}", kShareSheetUnavailableCode));
}

}  // namespace tavrin::platform
