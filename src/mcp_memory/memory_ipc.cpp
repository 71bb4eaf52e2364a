#include "mcp_memory/memory_ipc.hpp"

#include "core/time.hpp"

namespace tavrin::mcp_memory {

Bytes memory_ipc_aad(std::string_view method, std::string_view target,
                     const std::optional<EnvelopeNonce>& request_nonce) {
  static constexpr std::string_view kLabel = "tavrin-memory-v2";
  Bytes out;
  out.reserve(kLabel.size() + method.size() + target.size() + 3 + (request_nonce ? request_nonce->size() : 0));
  out.insert(out.end(), kLabel.begin(), kLabel.end());
  out.push_back(0);
  out.insert(out.end(), method.begin(), method.end());
  out.push_back(0);
  out.insert(out.end(), target.begin(), target.end());
  out.push_back(0);
  if (request_nonce) out.insert(out.end(), request_nonce->begin(), request_nonce->end());
  return out;
}

std::uint64_t ipc_unix_seconds(const Clock& clock) { return unix_seconds(clock.system_now()); }

}  // namespace tavrin::mcp_memory
