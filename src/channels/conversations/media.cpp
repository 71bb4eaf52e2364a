#include "channels/conversations/media.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "chat/attachment_policy.hpp"
#include "channels/conversations/service.hpp"
#include "chat/attachments.hpp"
#include "core/control_characters.hpp"
#include "core/text.hpp"
#include "database/storage/storage_path.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::channels {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kDeleteFailed =
    "Some saved attachments could not be deleted. Close any application using them and try again.";
constexpr std::string_view kCleanupFailed = "Attachment storage cleanup failed.";

// Whether `path` is `root` itself or lies below it, comparing whole components.
bool inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// The name joined under the folder once it passes the portable-name rule. Links are not followed here:
// what an open reaches is checked by its final path.
Result<fs::path> stored_name_path(const fs::path& folder, std::string_view name) {
  if (!database::storage::check_portable_relative_path(name)) return fail("invalid");
  return folder / fs::path(name);
}

// Opens a stored file for reading, following links, and only when it is a regular file.
Result<platform::UniqueFd> open_stored_file(const fs::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail("missing");
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return fail("not a regular file");
  return fd;
}

// The file's final path, which must lie in `root` (canonical); `outside` is the refusal text.
Status check_final_inside(int fd, const fs::path& root) {
  auto final_path = database::storage::resolve_final_path(fd);
  if (!final_path) return fail("The attachment cannot be read");
  if (!inside(*final_path, root)) return fail("The attachment is outside this conversation.");
  return {};
}

// Files kept in one folder: the names some prepared document uses, and the attachment ids whose files
// the preparation writes there.
struct SweptFolder {
  std::set<fs::path> named;
  std::set<std::string> owners;
};

// Whether the preparation of one of `owners` wrote a file of this name: the attachment id followed by
// "." (the staged, committed and typed files) or by "-" (derived frames). Everything else in the folder
// is someone else's: the desktop's attachments of a chat sharing the folder, or what an adopted thread
// kept from before it became a conversation.
bool written_by_preparation(const std::string& name, const std::set<std::string>& owners) {
  for (std::size_t end = name.find_first_of(".-"); end != std::string::npos; end = name.find_first_of(".-", end + 1)) {
    if (owners.contains(name.substr(0, end))) return true;
  }
  return false;
}

}  // namespace

Result<fs::path> attachment_storage_path(std::string_view thread_id, std::string_view name) {
  TAVRIN_ASSIGN_OR_RETURN(fs::path folder, chat::thread_attachments_dir(thread_id));
  auto path = database::storage::resolve_storage_path(folder, name);
  if (!path) return fail("Invalid saved attachment path.");
  return *path;
}

