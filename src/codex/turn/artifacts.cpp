#include "codex/turn/artifacts.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/lines.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "database/app/artifacts.hpp"
#include "database/storage/storage_path.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::codex::turn {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr std::array<std::string_view, 9> kSkippedNames = {".git",   ".versions", "dist",  "build",       ".next",
                                                           ".venv", "target",    ".turbo", "node_modules"};

bool skipped_name(std::string_view name) {
  if (std::find(kSkippedNames.begin(), kSkippedNames.end(), name) != kSkippedNames.end()) return true;
  return name.starts_with(".tavrin-inputs-") || name.starts_with(".tavrin-write-");
}

std::uint64_t stamp_nanoseconds(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ULL +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
}

// True when `path` lies strictly below `root` (both canonical).
bool inside(const fs::path& root, const fs::path& path) {
  fs::path rel = path.lexically_relative(root);
  if (rel.empty()) return false;
  auto first = rel.begin()->native();
  return first != ".." && first != ".";
}

// Opens a workspace file for reading. A symbolic link, the file's own or a folder's on the way, is
// followed only to a regular file inside the workspace: a link pointing elsewhere would otherwise let a
// turn copy any readable file of the user into the chat's artifacts.
Result<platform::UniqueFd> open_workspace_file(const fs::path& root, const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return fail("file is not readable", "invalid_input");
  std::error_code ec;
  fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return fail("workspace folder is not readable", "invalid_input");
  fs::path target = fs::canonical(path, ec);
  if (ec || !inside(canonical_root, target)) return fail("link target lies outside the workspace", "permission_denied");
  return database::storage::open_file_for_read(target);
}

bool is_sensitive_file_name(std::string_view name) {
  if (name.empty()) return false;
  std::string lower = ascii_lower(name);
  for (auto exact : database::storage::sensitive_exact_names()) {
    if (lower == exact) return true;
  }
  for (auto prefix : database::storage::sensitive_name_prefixes()) {
    if (lower.starts_with(prefix)) return true;
  }
  for (auto suffix : database::storage::sensitive_name_suffixes()) {
    if (lower.ends_with(suffix)) return true;
  }
  return false;
}

ordered_json diff_line(std::string_view kind, std::optional<std::size_t> old_line, std::optional<std::size_t> new_line,
                       std::string_view text) {
  ordered_json line = ordered_json::object();
  line["kind"] = kind;
  line["oldLine"] = old_line ? ordered_json(*old_line) : ordered_json(nullptr);
  line["newLine"] = new_line ? ordered_json(*new_line) : ordered_json(nullptr);
  line["text"] = text;
  return line;
}

constexpr std::uint64_t kDiffTableLimit = 1'000'000;

// A version of the file as it is now: (stored relative path, content hash) or the error text. The content is
// read from the file the walk saw (`walked_path`): a backslash is an ordinary character of a name here, so the
// stored path, with every backslash made a slash, may name another file of the workspace.
std::pair<std::optional<database::app::StoredArtifactFile>, std::string> store_artifact_version(
    std::string_view thread_id, const fs::path& root, std::string_view rel_path, std::string_view walked_path) {
  auto path = database::app::normalize_artifact_rel_path(rel_path);
  if (!path) return {std::nullopt, path.error().what()};
  fs::path absolute = root / fs::path(std::string(walked_path));
  std::string prefix = "read working file " + lossy_utf8(absolute.native()) + ": ";
  auto fd = open_workspace_file(root, absolute);
  if (!fd) return {std::nullopt, prefix + fd.error().what()};
  auto bytes = database::storage::read_file_with_limit(fd->get(), database::app::kArtifactSizeLimit);
  if (!bytes) {
    if (bytes.error().code() == "invalid_data") return {std::nullopt, prefix + std::string(database::app::kArtifactTooLarge)};
    return {std::nullopt, prefix + bytes.error().what()};
  }
  auto artifacts = database::app::open_thread_artifacts_dir(thread_id, true);
  // Its failures already read "open artifact storage: ..." or "tavrin_home unavailable".
  if (!artifacts) return {std::nullopt, artifacts.error().what()};
  auto sha = database::app::store_version_object(*artifacts, *bytes);
  if (!sha) return {std::nullopt, sha.error().what()};
  return {database::app::StoredArtifactFile{std::move(*path), std::move(*sha)}, {}};
}

}  // namespace

