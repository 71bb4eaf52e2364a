// The messaging channels' conversation store: conversations (`channel_conversations`) with the chat
// thread behind each, the queue of turns (`channel_turns`) and the transcript (`channel_messages`).
// Operations that take a Connection run on the app database's connection thread, either as a closure
// of their own or as a step inside a caller's transaction; none of them opens a transaction itself.
//
//   auto conversation = ensure_channel_conversation(c, identity, std::nullopt, now);
//   TAVRIN_RETURN_IF_ERROR(append_channel_message(c, *conversation, turn, message, now));
//   TAVRIN_RETURN_IF_ERROR(bump_conversation_snapshot(c, conversation->id));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::database {
class Connection;
class Statement;
}  // namespace tavrin::database

namespace tavrin::database::app {

class AppDatabase;

// One messaging-channel conversation with the read state of the chat thread behind it.
struct ChannelConversationRecord {
  std::string id;
  std::string thread_id;
  std::string platform;  // whatsapp, telegram, discord, slack or imessage
  std::string account_id;
  std::string external_id;
  std::string display_name;
  bool is_self_chat = false;
  bool context_reset = false;
  std::int64_t created_at = 0;
  std::int64_t last_message_at = 0;
  std::int64_t content_revision = 0;
  std::int64_t last_read_revision = 0;
  std::int64_t snapshot_revision = 0;
  std::optional<std::int64_t> mirroring_acknowledged_at;
  std::optional<std::string> seeded_native_thread_id;

  friend bool operator==(const ChannelConversationRecord&, const ChannelConversationRecord&) = default;
};

// An attachment of a turn as read back: the row merged with its prepared document.
struct ChannelAttachmentRecord {
  std::string id;
  std::string filename;
  std::optional<std::string> mime_type;
  std::optional<std::uint64_t> size;
  std::string kind;
  std::string status;
  std::optional<std::string> error;
  std::optional<std::string> path;
  std::optional<std::string> preview_path;
  std::optional<std::string> preview_mime_type;

  friend bool operator==(const ChannelAttachmentRecord&, const ChannelAttachmentRecord&) = default;
};
// The interface's form: every key present, absent values null.
nlohmann::ordered_json channel_attachment_json(const ChannelAttachmentRecord& record);

struct ChannelTurnRecord {
  std::string id;
  std::string conversation_id;
  std::int64_t seq = 0;
  std::string origin;  // remote or desktop
  std::string submission_key;
  std::string text;
  std::optional<std::string> sender;
  std::optional<std::int64_t> source_timestamp;
  std::optional<nlohmann::json> source_metadata;
  std::string user_message_id;
  std::string assistant_message_id;
  std::string status;
  std::int64_t accepted_at = 0;
  std::optional<std::int64_t> dispatched_at;
  std::optional<std::int64_t> finished_at;
  std::optional<std::string> launch_id;
  std::optional<std::string> runtime_generation;
  std::optional<std::string> native_thread_id;
  std::optional<std::string> native_turn_id;
  std::optional<nlohmann::json> model;
  std::optional<std::string> error;
  std::string input_kind;  // prompt or admission_notice
  // Filled only by the readers that say so (get_channel_turn).
  std::vector<ChannelAttachmentRecord> attachments;

