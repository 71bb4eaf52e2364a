#include "chat/attachments.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "chat/attachment_policy.hpp"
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
  const size_t slash = filename.find_last_of("/\\");
  const std::string_view last = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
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

Result<std::string> save_attachment_bytes(std::string_view thread_id, std::string_view attachment_id,
                                          std::string_view filename, std::string_view body) {
  if (body.size() > builtin_attachment_policy().max_bytes) return fail("Attachment exceeds the 10 MiB file limit");
  TAVRIN_ASSIGN_OR_RETURN(fs::path folder, thread_attachments_dir(thread_id));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  TAVRIN_ASSIGN_OR_RETURN(fs::path path,
                          database::storage::resolve_storage_path(folder, stored_attachment_name(attachment_id, filename)));
  // The name lies inside the folder; a link put in its place is not followed.
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(std::strerror(errno));
  while (!body.empty()) {
    const ssize_t n = ::write(fd.get(), body.data(), body.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    body.remove_prefix(static_cast<size_t>(n));
  }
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
