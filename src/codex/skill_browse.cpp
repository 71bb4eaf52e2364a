#include "codex/skill_browse.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "codex/skill_files.hpp"
#include "codex/skills.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

namespace tavrin::codex {

namespace fs = std::filesystem;

namespace {
namespace skill_browse_impl {

struct Entry {
  std::string path;
  std::string name;
  bool dir = false;
  std::uintmax_t size = 0;
};

Status collect(const fs::path& base, const fs::path& folder, std::vector<Entry>& out) {
  return visit_folder_entries(folder, {}, [&](const fs::directory_entry& found, fs::file_type type) -> Status {
    if (type == fs::file_type::symlink) return Status{};
    const fs::path& entry = found.path();
    auto relative = relative_path_text(base, entry);
    if (!relative) return fail("resolve skill file path");
    std::string path = std::move(*relative);
    if (path.empty()) return Status{};
    const bool dir = type == fs::file_type::directory;
    Entry item{path, lossy_utf8(entry.filename().string()), dir, 0};
    if (!dir) {
      std::error_code ec;
      item.size = found.file_size(ec);
      // Special files have no length to report.
      if (ec) item.size = 0;
    }
    out.push_back(std::move(item));
    if (dir) TAVRIN_RETURN_IF_ERROR(collect(base, entry, out));
    return Status{};
  });
}

}  // namespace skill_browse_impl
}  // namespace

using namespace skill_browse_impl;

Task<Result<nlohmann::ordered_json>> list_skill_files_in(fs::path root, std::string name) {
  auto relative = relative_skill_path(name);
  if (!relative) co_return std::unexpected(relative.error());
  const fs::path folder = root / *relative;
  if (Status inside = co_await ensure_inside_skills_root(root, folder); !inside) co_return std::unexpected(inside.error());
  auto work = [folder, name]() -> Result<nlohmann::ordered_json> {
    std::error_code ec;
    if (!fs::exists(fs::status(folder, ec)) || ec) return fail("Skill '" + name + "' not found");
    std::vector<Entry> entries;
    TAVRIN_RETURN_IF_ERROR(collect(folder, folder, entries));
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      if (a.dir != b.dir) return a.dir;
      return a.path < b.path;
    });
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    nlohmann::ordered_json default_path = nullptr;
    nlohmann::ordered_json first_file = nullptr;
    for (const Entry& e : entries) {
      nlohmann::ordered_json item = nlohmann::ordered_json::object();
      item["path"] = e.path;
      item["name"] = e.name;
      item["type"] = e.dir ? "dir" : "file";
      item["size"] = e.dir ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(e.size);
      files.push_back(std::move(item));
      if (e.dir) continue;
      if (first_file.is_null()) first_file = e.path;
      if (default_path.is_null() && is_entry_file_name(e.path)) default_path = e.path;
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["files"] = std::move(files);
    out["defaultPath"] = default_path.is_null() ? first_file : default_path;
    return out;
  };
  co_return co_await run_blocking(std::move(work));
}

Task<Result<nlohmann::ordered_json>> read_skill_file_in(fs::path root, std::string name, std::string file_path) {
  auto relative = relative_skill_path(name);
  if (!relative) co_return std::unexpected(relative.error());
  auto file_relative = parse_repository_path(file_path);
  if (!file_relative) co_return std::unexpected(file_relative.error());
  const fs::path folder = root / *relative;
  if (Status inside = co_await ensure_inside_skills_root(root, folder); !inside) co_return std::unexpected(inside.error());
  const fs::path file = folder / *file_relative;
  if (Status inside = co_await ensure_inside_skills_root(folder, file); !inside) co_return std::unexpected(inside.error());
  auto work = [file, file_path]() -> Result<nlohmann::ordered_json> {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return fail("Skill file '" + file_path + "' not found");
    const std::uintmax_t size = fs::file_size(file, ec);
    if (ec) return fail("read skill file metadata: " + ec.message());
    const auto plan = preview_plan(file);
    if (!plan) return skill_file_preview_json({"binary", std::string(kPreviewUnavailable)});
    if (size > plan->limit) return skill_file_preview_json(binary_file_note(size));
    // The shared reader says why a read failed ("Permission denied") and never waits on a FIFO swapped in.
    auto bytes = read_file(file);
    const std::string prefix = plan->image_mime ? "read skill image: " : "read skill file: ";
    if (!bytes) return fail(prefix + system_reason(bytes.error()));
    if (!plan->image_mime && !is_valid_utf8(*bytes)) return fail(prefix + "stream did not contain valid UTF-8");
    return skill_file_preview_json(preview_of(*plan, std::move(*bytes)));
  };
  co_return co_await run_blocking(std::move(work));
}

}  // namespace tavrin::codex
