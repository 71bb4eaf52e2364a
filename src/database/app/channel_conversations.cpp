#include "database/app/channel_conversations.hpp"

#include <algorithm>

#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/json_optional.hpp"
#include "database/app/bound_statement.hpp"
#include "database/app/db.hpp"
#include "database/record_fields.hpp"
#include "database/row_reader.hpp"

namespace tavrin::database::app {
namespace {

constexpr std::string_view kConversationSelect =
    "SELECT cc.*, t.content_revision, t.last_read_revision FROM channel_conversations cc JOIN threads t ON "
    "t.id=cc.thread_id";

// The rows and the interface's forms alike. A turn's attachments come from their own rows.
constexpr auto kConversationFields = TAVRIN_RECORD_FIELDS(id, thread_id, platform, account_id, external_id,
                                                          display_name, is_self_chat, context_reset, created_at,
                                                          last_message_at, content_revision, last_read_revision,
                                                          snapshot_revision, mirroring_acknowledged_at,
                                                          seeded_native_thread_id);

// An attachment's form; its row is read with the attachment store's own columns.
constexpr auto kAttachmentFields = TAVRIN_RECORD_FIELDS(id, filename, mime_type, size, kind, status, error, path,
                                                        preview_path, preview_mime_type);

constexpr auto kTurnFields = TAVRIN_RECORD_FIELDS(id, conversation_id, seq, origin, submission_key, text, sender,
                                                  source_timestamp, source_metadata, user_message_id,
                                                  assistant_message_id, status, accepted_at, dispatched_at, finished_at,
                                                  launch_id, runtime_generation, native_thread_id, native_turn_id,
                                                  model, error, input_kind);

std::vector<std::string> sorted_unique(std::vector<std::string> values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

Error alias_taken() { return Error("verified channel alias belongs to another conversation"); }

// An alias that is not UTF-8 makes the writer throw; it fails the operation instead, on the database thread.
Result<std::string> alias_list_text(const std::vector<std::string>& aliases) {
  try {
    return nlohmann::json(aliases).dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

nlohmann::ordered_json channel_attachment_json(const ChannelAttachmentRecord& record) {
  return record_json(record, kAttachmentFields);
}

nlohmann::ordered_json channel_conversation_json(const ChannelConversationRecord& record) {
  return record_json(record, kConversationFields);
}

nlohmann::ordered_json channel_turn_json(const ChannelTurnRecord& record) {
  nlohmann::ordered_json out = record_json(record, kTurnFields);
  nlohmann::ordered_json attachments = nlohmann::ordered_json::array();
  for (const auto& attachment : record.attachments) attachments.push_back(channel_attachment_json(attachment));
  out["attachments"] = std::move(attachments);
  return out;
}

Result<ChannelConversationRecord> map_channel_conversation(const Statement& row) {
  return read_record<ChannelConversationRecord>(row, kConversationFields);
}

Result<ChannelTurnRecord> map_channel_turn(const Statement& row) {
  return read_record<ChannelTurnRecord>(row, kTurnFields);
}

Result<std::vector<ChannelConversationRecord>> list_channel_conversations(Connection& conn,
                                                                          const std::optional<std::string>& platform) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, prepare_bound(conn,
                                                   std::string(kConversationSelect) +
                                                       " WHERE (?1 IS NULL OR cc.platform=?1) ORDER BY "
                                                       "cc.last_message_at DESC,cc.id",
                                                   platform));
  return collect_rows<ChannelConversationRecord>(stmt, map_channel_conversation);
}

Task<Result<std::vector<ChannelConversationRecord>>> list_channel_conversations(const AppDatabase& db,
                                                                                std::optional<std::string> platform) {
  return db.call([platform = std::move(platform)](Connection& c) { return list_channel_conversations(c, platform); });
}

// ---- Conversations ----------------------------------------------------------------------------------

Result<std::optional<ChannelConversationRecord>> find_conversation_by_chat(Connection& conn, std::string_view platform,
                                                                           std::string_view account_id,
                                                                           std::string_view external_id) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt,
                          prepare_bound(conn,
                                        std::string(kConversationSelect) +
                                            " WHERE cc.platform=?1 AND cc.account_id=?2 AND (cc.external_id=?3 OR "
                                            "EXISTS (SELECT 1 FROM json_each(cc.verified_aliases_json) WHERE "
                                            "value=?3))",
                                        platform, account_id, external_id));
  return first_row<ChannelConversationRecord>(stmt, map_channel_conversation);
}

Result<ChannelConversationRecord> get_channel_conversation(Connection& conn, std::string_view id) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, prepare_bound(conn, std::string(kConversationSelect) + " WHERE cc.id=?1", id));
  TAVRIN_ASSIGN_OR_RETURN(auto row, first_row<ChannelConversationRecord>(stmt, map_channel_conversation));
  if (!row) return fail("Query returned no rows");
  return std::move(*row);
}

