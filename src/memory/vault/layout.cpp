#include "memory/vault/layout.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "core/files.hpp"
#include "core/text.hpp"
#include "database/vault/memory_db.hpp"
#include "memory/vault/yaml_document.hpp"
#include "memory/vault/yaml_limits.hpp"
#include "platform/owner_only.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::memory::vault {

namespace fs = std::filesystem;

namespace layout_impl {

constexpr std::string_view kIndexPage = R"md(# Index

This file is the agent's working catalog of the vault. It records:

- What pages exist, and how they relate.
- The conventions the agent has settled on for this vault (slug style, frontmatter fields, folder layout, invented as it goes).
- Notes-to-self for its next session.

The agent rewrites this file as the vault grows. Edit it freely; the
agent will reconcile on the next consolidation pass.

## Layers

- `raw/logs/<YYYY-MM-DD>.jsonl` — the append-only event log of all sources, interleaved. Permanent. The `digest` subcommand of the `tavrin-memory` skill reads the recent days to promote signal into wiki pages.
- `raw/` — a free-form bucket for other verbatim captures (mbox snapshots, ical exports). Add subfolders as needed.
- `sources.yaml` — declares which external systems feed the brain.
- `attachments/` — binary attachments.
- `<vault root>/` with any folders the agent creates — holds the wiki pages themselves.

## Pages

_(empty)_
)md";

constexpr std::string_view kObsidianAppJson = R"json({
  "attachmentFolderPath": "attachments",
  "newLinkFormat": "shortest",
  "useMarkdownLinks": false,
  "alwaysUpdateLinks": true
}
)json";

constexpr std::string_view kNotabilityYaml = R"yaml(# Notability thresholds for the tavrin-memory `digest` skill.
# Read by the `extract` phase of every digest cycle.

# When does a recurring concept earn its own wiki page?
concept_promotion:
  # How many distinct mentions across the raw logs before a concept is
  # considered for promotion.
  min_mentions: 3
  # The mentions must come from at least this many distinct sources (slack,
  # gmail, telegram and so on). Guards against echo-chamber promotion.
  min_distinct_sources: 2
  # Number of distinct days over which the concept was mentioned. 1 allows
  # a same-day burst; 2 or more requires the concept to recur.
  min_days_active: 1

# When does a log entry earn a row in `timeline_entries`?
timeline_entry:
  # Length in characters. Entries shorter than this (short
  # acknowledgements, reactions) are dropped.
  min_chars: 20
  # At least one verb-shaped token is required, so headers and list bullets
  # are not promoted as events.
  require_verb: true
)yaml";

constexpr std::string_view kSourcesYaml = R"yaml(# sources.yaml — declare what feeds the brain.
#
# Each entry needs:
#   id        unique short name, used as the `source` field on log events
#   kind      gmail | calendar | folder | telegram | imessage | discord | slack | whatsapp
#   trigger   pull   — fetched on a cron by the `sync` job
#             push   — adapter calls log.append itself (no schedule needed)
#             watch  — observed via filesystem notify (kind=folder only)
#
# Adapter fields are kind-specific; unknown keys are ignored.
#
# sources:
#   - id: gmail-personal
#     kind: gmail
#     trigger: pull
#     account: default          # google integration account label
#     query: "newer_than:1d"    # gmail search filter
#
#   - id: calendar-personal
#     kind: calendar
#     trigger: pull
#     account: default
#
#   - id: screenshots
#     kind: folder
#     trigger: watch
#     path: ~/Desktop

sources: []
)yaml";

std::string system_text(int errnum) { return std::strerror(errnum); }

// The path as a quoted, escaped text, the way the error texts show it.
std::string quoted(const fs::path& path) {
  std::string out = "\"";
  for (char c : path.string()) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A new file, owner-only from its first byte like every store's; never through a link. A write cut
// short (a full disk) removes the file it made: a seed file found present is never written again, so a
// partial one would stay broken for good.
Status write_whole_file(const fs::path& path, std::string_view text) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(system_text(errno));
  while (!text.empty()) {
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      (void)::unlink(path.c_str());  // made by the open above (O_EXCL): ours alone
      return fail(system_text(err));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool present(const fs::path& path) {
  std::error_code ec;
  (void)fs::symlink_status(path, ec);
  return !ec;
}

// A seed file found in place is made owner-only too; a link, or a file of another account, is left as
// the user arranged it.
void protect_seed_file(const fs::path& path) {
  ignore_error(platform::apply_private_mode(path, platform::PathKind::file),
               "a link, or a file of another account, is left as the user arranged it");
}

// A folder of the vault tree, made when missing (0700) and owner-only; a link in its place is the
// user's arrangement and left alone.
Status private_folder(const fs::path& path) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(path, ec))) return {};
  return platform::make_private_dir(path);
}

