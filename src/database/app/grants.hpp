// Artifact grant records (`artifact_grants`): per artifact of a chat thread, whether one capability (a
// tool name, a network host or an action) is "granted" or "revoked". No record means nothing was decided
// yet. Records carry a plain thread id with no foreign key; they leave with their thread's deletion.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::database {
class Connection;
}

namespace tavrin::database::app {

class AppDatabase;

// The stored state of one capability, none when there is no record.
[[nodiscard]] Result<std::optional<std::string>> get_artifact_grant_state(Connection& conn, std::string_view thread_id,
                                                                          std::string_view artifact_id,
                                                                          std::string_view method);
[[nodiscard]] Task<Result<std::optional<std::string>>> get_artifact_grant_state(const AppDatabase& db,
                                                                                std::string thread_id,
                                                                                std::string artifact_id,
                                                                                std::string method);

// Records the decision, replacing state and time of an existing record. A state other than "granted"
// or "revoked" fails on the table's CHECK constraint.
[[nodiscard]] Status upsert_artifact_grant(Connection& conn, std::string_view thread_id, std::string_view artifact_id,
                                           std::string_view method, std::string_view state, std::int64_t updated_at);
[[nodiscard]] Task<Status> upsert_artifact_grant(const AppDatabase& db, std::string thread_id, std::string artifact_id,
                                                 std::string method, std::string state, std::int64_t updated_at);

// The granted methods of one artifact in ascending byte order.
[[nodiscard]] Result<std::vector<std::string>> list_granted_artifact_methods(Connection& conn,
                                                                             std::string_view thread_id,
                                                                             std::string_view artifact_id);
[[nodiscard]] Task<Result<std::vector<std::string>>> list_granted_artifact_methods(const AppDatabase& db,
                                                                                   std::string thread_id,
                                                                                   std::string artifact_id);

}  // namespace tavrin::database::app