Task<Result<ChannelConversationRecord>> get_channel_conversation(const AppDatabase& db, std::string id) {
  return db.call([id = std::move(id)](Connection& c) { return get_channel_conversation(c, id); });
}

Status bump_conversation_snapshot(Connection& conn, std::string_view conversation_id) {
  return exec_bound(conn, "UPDATE channel_conversations SET snapshot_revision=snapshot_revision+1 WHERE id=?1",
                    conversation_id);
}

Result<ChannelConversationRecord> ensure_channel_conversation(Connection& conn,
                                                              const ChannelConversationIdentity& identity,
                                                              const std::optional<std::string>& seeded_native_thread_id,
                                                              std::int64_t now) {
  const std::string id = new_uuid_v4();
  const std::string thread_id = identity.thread_id.value_or("channel-" + id);
  TAVRIN_ASSIGN_OR_RETURN(auto existing, find_conversation_by_chat(conn, identity.platform, identity.account_id,
                                                                   identity.external_id));
  std::vector<std::string> aliases = identity.verified_aliases;
  aliases.push_back(identity.external_id);
  aliases = sorted_unique(std::move(aliases));

  bool context_reset = identity.context_reset;
  if (!identity.thread_id) {
    for (const auto& alias : aliases) {
      TAVRIN_ASSIGN_OR_RETURN(auto stmt, prepare_bound(conn, "SELECT EXISTS(SELECT 1 FROM codex_threads WHERE "
                                                             "thread_id=?1)",
                                                       "chan-" + identity.platform + "-" + alias));
      TAVRIN_ASSIGN_OR_RETURN(std::int64_t mapped, stmt.query_int64());
      if (mapped != 0) context_reset = true;
    }
  }
  for (const auto& alias : aliases) {
    TAVRIN_ASSIGN_OR_RETURN(auto owner, find_conversation_by_chat(conn, identity.platform, identity.account_id, alias));
    if (owner && (!existing || owner->id != existing->id)) return fail(alias_taken());
  }

  if (existing) {
    TAVRIN_ASSIGN_OR_RETURN(auto stmt, prepare_bound(conn, "SELECT verified_aliases_json FROM channel_conversations "
                                                           "WHERE id=?1",
                                                     existing->id));
    TAVRIN_ASSIGN_OR_RETURN(std::string stored, stmt.query_text());
    TAVRIN_ASSIGN_OR_RETURN(nlohmann::json list, parse_json(stored));
    if (!list.is_array()) return fail("invalid type: expected a sequence of strings for verified_aliases_json");
    std::vector<std::string> merged = aliases;
    for (const auto& value : list) {
      if (!value.is_string()) return fail("invalid type: expected a string in verified_aliases_json");
      merged.push_back(value.get<std::string>());
    }
    merged = sorted_unique(std::move(merged));
    TAVRIN_ASSIGN_OR_RETURN(const std::string merged_text, alias_list_text(merged));
    TAVRIN_RETURN_IF_ERROR(exec_bound(conn,
                                      "UPDATE channel_conversations SET display_name=?2,is_self_chat=?3,"
                                      "verified_aliases_json=?4 WHERE id=?1",
                                      existing->id, identity.display_name, identity.is_self_chat ? 1 : 0,
                                      merged_text));
    return get_channel_conversation(conn, existing->id);
  }

  TAVRIN_ASSIGN_OR_RETURN(const std::string alias_text, alias_list_text(aliases));
  // An adopted thread keeps its row; only a missing one is made.
  TAVRIN_RETURN_IF_ERROR(exec_bound(conn,
                                    identity.thread_id ? "INSERT INTO threads (id,agent_id,title,created_at,"
                                                         "last_message_at,approval_mode_id) VALUES (?1,'default',?2,"
                                                         "?3,?3,'approve-for-me') ON CONFLICT(id) DO NOTHING"
                                                       : "INSERT INTO threads (id,agent_id,title,created_at,"
                                                         "last_message_at,approval_mode_id) VALUES (?1,'default',?2,"
                                                         "?3,?3,'approve-for-me')",
                                    thread_id, identity.display_name, now));
  TAVRIN_RETURN_IF_ERROR(exec_bound(
      conn,
      "INSERT INTO channel_conversations (id,thread_id,platform,account_id,external_id,display_name,is_self_chat,"
      "verified_aliases_json,context_reset,created_at,last_message_at,seeded_native_thread_id) VALUES "
      "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?10,?11)",
      id, thread_id, identity.platform, identity.account_id, identity.external_id, identity.display_name,
      identity.is_self_chat ? 1 : 0, alias_text, context_reset ? 1 : 0, now,
      seeded_native_thread_id));
  return get_channel_conversation(conn, id);
}