// The system's own text for a folder of a step that could not be made. A file in the way is refused
// by its kind alone; making the step's folder then says what the system says ("File exists" for a file
// in its place, "Not a directory" for one on the way).
std::string folder_error_text(const Error& error, const fs::path& step_folder) {
  constexpr std::string_view kErrno = "errno:";
  if (error.code().starts_with(kErrno)) {
    int errnum = 0;
    const std::string_view digits = std::string_view(error.code()).substr(kErrno.size());
    if (auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), errnum);
        ec == std::errc() && end == digits.data() + digits.size()) {
      return system_text(errnum);
    }
  }
  if (error.code() == "refused_path_type" && ::mkdir(step_folder.c_str(), 0700) != 0) return system_text(errno);
  return error.what();
}

// ---- reading sources.yaml ----

struct FileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string too_many_nodes() {
  return "too large to read: more than " + std::to_string(kMaxYamlNodes) +
         " values (an alias counts each time it is used) or nested deeper than " + std::to_string(kMaxYamlDepth);
}

// Where a node sits: the reader takes the root's `sources`, its list and each entry's keys; anything else
// is ignored.
enum class SourcesPlace { root, list, entry, ignored };

// Refuses a key given twice where the reader takes it (the YAML reader keeps both): `sources` at the root,
// and any key of one entry; keys repeated in what is ignored load. The whole document is walked, ignored
// values too, so that one too large to walk is refused.
void refuse_repeated_keys(const YAML::Node& node, YamlWalkBudget& budget, std::size_t depth, SourcesPlace place) {
  if (!budget.enter(depth)) throw FileError(too_many_nodes());
  if (node.IsMap()) {
    std::set<std::string> keys;
    for (const auto& member : node) {
      std::string key = member.first.IsScalar() ? member.first.Scalar() : std::string();
      const bool taken = place == SourcesPlace::entry || (place == SourcesPlace::root && key == "sources");
      if (taken && member.first.IsScalar() && !keys.insert(key).second) {
        throw FileError("duplicate field `" + key + "` at line " + std::to_string(member.first.Mark().line + 1));
      }
      const bool list = place == SourcesPlace::root && key == "sources" && member.first.IsScalar();
      refuse_repeated_keys(member.second, budget, depth + 1, list ? SourcesPlace::list : SourcesPlace::ignored);
    }
  } else if (node.IsSequence()) {
    const SourcesPlace items = place == SourcesPlace::list ? SourcesPlace::entry : SourcesPlace::ignored;
    for (const auto& item : node) refuse_repeated_keys(item, budget, depth + 1, items);
  }
}

std::optional<std::string> text_member(const YAML::Node& entry, const char* key, bool required) {
  const YAML::Node value = entry[key];
  if (!value || value.IsNull()) {
    if (required) throw FileError(std::string("missing field `") + key + "`");
    return std::nullopt;
  }
  if (!value.IsScalar()) throw FileError(std::string("invalid type for `") + key + "`: expected a string");
  return value.Scalar();
}

Source read_source(const YAML::Node& entry) {
  if (!entry.IsMap()) throw FileError("invalid type: a source must be a mapping");
  Source source;
  source.id = *text_member(entry, "id", true);
  source.kind = *text_member(entry, "kind", true);
  const std::string trigger = *text_member(entry, "trigger", true);
  if (trigger == "pull") {
    source.trigger = SourceTrigger::pull;
  } else if (trigger == "push") {
    source.trigger = SourceTrigger::push;
  } else if (trigger == "watch") {
    source.trigger = SourceTrigger::watch;
  } else {
    throw FileError("unknown variant `" + trigger + "`, expected one of `pull`, `push`, `watch`");
  }
  source.account = text_member(entry, "account", false);
  source.path = text_member(entry, "path", false);
  source.query = text_member(entry, "query", false);
  return source;
}

