#include "channels/store/attachments.hpp"

#include <algorithm>
#include <limits>

#include "channels/store/single_value.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "database/app/bound_statement.hpp"
#include "database/row_reader.hpp"

namespace tavrin::channels {
namespace {

using database::RowReader;
using database::app::bump_conversation_snapshot;
using database::app::exec_bound;
using database::app::prepare_bound;
using database::app::run_bound;
using nlohmann::json;

constexpr std::int64_t kActiveBudgetMs = 300000;
constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();

std::int64_t add_active(std::int64_t active, std::int64_t attempt_ms) {
  if (attempt_ms <= 0) return active;
  std::int64_t out = 0;
  return __builtin_add_overflow(active, attempt_ms, &out) ? kMaxInt64 : out;
}

Result<std::string> compact_document(const json& value) {
  try {
    return value.dump();
  } catch (const json::exception& e) {
    return fail(e.what());
  }
}

// path, then imagePaths, then derivativePaths: the files a prepared document stores.
std::vector<std::string> stored_files(const json& document) {
  std::vector<std::string> paths;
  if (!document.is_object()) return paths;
  if (auto path = document.find("path"); path != document.end() && path->is_string()) {
    paths.push_back(path->get<std::string>());
  }
  for (const char* key : {"imagePaths", "derivativePaths"}) {
    auto list = document.find(key);
    if (list == document.end() || !list->is_array()) continue;
    for (const auto& item : *list) {
      if (item.is_string()) paths.push_back(item.get<std::string>());
    }
  }
  return paths;
}

std::optional<std::string> text_member(const json& document, const char* key) {
  if (!document.is_object()) return std::nullopt;
  auto it = document.find(key);
  if (it == document.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}


// At most `budget` bytes, never inside a UTF-8 sequence.
std::string cut_utf8(const std::string& text, std::size_t budget) {
  if (text.size() <= budget) return text;
  std::size_t end = budget;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

struct AttachmentRow {
  std::string id;
  std::string filename;
  std::optional<std::string> advertised_mime;
  std::optional<std::int64_t> declared_size;
  std::string kind;
  std::string status;
  std::optional<std::string> error;
  std::optional<std::string> prepared_json;
};

Result<std::vector<AttachmentRow>> attachment_rows(Connection& conn, std::string_view turn_id) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, prepare_bound(conn,
                                                   "SELECT id,filename,advertised_mime,declared_size,kind,status,"
                                                   "error,prepared_json FROM channel_attachments WHERE turn_id=?1 "
                                                   "ORDER BY ordinal",
                                                   turn_id));
  return database::collect_rows<AttachmentRow>(stmt, [](RowReader& r) {
    return AttachmentRow{.id = r.text("id"),
                         .filename = r.text("filename"),
                         .advertised_mime = r.optional_text("advertised_mime"),
                         .declared_size = r.optional_int64("declared_size"),
                         .kind = r.text("kind"),
                         .status = r.text("status"),
                         .error = r.optional_text("error"),
                         .prepared_json = r.optional_text("prepared_json")};
  });
}

Result<json> prepared_document(const AttachmentRow& row) {
  if (!row.prepared_json) return json();
  return parse_json(*row.prepared_json);
}

}  // namespace

Result<bool> store_prepared_attachment(Connection& conn, std::string_view attachment_id, std::string_view launch_id,
                                       const PreparationOutcome& outcome, std::int64_t quantity, std::int64_t now,
                                       bool still_active, std::chrono::milliseconds retry_step) {
  const std::int64_t step = retry_step.count();
  return database::with_immediate_transaction(conn, [&](Connection& c) -> Result<bool> {
    const auto* prepared = std::get_if<ReadyOutcome>(&outcome);
    std::string document;
    if (prepared) {
      TAVRIN_ASSIGN_OR_RETURN(document, compact_document(prepared->document));
      // A repeated report of a stored preparation is harmless.
      TAVRIN_ASSIGN_OR_RETURN(bool stored, row_exists(c,
                                                      "SELECT EXISTS(SELECT 1 FROM channel_attachments WHERE id=?1 "
                                                      "AND status='ready' AND preparation_launch_id=?2 AND "
                                                      "prepared_json=?3 AND stored_bytes=?4)",
                                                      attachment_id, launch_id, document, quantity));
      if (stored) return true;
    }
    struct Claim {
      std::string turn_id;
      std::string conversation_id;
      std::int64_t attempts = 0;
      std::int64_t active_ms = 0;
    };
    TAVRIN_ASSIGN_OR_RETURN(auto stmt, prepare_bound(c,
                                                     "SELECT t.id,t.conversation_id,a.attempts,a.active_ms FROM "
                                                     "channel_attachments a JOIN channel_turns t ON t.id=a.turn_id "
                                                     "WHERE a.id=?1 AND a.status='preparing' AND "
                                                     "a.preparation_launch_id=?2 AND t.status='queued' AND "
                                                     "t.media_error IS NULL",
                                                     attachment_id, launch_id));
    TAVRIN_ASSIGN_OR_RETURN(auto claim, database::first_row<Claim>(stmt, [](RowReader& r) {
                              return Claim{r.text("id"), r.text("conversation_id"), r.int64("attempts"), r.int64("active_ms")};
                            }));
    if (!claim) return false;  // the claim was lost: every outcome of it is ignored

    bool result = false;
    Status written;
    if (!still_active) {
      written = exec_bound(c, "UPDATE channel_attachments SET status='pending',retry_at=?2 WHERE id=?1", attachment_id,
                           now + step);
    } else if (prepared) {
      TAVRIN_ASSIGN_OR_RETURN(auto sum, c.query_int64("SELECT COALESCE(SUM(stored_bytes),0) FROM channel_attachments"));
      std::int64_t total = 0;
      if (__builtin_add_overflow(sum, quantity, &total)) total = kMaxInt64;
      if (quantity < 0 || total > kAttachmentStorageLimit) {
        written = exec_bound(c,
                             "UPDATE channel_attachments SET status='failed',error='Saved attachments have reached "
                             "the storage limit. Clear saved attachments in Messaging and try again.' WHERE id=?1",
                             attachment_id);
      } else {
        written = exec_bound(c,
                             "UPDATE channel_attachments SET status='ready',prepared_json=?2,stored_bytes=?3,"
                             "error=NULL,source_json='{}' WHERE id=?1",
                             attachment_id, document, quantity);
        result = true;
      }
    } else if (const auto* failed = std::get_if<FailedOutcome>(&outcome)) {
      written = exec_bound(c, "UPDATE channel_attachments SET status='failed',error=?2,source_json='{}' WHERE id=?1",
                           attachment_id, failed->error);
    } else if (const auto* retry = std::get_if<RetryCountedOutcome>(&outcome)) {
      const std::int64_t active = add_active(claim->active_ms, quantity);
      const bool give_up = claim->attempts + 1 > 2 || active >= kActiveBudgetMs;
      written = exec_bound(c,
                           "UPDATE channel_attachments SET status=?2,error=?3,attempts=attempts+1,active_ms=?4,"
                           "retry_at=?5 WHERE id=?1",
                           attachment_id, give_up ? "failed" : "pending", retry->error, active,
                           now + step * (claim->attempts + 1));
    } else if (std::holds_alternative<RequeueOutcome>(outcome)) {
      written = exec_bound(c, "UPDATE channel_attachments SET status='pending',retry_at=?2 WHERE id=?1", attachment_id,
                           now + step);
    } else {
      const auto& interrupted = std::get<DeferredOutcome>(outcome);
      const std::int64_t active = add_active(claim->active_ms, quantity);
      written = exec_bound(c,
                           "UPDATE channel_attachments SET status=?2,error=?3,active_ms=?4,retry_at=?5 WHERE id=?1",
                           attachment_id, active >= kActiveBudgetMs ? "failed" : "pending", interrupted.error, active,
                           now);
    }
    TAVRIN_RETURN_IF_ERROR(written);
    TAVRIN_RETURN_IF_ERROR(bump_conversation_snapshot(c, claim->conversation_id));
    return result;
  });
}

Result<TurnMediaState> queued_turn_media_state(Connection& conn, std::string_view conversation_id) {
  struct Head {
    std::string id, status, text;
    bool collecting = false;
    bool media_error = false;
  };
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, prepare_bound(conn,
                                                   "SELECT id,status,text,(group_seal_at IS NOT NULL OR discovery_json "
                                                   "IS NOT NULL) AS collecting,media_error IS NOT NULL AS failed FROM "
                                                   "channel_turns WHERE conversation_id=?1 AND status IN "
                                                   "('queued','running') ORDER BY seq LIMIT 1",
                                                   conversation_id));
  TAVRIN_ASSIGN_OR_RETURN(auto head, database::first_row<Head>(stmt, [](RowReader& r) {
                            return Head{r.text("id"), r.text("status"), r.text("text"), r.flag("collecting"),
                                        r.flag("failed")};
                          }));
  if (!head) return TurnMediaState::NoTurn;
  if (head->status == "running") return TurnMediaState::Running;
  if (head->media_error) return TurnMediaState::MediaFailed;
  if (head->collecting) return TurnMediaState::Waiting;
  TAVRIN_ASSIGN_OR_RETURN(auto counts, prepare_bound(conn,
                                                     "SELECT count(*),ifnull(sum(status IN ('pending','preparing')),0),"
                                                     "ifnull(sum(status='ready' AND json_extract(prepared_json,'$.kind')"
                                                     "<>'noSpeech'),0) FROM channel_attachments WHERE turn_id=?1",
                                                     head->id));
  TAVRIN_ASSIGN_OR_RETURN(bool row, counts.step());
  if (!row) return fail("Query returned no rows");
  TAVRIN_ASSIGN_OR_RETURN(std::int64_t all, counts.get_int64(0));
  TAVRIN_ASSIGN_OR_RETURN(std::int64_t open, counts.get_int64(1));
  TAVRIN_ASSIGN_OR_RETURN(std::int64_t usable, counts.get_int64(2));
  if (open > 0) return TurnMediaState::Waiting;
  // Blank as admission judges it: any Unicode white space, an ideographic space included.
  if (usable == 0 && all > 0) {
    return trim_unicode_space(head->text).empty() ? TurnMediaState::MediaFailed : TurnMediaState::Runnable;
  }
  return TurnMediaState::Runnable;
}

