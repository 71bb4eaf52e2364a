#include "app/app_config.hpp"

#include <fmt/format.h>

#include "app/build_config.hpp"

namespace tavrin::app {

std::string pinned_agent_runtime_record() {
  namespace bc = build_config;
  return fmt::format(
      R"({{"version":"{}","packages":{{"aarch64-apple-darwin":"{}","x86_64-apple-darwin":"{}",)"
      R"("aarch64-pc-windows-msvc":"{}","x86_64-pc-windows-msvc":"{}","x86_64-unknown-linux-musl":"{}"}}}})",
      bc::kCodexVersion, bc::kDigestAarch64AppleDarwin, bc::kDigestX8664AppleDarwin, bc::kDigestAarch64PcWindowsMsvc,
      bc::kDigestX8664PcWindowsMsvc, bc::kDigestX8664UnknownLinuxMusl);
}

}  // namespace tavrin::app