std::vector<Source> read_sources(const std::string& text) {
  if (text.size() > kMaxYamlBytes) throw FileError("too large to read: more than " + std::to_string(kMaxYamlBytes) + " bytes");
  const YAML::Node root = load_single_yaml_document(text);
  if (!root.IsMap()) throw FileError("invalid type: expected a mapping with `sources`");
  YamlWalkBudget budget;
  refuse_repeated_keys(root, budget, 0, SourcesPlace::root);
  std::vector<Source> sources;
  const YAML::Node list = root["sources"];
  if (!list || list.IsNull()) return sources;
  if (!list.IsSequence()) throw FileError("invalid type for `sources`: expected a sequence");
  for (const auto& entry : list) sources.push_back(read_source(entry));
  return sources;
}

}  // namespace layout_impl

using namespace layout_impl;

std::string_view seed_index_page() { return kIndexPage; }
std::string_view seed_obsidian_app_json() { return kObsidianAppJson; }
std::string_view seed_notability_yaml() { return kNotabilityYaml; }
std::string_view seed_sources_yaml() { return kSourcesYaml; }

Status write_seed_file(const fs::path& path, std::string_view text) {
  if (present(path)) {
    protect_seed_file(path);
    return {};
  }
  if (Status written = write_whole_file(path, text); !written) {
    return fail("write " + quoted(path) + ": " + written.error().what());
  }
  return {};
}

Status seed_sources_file(const fs::path& vault_root) {
  const fs::path path = vault_root / "sources.yaml";
  if (present(path)) {
    protect_seed_file(path);
    return {};
  }
  if (Status made = private_folder(vault_root); !made) {
    return fail(std::move(made).error().add_context("create dir " + vault_root.string()));
  }
  if (Status written = write_whole_file(path, kSourcesYaml); !written) {
    return fail(std::move(written).error().add_context("write seed " + path.string()));
  }
  return {};
}

Status seed_vault_layout(const fs::path& vault_root) {
  // The vault root and raw come with raw/logs, and their failures are named after it.
  struct Step {
    const char* name;
    std::vector<fs::path> folders;
  };
  const Step steps[] = {{"raw/logs", {vault_root, vault_root / "raw", vault_root / "raw" / "logs"}},
                        {"attachments", {vault_root / "attachments"}},
                        {".obsidian", {vault_root / ".obsidian"}}};
  for (const Step& step : steps) {
    for (const fs::path& folder : step.folders) {
      if (Status made = private_folder(folder); !made) {
        return fail("create_dir_all " + std::string(step.name) + ": " + folder_error_text(made.error(), step.folders.back()));
      }
    }
  }
  TAVRIN_RETURN_IF_ERROR(write_seed_file(vault_root / "index.md", kIndexPage));
  TAVRIN_RETURN_IF_ERROR(write_seed_file(vault_root / ".obsidian" / "app.json", kObsidianAppJson));
  TAVRIN_RETURN_IF_ERROR(write_seed_file(vault_root / "notability.yaml", kNotabilityYaml));
  if (Status sources = seed_sources_file(vault_root); !sources) {
    return fail(database::vault::outer_text(sources.error()));
  }
  const fs::path memory_root = vault_root.parent_path();
  if (memory_root.empty()) return {};
  if (Status made = private_folder(memory_root); !made) {
    return fail("mkdir memory root: " + folder_error_text(made.error(), memory_root));
  }
  const fs::path registry = memory_root / "vaults.json";
  if (present(registry)) {
    protect_seed_file(registry);
    return {};
  }
  if (!is_valid_utf8(vault_root.native())) return fail("path contains invalid UTF-8 characters");
  nlohmann::json entry = {{"default", true}, {"id", "default"}, {"name", "Default"}, {"path", vault_root.string()}};
  if (Status written = write_whole_file(registry, nlohmann::json::array({entry}).dump(2)); !written) {
    return fail("write vaults.json: " + written.error().what());
  }
  return {};
}

Result<std::vector<Source>> load_sources_file(const fs::path& vault_root) {
  const fs::path path = vault_root / "sources.yaml";
  Result<std::string> text = read_file(path);
  if (!text) {
    if (is_not_found(text.error())) return std::vector<Source>{};
    return fail(std::move(text).error().add_context("read " + path.string()));
  }
  if (!is_valid_utf8(*text)) {
    return fail(Error("stream did not contain valid UTF-8").add_context("read " + path.string()));
  }
  Result<std::vector<Source>> sources = parse_sources_text(*text);
  if (!sources) return fail(std::move(sources).error().add_context("parse " + path.string()));
  return sources;
}

Result<std::vector<Source>> parse_sources_text(const std::string& text) {
  try {
    return read_sources(text);
  } catch (const std::exception& error) {
    return fail(Error(error.what()));
  }
}

}  // namespace tavrin::memory::vault