Status fail_turn_media(Connection& conn, std::string_view turn_id, std::string_view error) {
  return database::with_immediate_transaction(conn, [&](Connection& c) -> Status {
    TAVRIN_ASSIGN_OR_RETURN(ChannelTurnRecord turn, database::app::read_turn_by_id(c, turn_id));
    if (turn.status != "queued") return {};
    TAVRIN_RETURN_IF_ERROR(exec_bound(c,
                                      "UPDATE channel_turns SET media_error=?2,group_seal_at=NULL,discovery_json=NULL "
                                      "WHERE id=?1",
                                      turn_id, error));
    return bump_conversation_snapshot(c, turn.conversation_id);
  });
}

Status fail_attachment_discovery(Connection& conn, std::string_view turn_id, std::string_view error, bool whole_turn) {
  TAVRIN_RETURN_IF_ERROR(exec_bound(conn, "UPDATE channel_turns SET discovery_json=NULL,media_error=?2 WHERE id=?1",
                                    turn_id, whole_turn ? std::optional<std::string>(std::string(error)) : std::nullopt));
  if (whole_turn) return {};
  return exec_bound(conn,
                    "INSERT INTO channel_attachments (id,turn_id,ordinal,provider_file_id,filename,kind,source_json,"
                    "status,error) SELECT ?1,?2,COALESCE(MAX(ordinal)+1,0),'unresolved-membership','Attachments','unsupported',"
                    "'{}','failed',?3 FROM channel_attachments WHERE turn_id=?2",
                    new_uuid_v4(), turn_id, error);
}

