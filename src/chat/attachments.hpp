// The thread folders below the profile ("chats"/<safe thread id>, with "attachments" and "artifacts"),
// the stored name of a saved attachment, and the file work of the attachment commands.
//
//   auto folder = thread_attachments_dir("chat/42");  // <profile>/chats/chat_42/attachments
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::chat {

// "tavrin_home unavailable" when the signed-in account's profile folder cannot be found. Creates nothing.
[[nodiscard]] Result<std::filesystem::path> thread_chat_dir(std::string_view thread_id);
[[nodiscard]] Result<std::filesystem::path> thread_attachments_dir(std::string_view thread_id);
// ASCII letters, digits and '-' kept, every other character one '_'; "thread" for an empty result.
std::string sanitize_thread_id(std::string_view text);

// The safe extension of the last path component of `filename` ("bin" when it has none).
std::string attachment_file_extension(std::string_view filename);
// <safe id>.<safe extension>
std::string stored_attachment_name(std::string_view attachment_id, std::string_view filename);

inline constexpr uint64_t kReadFileLimit = 26'214'400;

// The thread's attachments folder (O_PATH), made with its missing parents (0700) and opened beneath the
// profile folder without following a link. A link on the way fails with a text that names the folder and
// says what to do; other failures give the system's text.
[[nodiscard]] Result<platform::UniqueFd> open_thread_attachments_dir(std::string_view thread_id);
// Saving after the header and ownership checks: the size limit, the folder (made beneath the profile
// folder, a link on the way refused), the storage-root check of the stored name, the write, which replaces
// an earlier file of the name whole. The full path as text.
[[nodiscard]] Result<std::string> save_attachment_bytes(std::string_view thread_id, std::string_view attachment_id,
                                                       std::string_view filename, std::string_view body);
// A file the read policy admits, at most 25 MiB; failures start with "read_file: ".
[[nodiscard]] Result<Bytes> read_attachment_file(const std::filesystem::path& path);
// Removes the thread's folder with everything in it; a folder that is not there is no error.
[[nodiscard]] Status remove_thread_folder(std::string_view thread_id);

}  // namespace tavrin::chat
