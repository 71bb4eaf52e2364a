#include "chat/attachments.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "chat/attachment_policy.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "database/app/chat.hpp"
#include "database/storage/storage_path.hpp"
#include "platform/account_context.hpp"
#include "platform/owner_only.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::chat {
namespace fs = std::filesystem;

std::string sanitize_thread_id(std::string_view text) { return database::app::sanitize_thread_id(text); }

Result<fs::path> thread_chat_dir(std::string_view thread_id) {
  auto profile = platform::current_profile_dir();
  if (!profile) return fail("tavrin_home unavailable");
  return *profile / "chats" / sanitize_thread_id(thread_id);
}

Result<fs::path> thread_attachments_dir(std::string_view thread_id) {
  TAVRIN_ASSIGN_OR_RETURN(fs::path chat, thread_chat_dir(thread_id));
  return chat / "attachments";
}

std::string attachment_file_extension(std::string_view filename) {
  // The last component as a path reads it: separators at the end and "." components after the first
  // name nothing ("notes.txt/" and "notes.txt/." are notes.txt).
  std::string_view rest = filename;
  std::string_view last;
  while (true) {
    while (!rest.empty() && (rest.back() == '/' || rest.back() == '\\')) rest.remove_suffix(1);
    const size_t slash = rest.find_last_of("/\\");
    last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (last != "." || slash == std::string_view::npos) break;
    rest = rest.substr(0, slash);
  }
  const size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "bin";
  const std::string_view extension = last.substr(dot + 1);
  if (extension.empty() || !is_valid_utf8(extension)) return "bin";
  // The same character rule as thread ids, without its empty-name default.
  std::string safe;
  size_t i = 0;
  while (i < extension.size()) {
    size_t length = 1;
    (void)decode_utf8_at(extension, i, length);
    const char c = extension[i];
    const bool keep = length == 1 && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
    safe += keep ? c : '_';
    i += length;
  }
  return safe;
}

std::string stored_attachment_name(std::string_view attachment_id, std::string_view filename) {
  return sanitize_thread_id(attachment_id) + "." + attachment_file_extension(filename);
}

namespace {

// The operating system's text for a failure of the walk, and for a link on the way what to do about it.
Error folder_failure(const Error& error, const fs::path& folder) {
  if (error.code() == "refused_path_type") {
    return Error("Attachment not saved: a folder on the way to " + folder.string() +
                 " is a symbolic link, which is not followed; replace it with a real folder and try again");
  }
  if (error.code().starts_with("errno:")) return Error(std::strerror(std::atoi(error.code().c_str() + 6)));
  return error;
}

// Writes `name` in the open folder `dir` whole or not at all, so a failed or interrupted save never leaves a
// torn attachment in its place.
Status replace_in_folder(int dir, const std::string& name, std::string_view body) {
  FolderReplaceOptions options;
  options.attempts = 8;
  options.temporary_name = [&name]() -> Result<std::string> {
    TAVRIN_ASSIGN_OR_RETURN(std::string suffix, random_name(12));
    return "." + name + ".tmp-" + suffix;
  };
  auto replaced = tavrin::replace_in_folder(dir, name, byte_view(body), options);
  if (replaced) return {};
  if (replaced.error().step == FolderReplaceFailure::Step::name) return fail(replaced.error().cause);
  return fail(std::strerror(replaced.error().error));
}

}  // namespace

Result<platform::UniqueFd> open_thread_attachments_dir(std::string_view thread_id) {
  auto profile = platform::current_profile_dir();
  if (!profile) return fail("tavrin_home unavailable");
  const fs::path relative = fs::path("chats") / sanitize_thread_id(thread_id) / "attachments";
  // The profile folder is taken as it is; below it the folders are made and opened without following a
  // link, so a chats folder replaced by a link cannot put files outside the program's storage.
  if (auto made = ensure_private_dir_through_link(*profile); !made) return fail(std::move(made).error());
  platform::UniqueFd root(::open(profile->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return fail(std::strerror(errno));
  auto dir = platform::make_dirs_beneath(root.get(), relative);
  if (!dir) return fail(folder_failure(dir.error(), *profile / relative));
  return std::move(*dir);
}

Result<std::string> save_attachment_bytes(std::string_view thread_id, std::string_view attachment_id,
                                          std::string_view filename, std::string_view body) {
  if (body.size() > builtin_attachment_policy().max_bytes) return fail("Attachment exceeds the 10 MiB file limit");
  TAVRIN_ASSIGN_OR_RETURN(fs::path folder, thread_attachments_dir(thread_id));
  TAVRIN_ASSIGN_OR_RETURN(platform::UniqueFd dir, open_thread_attachments_dir(thread_id));
  const std::string name = stored_attachment_name(attachment_id, filename);
  TAVRIN_ASSIGN_OR_RETURN(fs::path path, database::storage::resolve_storage_path(folder, name));
  TAVRIN_RETURN_IF_ERROR(replace_in_folder(dir.get(), name, body));
  return lossy_utf8(path.string());
}

Result<Bytes> read_attachment_file(const fs::path& path) {
  auto fd = database::storage::open_file_for_read(path);
  if (!fd) return fail("read_file: " + fd.error().what());
  auto bytes = database::storage::read_file_with_limit(fd->get(), kReadFileLimit);
  if (!bytes) return fail("read_file: " + bytes.error().what());
  return std::move(*bytes);
}

Status remove_thread_folder(std::string_view thread_id) {
  auto profile = platform::current_profile_dir();
  if (!profile) return fail("tavrin_home unavailable");
  return platform::remove_tree_beneath(*profile, fs::path("chats") / sanitize_thread_id(thread_id));
}

}  // namespace tavrin::chat
