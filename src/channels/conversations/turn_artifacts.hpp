// Single entries of a channel turn's stream: one file of a "data-artifacts" chunk as the artifact
// version row it registers, and one "data-channel-attachment" part whose file could not be prepared as
// the short text that the sentence listing unreadable attachments names it by.
//
//   auto row = parse_artifact_entry(thread_id, message_id, entry, now_ms);   // none: skip the entry
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "database/app/artifacts.hpp"

namespace tavrin::channels {

// None unless `relPath` and `commitSha` are strings. Source "model", kind "file" and title the file name
// unless the entry gives them as strings, language the file name's extension lower-cased.
std::optional<database::app::ArtifactVersion> parse_artifact_entry(const std::string& thread_id,
                                                                   const std::optional<std::string>& source_message_id,
                                                                   const nlohmann::json& entry,
                                                                   std::int64_t created_at_ms);

// The attachment's file name as a JSON string, followed by " (<error>)" with the error's first 240
// characters when the part carries one; none without a file name.
std::optional<std::string> describe_unreadable_attachment(const nlohmann::json& part);

}  // namespace tavrin::channels
