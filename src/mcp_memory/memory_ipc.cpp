#include "mcp_memory/memory_ipc.hpp"

#include "core/time.hpp"

namespace tavrin::mcp_memory {

Bytes memory_ipc_aad(std::string_view method, std::string_view target,
                     const std::optional<EnvelopeNonce>& request_nonce) {
  static constexpr std::string_view kLabel = "tavrin-memory-v2";
  return labelled_associated_data(kLabel, {method, target}, request_nonce);
}

std::uint64_t ipc_unix_seconds(const Clock& clock) { return unix_seconds(clock.system_now()); }

}  // namespace tavrin::mcp_memory
