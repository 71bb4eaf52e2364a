// Page paths and change events: the one mapping from a page slug to its file under a vault root, and
// the interface event "memory:vault-changed" with which the web interface learns that a page or a
// folder of a vault changed.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "memory/infra/folders.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::memory::vault {

// Top-level vault folders that never hold pages; a slug under one of them is refused.
inline constexpr std::string_view kReservedFolderSlug = "page path lies in a reserved vault folder";
inline constexpr std::string_view kHiddenNameSlug = "page path has a hidden name (one beginning with \".\")";

// `<canonical vault root>/<slug>.md`, once the slug passes the portable-path rules, lies outside the
// reserved folders (raw/, attachments/, skills/, .db/, .obsidian/), holds no name beginning with "."
// and its existing part stays inside the root. Refusals carry the code "invalid_input".
[[nodiscard]] Result<std::filesystem::path> vault_page_path(const VaultHandle& vault, std::string_view slug);

// Page files are reached one component at a time without following links: a link on the way to a
// page, or a handle's root that is one (handles resolve their roots), is refused (code "invalid_input").
inline constexpr std::string_view kLinkInPagePath = "page path contains a symbolic link";

// The vault root opened as a folder.
[[nodiscard]] Result<platform::UniqueFd> open_vault_root(const std::filesystem::path& root);
// The folder that holds the last component of `relative`, opened beneath `root_fd`; with `create`,
// missing folders are made (owner-only).
[[nodiscard]] Result<platform::UniqueFd> open_page_folder(int root_fd, const std::filesystem::path& relative,
                                                          bool create);
// A system error as a cause: the system's text with the code "errno:<n>".
Error page_os_error(int errnum);

// {op, parent, slug, vault} to the vault's application, when it has one (`parent`: the slug before its
// last "/", else ""); never fails.
void emit_vault_changed(const VaultHandle& vault, std::string_view slug, std::string_view op);

}  // namespace tavrin::memory::vault