std::optional<WorkspaceSnapshot> snapshot_workspace_files(const fs::path& root, std::size_t entry_limit,
                                                          std::vector<std::string>* unread_folders) {
  WorkspaceSnapshot snapshot;
  std::size_t entries = 0;
  // A folder that is gone holds nothing any more; one that could not be read, whole or to its end, still
  // holds files this walk did not see.
  auto unread = [&](const fs::path& folder, const std::error_code& ec) {
    if (unread_folders == nullptr || ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
      return;
    unread_folders->push_back(folder == root ? std::string() : lossy_utf8(folder.lexically_relative(root).native()));
  };
  // Folders still to read; a stack rather than recursion, so that a deeply nested tree costs no stack.
  std::vector<fs::path> pending{root};
  while (!pending.empty()) {
    const fs::path folder = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
      unread(folder, ec);
      continue;
    }
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (++entries > entry_limit) return std::nullopt;
      const fs::path& path = it->path();
      if (skipped_name(path.filename().native())) continue;
      struct stat st{};
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        pending.push_back(path);
        continue;
      }
      if (S_ISLNK(st.st_mode)) {
        // Only a regular file inside the workspace opens through a link, so a link never leads the walk
        // into a folder (inside, it could loop; outside, it would reach the user's other files).
        auto fd = open_workspace_file(root, path);
        if (!fd || ::fstat(fd->get(), &st) != 0) continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      fs::path rel = path.lexically_relative(root);
      if (rel.empty() || *rel.begin() == "..") continue;
      snapshot.insert_or_assign(lossy_utf8(rel.native()),
                                FileStamp{static_cast<std::uint64_t>(st.st_size), stamp_nanoseconds(st)});
    }
    // A read that failed part-way ends the listing (the stream cannot be stepped past the failure).
    if (ec) unread(folder, ec);
  }
  return snapshot;
}

WorkspaceTexts snapshot_workspace_texts(const fs::path& root, const WorkspaceSnapshot& snapshot) {
  WorkspaceTexts texts;
  for (const auto& [rel_path, stamp] : snapshot) {
    if (stamp.size > kArtifactTextLimit || !artifact_kind_for_path(rel_path)) continue;
    if (auto text = read_artifact_text_limited(root, rel_path, stamp.size)) texts.emplace(rel_path, std::move(*text));
  }
  return texts;
}

std::optional<std::string> read_artifact_text_limited(const fs::path& root, std::string_view rel_path,
                                                      std::uint64_t size) {
  if (size > kArtifactTextLimit) return std::nullopt;
  auto fd = open_workspace_file(root, root / fs::path(std::string(rel_path)));
  if (!fd) return std::nullopt;
  auto bytes = database::storage::read_file_with_limit(fd->get(), kArtifactTextLimit);
  if (!bytes) return std::nullopt;
  std::string text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::string> artifact_kind_for_path(std::string_view rel_path) {
  std::string name = last_path_component(rel_path);
  if (is_sensitive_file_name(name)) return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  std::string extension = ascii_lower(std::string_view(name).substr(dot + 1));
  for (const auto& entry : database::storage::readable_extension_kinds()) {
    if (entry.extension == extension) return std::string(entry.kind);
  }
  return std::nullopt;
}

UiChunk artifact_line_diff(std::string_view old_text, std::string_view new_text) {
  auto old_lines = split_lines(old_text);
  auto new_lines = split_lines(new_text);
  const std::size_t n = old_lines.size();
  const std::size_t m = new_lines.size();
  ordered_json lines = ordered_json::array();
  std::size_t additions = 0;
  std::size_t deletions = 0;

  bool too_big = n != 0 && m > std::numeric_limits<std::uint64_t>::max() / n;
  if (too_big || static_cast<std::uint64_t>(n) * m > kDiffTableLimit) {
    for (std::size_t j = 0; j < m; ++j) lines.push_back(diff_line("add", std::nullopt, j + 1, new_lines[j]));
    additions = m;
    deletions = n;
  } else {
    // lcs[i][j]: the longest common run of old[i..] and new[j..].
    std::vector<std::uint32_t> lcs((n + 1) * (m + 1), 0);
    auto cell = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return lcs[i * (m + 1) + j]; };
    for (std::size_t i = n; i-- > 0;) {
      for (std::size_t j = m; j-- > 0;) {
        cell(i, j) = old_lines[i] == new_lines[j] ? cell(i + 1, j + 1) + 1 : std::max(cell(i + 1, j), cell(i, j + 1));
      }
    }
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < n || j < m) {
      if (i < n && j < m && old_lines[i] == new_lines[j]) {
        lines.push_back(diff_line("context", i + 1, j + 1, new_lines[j]));
        ++i;
        ++j;
      } else if (j < m && (i >= n || cell(i, j + 1) >= cell(i + 1, j))) {
        lines.push_back(diff_line("add", std::nullopt, j + 1, new_lines[j]));
        ++additions;
        ++j;
      } else {
        lines.push_back(diff_line("remove", i + 1, std::nullopt, old_lines[i]));
        ++deletions;
        ++i;
      }
    }
  }

  std::size_t old_start = 1;
  std::size_t new_start = 1;
  for (const auto& line : lines) {
    if (!line["oldLine"].is_null()) {
      old_start = line["oldLine"].get<std::size_t>();
      break;
    }
  }
  for (const auto& line : lines) {
    if (!line["newLine"].is_null()) {
      new_start = line["newLine"].get<std::size_t>();
      break;
    }
  }
  ordered_json hunk = ordered_json::object();
  hunk["oldStart"] = old_start;
  hunk["newStart"] = new_start;
  hunk["lines"] = std::move(lines);
  ordered_json out = ordered_json::object();
  out["additions"] = additions;
  out["deletions"] = deletions;
  out["hunks"] = ordered_json::array({std::move(hunk)});
  return out;
}

