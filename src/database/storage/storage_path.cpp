#include "database/storage/storage_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/control_characters.hpp"
#include "core/text.hpp"
#include "database/storage/private_storage.hpp"
#include "platform/owner_only.hpp"

namespace tavrin::database::storage {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNonportableCharacters = "\"*:<>?\\|";

constexpr std::array<ExtensionKind, 65> kExtensionKinds = {{
    {"png", "image"},   {"jpg", "image"},   {"jpeg", "image"},     {"gif", "image"},   {"webp", "image"},
    {"bmp", "image"},   {"tiff", "image"},  {"svg", "image"},      {"pdf", "pdf"},     {"docx", "file"},
    {"doc", "file"},    {"odt", "file"},    {"rtf", "code"},       {"txt", "code"},    {"md", "markdown"},
    {"markdown", "markdown"}, {"epub", "file"}, {"pptx", "file"},  {"ppt", "file"},    {"xlsx", "file"},
    {"xls", "file"},    {"ods", "file"},    {"csv", "code"},       {"tsv", "code"},    {"json", "code"},
    {"xml", "code"},    {"yaml", "code"},   {"yml", "code"},       {"html", "html"},   {"htm", "html"},
    {"py", "code"},     {"js", "code"},     {"ts", "code"},        {"tsx", "code"},    {"jsx", "code"},
    {"rs", "code"},     {"go", "code"},     {"java", "code"},      {"kt", "code"},     {"c", "code"},
    {"cc", "code"},     {"cpp", "code"},    {"h", "code"},         {"hpp", "code"},    {"rb", "code"},
    {"php", "code"},    {"swift", "code"},  {"sh", "code"},        {"bash", "code"},   {"zsh", "code"},
    {"sql", "code"},    {"css", "code"},    {"scss", "code"},      {"toml", "code"},   {"ini", "code"},
    {"mp3", "file"},    {"wav", "file"},    {"m4a", "file"},       {"flac", "file"},   {"ogg", "file"},
    {"opus", "file"},   {"heic", "file"},   {"heif", "file"},      {"caf", "file"},    {"mp4", "file"},
}};

constexpr std::array<std::string_view, 9> kSensitiveExact = {
    "config.yaml", "config.yml", "auth.json", "id_ecdsa", "id_dsa", ".npmrc", ".netrc", ".pgpass", ".htpasswd"};
constexpr std::array<std::string_view, 6> kSensitivePrefix = {".env",        "id_rsa",        "id_ed25519",
                                                              "credentials", "client_secret", "secrets"};
constexpr std::array<std::string_view, 8> kSensitiveSuffix = {".env", "_accesskeys.csv", ".pem", ".key",
                                                              ".ppk", ".p12",            ".pfx", ".keystore"};
constexpr std::array<std::string_view, 7> kSensitiveFolders = {".ssh",   ".aws",    ".kube",    ".gnupg",
                                                               ".azure", ".docker", "keychains"};

// The kernel's device, process and system trees are this platform's device namespace: their entries
// are views of devices and of other processes, not the user's files.
constexpr std::array<std::string_view, 3> kDeviceRoots = {"dev", "proc", "sys"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& items, std::string_view value) {
  return std::find(items.begin(), items.end(), value) != items.end();
}

bool is_reserved_device_name(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  std::transform(stem.begin(), stem.end(), stem.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" || stem == "CONOUT$")
    return true;
  if (!stem.starts_with("COM") && !stem.starts_with("LPT")) return false;
  std::string_view suffix = std::string_view(stem).substr(3);
  if (suffix.size() == 1 && suffix[0] >= '1' && suffix[0] <= '9') return true;
  // Superscript one, two and three.
  constexpr std::array<std::string_view, 3> kSuperscripts = {"\xC2\xB9", "\xC2\xB2", "\xC2\xB3"};
  return contains(kSuperscripts, suffix);
}

Status check_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return fail(std::string(kEmptyComponent), "invalid_input");
  if (name.back() == ' ' || name.back() == '.' || has_control_character(name) ||
      name.find_first_of(kNonportableCharacters) != std::string_view::npos)
    return fail(std::string(kNonportableFilename), "invalid_input");
  if (is_reserved_device_name(name)) return fail(std::string(kReservedDeviceName), "invalid_input");
  return {};
}

bool is_sensitive_file_name(std::string_view name) {
  if (name.empty()) return false;
  const std::string lower = ascii_lower(name);
  if (contains(kSensitiveExact, lower)) return true;
  for (auto prefix : kSensitivePrefix)
    if (lower.starts_with(prefix)) return true;
  for (auto suffix : kSensitiveSuffix)
    if (lower.ends_with(suffix)) return true;
  return false;
}

// The lower-cased text after the last '.' of the name; empty for no '.', only a leading one, or an
// extension that is not UTF-8.
std::string lower_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return {};
  std::string_view extension = std::string_view(name).substr(dot + 1);
  if (!is_valid_utf8(extension)) return {};
  return ascii_lower(extension);
}

