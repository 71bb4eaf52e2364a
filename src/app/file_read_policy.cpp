#include "app/file_read_policy.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <string>

#include <nlohmann/json.hpp>

#include "app/storage_path.hpp"
#include "core/text.hpp"
#include "platform/owner_only.hpp"

namespace tavrin::app {
namespace {

namespace fs = std::filesystem;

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

// The kernel's device, process and system trees are this platform's device namespace: their entries
// are views of devices and of other processes, not the user's files.
constexpr std::array<std::string_view, 3> kDeviceRoots = {"dev", "proc", "sys"};

template <std::size_t N>
nlohmann::ordered_json string_array(const std::array<std::string_view, N>& items) {
  auto out = nlohmann::ordered_json::array();
  for (auto item : items) out.push_back(std::string(item));
  return out;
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
    // Separators never reach a component here; the check names the rule the components must keep.
    if (!is_valid_utf8(name) || name.find('/') != std::string::npos || !check_portable_relative_path(name))
      return fail(std::string(kUnsupportedFileName), "permission_denied");
  }
  return {};
}

}  // namespace

Result<platform::UniqueFd> open_regular_file(const fs::path& path) {
  TAVRIN_RETURN_IF_ERROR(check_path_shape(path));
  auto opened = platform::open_regular_file_no_links(path);
  // A link is what the Windows rules call a name-surrogate reparse point: refused as no regular file.
  if (!opened && opened.error().code() == "refused_path_type")
    return fail(std::string(kNotARegularFile), "invalid_input");
  return opened;
}

Result<fs::path> resolve_final_path(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(errno_error("resolve the final path", errno));
  TAVRIN_ASSIGN_OR_RETURN(fs::path target, platform::final_path(fd));
  // A removed file reads back as "<old path> (deleted)", a pipe or socket as "pipe:[n]": neither is a
  // path a caller could check.
  if (st.st_nlink == 0 || !target.is_absolute()) return fail(std::string(kNoFinalPathMapping), "unsupported");
  return target;
}

std::span<const ExtensionKind> readable_extension_kinds() { return kExtensionKinds; }

nlohmann::ordered_json read_policy_descriptor() {
  auto ext_kinds = nlohmann::ordered_json::array();
  for (const auto& entry : kExtensionKinds)
    ext_kinds.push_back(nlohmann::ordered_json::array({std::string(entry.extension), std::string(entry.kind)}));
  nlohmann::ordered_json sensitive;
  sensitive["exact"] = string_array(kSensitiveExact);
  sensitive["prefix"] = string_array(kSensitivePrefix);
  sensitive["suffix"] = string_array(kSensitiveSuffix);
  nlohmann::ordered_json descriptor;
  descriptor["ext_kinds"] = std::move(ext_kinds);
  descriptor["sensitive"] = std::move(sensitive);
  return descriptor;
}

}  // namespace tavrin::app