namespace {
namespace artifact_steps {

bool lies_in_any(std::string_view path, const std::vector<std::string>& folders) {
  return std::any_of(folders.begin(), folders.end(), [&](const std::string& folder) {
    return folder.empty() || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
  });
}

// The paths whose files came, went or changed between the two walks. A file only one walk saw, in a folder
// either walk could not list, is neither deleted nor added: the other walk may have missed it.
std::vector<std::string> changed_paths(const WorkspaceSnapshot& before, const WorkspaceSnapshot& after,
                                       const std::vector<std::string>& unread_before,
                                       const std::vector<std::string>& unread_after) {
  auto unseen = [&](std::string_view path) { return lies_in_any(path, unread_before) || lies_in_any(path, unread_after); };
  std::vector<std::string> changed;
  for (const auto& [path, stamp] : before) {
    auto it = after.find(path);
    if (it == after.end() && unseen(path)) continue;
    if (it == after.end() || !(it->second == stamp)) changed.push_back(path);
  }
  for (const auto& [path, stamp] : after) {
    if (!before.contains(path) && !unseen(path)) changed.push_back(path);
  }
  return changed;
}

struct ChangeRecord {
  std::string walked_path;  // the snapshot's key: the file as it lies in the workspace
  ordered_json record;
};

// One record per changed artifact: its path, title, kind and status, and its line diff where both texts are
// known.
std::vector<ChangeRecord> artifact_records(const fs::path& root, const WorkspaceSnapshot& before,
                                           const WorkspaceTexts& before_texts, const WorkspaceSnapshot& after,
                                           const std::vector<std::string>& changed) {
  std::vector<ChangeRecord> records;
  for (const auto& path : changed) {
    auto kind = artifact_kind_for_path(path);
    if (!kind) continue;
    auto after_it = after.find(path);
    bool in_before = before.contains(path);
    bool in_after = after_it != after.end();
    std::string status = !in_before ? "added" : in_after ? "modified" : "deleted";

    std::string rel_path = path;
    std::replace(rel_path.begin(), rel_path.end(), '\\', '/');
    ordered_json record = ordered_json::object();
    record["relPath"] = rel_path;
    record["title"] = last_path_component(path);
    record["kind"] = *kind;
    record["status"] = status;

    std::optional<std::string> old_text;
    if (!in_before) {
      old_text = std::string();
    } else if (auto t = before_texts.find(path); t != before_texts.end()) {
      old_text = t->second;
    }
    std::optional<std::string> new_text;
    if (status == "deleted") {
      new_text = std::string();
    } else {
      new_text = read_artifact_text_limited(root, path, after_it->second.size);
    }
    if (old_text && new_text) {
      if (*old_text == *new_text) {
        record["additions"] = 0;
        record["deletions"] = 0;
        record["hunks"] = ordered_json::array();
      } else {
        ordered_json diff = artifact_line_diff(*old_text, *new_text);
        record["additions"] = diff["additions"];
        record["deletions"] = diff["deletions"];
        record["hunks"] = std::move(diff["hunks"]);
      }
    }
    records.push_back({path, std::move(record)});
  }
  return records;
}

// A version of each artifact still there, stored and announced; the count stored.
std::size_t store_artifact_versions(std::string_view thread_id, const fs::path& root, std::vector<ChangeRecord>& records,
                                    RunChunkSink& sink) {
  ordered_json artifacts = ordered_json::array();
  std::size_t versioned = 0;
  for (auto& [walked_path, record] : records) {
    if (record["status"] == "deleted") continue;
    auto rel_path = record["relPath"].get<std::string>();
    auto [stored, error] = store_artifact_version(thread_id, root, rel_path, walked_path);
    ordered_json artifact = ordered_json::object();
    if (stored) {
      artifact["relPath"] = stored->rel_path;
      artifact["kind"] = record["kind"];
      artifact["title"] = record["title"];
      artifact["commitSha"] = stored->version_id;
      record["commitSha"] = stored->version_id;
      ++versioned;
    } else {
      artifact["relPath"] = rel_path;
      artifact["kind"] = record["kind"];
      artifact["title"] = record["title"];
      artifact["error"] = error;
    }
    artifacts.push_back(std::move(artifact));
  }
  if (!artifacts.empty()) {
    ordered_json data = ordered_json::object();
    data["files"] = std::move(artifacts);
    sink.push_chunk(data_chunk("data-artifacts", "artifacts", std::move(data)));
  }
  return versioned;
}

// The runtime's turn diff merged with the records by path, announced with its totals.
void announce_turn_diff(const std::optional<ordered_json>& turn_diff, const std::vector<ChangeRecord>& records,
                        RunChunkSink& sink) {
  std::map<std::string, ordered_json> merged;
  auto visit = [&merged](const ordered_json& element) {
    if (!element.is_object() || !element.contains("relPath") || !element["relPath"].is_string()) return;
    std::string key = element["relPath"].get<std::string>();
    std::replace(key.begin(), key.end(), '\\', '/');
    auto [it, fresh] = merged.try_emplace(key, ordered_json::object());
    if (fresh) {
      it->second["additions"] = 0;
      it->second["deletions"] = 0;
    }
    for (const auto& [name, value] : element.items()) it->second[name] = value;
    it->second["relPath"] = key;
  };
  if (turn_diff && turn_diff->is_object() && turn_diff->contains("files") && (*turn_diff)["files"].is_array()) {
    for (const auto& element : (*turn_diff)["files"]) visit(element);
  }
  for (const auto& change : records) visit(change.record);

  if (!merged.empty()) {
    ordered_json files = ordered_json::array();
    std::uint64_t total_additions = 0;
    std::uint64_t total_deletions = 0;
    for (auto& [key, file] : merged) {
      const auto& a = file["additions"];
      const auto& d = file["deletions"];
      if (a.is_number_unsigned() || (a.is_number_integer() && a.get<std::int64_t>() >= 0)) {
        total_additions += a.get<std::uint64_t>();
      }
      if (d.is_number_unsigned() || (d.is_number_integer() && d.get<std::int64_t>() >= 0)) {
        total_deletions += d.get<std::uint64_t>();
      }
      files.push_back(std::move(file));
    }
    ordered_json data = ordered_json::object();
    data["files"] = std::move(files);
    data["totalAdditions"] = total_additions;
    data["totalDeletions"] = total_deletions;
    sink.push_chunk(data_chunk("data-turn-diff", "turn-diff", std::move(data)));
  }
}

}  // namespace artifact_steps
}  // namespace

std::size_t register_turn_artifacts(std::string_view thread_id, const fs::path& root, const WorkspaceSnapshot& before,
                                    const std::vector<std::string>& before_unread, const WorkspaceTexts& before_texts, const std::optional<ordered_json>& turn_diff,
                                    RunChunkSink& sink, std::size_t entry_limit) {
  std::vector<std::string> unread;
  std::optional<WorkspaceSnapshot> walked = snapshot_workspace_files(root, entry_limit, &unread);
  if (!walked) {
    log_line(LogLevel::warn, "codex::artifacts: ",
             "the workspace holds more than " + std::to_string(entry_limit) + " entries; no artifacts registered");
    return 0;
  }
  const WorkspaceSnapshot& after = *walked;

  const std::vector<std::string> changed = artifact_steps::changed_paths(before, after, before_unread, unread);

  std::vector<artifact_steps::ChangeRecord> records = artifact_steps::artifact_records(root, before, before_texts, after, changed);

  const std::size_t versioned = artifact_steps::store_artifact_versions(thread_id, root, records, sink);

  artifact_steps::announce_turn_diff(turn_diff, records, sink);
  return versioned;
}

}  // namespace tavrin::codex::turn
