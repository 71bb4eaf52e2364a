// The wire rules both ends of a memory IPC request share: the associated data that binds a sealed
// request or reply to its method and target, the clock the freshness window is measured on, and the
// size limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/clock.hpp"
#include "core/wire/sealed_envelope.hpp"

namespace tavrin::mcp_memory {

// Largest HTTP body a request may carry once decoded.
inline constexpr std::size_t kMaxMemoryRequestBody = 2 * 1024 * 1024;
// Largest route body the bridge seals into a reply.
inline constexpr std::size_t kMaxMemoryReplyBody = 64 * 1024 * 1024;
// Largest reply plaintext a caller opens.
inline constexpr std::size_t kMaxMemoryReplyPlaintext = 128 * 1024 * 1024;

// "tavrin-memory-v2", NUL, method, NUL, target, NUL, then the request's nonce for a reply. Method and
// target never hold a NUL, so nothing needs escaping.
Bytes memory_ipc_aad(std::string_view method, std::string_view target,
                     const std::optional<EnvelopeNonce>& request_nonce = std::nullopt);

// An opened request or reply: an object of one whole-number member (the request's "timestamp", the
// reply's "status") and the base64 "body".
struct MemoryIpcFrame {
  std::uint64_t number = 0;
  std::string body;
};
// None when the text is not such an object; extra members are ignored.
std::optional<MemoryIpcFrame> parse_memory_ipc_frame(std::string_view text, std::string_view number_member);

// Whole seconds since the Unix epoch on `clock`; 0 when it reads before 1970.
std::uint64_t ipc_unix_seconds(const Clock& clock);

}  // namespace tavrin::mcp_memory
