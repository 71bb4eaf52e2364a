// The chat composer's attachment commands: saving and reading attachment files, removing a thread's
// folder, and the text of attached PDF and Office documents.
#include <nlohmann/json.hpp>

#include "app/commands/bodies.hpp"
#include "app/parser_worker.hpp"
#include "chat/attachment_media.hpp"
#include "chat/attachment_policy.hpp"
#include "chat/attachments.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "database/app/codex_threads.hpp"
#include "database/app/db.hpp"
#include "database/app/thread_deletion.hpp"

namespace tavrin::app::commands {
namespace {

Task<Status> refuse_channel_thread(Result<database::app::AppDatabase> db, std::string thread_id) {
  if (!db) co_return fail(db.error().what());
  Task<Status> checking = database::app::ensure_thread_not_channel_owned(*db, std::move(thread_id));
  co_return co_await std::move(checking);
}

bool ends_with_pdf(std::string_view filename) {
  const std::string lower = unicode_lowercase(filename);
  return lower.size() >= 4 && std::string_view(lower).ends_with(".pdf");
}

// The text of a PDF or Office document; none for any other file or a PDF that does not parse.
Result<std::optional<std::string>> document_text(const std::filesystem::path& program, const std::string& filename,
                                                 const std::string& bytes) {
  const uint64_t budget = chat::builtin_attachment_policy().max_text_bytes;
  if (ends_with_pdf(filename)) {
    auto preview = pdf_text_preview(program, bytes, budget);
    if (!preview) {
      // The file is kept and the chat goes on without its text: a note for the log, not the terminal.
      log_line(LogLevel::warn, "[chat::attachments] ",
               "PDF attachment extraction failed; keeping file payload: " + preview.error().what(), LogReach::log_only);
      return std::optional<std::string>();
    }
    std::string text(trim_unicode_space(preview->text));
    if (text.empty()) return std::optional<std::string>();
    if (preview->truncated) text += "\n\n[truncated]";
    return std::optional<std::string>(chat::truncate_text_to_bytes(text, budget));
  }
  if (auto kind = chat::office_kind_for_filename(filename)) {
    TAVRIN_ASSIGN_OR_RETURN(std::string text, chat::extract_office_text(program, *kind, bytes));
    return std::optional<std::string>(std::move(text));
  }
  return std::optional<std::string>();
}

// A header that is present and holds only visible ASCII and tabs (empty is fine).
Result<std::string> save_header(const RawRequest& request, std::string_view name) {
  auto value = request.header(name);
  bool valid = value.has_value();
  if (valid) {
    for (char c : *value) valid = valid && (c == '\t' || (c >= 0x20 && c <= 0x7E));
  }
  if (!valid) return fail("save_attachment: missing or invalid '" + std::string(name) + "' header");
  return std::move(*value);
}

}  // namespace

std::filesystem::path attachment_worker_program(const CommandContext& ctx) {
  const auto kept = ctx.app().try_state<chat::WorkerProgram>();
  return kept ? kept->path : std::filesystem::path();
}

Task<CommandReply> save_attachment(CommandContext ctx, json /*args*/) {
  const RawRequest& request = ctx.request();
  Result<std::string> thread_id = save_header(request, "thread-id");
  if (!thread_id) co_return command_failure(thread_id.error().what());
  Task<Status> checking = refuse_channel_thread(database::app::app_database_of(ctx.app()), *thread_id);
  Status not_owned = co_await std::move(checking);
  if (!not_owned) co_return command_failure(not_owned.error().what());
  Result<std::string> id = save_header(request, "id");
  if (!id) co_return command_failure(id.error().what());
  Result<std::string> filename = save_header(request, "filename");
  if (!filename) co_return command_failure(filename.error().what());
  if (!request.body) co_return command_failure("save_attachment: expected a raw attachment body");
  Result<std::string> saved = chat::save_attachment_bytes(*thread_id, *id, *filename, *request.body);
  if (!saved) co_return command_failure(saved.error().message());
  co_return nlohmann::ordered_json(std::move(*saved));
}

Task<CommandReply> read_file(CommandContext /*ctx*/, json args) {
  auto read = [path = args.at("path").get<std::string>()] { return chat::read_attachment_file(path); };
  Result<Bytes> bytes = co_await run_blocking(std::move(read));
  if (!bytes) co_return command_failure(bytes.error().message());
  co_return raw_bytes_reply(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

Task<CommandReply> extract_attachment_text(CommandContext ctx, json args) {
  if (byte_argument_size(args.at("bytes")) > chat::builtin_attachment_policy().max_bytes) {
    co_return command_failure("Attachment exceeds the 10 MiB file limit");
  }
  chat::PreparationPermit permit = co_await chat::acquire_preparation_permit();
  auto extract = [program = attachment_worker_program(ctx), filename = args.at("filename").get<std::string>(),
                  bytes = byte_argument(args.at("bytes"))] { return document_text(program, filename, bytes); };
  Result<std::optional<std::string>> text = co_await run_blocking(std::move(extract));
  permit.reset();
  if (!text) co_return command_failure(text.error().what());
  if (!*text) co_return nlohmann::ordered_json(nullptr);
  co_return nlohmann::ordered_json(std::move(**text));
}

Task<CommandReply> delete_thread_attachments(CommandContext ctx, json args) {
  std::string thread_id = args.at("threadId").get<std::string>();
  Result<database::app::AppDatabase> db = database::app::app_database_of(ctx.app());
  Task<Status> checking = refuse_channel_thread(db, thread_id);
  Status not_owned = co_await std::move(checking);
  if (!not_owned) co_return command_failure(not_owned.error().what());
  // Another chat whose id names the same folder keeps its attachments and artifacts there: the folder
  // stays until the last of them goes.
  auto look = [thread_id](database::Connection& c) { return database::app::thread_folder_shared(c, thread_id); };
  Result<bool> shared = co_await db->call(std::move(look));
  if (!shared) co_return command_failure(shared.error().what());
  if (*shared) co_return nlohmann::ordered_json(nullptr);
  auto remove = [thread_id] { return chat::remove_thread_folder(thread_id); };
  Status removed = co_await run_blocking(std::move(remove));
  if (!removed) co_return command_failure(removed.error().message());
  co_return nlohmann::ordered_json(nullptr);
}

}  // namespace tavrin::app::commands
