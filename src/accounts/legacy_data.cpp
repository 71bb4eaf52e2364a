#include "accounts/legacy_data.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "database/account_migrations.hpp"
#include "database/vault/account_paths.hpp"
#include "platform/known_folders.hpp"

namespace tavrin::accounts {
namespace {

namespace fs = std::filesystem;

// The home product folder's machine-level files of the browser channel, and the entries covered by a
// fixed pair: none of them gets a pair of its own.
constexpr std::string_view kKeptOrCovered[] = {"data", "nmhost.log", "nmhost.log.old", "webchannel.json",
                                               "nmhost-manifest.json", ".timeline-delete-pending"};
constexpr std::string_view kRootNames[] = {"data",      "chats",          "cache",           "logs",     "workspace",
                                           "strategies.json", "embedding.json", "local-chat.json", "model.txt"};

std::unexpected<Error> error_text(const std::error_code& ec) { return fail(ec.message()); }

// The entries of a folder in listing order.
Result<std::vector<fs::path>> list_folder(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return error_text(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return error_text(ec);
    entries.push_back(it->path());
  }
  if (ec) return error_text(ec);
  return entries;
}

// Whether something (a link included, dangling or not) stands at the path.
Result<bool> present(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return fail(std::error_code(errno, std::generic_category()).message());
}

bool is_folder_following_links(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

Result<std::optional<DataOwner>> read_data_owner(const fs::path& path) {
  auto text = read_state_file(path);
  if (!text) {
    if (is_not_found(text.error())) return std::optional<DataOwner>();
    return std::unexpected(text.error());
  }
  // The parser's text alone names neither the file nor the record, and the start-up shows it as it stands.
  auto parsed = parse_json_strict(*text);
  if (!parsed) return fail(fmt::format("{}: {}", path.string(), parsed.error().what()));
  if (!parsed->is_object()) return fail("data-owner.json: expected an object with `user_id` and `complete`");
  auto user = parsed->find("user_id");
  auto complete = parsed->find("complete");
  if (user == parsed->end()) return fail("data-owner.json: missing field `user_id`");
  if (complete == parsed->end()) return fail("data-owner.json: missing field `complete`");
  if (!user->is_string()) return fail("data-owner.json: `user_id` must be a text");
  if (!complete->is_boolean()) return fail("data-owner.json: `complete` must be a boolean");
  return std::optional<DataOwner>(DataOwner{user->get<std::string>(), complete->get<bool>()});
}

// Rewrites every text scalar of a YAML tree in place; mapping keys stay as they are.
bool rewrite_yaml_scalars(YAML::Node node, const PathPairs& pairs) {
  bool changed = false;
  if (node.IsScalar()) {
    if (auto rewritten = database::vault::rewrite_account_path(node.Scalar(), pairs)) {
      node = *rewritten;
      changed = true;
    }
  } else if (node.IsSequence()) {
    for (std::size_t i = 0; i < node.size(); ++i) changed |= rewrite_yaml_scalars(node[i], pairs);
  } else if (node.IsMap()) {
    for (auto it = node.begin(); it != node.end(); ++it) changed |= rewrite_yaml_scalars(it->second, pairs);
  }
  return changed;
}

// The rewritten text of one optional configuration file, none when nothing changed; a text that does not
// parse is reported and left alone.
Result<std::optional<std::string>> rewrite_config_text(const fs::path& path, const std::string& text,
                                                       const PathPairs& pairs) {
  auto leave = [&](std::string_view error) {
    std::fprintf(stderr, "[accounts] Leaving invalid optional config %s unchanged: %.*s\n", path.c_str(),
                 static_cast<int>(error.size()), error.data());
    return std::optional<std::string>();
  };
  if (path.extension() == ".yaml") {
    YAML::Node root;
    try {
      // Loading one document would keep only the first of several, and writing it back would lose the rest.
      std::vector<YAML::Node> documents = YAML::LoadAll(text);
      if (documents.size() > 1) return leave("more than one YAML document");
      if (!documents.empty()) root = documents.front();
    } catch (const YAML::Exception& e) {
      return leave(e.what());
    }
    if (!rewrite_yaml_scalars(root, pairs)) return std::optional<std::string>();
    YAML::Emitter out;
    out << root;
    if (!out.good()) return fail(out.GetLastError());
    return std::optional<std::string>(std::string(out.c_str()) + "\n");
  }
  Result<nlohmann::json> parsed = parse_json(text);
  if (!parsed) return leave(parsed.error().what());
  nlohmann::json value = std::move(*parsed);
  if (!database::vault::rewrite_paths_in_json(value, pairs)) return std::optional<std::string>();
  try {
    return std::optional<std::string>(value.dump(2));
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

Status write_private_file(const fs::path& path, std::string_view text) {
  TAVRIN_RETURN_IF_ERROR(ensure_private_dir(path.parent_path()));
  return atomic_write_file(path, text);
}

// A vault's own folder may be a link to where the vault is kept: its file is written there, as the vault's
// own writers do, rather than refused at every start.
Status write_vault_file(const fs::path& path, std::string_view text) {
  TAVRIN_ASSIGN_OR_RETURN(fs::path folder, ensure_private_dir_through_link(path.parent_path()));
  return atomic_write_file(folder / path.filename(), text);
}

}  // namespace

Status write_data_owner(const fs::path& path, const DataOwner& owner) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["user_id"] = owner.user_id;
  doc["complete"] = owner.complete;
  return write_private_file(path, doc.dump());
}

Status move_path(const fs::path& from, const fs::path& to) {
  struct stat source {};
  if (::lstat(from.c_str(), &source) != 0) {
    // A parent that is a file holds nothing either ("secrets" left as a file): the move goes on.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return fail(std::error_code(errno, std::generic_category()).message());
  }
  TAVRIN_ASSIGN_OR_RETURN(bool target_present, present(to));
  if (!target_present) {
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    if (ec) return error_text(ec);
    // rename(2) only: a move across file systems fails here and leaves the data where it was.
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return fail(fmt::format("Could not move {} to {}: {}", from.string(), to.string(),
                              std::error_code(errno, std::generic_category()).message()));
    }
    return {};
  }
  // A link to a folder is not a folder here: merging through it would move its target's entries.
  if (S_ISDIR(source.st_mode) && is_folder_following_links(to)) {
    TAVRIN_ASSIGN_OR_RETURN(auto entries, list_folder(from));
    for (const auto& entry : entries) TAVRIN_RETURN_IF_ERROR(move_path(entry, to / entry.filename()));
    std::error_code ec;
    fs::remove(from, ec);
    if (ec) return error_text(ec);
    return {};
  }
  return fail(fmt::format("Cannot move {}: {} already exists", from.string(), to.string()));
}

Status merge_runtime_packages(const fs::path& from, const fs::path& to, const RuntimePackageCheck& is_valid) {
  std::error_code ec;
  const bool exists = fs::exists(from, ec);
  if (ec) return error_text(ec);
  if (!exists) return {};
  TAVRIN_ASSIGN_OR_RETURN(auto entries, list_folder(from));
  for (const auto& entry : entries) {
    const fs::path target = to / entry.filename();
    TAVRIN_ASSIGN_OR_RETURN(bool target_present, present(target));
    if (!target_present) {
      TAVRIN_RETURN_IF_ERROR(move_path(entry, target));
      continue;
    }
    // Without a check (a caller that cannot read runtime manifests) both copies stay where they are.
    if (!is_valid || is_valid(target) || !is_valid(entry)) continue;
    TAVRIN_ASSIGN_OR_RETURN(std::string suffix, random_name(6));
    const fs::path aside = to / (".incomplete-" + suffix);
    fs::create_directories(aside, ec);
    if (ec) return error_text(ec);
    TAVRIN_RETURN_IF_ERROR(move_path(target, aside / target.filename()));
    TAVRIN_RETURN_IF_ERROR(move_path(entry, target));
  }
  return {};
}

Status rewrite_optional_configs(const fs::path& profile, const PathPairs& pairs) {
  std::vector<fs::path> candidates = {profile / "memory" / "vaults.json", profile / "strategies.json"};
  const std::size_t first_vault_file = candidates.size();
  // A memory folder that cannot be opened adds no candidates; one that fails part-way through its listing
  // ends the run, so that the move is not recorded complete with vaults left unrewritten.
  std::error_code listed;
  fs::directory_iterator vaults(profile / "memory", listed);
  if (!listed) {
    for (; vaults != fs::directory_iterator(); vaults.increment(listed)) {
      if (listed) return error_text(listed);
      candidates.push_back(vaults->path() / "sources.yaml");
    }
    if (listed) return error_text(listed);
  }
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const fs::path& path = candidates[i];
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) continue;
    // Under the general file cap, not the small state-file one: a larger config would fail the move at
    // every start.
    auto text = read_file(path);
    if (!text) return std::unexpected(text.error());
    // Not text at all, unlike a file that merely does not parse: writing it back through a parser could
    // change bytes the user put there, so the move stops and says which file.
    if (!is_valid_utf8(*text)) return fail(fmt::format("{}: not valid UTF-8 text", path.string()));
    TAVRIN_ASSIGN_OR_RETURN(auto rewritten, rewrite_config_text(path, *text, pairs));
    if (rewritten) {
      TAVRIN_RETURN_IF_ERROR(i < first_vault_file ? write_private_file(path, *rewritten)
                                                  : write_vault_file(path, *rewritten));
    }
  }
  return {};
}

