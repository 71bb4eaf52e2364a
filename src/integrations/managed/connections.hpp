// The saved connections as the service holds them while the program runs, and their loading at the
// service's start-up: open protected actions closed, every row read, each checked against its sealed
// credential document, and its starting status and message given. No provider is contacted.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/app/db.hpp"
#include "database/app/integrations.hpp"
#include "integrations/managed/credentials.hpp"

namespace tavrin::integrations::managed {

enum class ConnectionStatus { unverified, ready, disconnected, needs_auth, unavailable };
std::string_view to_text(ConnectionStatus status) noexcept;

struct ConnectionEntry {
  database::app::IntegrationConnectionRecord record;
  ConnectionStatus status = ConnectionStatus::disconnected;
  std::size_t tool_count = 0;
  std::optional<std::string> message = {};
  bool provider_conflict = false;
  std::optional<Credential> credential = {};  // a saved credential that matched its row
};
// {"id", "provider_id", "label", "auth_method", "access_mode", "region", "created_at", "updated_at",
// "status", "tool_count", "message"}.
nlohmann::ordered_json connection_summary(const ConnectionEntry& entry);

// Close may grant no scope beyond those of the chosen access mode; other providers and API keys pass.
[[nodiscard]] Status check_close_scopes(const IntegrationCatalogue& catalogue, std::string_view provider_id,
                                        AccessMode mode, const Credential& credential);

inline constexpr std::string_view kCheckingSavedConnection = "Checking saved connection automatically\u2026";

// The entries of every saved connection with a valid id, in row order; a failure is the start-up's text.
// A secret matches its row when it reads, names the row's provider, sign-in method, access mode and region,
// holds the credential kind of that method, and passes the Close scope rule.
[[nodiscard]] Task<Result<std::vector<ConnectionEntry>>> load_saved_connections(database::app::AppDatabase db,
                                                                               const IntegrationCatalogue& catalogue,
                                                                               const Clock& clock);

}  // namespace tavrin::integrations::managed