namespace {

// The path to delete for a stored name. A stored file replaced by a link to nothing or to somewhere outside
// the folder fails the name's check, which would fail the clear on every try and leave its row cleared for
// good; the link itself is the program's own name in its own folder, and unlink(2) removes the link without
// following it. The folders on the way must still pass the check: only the last name may be such a link.
Result<fs::path> removable_storage_path(std::string_view thread_id, std::string_view name) {
  Result<fs::path> checked = attachment_storage_path(thread_id, name);
  if (checked || !database::storage::check_portable_relative_path(name)) return checked;
  auto folder = chat::thread_attachments_dir(thread_id);
  if (!folder) return checked;
  const fs::path relative(name);
  fs::path holder;
  if (relative.has_parent_path()) {
    auto resolved = database::storage::resolve_storage_path(*folder, relative.parent_path().string());
    if (!resolved) return checked;
    holder = std::move(*resolved);
  } else {
    std::error_code ec;
    holder = fs::canonical(*folder, ec);
    if (ec) return checked;
  }
  const fs::path link = holder / relative.filename();
  struct stat st {};
  if (::lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return checked;
  return link;
}

}  // namespace

Result<std::string> system_opener_path(int fd) {
  TAVRIN_ASSIGN_OR_RETURN(fs::path final_path, database::storage::resolve_final_path(fd));
  if (!final_path.is_absolute()) return fail("System opener requires an absolute file path");
  for (const fs::path& component : final_path.relative_path()) {
    const std::string name = component.string();
    if (name == "." || name == ".." || name.empty()) return fail("System opener requires a resolved file path");
    if (!is_valid_utf8(name)) return fail("File path is not valid Unicode");
    if (name.find('/') != std::string::npos) return fail("File path changes meaning outside the verbatim namespace");
    // The folders above the profile are the user's own, and a Windows device name ("aux"), a ':' or a
    // trailing dot is an ordinary Linux name there; the program's own names passed the portable rule
    // before the open. Only a control character, which would break the path's line where it is shown
    // or handed on, is refused.
    if (has_control_character(name)) return fail(std::string(database::storage::kNonportableFilename));
  }
  return final_path.string();
}

Result<json> resolve_saved_attachment_path(std::string_view thread_id, const json& value) {
  if (!value.is_string()) return fail("Invalid attachment path");
  TAVRIN_ASSIGN_OR_RETURN(fs::path folder, chat::thread_attachments_dir(thread_id));
  auto path = stored_name_path(folder, value.get_ref<const std::string&>());
  if (!path) return fail("Invalid saved attachment path.");
  auto fd = open_stored_file(*path);
  if (!fd) return fail("The saved attachment is missing. Send it again in this conversation.");
  if (!database::storage::resolve_final_path(fd->get())) return fail("The attachment cannot be read");
  std::error_code ec;
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return fail("Attachment storage is unavailable");
  TAVRIN_RETURN_IF_ERROR(check_final_inside(fd->get(), root));
  auto opener = system_opener_path(fd->get());
  if (!opener) return fail("The attachment cannot be read");
  return json(*opener);
}

void localize_attachment_paths(std::string_view thread_id, json& message) {
  if (!message.is_object()) return;
  auto parts = message.find("parts");
  if (parts == message.end() || !parts->is_array()) return;
  for (json& part : *parts) {
    if (!part.is_object() || part.value("type", json()) != "data-channel-attachment") continue;
    auto data_it = part.find("data");
    if (data_it == part.end() || !data_it->is_object()) continue;
    json& data = *data_it;
    if (data.value("status", json()) != "ready") {
      for (const char* key : {"path", "previewPath", "imagePaths"}) data.erase(key);
      continue;
    }
    std::optional<std::string> failure;
    auto resolve = [&](const json& value) -> json {
      auto resolved = resolve_saved_attachment_path(thread_id, value);
      if (resolved) return *resolved;
      failure = resolved.error().message();
      return nullptr;
    };
    // A document without a preview (or without a file) stores null there: nothing to resolve.
    for (const char* key : {"path", "previewPath"}) {
      if (data.contains(key) && !data[key].is_null()) data[key] = resolve(data[key]);
    }
    if (data.contains("imagePaths") && data["imagePaths"].is_array()) {
      json images = json::array();
      for (const json& image : data["imagePaths"]) images.push_back(resolve(image));
      data["imagePaths"] = std::move(images);
    }
    if (failure) {
      data["status"] = "failed";
      data["error"] = *failure;
      for (const char* key : {"path", "previewPath", "imagePaths", "extractedText"}) data.erase(key);
    }
  }
}

Status verify_saved_attachment_files(const fs::path& folder, const json& file_hashes) {
  return chat::verify_attachment_file_hashes(folder, file_hashes);
}

Task<Status> remove_cleared_attachment_files(database::app::AppDatabase db, std::vector<ClearedAttachment> entries) {
  for (const ClearedAttachment& entry : entries) {
    auto remove = [thread_id = entry.thread_id, names = entry.paths]() -> Status {
      // With the whole folder gone its files are gone too; resolving a name below it would fail on the
      // missing folder and keep the row from ever being reset.
      TAVRIN_ASSIGN_OR_RETURN(fs::path folder, chat::thread_attachments_dir(thread_id));
      std::error_code ec;
      const bool folder_gone = fs::symlink_status(folder, ec).type() == fs::file_type::not_found;
      for (const std::string& name : names) {
        if (folder_gone) {
          if (!database::storage::check_portable_relative_path(name)) return fail("Invalid saved attachment path.");
          continue;
        }
        TAVRIN_ASSIGN_OR_RETURN(fs::path path, removable_storage_path(thread_id, name));
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(std::string(kDeleteFailed));
      }
      return {};
    };
    Status removed = co_await run_blocking(std::move(remove));
    if (!removed) co_return removed;
    auto reset = [id = entry.attachment_id](database::Connection& c) { return reset_cleared_attachment(c, id); };
    Result<std::int64_t> done = co_await db.call(std::move(reset));
    if (!done) co_return std::unexpected(done.error());
  }
  co_return Status{};
}

Task<Status> cleanup_attachment_storage(database::app::AppDatabase db) {
  auto listing = [](database::Connection& c) { return list_referenced_attachment_files(c); };
  Result<std::vector<ConversationAttachmentFiles>> referenced = co_await db.call(std::move(listing));
  if (!referenced) co_return std::unexpected(referenced.error());
  // Thread ids that differ only in characters the folder name replaces share a folder: what any of
  // their documents names is kept there, and only files of their own attachments are swept.
  std::map<fs::path, SweptFolder> kept;
  for (const ConversationAttachmentFiles& conversation : *referenced) {
    auto folder = chat::thread_attachments_dir(conversation.thread_id);
    if (!folder) co_return fail(std::string(kCleanupFailed));
    SweptFolder& swept = kept[*folder];
    for (const std::string& name : conversation.paths) swept.named.insert(fs::path(name).lexically_normal());
    for (const std::string& id : conversation.attachment_ids) {
      swept.owners.insert(id);
      swept.owners.insert(chat::sanitize_thread_id(id));  // derived frames carry the id made path-safe
    }
  }
  auto sweep = [kept = std::move(kept)]() -> Status {
    for (const auto& [folder, swept] : kept) {
      const std::set<fs::path>& names = swept.named;
      std::error_code ec;
      // The sweep deletes what it lists: a chats, thread or attachment folder that is a link would lead
      // it into folders of the user's own.
      const fs::file_status own = fs::symlink_status(folder, ec);
      if (ec || own.type() == fs::file_type::not_found) {
        if (ec && ec != std::errc::no_such_file_or_directory) return fail(std::string(kCleanupFailed));
        continue;
      }
      const fs::file_status thread = fs::symlink_status(folder.parent_path(), ec);
      if (ec || !fs::is_directory(own) || fs::is_symlink(thread)) return fail(std::string(kCleanupFailed));
      const fs::file_status chats = fs::symlink_status(folder.parent_path().parent_path(), ec);
      if (ec || fs::is_symlink(chats)) return fail(std::string(kCleanupFailed));
      fs::directory_iterator entries(folder, ec);
      if (ec == std::errc::no_such_file_or_directory) continue;
      for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
        const fs::directory_entry& entry = *entries;
        if (names.contains(entry.path().filename())) continue;
        if (!written_by_preparation(entry.path().filename().string(), swept.owners)) continue;
        const fs::file_status status = entry.symlink_status(ec);
        if (ec) return fail(std::string(kCleanupFailed));
        if (fs::is_directory(status)) continue;
        if (::unlink(entry.path().c_str()) != 0 && errno != ENOENT) {
          return fail("An uncommitted attachment could not be removed.");
        }
      }
      if (ec) return fail(std::string(kCleanupFailed));
    }
    return {};
  };
  co_return co_await run_blocking(std::move(sweep));
}

Task<Status> cleanup_service_attachment_storage(SharedConversationService service) {
  co_return co_await cleanup_attachment_storage(service->database);
}

}  // namespace tavrin::channels