bool is_readable_extension(std::string_view extension) {
  return std::any_of(kExtensionKinds.begin(), kExtensionKinds.end(),
                     [&](const ExtensionKind& entry) { return entry.extension == extension; });
}

Status check_path_shape(const fs::path& path) {
  if (!path.is_absolute()) return fail(std::string(kAbsolutePathRequired), "permission_denied");
  const fs::path normal = path.lexically_normal().relative_path();
  if (!normal.empty()) {
    for (auto root : kDeviceRoots)
      if (normal.begin()->native() == root) return fail(std::string(kAbsolutePathRequired), "permission_denied");
  }
  for (const auto& component : path.relative_path()) {
    const std::string& name = component.native();
    if (name.empty() || name == "." || name == "..") continue;
    // A user's file is taken by the names this file system holds: ':', '?', a trailing dot or "CON.txt" are
    // ordinary Linux names, and there are no device aliases outside the trees refused above. The portable
    // rule stays for the program's own storage names. Separators never reach a component here; the check
    // names the rule the components must keep.
    if (!is_valid_utf8(name) || name.find('/') != std::string::npos)
      return fail(std::string(kUnsupportedFileName), "permission_denied");
  }
  return {};
}

// True when `inner` is `outer` or lies below it, compared component by component.
bool starts_with_path(const fs::path& inner, const fs::path& outer) {
  auto it = inner.begin();
  for (const auto& part : outer) {
    if (part.empty()) continue;  // a trailing separator
    if (it == inner.end() || *it != part) return false;
    ++it;
  }
  return true;
}

}  // namespace

Error storage_os_error(std::string_view what, int errnum) {
  return Error(fmt::format("{}: {}", what, os_error_text(errnum)), fmt::format("errno:{}", errnum));
}

