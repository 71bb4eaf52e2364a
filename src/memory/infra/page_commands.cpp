#include "memory/infra/page_commands.hpp"

#include <exception>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "memory/infra/folders.hpp"
#include "memory/vault/page.hpp"
#include "memory/vault/write.hpp"

namespace tavrin::memory {

namespace fs = std::filesystem;
using nlohmann::json;

namespace page_commands_impl {

// The page write's own text: the outermost message, except that a database failure keeps the database's
// error after "sqlite call".
std::string put_failure_text(const Error& error) {
  if (!error.context().empty() && error.context().back() == "sqlite call") return error.what();
  return database::vault::outer_text(error);
}

std::optional<std::string> text_member(const json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

struct Candidate {
  std::string relative;
  fs::file_time_type time;
};

}  // namespace page_commands_impl

using namespace page_commands_impl;

Task<Status> memory_write_page(VaultHandle runtime_vault, json payload) {
  const std::string vault_name = payload.at("vault").get<std::string>();
  const std::string slug = payload.at("slug").get<std::string>();
  const std::string body = payload.at("body").get<std::string>();
  const json& frontmatter = payload.at("frontmatter");

  Result<fs::path> folder = memory_dir_child(vault_name);
  if (!folder) co_return fail(folder.error().what());
  if (auto checked = checked_storage_path(*folder, slug + ".md"); !checked) co_return fail(checked.error().what());

  std::string title = text_member(frontmatter, "title").value_or(title_from_slug(slug));
  std::string kind = text_member(frontmatter, "kind").value_or("note");

  std::string yaml;
  try {
    yaml = vault::json_to_yaml(frontmatter);
  } catch (const std::exception& error) {
    co_return fail(error.what());
  }
  if (!yaml.ends_with('\n')) yaml.push_back('\n');
  const std::string text = "---\n" + yaml + "---\n" + std::string(trim_unicode_space_end(body)) + "\n";

  vault::VaultPage page = vault::parse_vault_page(slug, text);
  page.title = std::move(title);
  page.kind = std::move(kind);
  Result<std::int64_t> written = co_await vault::put_vault_page(vault_handle_for(runtime_vault, *folder), std::move(page));
  if (!written) co_return fail(put_failure_text(written.error()));
  co_return Status{};
}

Result<std::optional<std::string>> pick_landing_page(const fs::path& vault_folder) {
  std::vector<fs::path> folders{vault_folder};
  bool root_index = false;
  std::optional<Candidate> best;
  while (!folders.empty()) {
    const fs::path folder = std::move(folders.back());
    folders.pop_back();
    const bool at_root = folder == vault_folder;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail(ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return fail(ec.message());
      const fs::directory_entry& entry = *it;
      const std::string name = lossy_utf8(entry.path().filename().native());
      if (name.starts_with('.')) continue;
      if (at_root && (name == "raw" || name == "skills" || name == "attachments")) continue;
      const fs::file_status status = entry.symlink_status(ec);
      if (ec) return fail(ec.message());
      if (fs::is_symlink(status)) continue;
      if (fs::is_directory(status)) {
        folders.push_back(entry.path());
        continue;
      }
      if (!name.ends_with(".md")) continue;
      if (name == "index.md") {
        if (at_root) root_index = true;
        continue;
      }
      const fs::file_time_type time = entry.last_write_time(ec);
      if (ec) return fail(ec.message());
      std::string relative = lossy_utf8(entry.path().lexically_relative(vault_folder).generic_string());
      if (!best || time > best->time || (time == best->time && relative < best->relative)) {
        best = Candidate{std::move(relative), time};
      }
    }
    if (ec) return fail(ec.message());
  }
  std::string chosen;
  if (best) {
    chosen = std::move(best->relative);
  } else if (root_index) {
    chosen = "index.md";
  } else {
    return std::optional<std::string>();
  }
  if (auto checked = checked_storage_path(vault_folder, chosen); !checked) return fail(checked.error().what());
  chosen.resize(chosen.size() - 3);
  return std::optional<std::string>(std::move(chosen));
}

Task<Result<std::optional<std::string>>> memory_default_page(std::string vault) {
  auto search = [vault = std::move(vault)]() -> Result<std::optional<std::string>> {
    TAVRIN_ASSIGN_OR_RETURN(fs::path folder, memory_dir_child(vault));
    return pick_landing_page(folder);
  };
  try {
    co_return co_await run_blocking(std::move(search));
  } catch (const std::exception& error) {
    co_return fail(error.what());
  }
}

}  // namespace tavrin::memory
