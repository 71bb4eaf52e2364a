#include "channels/store/snapshot.hpp"

#include <algorithm>
#include <unordered_set>

#include "channels/store/attachments.hpp"
#include "database/app/bound_statement.hpp"
#include "database/row_reader.hpp"

namespace tavrin::channels {
namespace {

using database::app::prepare_bound;

constexpr std::int64_t kNewestPageExtras = 100;

template <class Record>
void append_missing(std::vector<Record>& list, std::vector<Record> more, std::size_t at_most = SIZE_MAX) {
  std::unordered_set<std::string> seen;
  for (const auto& item : list) seen.insert(item.id);
  for (std::size_t i = 0; i < more.size() && i < at_most; ++i) {
    if (seen.insert(more[i].id).second) list.push_back(std::move(more[i]));
  }
}

Result<std::vector<ChannelTurnRecord>> turn_rows(Connection& conn, std::string_view sql, std::string_view key,
                                                 std::int64_t from = 0, std::int64_t to = 0) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, from || to ? prepare_bound(conn, sql, key, from, to) : prepare_bound(conn, sql, key));
  return database::collect_rows<ChannelTurnRecord>(stmt, database::app::map_channel_turn);
}

Result<std::vector<ChannelDeliveryRecord>> delivery_rows(Connection& conn, std::string_view sql, std::string_view key,
                                                         std::int64_t from = 0, std::int64_t to = 0) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, from || to ? prepare_bound(conn, sql, key, from, to) : prepare_bound(conn, sql, key));
  return database::collect_rows<ChannelDeliveryRecord>(stmt, map_channel_delivery);
}

}  // namespace

Result<ChannelConversationSnapshot> load_conversation_snapshot(Connection& conn, std::string_view conversation_id,
                                                               std::optional<std::int64_t> before_seq,
                                                               std::int64_t limit) {
  limit = std::clamp<std::int64_t>(limit, 1, 100);
  ChannelConversationSnapshot snapshot;
  TAVRIN_ASSIGN_OR_RETURN(snapshot.conversation, database::app::get_channel_conversation(conn, conversation_id));
  const std::string& thread_id = snapshot.conversation.thread_id;
  TAVRIN_ASSIGN_OR_RETURN(snapshot.messages, database::app::page_channel_messages(conn, thread_id, before_seq, limit + 1));
  if (static_cast<std::int64_t>(snapshot.messages.size()) > limit) {
    snapshot.messages.pop_back();  // the oldest: it only says an older page exists
    snapshot.next_before_seq = snapshot.messages.back().first;
  }
  std::reverse(snapshot.messages.begin(), snapshot.messages.end());
  // An empty page matches no message: transcript positions start at 1.
  const std::int64_t from = snapshot.messages.empty() ? 0 : snapshot.messages.front().first;
  const std::int64_t to = snapshot.messages.empty() ? 0 : snapshot.messages.back().first;

  TAVRIN_ASSIGN_OR_RETURN(snapshot.turns,
                          turn_rows(conn,
                                    "SELECT * FROM channel_turns WHERE id IN (SELECT turn_id FROM channel_messages "
                                    "WHERE thread_id=?1 AND seq BETWEEN ?2 AND ?3) ORDER BY seq",
                                    thread_id, from, to));
  const bool newest = !before_seq;
  if (newest) {
    TAVRIN_ASSIGN_OR_RETURN(auto pending, turn_rows(conn,
                                                    "SELECT * FROM channel_turns WHERE conversation_id=?1 AND status "
                                                    "IN ('queued','running') ORDER BY seq LIMIT 100",
                                                    snapshot.conversation.id));
    append_missing(snapshot.turns, std::move(pending));
    TAVRIN_ASSIGN_OR_RETURN(auto cancelled, turn_rows(conn,
                                                      "SELECT * FROM channel_turns WHERE conversation_id=?1 AND "
                                                      "status='cancelled' ORDER BY seq DESC LIMIT 100",
                                                      snapshot.conversation.id));
    // Kept in the order read: the page's turns, then the live ones the view shows after them.
    append_missing(snapshot.turns, std::move(cancelled));
  }

  TAVRIN_ASSIGN_OR_RETURN(snapshot.deliveries,
                          delivery_rows(conn,
                                        "SELECT * FROM channel_deliveries WHERE turn_id IN (SELECT turn_id FROM "
                                        "channel_messages WHERE thread_id=?1 AND seq BETWEEN ?2 AND ?3) ORDER BY "
                                        "created_at,message_order,chunk_index",
                                        thread_id, from, to));
  if (newest) {
    TAVRIN_ASSIGN_OR_RETURN(auto unresolved,
                            delivery_rows(conn,
                                          "SELECT * FROM channel_deliveries WHERE conversation_id=?1 AND status IN "
                                          "('pending','sending','retrying','failed','unknown') ORDER BY "
                                          "created_at,message_order,chunk_index LIMIT 101",
                                          snapshot.conversation.id));
    snapshot.unresolved_deliveries_complete = static_cast<std::int64_t>(unresolved.size()) <= kNewestPageExtras;
    append_missing(snapshot.deliveries, std::move(unresolved), kNewestPageExtras);
  }
  for (auto& turn : snapshot.turns) {
    TAVRIN_ASSIGN_OR_RETURN(turn.attachments, list_turn_attachments(conn, turn.id));
  }
  return snapshot;
}

}  // namespace tavrin::channels