  friend bool operator==(const ChannelTurnRecord&, const ChannelTurnRecord&) = default;
};

// The interface's forms: camel-case keys in field order, absent values null; a turn also lists its
// attachments.
nlohmann::ordered_json channel_conversation_json(const ChannelConversationRecord& record);
nlohmann::ordered_json channel_turn_json(const ChannelTurnRecord& record);

// Reads the row by column name; a missing column or a value of the wrong type fails.
[[nodiscard]] Result<ChannelConversationRecord> map_channel_conversation(const Statement& row);
// A stored metadata or model document that is not JSON fails the read.
[[nodiscard]] Result<ChannelTurnRecord> map_channel_turn(const Statement& row);

// The conversations of one platform (or of all), latest message first, equal times by id. A
// conversation whose thread row is gone is not listed.
[[nodiscard]] Result<std::vector<ChannelConversationRecord>> list_channel_conversations(
    Connection& conn, const std::optional<std::string>& platform);
[[nodiscard]] Task<Result<std::vector<ChannelConversationRecord>>> list_channel_conversations(
    const AppDatabase& db, std::optional<std::string> platform);

// ---- Conversations ----------------------------------------------------------------------------------

// A remote chat as an adapter knows it.
struct ChannelConversationIdentity {
  std::string platform{};
  std::string account_id{};
  std::string external_id{};
  std::string display_name{};
  std::vector<std::string> verified_aliases{};
  std::optional<std::string> thread_id{};  // an existing chat thread to adopt for a new conversation
  bool is_self_chat = false;
  bool context_reset = false;
};

// The conversation whose external id or one of whose verified aliases is `external_id`.
[[nodiscard]] Result<std::optional<ChannelConversationRecord>> find_conversation_by_chat(
    Connection& conn, std::string_view platform, std::string_view account_id, std::string_view external_id);
// No row is "Query returned no rows".
[[nodiscard]] Result<ChannelConversationRecord> get_channel_conversation(Connection& conn, std::string_view id);
[[nodiscard]] Task<Result<ChannelConversationRecord>> get_channel_conversation(const AppDatabase& db, std::string id);
[[nodiscard]] Status bump_conversation_snapshot(Connection& conn, std::string_view conversation_id);

// Finds the chat's conversation (merging the identity's aliases into it and taking its name and
// self-chat flag) or creates it with its chat thread. Writes only inside the caller's transaction: an
// alias owned by another conversation fails with "verified channel alias belongs to another
// conversation" before anything is written.
[[nodiscard]] Result<ChannelConversationRecord> ensure_channel_conversation(
    Connection& conn, const ChannelConversationIdentity& identity,
    const std::optional<std::string>& seeded_native_thread_id, std::int64_t now);

[[nodiscard]] Result<bool> conversation_owns_thread(Connection& conn, std::string_view thread_id);
// The distinct senders among the chat's 128 latest remote turns that name one; turns without a sender
// take no place in that window.
[[nodiscard]] Result<std::vector<std::string>> list_recent_channel_senders(Connection& conn,
                                                                           std::string_view platform,
                                                                           std::string_view account_id,
                                                                           std::string_view external_id);

// ---- Native execution and seeding -------------------------------------------------------------------

[[nodiscard]] Status record_turn_native_ids(Connection& conn, std::string_view turn_id,
                                            std::string_view native_thread_id, std::string_view runtime_generation,
                                            const std::optional<std::string>& native_turn_id);
[[nodiscard]] Task<Status> record_turn_native_ids(const AppDatabase& db, std::string turn_id,
                                                  std::string native_thread_id, std::string runtime_generation,
                                                  std::optional<std::string> native_turn_id);
[[nodiscard]] Status rebind_refused_dispatch(Connection& conn, std::string_view turn_id,
                                             std::string_view refused_native_thread_id,
                                             std::string_view new_native_thread_id,
                                             std::string_view runtime_generation);
[[nodiscard]] Status record_seed_attempt(Connection& conn, std::string_view conversation_id, std::string_view turn_id,
                                         std::string_view native_thread_id, std::int64_t source_revision,
                                         std::string_view payload_hash);
// True when the conversation now records the attempt's thread as seeded.
[[nodiscard]] Result<bool> confirm_seeded_thread(Connection& conn, std::string_view conversation_id,
                                                 std::string_view turn_id, std::string_view native_thread_id);

// ---- Turns and transcript ---------------------------------------------------------------------------

// Appends `message` (an object with a string `id`) after the conversation's last transcript message,
// raising the thread's content revision by one and both last-message times to at least `at`.
[[nodiscard]] Status append_channel_message(Connection& conn, const ChannelConversationRecord& conversation,
                                            const ChannelTurnRecord& turn, const nlohmann::json& message,
                                            std::int64_t at);
// Newest first: at most `limit` messages with `seq` below `before` (all when none).
[[nodiscard]] Result<std::vector<std::pair<std::int64_t, nlohmann::json>>> page_channel_messages(
    Connection& conn, std::string_view thread_id, std::optional<std::int64_t> before, std::int64_t limit);
// No row is "Query returned no rows".
[[nodiscard]] Result<ChannelTurnRecord> read_turn_by_id(Connection& conn, std::string_view turn_id);
// Queued and running turns by acceptance time, conversation id, then seq.
[[nodiscard]] Result<std::vector<ChannelTurnRecord>> list_unfinished_channel_turns(Connection& conn);
[[nodiscard]] Task<Result<std::vector<ChannelTurnRecord>>> list_unfinished_channel_turns(const AppDatabase& db);

}  // namespace tavrin::database::app