Status migrate_legacy_data(std::string_view user_id, const LegacyDataMoveServices& services) {
  auto root_found = platform::app_data_root();
  if (!root_found) return fail("Could not locate account storage");
  auto home_found = platform::home_dir();
  if (!home_found) return fail("Could not locate personal files");
  const fs::path root = *root_found;
  const fs::path home = *home_found / ".tavrin";

  const fs::path owner_path = root / "control" / "data-owner.json";
  TAVRIN_ASSIGN_OR_RETURN(auto owner, read_data_owner(owner_path));
  if (!owner) {
    // The first account that gets here on this machine receives the single-user data.
    owner = DataOwner{std::string(user_id), false};
    TAVRIN_RETURN_IF_ERROR(write_data_owner(owner_path, *owner));
  }
  if (owner->complete || owner->user_id != user_id) return {};

  const fs::path profile = root / "profiles" / std::string(user_id);
  // The account's data moves in here: owner-only from the start, as the account start-up makes it.
  TAVRIN_RETURN_IF_ERROR(ensure_private_dir_through_link(profile));
  std::error_code ec;

  TAVRIN_RETURN_IF_ERROR(merge_runtime_packages(home / "codex" / "runtime", root / "codex" / "runtime",
                                                services.is_valid_runtime_package));

  std::vector<std::pair<fs::path, fs::path>> moves;
  for (std::string_view name : kRootNames) moves.emplace_back(root / name, profile / name);
  moves.emplace_back(home / "data", profile / "timeline" / "data");
  moves.emplace_back(home / ".timeline-delete-pending", profile / "timeline" / ".timeline-delete-pending");
  moves.emplace_back(home / "secrets" / "asr.json", profile / "asr.json");
  if (fs::exists(home, ec)) {
    TAVRIN_ASSIGN_OR_RETURN(auto entries, list_folder(home));
    for (const auto& entry : entries) {
      const std::string name = entry.filename().string();
      if (std::find(std::begin(kKeptOrCovered), std::end(kKeptOrCovered), name) != std::end(kKeptOrCovered)) continue;
      if (name == "codex") {
        TAVRIN_ASSIGN_OR_RETURN(auto codex_entries, list_folder(entry));
        for (const auto& inner : codex_entries) {
          if (inner.filename() != "runtime") moves.emplace_back(inner, profile / "codex" / inner.filename());
        }
      } else if (name.starts_with("data.deleting-")) {
        moves.emplace_back(entry, profile / "timeline" / entry.filename());
      } else {
        moves.emplace_back(entry, profile / entry.filename());
      }
    }
  }
  for (const auto& [from, to] : moves) TAVRIN_RETURN_IF_ERROR(move_path(from, to));

  PathPairs pairs;
  for (const auto& [from, to] : moves) pairs.emplace_back(from.string(), to.string());
  pairs.emplace_back((home / "codex" / "runtime").string(), (root / "codex" / "runtime").string());
  pairs.emplace_back(home.string(), profile.string());
  TAVRIN_RETURN_IF_ERROR(database::rewrite_account_paths(profile, pairs));
  TAVRIN_RETURN_IF_ERROR(rewrite_optional_configs(profile, pairs));
  owner->complete = true;
  return write_data_owner(owner_path, *owner);
}

}  // namespace tavrin::accounts
