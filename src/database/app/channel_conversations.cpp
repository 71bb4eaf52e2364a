#include "database/app/channel_conversations.hpp"

#include "database/app/bound_statement.hpp"
#include "database/app/db.hpp"
#include "database/row_reader.hpp"

namespace tavrin::database::app {

Result<ChannelConversationRecord> map_channel_conversation(const Statement& row) {
  RowReader r(row);
  ChannelConversationRecord record{
      .id = r.text("id"),
      .thread_id = r.text("thread_id"),
      .platform = r.text("platform"),
      .account_id = r.text("account_id"),
      .external_id = r.text("external_id"),
      .display_name = r.text("display_name"),
      .is_self_chat = r.flag("is_self_chat"),
      .context_reset = r.flag("context_reset"),
      .created_at = r.int64("created_at"),
      .last_message_at = r.int64("last_message_at"),
      .content_revision = r.int64("content_revision"),
      .last_read_revision = r.int64("last_read_revision"),
      .snapshot_revision = r.int64("snapshot_revision"),
      .mirroring_acknowledged_at = r.optional_int64("mirroring_acknowledged_at"),
      .seeded_native_thread_id = r.optional_text("seeded_native_thread_id"),
  };
  TAVRIN_RETURN_IF_ERROR(r.status());
  return record;
}

Result<std::vector<ChannelConversationRecord>> list_channel_conversations(Connection& conn,
                                                                          const std::optional<std::string>& platform) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, prepare_bound(conn,
                                                   "SELECT cc.*, t.content_revision, t.last_read_revision FROM "
                                                   "channel_conversations cc JOIN threads t ON t.id=cc.thread_id"
                                                   " WHERE (?1 IS NULL OR cc.platform=?1) ORDER BY "
                                                   "cc.last_message_at DESC,cc.id",
                                                   platform));
  return collect_rows<ChannelConversationRecord>(stmt, map_channel_conversation);
}

Task<Result<std::vector<ChannelConversationRecord>>> list_channel_conversations(const AppDatabase& db,
                                                                                std::optional<std::string> platform) {
  return db.call([platform = std::move(platform)](Connection& c) { return list_channel_conversations(c, platform); });
}

}  // namespace tavrin::database::app
