// Entries of a channel turn's stream: the files of its "data-artifacts" parts as the artifact version
// rows they register, and one "data-channel-attachment" part whose file could not be prepared as
// the short text that the sentence listing unreadable attachments names it by; and the phone numbers of
// the WhatsApp channel's allowed-numbers setting.
//
//   auto row = parse_artifact_entry(thread_id, message_id, entry, now_ms);   // none: skip the entry
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "database/app/artifacts.hpp"

namespace tavrin::channels {

// None unless `relPath` and `commitSha` are strings. Source "model", kind "file" and title the file name
// unless the entry gives them as strings, language the file name's extension lower-cased.
std::optional<database::app::ArtifactVersion> parse_artifact_entry(const std::string& thread_id,
                                                                   const std::optional<std::string>& source_message_id,
                                                                   const nlohmann::json& entry,
                                                                   std::int64_t created_at_ms);

// Every entry of every "data-artifacts" part (its /data/files), in order, that parse_artifact_entry accepts,
// as the artifact rows of one message.
std::vector<database::app::ArtifactVersion> build_artifact_associations(const nlohmann::json& parts,
                                                                        const std::string& thread_id,
                                                                        const std::string& message_id,
                                                                        std::int64_t created_at_ms);

// The WhatsApp channel's allowed-numbers setting as phone numbers: per comma-separated entry, the ASCII
// digits before its first "@" or ":"; entries without a digit are dropped.
std::vector<std::string> allowed_number_digits(std::string_view setting);

// The attachment's file name as a JSON string, followed by " (<error>)" with the error's first 240
// characters when the part carries one; none without a file name.
std::optional<std::string> describe_unreadable_attachment(const nlohmann::json& part);

}  // namespace tavrin::channels