Status check_portable_relative_path(std::string_view relative) {
  std::size_t start = 0;
  while (true) {
    std::size_t slash = relative.find('/', start);
    TAVRIN_RETURN_IF_ERROR(check_component(relative.substr(start, slash - start)));
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

Result<fs::path> resolve_storage_path(const fs::path& root, std::string_view relative) {
  TAVRIN_RETURN_IF_ERROR(check_portable_relative_path(relative));
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return fail(storage_os_error(root.string(), ec.value()));
  const fs::path full = canonical_root / fs::path(std::string(relative));

  fs::path candidate = full;
  while (true) {
    struct stat st{};
    if (::lstat(candidate.c_str(), &st) != 0) {
      const int err = errno;
      if (err != ENOENT) return fail(storage_os_error(candidate.string(), err));
      fs::path parent = candidate.parent_path();
      if (parent == candidate || parent.empty()) return fail(std::string(kNoStorageAncestor), "invalid_input");
      candidate = std::move(parent);
      continue;
    }
    const fs::path resolved = fs::canonical(candidate, ec);
    if (ec) {
      if (S_ISLNK(st.st_mode) && ec.value() == ENOENT) return fail(std::string(kDanglingSymlink), "invalid_input");
      return fail(storage_os_error(candidate.string(), ec.value()));
    }
    if (!starts_with_path(resolved, canonical_root)) return fail(std::string(kEscapesStorageRoot), "invalid_input");
    return full;
  }
}

std::span<const ExtensionKind> readable_extension_kinds() { return kExtensionKinds; }
std::span<const std::string_view> sensitive_exact_names() { return kSensitiveExact; }
std::span<const std::string_view> sensitive_name_prefixes() { return kSensitivePrefix; }
std::span<const std::string_view> sensitive_name_suffixes() { return kSensitiveSuffix; }

bool is_sensitive_path(const fs::path& path) {
  for (const auto& component : path)
    if (contains(kSensitiveFolders, ascii_lower(component.native()))) return true;
  return is_sensitive_file_name(path.filename().native());
}

std::optional<std::string> check_file_read_policy(const fs::path& path) {
  if (!path.is_absolute()) return "path must be absolute";
  // A colon is an ordinary character of a Linux file name ("Meeting 10:30.txt"): there are no alternate data
  // streams it could name, so the policy does not refuse it.
  const std::string extension = lower_extension(path.filename().native());
  if (!is_readable_extension(extension)) return "extension not allowed (." + extension + ")";
  if (is_sensitive_path(path)) return "file is not readable";
  return std::nullopt;
}

Result<platform::UniqueFd> open_regular_file(const fs::path& path) {
  TAVRIN_RETURN_IF_ERROR(check_path_shape(path));
  // Links are followed: a user's file may well be reached through one. Where it leads must keep the
  // same rules, so a link cannot reach into /proc or /dev.
  TAVRIN_ASSIGN_OR_RETURN(platform::UniqueFd fd, platform::open_regular_file(path));
  TAVRIN_ASSIGN_OR_RETURN(fs::path final_path, resolve_final_path(fd.get()));
  const fs::path inside = final_path.relative_path();
  for (auto root : kDeviceRoots)
    if (!inside.empty() && inside.begin()->native() == root)
      return fail(std::string(kAbsolutePathRequired), "permission_denied");
  return fd;
}

Result<fs::path> resolve_final_path(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(storage_os_error("resolve the final path", errno));
  TAVRIN_ASSIGN_OR_RETURN(fs::path target, platform::final_path(fd));
  // A removed file reads back as "<old path> (deleted)", a pipe or socket as "pipe:[n]": neither is a
  // path a caller could check.
  if (st.st_nlink == 0 || !target.is_absolute()) return fail(std::string(kNoFinalPathMapping), "unsupported");
  return target;
}

Result<platform::UniqueFd> open_file_for_read(const fs::path& path) {
  if (auto refusal = check_file_read_policy(path)) return fail(std::move(*refusal), "permission_denied");
  TAVRIN_RETURN_IF_ERROR(check_path_shape(path));
  // A user's folder or file may be a link (a documents folder on another disk, a file kept elsewhere):
  // links are followed, and the resolved path must pass the same checks before anything is opened, so
  // that a link cannot lead the read into a refused place. The resolved path is then opened without
  // following links, so one put in place meanwhile fails the open rather than redirecting it.
  std::error_code ec;
  const fs::path folder = fs::canonical(path.parent_path(), ec);
  if (ec) return fail(storage_os_error("open file", ec.value()));
  fs::path resolved = folder / path.filename();
  if (struct stat st{}; ::lstat(resolved.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    resolved = fs::canonical(resolved, ec);
    if (ec) return fail(storage_os_error("open file", ec.value()));
  }
  if (auto refusal = check_file_read_policy(resolved)) return fail(std::move(*refusal), "permission_denied");
  TAVRIN_ASSIGN_OR_RETURN(platform::UniqueFd fd, open_regular_file(resolved));
  TAVRIN_ASSIGN_OR_RETURN(fs::path final_path, resolve_final_path(fd.get()));
  // The requested name may not be where the file really lies (a hard link, a folder moved meanwhile):
  // the policy must hold for the file actually held.
  if (auto refusal = check_file_read_policy(final_path)) return fail(std::move(*refusal), "permission_denied");
  return fd;
}

Result<Bytes> read_file_with_limit(int fd, std::uint64_t limit) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(storage_os_error("read file size", errno));
  if (static_cast<std::uint64_t>(st.st_size) > limit) return fail(std::string(kFileTooLarge), "invalid_data");
  // Sized from the metadata, not the limit: a small file under a large limit costs only its size.
  Bytes bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size) + 1);
  std::uint8_t chunk[64 * 1024];
  while (true) {
    // One byte past the limit is enough to learn that the file grew beyond it.
    const std::uint64_t remaining = limit - bytes.size();
    const std::size_t want = remaining >= sizeof chunk ? sizeof chunk : static_cast<std::size_t>(remaining) + 1;
    const ssize_t got = ::read(fd, chunk, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(storage_os_error("read file", errno));
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
    if (bytes.size() > limit) return fail(std::string(kFileTooLarge), "invalid_data");
  }
  return bytes;
}

}  // namespace tavrin::database::storage