Result<std::int64_t> recover_interrupted_preparations(Connection& conn, std::string_view launch_id) {
  return run_bound(conn,
                   "UPDATE channel_attachments SET status='pending',preparation_launch_id=NULL WHERE status='preparing' "
                   "AND (preparation_launch_id IS NULL OR preparation_launch_id!=?1)",
                   launch_id);
}

Result<std::vector<std::string>> due_attachment_ids(Connection& conn, std::string_view conversation_id,
                                                    std::int64_t now) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, prepare_bound(conn,
                                                   "SELECT a.id FROM channel_attachments a JOIN channel_turns t ON "
                                                   "t.id=a.turn_id WHERE t.conversation_id=?1 AND t.status='queued' "
                                                   "AND t.media_error IS NULL AND a.status='pending' AND "
                                                   "a.retry_at<=?2 ORDER BY t.seq,a.ordinal LIMIT 2",
                                                   conversation_id, now));
  return database::collect_rows<std::string>(stmt, [](RowReader& r) { return r.text(0); });
}

Result<std::optional<AttachmentClaim>> claim_attachment_for_preparation(Connection& conn,
                                                                        std::string_view attachment_id,
                                                                        std::string_view launch_id, std::int64_t now) {
  using Claim = std::optional<AttachmentClaim>;
  return database::with_immediate_transaction(conn, [&](Connection& c) -> Result<Claim> {
    struct Row {
      std::string turn_id, conversation_id, thread_id, source;
      std::int64_t active_ms = 0;
    };
    TAVRIN_ASSIGN_OR_RETURN(auto stmt, prepare_bound(c,
                                                     "SELECT a.turn_id,t.conversation_id,cc.thread_id,a.source_json,"
                                                     "a.active_ms FROM channel_attachments a JOIN channel_turns t ON "
                                                     "t.id=a.turn_id JOIN channel_conversations cc ON "
                                                     "cc.id=t.conversation_id WHERE a.id=?1 AND a.status='pending' AND "
                                                     "a.retry_at<=?2 AND t.status='queued' AND t.media_error IS NULL",
                                                     attachment_id, now));
    TAVRIN_ASSIGN_OR_RETURN(auto row, database::first_row<Row>(stmt, [](RowReader& r) -> Result<Row> {
                              Row out{r.text("turn_id"), r.text("conversation_id"), r.text("thread_id"),
                                      r.text("source_json"), r.int64("active_ms")};
                              TAVRIN_RETURN_IF_ERROR(r.status());
                              return out;
                            }));
    if (!row) return Claim();
    TAVRIN_ASSIGN_OR_RETURN(AttachmentSource source, parse_attachment_source(row->source));
    TAVRIN_RETURN_IF_ERROR(exec_bound(c,
                                      "UPDATE channel_attachments SET status='preparing',preparation_launch_id=?2 "
                                      "WHERE id=?1",
                                      attachment_id, launch_id));
    TAVRIN_RETURN_IF_ERROR(bump_conversation_snapshot(c, row->conversation_id));
    return Claim(AttachmentClaim{std::move(row->turn_id), std::move(row->conversation_id), std::move(row->thread_id),
                                 std::move(source.message), std::move(source.attachment), row->active_ms});
  });
}