Result<bool> conversation_owns_thread(Connection& conn, std::string_view thread_id) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, prepare_bound(conn, "SELECT EXISTS(SELECT 1 FROM channel_conversations WHERE "
                                                         "thread_id=?1)",
                                                   thread_id));
  TAVRIN_ASSIGN_OR_RETURN(std::int64_t found, stmt.query_int64());
  return found != 0;
}

Result<std::vector<std::string>> list_recent_channel_senders(Connection& conn, std::string_view platform,
                                                             std::string_view account_id,
                                                             std::string_view external_id) {
  TAVRIN_ASSIGN_OR_RETURN(auto conversation, find_conversation_by_chat(conn, platform, account_id, external_id));
  if (!conversation) return std::vector<std::string>{};
  TAVRIN_ASSIGN_OR_RETURN(auto stmt,
                          prepare_bound(conn,
                                        "SELECT DISTINCT sender FROM (SELECT sender FROM channel_turns WHERE "
                                        "conversation_id=?1 AND origin='remote' AND sender IS NOT NULL ORDER BY seq "
                                        "DESC LIMIT 128)",
                                        conversation->id));
  return collect_rows<std::string>(stmt, [](RowReader& r) { return r.text(0); });
}

// ---- Native execution and seeding -------------------------------------------------------------------

Status record_turn_native_ids(Connection& conn, std::string_view turn_id, std::string_view native_thread_id,
                              std::string_view runtime_generation, const std::optional<std::string>& native_turn_id) {
  TAVRIN_ASSIGN_OR_RETURN(ChannelTurnRecord turn, read_turn_by_id(conn, turn_id));
  if (turn.status != "running") return fail("native dispatch requires a running turn");
  if (turn.native_turn_id) {
    const bool same_thread = turn.native_thread_id && *turn.native_thread_id == native_thread_id;
    const bool same_turn = !native_turn_id || *native_turn_id == *turn.native_turn_id;
    if (!same_thread || !same_turn) return fail("native execution identity is immutable after dispatch");
  }
  return exec_bound(conn,
                    "UPDATE channel_turns SET native_thread_id=?2,native_turn_id=COALESCE(?3,native_turn_id),"
                    "runtime_generation=?4 WHERE id=?1",
                    turn_id, native_thread_id, native_turn_id, runtime_generation);
}

Task<Status> record_turn_native_ids(const AppDatabase& db, std::string turn_id, std::string native_thread_id,
                                    std::string runtime_generation, std::optional<std::string> native_turn_id) {
  return db.call([=](Connection& c) {
    return record_turn_native_ids(c, turn_id, native_thread_id, runtime_generation, native_turn_id);
  });
}

Status rebind_refused_dispatch(Connection& conn, std::string_view turn_id, std::string_view refused_native_thread_id,
                               std::string_view new_native_thread_id, std::string_view runtime_generation) {
  TAVRIN_ASSIGN_OR_RETURN(std::int64_t changed,
                          run_bound(conn,
                                    "UPDATE channel_turns SET native_thread_id=?3,native_turn_id=NULL,"
                                    "runtime_generation=?4 WHERE id=?1 AND status='running' AND native_thread_id=?2",
                                    turn_id, refused_native_thread_id, new_native_thread_id, runtime_generation));
  if (changed != 1) return fail("the refused dispatch is not this turn's native execution");
  return {};
}

Status record_seed_attempt(Connection& conn, std::string_view conversation_id, std::string_view turn_id,
                           std::string_view native_thread_id, std::int64_t source_revision,
                           std::string_view payload_hash) {
  TAVRIN_ASSIGN_OR_RETURN(
      std::int64_t changed,
      run_bound(conn,
                "UPDATE channel_conversations SET seed_native_thread_id=?3,seed_turn_id=?2,seed_source_revision=?4,"
                "seed_payload_hash=?5 WHERE id=?1 AND EXISTS(SELECT 1 FROM channel_turns WHERE id=?2 AND "
                "conversation_id=?1 AND status='running' AND native_thread_id=?3)",
                conversation_id, turn_id, native_thread_id, source_revision, payload_hash));
  if (changed != 1) return fail("seed attempt does not match the running native turn");
  return {};
}

