// The runner's side of the browser channel as a local client of the hub: the rendezvous record that says
// where the hub listens, and the error texts with which a failed connect reaches the run.
//
//   TAVRIN_ASSIGN_OR_RETURN(RendezvousRecord record, parse_rendezvous(text));
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "cua/web/hub.hpp"

namespace tavrin::cua::replay {

using web::rendezvous_path;

struct RendezvousRecord {
  std::uint32_t version = 0;
  std::uint16_t port = 0;
  std::string secret{};  // 64 hexadecimal characters
};
// {"v", "port", "secret"}, other members ignored; "parse rendezvous" with the reader's error as its cause,
// also for a member given twice.
[[nodiscard]] Result<RendezvousRecord> parse_rendezvous(std::string_view text);
// The rendezvous file read as UTF-8 text; "read <path> (is Tavrin running?)" with the read error (or the
// bytes not being UTF-8) as its cause.
[[nodiscard]] Result<std::string> read_rendezvous_file(const std::filesystem::path& path);

// The context of a failed rendezvous read around its cause.
Error rendezvous_read_context(const std::filesystem::path& path, Error cause);
// A connect failure as the run sees it: "hub client: " and the failure's own (outermost) message, no cause
// kept.
Error hub_client_error(Error failure);

}  // namespace tavrin::cua::replay
