// The native-messaging host's side of the rendezvous file the hub writes: read with a cap, from a
// regular file only, and checked member by member. Texts are the host's own start-up failures.
//
//   auto text = read_rendezvous_text(path);            // or the OS's reason: "Is a directory"
//   auto record = parse_rendezvous_text(*text);        // or "rendezvous missing port", ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/wire/error.hpp"

namespace tavrin::wire {

// Far more than the hub ever writes (a version, a port and a 44-character secret).
inline constexpr std::size_t kRendezvousFileCap = 64 * 1024;

// The file's bytes, or the reason it cannot be read (the error's message): the operating system's error text, "Is a directory"
// for a folder, "not a regular file" for a FIFO, socket or device (opened without waiting on a writer),
// "a symbolic link is not followed" for a link, "owned by another account" or "writable by every account"
// for a file another user could have put there, and "File too large" past the cap.
[[nodiscard]] Result<std::string> read_rendezvous_text(const std::filesystem::path& path);

// The JSON parser's message without the text it quotes where it stopped ("; last read: '…'"): in a
// rendezvous file that text is the secret, which must not reach a log or a shown error.
std::string without_quoted_token(std::string_view parser_message);

struct RendezvousRecord {
  std::uint16_t port = 0;
  std::string secret;
};
// "parse rendezvous: <parser's message>", "Unsupported hub protocol; restart Tavrin" (v not the
// unsigned integer 2), "rendezvous missing port", "rendezvous missing secret", "Invalid hub port".
[[nodiscard]] Result<RendezvousRecord> parse_rendezvous_text(std::string_view text);

}  // namespace tavrin::wire