Result<bool> confirm_seeded_thread(Connection& conn, std::string_view conversation_id, std::string_view turn_id,
                                   std::string_view native_thread_id) {
  TAVRIN_ASSIGN_OR_RETURN(std::int64_t changed,
                          run_bound(conn,
                                    "UPDATE channel_conversations SET seeded_native_thread_id=?3 WHERE id=?1 AND "
                                    "seed_turn_id=?2 AND seed_native_thread_id=?3 AND EXISTS(SELECT 1 FROM "
                                    "channel_turns WHERE id=?2 AND status='running' AND native_thread_id=?3)",
                                    conversation_id, turn_id, native_thread_id));
  return changed == 1;
}

// ---- Turns and transcript ---------------------------------------------------------------------------

Status append_channel_message(Connection& conn, const ChannelConversationRecord& conversation,
                              const ChannelTurnRecord& turn, const nlohmann::json& message, std::int64_t at) {
  auto id = message.is_object() ? message.find("id") : message.end();
  if (!message.is_object() || id == message.end() || !id->is_string()) {
    return fail("channel message requires an id");
  }
  std::string text;
  try {
    text = message.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  TAVRIN_RETURN_IF_ERROR(exec_bound(conn,
                                    "INSERT INTO channel_messages (thread_id,seq,message_id,turn_id,created_at,json) "
                                    "SELECT thread_id,next_message_seq,?2,?3,?4,?5 FROM channel_conversations WHERE "
                                    "id=?1",
                                    conversation.id, id->get<std::string>(), turn.id, at, text));
  TAVRIN_RETURN_IF_ERROR(exec_bound(conn,
                                    "UPDATE channel_conversations SET next_message_seq=next_message_seq+1,"
                                    "last_message_at=max(last_message_at,?2) WHERE id=?1",
                                    conversation.id, at));
  return exec_bound(conn,
                    "UPDATE threads SET content_revision=content_revision+1,last_message_at=max(last_message_at,?2) "
                    "WHERE id=(SELECT thread_id FROM channel_conversations WHERE id=?1)",
                    conversation.id, at);
}

Result<std::vector<std::pair<std::int64_t, nlohmann::json>>> page_channel_messages(Connection& conn,
                                                                                    std::string_view thread_id,
                                                                                    std::optional<std::int64_t> before,
                                                                                    std::int64_t limit) {
  using Page = std::pair<std::int64_t, nlohmann::json>;
  auto stmt = before ? prepare_bound(conn,
                                     "SELECT seq,json FROM channel_messages WHERE thread_id=?1 AND seq<?2 ORDER BY "
                                     "seq DESC LIMIT ?3",
                                     thread_id, *before, limit)
                     : prepare_bound(conn,
                                     "SELECT seq,json FROM channel_messages WHERE thread_id=?1 ORDER BY seq DESC "
                                     "LIMIT ?2",
                                     thread_id, limit);
  if (!stmt) return fail(std::move(stmt).error());
  return collect_rows<Page>(*stmt, [](RowReader& r) -> Result<Page> {
    const std::int64_t seq = r.int64("seq");
    const std::string text = r.text("json");
    TAVRIN_RETURN_IF_ERROR(r.status());
    TAVRIN_ASSIGN_OR_RETURN(nlohmann::json value, parse_json(text));
    return Page{seq, std::move(value)};
  });
}

Result<ChannelTurnRecord> read_turn_by_id(Connection& conn, std::string_view turn_id) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, prepare_bound(conn, "SELECT * FROM channel_turns WHERE id=?1", turn_id));
  TAVRIN_ASSIGN_OR_RETURN(auto row, first_row<ChannelTurnRecord>(stmt, map_channel_turn));
  if (!row) return fail("Query returned no rows");
  return std::move(*row);
}

Result<std::vector<ChannelTurnRecord>> list_unfinished_channel_turns(Connection& conn) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, conn.prepare("SELECT * FROM channel_turns WHERE status IN ('queued','running') "
                                                  "ORDER BY accepted_at,conversation_id,seq"));
  return collect_rows<ChannelTurnRecord>(stmt, map_channel_turn);
}

Task<Result<std::vector<ChannelTurnRecord>>> list_unfinished_channel_turns(const AppDatabase& db) {
  return db.call([](Connection& c) { return list_unfinished_channel_turns(c); });
}

}  // namespace tavrin::database::app
