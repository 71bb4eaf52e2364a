#include "mcp_memory/memory_ipc.hpp"

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/time.hpp"

namespace tavrin::mcp_memory {

Bytes memory_ipc_aad(std::string_view method, std::string_view target,
                     const std::optional<EnvelopeNonce>& request_nonce) {
  static constexpr std::string_view kLabel = "tavrin-memory-v2";
  return labelled_associated_data(kLabel, {method, target}, request_nonce);
}

std::optional<MemoryIpcFrame> parse_memory_ipc_frame(std::string_view text, std::string_view number_member) {
  auto value = parse_json_strict(text);
  if (!value || !value->is_object()) return std::nullopt;
  const auto number = value->find(number_member);
  const auto body = value->find("body");
  if (number == value->end() || body == value->end()) return std::nullopt;
  if (!number->is_number_unsigned() || !body->is_string()) return std::nullopt;
  return MemoryIpcFrame{number->get<std::uint64_t>(), body->get<std::string>()};
}

std::uint64_t ipc_unix_seconds(const Clock& clock) { return unix_seconds(clock.system_now()); }

}  // namespace tavrin::mcp_memory