Result<std::int64_t> reset_cleared_attachment(Connection& conn, std::string_view attachment_id) {
  return run_bound(conn,
                   "UPDATE channel_attachments SET prepared_json=NULL,stored_bytes=0,source_json='{}' WHERE id=?1 AND "
                   "status='cleared'",
                   attachment_id);
}

Result<std::vector<ChannelAttachmentRecord>> list_turn_attachments(Connection& conn, std::string_view turn_id) {
  TAVRIN_ASSIGN_OR_RETURN(auto rows, attachment_rows(conn, turn_id));
  std::vector<ChannelAttachmentRecord> records;
  for (const auto& row : rows) {
    TAVRIN_ASSIGN_OR_RETURN(json document, prepared_document(row));
    ChannelAttachmentRecord record{.id = row.id,
                                   .filename = row.filename,
                                   .mime_type = text_member(document, "mimeType").or_else([&] {
                                     return row.advertised_mime;
                                   }),
                                   .size = std::nullopt,
                                   .kind = text_member(document, "kind").value_or(row.kind),
                                   .status = row.status,
                                   .error = row.error,
                                   .path = text_member(document, "path"),
                                   .preview_path = text_member(document, "previewPath"),
                                   .preview_mime_type = text_member(document, "previewMimeType")};
    auto size = document.is_object() ? document.find("size") : document.end();
    if (document.is_object() && size != document.end() && size->is_number_integer() &&
        (size->is_number_unsigned() || size->get<std::int64_t>() >= 0)) {
      record.size = size->get<std::uint64_t>();
    } else if (row.declared_size && *row.declared_size >= 0) {
      record.size = static_cast<std::uint64_t>(*row.declared_size);
    }
    records.push_back(std::move(record));
  }
  return records;
}

Result<ChannelTurnRecord> get_channel_turn(Connection& conn, std::string_view turn_id) {
  TAVRIN_ASSIGN_OR_RETURN(ChannelTurnRecord turn, database::app::read_turn_by_id(conn, turn_id));
  TAVRIN_ASSIGN_OR_RETURN(turn.attachments, list_turn_attachments(conn, turn_id));
  return turn;
}

Result<AttachmentStorageUsage> attachment_storage_totals(Connection& conn,
                                                         const std::optional<std::string>& conversation_id) {
  AttachmentStorageUsage usage;
  TAVRIN_ASSIGN_OR_RETURN(usage.total, conn.query_int64("SELECT COALESCE(SUM(stored_bytes),0) FROM channel_attachments"));
  if (conversation_id) {
    TAVRIN_ASSIGN_OR_RETURN(usage.conversation,
                            single_int(conn,
                                       "SELECT COALESCE(SUM(a.stored_bytes),0) FROM channel_attachments a "
                                       "JOIN channel_turns t ON t.id=a.turn_id WHERE t.conversation_id=?1",
                                       *conversation_id));
  }
  return usage;
}

