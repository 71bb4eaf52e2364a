#include "memory/vault/paths.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "database/storage/storage_path.hpp"

namespace tavrin::memory::vault {

namespace paths_impl {

constexpr std::array<std::string_view, 5> kReservedFolders = {"raw", "attachments", "skills", ".db", ".obsidian"};

Error link_refused() { return Error(std::string(kLinkInPagePath), "invalid_input"); }

}  // namespace paths_impl

using namespace paths_impl;

Result<std::filesystem::path> vault_page_path(const VaultHandle& vault, std::string_view slug) {
  TAVRIN_RETURN_IF_ERROR(database::storage::check_portable_relative_path(slug));
  if (std::size_t slash = slug.find('/'); slash != std::string_view::npos) {
    for (std::string_view reserved : kReservedFolders) {
      if (slug.substr(0, slash) == reserved) return fail(std::string(kReservedFolderSlug), "invalid_input");
    }
  }
  // The scan and the watcher never see a file or folder whose name begins with "." (the vault's own and
  // the editors' folders): a page written there would be indexed once and then never read again.
  for (std::size_t start = 0; start < slug.size();) {
    if (slug[start] == '.') return fail(std::string(kHiddenNameSlug), "invalid_input");
    const std::size_t slash = slug.find('/', start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return database::storage::resolve_storage_path(vault.root, std::string(slug) + ".md");
}

Error page_os_error(int errnum) { return Error(std::strerror(errnum), "errno:" + std::to_string(errnum)); }

Result<platform::UniqueFd> open_vault_root(const std::filesystem::path& root) {
  platform::UniqueFd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) return fd;
  const int err = errno;
  struct stat st{};
  if (err == ELOOP || (err == ENOTDIR && ::lstat(root.c_str(), &st) == 0 && S_ISLNK(st.st_mode))) {
    return fail(link_refused());
  }
  return fail(page_os_error(err));
}

Result<platform::UniqueFd> open_page_folder(int root_fd, const std::filesystem::path& relative, bool create) {
  platform::UniqueFd current(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (!current) return fail(page_os_error(errno));
  const std::filesystem::path folders = relative.parent_path();
  for (const auto& part : folders) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (name == "..") return fail(std::string(database::storage::kEmptyComponent), "invalid_input");
    constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = ::openat(current.get(), name.c_str(), kFlags);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(current.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return fail(page_os_error(errno));
      next = ::openat(current.get(), name.c_str(), kFlags);
    }
    if (next < 0) {
      const int err = errno;
      struct stat st{};
      if (err == ELOOP ||
          (err == ENOTDIR && ::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))) {
        return fail(link_refused());
      }
      return fail(page_os_error(err));
    }
    current.reset(next);
  }
  return current;
}

void emit_vault_changed(const VaultHandle& vault, std::string_view slug, std::string_view op) {
  if (!vault.app) return;
  std::size_t slash = slug.rfind('/');
  nlohmann::ordered_json payload{{"op", op},
                                 {"parent", slash == std::string_view::npos ? std::string_view() : slug.substr(0, slash)},
                                 {"slug", slug},
                                 {"vault", vault.name}};
  (void)vault.app->emit("memory:vault-changed", payload);  // nobody listening is no failure
}

}  // namespace tavrin::memory::vault