// ---- The turn's user message ------------------------------------------------------------------------

Result<json> build_turn_user_message(Connection& conn, const ChannelTurnRecord& turn) {
  TAVRIN_ASSIGN_OR_RETURN(auto rows, attachment_rows(conn, turn.id));
  json parts = json::array();
  if (!turn.text.empty()) parts.push_back({{"type", "text"}, {"text", turn.text}});
  const std::size_t budget = 12000 / std::max<std::size_t>(rows.size(), 1);
  for (const auto& row : rows) {
    TAVRIN_ASSIGN_OR_RETURN(json data, prepared_document(row));
    if (!data.is_object()) data = json::object();
    const bool has_kind = data.contains("kind") && !data["kind"].is_null();
    data["id"] = row.id;
    data["filename"] = row.filename;
    data["status"] = row.status;
    data["error"] = row.error ? json(*row.error) : json(nullptr);
    if (!has_kind) data["kind"] = row.kind;
    if (auto text = text_member(data, "extractedText")) data["extractedText"] = cut_utf8(*text, budget);
    parts.push_back({{"type", "data-channel-attachment"}, {"data", std::move(data)}});
  }
  json message = {{"id", turn.user_message_id}, {"role", "user"}, {"parts", std::move(parts)}};
  if (turn.source_metadata && turn.source_metadata->is_object()) {
    auto flag = turn.source_metadata->find("channelAlbumFollowOn");
    if (flag != turn.source_metadata->end() && flag->is_boolean() && flag->get<bool>()) {
      message["metadata"] = {{"channelAlbumFollowOn", true}};
    }
  }
  return message;
}

std::string turn_media_failure_text(bool no_speech, const std::vector<ChannelAttachmentRecord>& attachments) {
  if (no_speech) return "No speech was detected in the audio. Send a new voice message or add a text prompt.";
  std::string joined;
  int listed = 0;
  for (const auto& attachment : attachments) {
    if (!attachment.error || listed == 5) continue;
    if (listed++ > 0) joined += ' ';
    joined += *attachment.error;
  }
  if (listed == 0) return "No usable content was found in the attachments. Send the files again with a short message.";
  return "I couldn't read the attachments. " + joined + " Send the files again to retry.";
}

// ---- Clearing ---------------------------------------------------------------------------------------

Result<std::vector<ClearedAttachment>> clear_conversation_attachments(Connection& conn,
                                                                     std::string_view conversation_id,
                                                                     bool cancelled_only) {
  return database::with_immediate_transaction(conn, [&](Connection& c) -> Result<std::vector<ClearedAttachment>> {
    TAVRIN_ASSIGN_OR_RETURN(auto conversation, database::app::get_channel_conversation(c, conversation_id));
    if (!cancelled_only) {
      TAVRIN_ASSIGN_OR_RETURN(std::int64_t pending, single_int(c,
                                                               "SELECT EXISTS(SELECT 1 FROM channel_turns WHERE "
                                                               "conversation_id=?1 AND status IN ('queued','running'))",
                                                               conversation.id));
      if (pending != 0) {
        return fail("Wait for this conversation's pending requests to finish before clearing saved attachments.");
      }
    }
    TAVRIN_ASSIGN_OR_RETURN(auto stmt, prepare_bound(c,
                                                     "SELECT a.id,a.prepared_json FROM channel_attachments a JOIN "
                                                     "channel_turns t ON t.id=a.turn_id WHERE t.conversation_id=?1 AND "
                                                     "a.prepared_json IS NOT NULL AND t.status NOT IN "
                                                     "('queued','running') AND (?2=0 OR t.status='cancelled') ORDER BY "
                                                     "t.seq,a.ordinal",
                                                     conversation.id, cancelled_only ? 1 : 0));
    using Row = std::pair<std::string, std::string>;
    TAVRIN_ASSIGN_OR_RETURN(auto rows, database::collect_rows<Row>(stmt, [](RowReader& r) {
                              return Row{r.text("id"), r.text("prepared_json")};
                            }));
    std::vector<ClearedAttachment> cleared;
    for (const auto& [id, text] : rows) {
      TAVRIN_ASSIGN_OR_RETURN(json document, parse_json(text));
      std::vector<std::string> paths = stored_files(document);
      std::sort(paths.begin(), paths.end());
      paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
      TAVRIN_RETURN_IF_ERROR(exec_bound(c, "UPDATE channel_attachments SET status='cleared',error=NULL WHERE id=?1", id));
      cleared.push_back({id, conversation.thread_id, std::move(paths)});
    }

    // The transcript is read and parsed even when nothing was cleared: a message that is not JSON fails
    // every clearing of its conversation alike.

    TAVRIN_ASSIGN_OR_RETURN(auto messages, prepare_bound(c,
                                                         "SELECT message_id,json FROM channel_messages WHERE "
                                                         "thread_id=?1 AND instr(json,'data-channel-attachment')>0",
                                                         conversation.thread_id));
    TAVRIN_ASSIGN_OR_RETURN(auto stored, database::collect_rows<Row>(messages, [](RowReader& r) {
                              return Row{r.text("message_id"), r.text("json")};
                            }));
    for (const auto& [message_id, text] : stored) {
      TAVRIN_ASSIGN_OR_RETURN(json message, parse_json(text));
      bool changed = false;
      auto parts = message.is_object() ? message.find("parts") : message.end();
      if (message.is_object() && parts != message.end() && parts->is_array()) {
        for (auto& part : *parts) {
          if (!part.is_object() || part.value("type", json()) != "data-channel-attachment") continue;
          auto data = part.find("data");
          if (data == part.end() || !data->is_object()) continue;
          auto id = data->find("id");
          if (id == data->end() || !id->is_string()) continue;
          const bool was_cleared = std::any_of(cleared.begin(), cleared.end(), [&](const ClearedAttachment& a) {
            return a.attachment_id == id->get_ref<const std::string&>();
          });
          if (!was_cleared) continue;
          for (const char* key :
               {"path", "previewPath", "imagePaths", "derivativePaths", "extractedText", "sha256", "fileHashes"}) {
            data->erase(key);
          }
          (*data)["status"] = "cleared";
          changed = true;
        }
      }
      if (!changed) continue;
      TAVRIN_ASSIGN_OR_RETURN(std::string again, compact_document(message));
      TAVRIN_RETURN_IF_ERROR(
          exec_bound(c, "UPDATE channel_messages SET json=?2 WHERE message_id=?1", message_id, again));
    }
    if (!cleared.empty()) TAVRIN_RETURN_IF_ERROR(bump_conversation_snapshot(c, conversation.id));
    return cleared;
  });
}

Result<std::vector<ConversationAttachmentFiles>> list_referenced_attachment_files(Connection& conn) {
  using Row = std::pair<std::string, std::string>;
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, conn.prepare("SELECT id,thread_id FROM channel_conversations ORDER BY id"));
  TAVRIN_ASSIGN_OR_RETURN(auto conversations, database::collect_rows<Row>(stmt, [](RowReader& r) {
                            return Row{r.text("id"), r.text("thread_id")};
                          }));
  std::vector<ConversationAttachmentFiles> listed;
  for (const auto& [id, thread_id] : conversations) {
    TAVRIN_ASSIGN_OR_RETURN(auto rows, prepare_bound(conn,
                                                     "SELECT a.prepared_json FROM channel_attachments a JOIN "
                                                     "channel_turns t ON t.id=a.turn_id WHERE t.conversation_id=?1 AND "
                                                     "a.prepared_json IS NOT NULL ORDER BY t.seq,a.ordinal",
                                                     id));
    TAVRIN_ASSIGN_OR_RETURN(auto documents,
                            database::collect_rows<std::string>(rows, [](RowReader& r) { return r.text(0); }));
    ConversationAttachmentFiles files{thread_id, {}};
    for (const auto& text : documents) {
      TAVRIN_ASSIGN_OR_RETURN(json document, parse_json(text));
      for (auto& path : stored_files(document)) files.paths.push_back(std::move(path));
    }
    TAVRIN_ASSIGN_OR_RETURN(auto owned, prepare_bound(conn,
                                                      "SELECT a.id FROM channel_attachments a JOIN channel_turns t ON "
                                                      "t.id=a.turn_id WHERE t.conversation_id=?1 ORDER BY a.id",
                                                      id));
    TAVRIN_ASSIGN_OR_RETURN(files.attachment_ids,
                            database::collect_rows<std::string>(owned, [](RowReader& r) { return r.text(0); }));
    listed.push_back(std::move(files));
  }
  return listed;
}

}  // namespace tavrin::channels
