#include "codex/skill_import.hpp"

#include <chrono>
#include <limits>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "codex/config.hpp"
#include "codex/skill_github.hpp"
#include "codex/skill_files.hpp"
#include "codex/skills.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::codex {

namespace fs = std::filesystem;

namespace {
namespace skill_import_impl {

std::string errno_text(int error) { return std::make_error_code(static_cast<std::errc>(error)).message(); }

enum class Copied { file, not_regular };

enum class Links { skip, follow };

// Opened without blocking (a FIFO would hang an ordinary open), then checked on the open descriptor, so
// what is copied is what was checked. Links met in a copied tree are skipped; the one file a user names
// is copied from wherever its link leads, as a file copy does.
Result<Copied> copy_regular_file(const fs::path& from, const fs::path& to, Links links = Links::skip) {
  const int nofollow = links == Links::skip ? O_NOFOLLOW : 0;
  platform::UniqueFd in(::open(from.c_str(), O_RDONLY | nofollow | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) {
    if (errno == ELOOP) return Copied::not_regular;
    return fail(errno_text(errno));
  }
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return Copied::not_regular;
  const int flags = ::fcntl(in.get(), F_GETFL);
  if (flags >= 0) ::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK);
  platform::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777));
  if (out.get() < 0) return fail(errno_text(errno));
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(errno_text(errno));
      }
      done += w;
    }
  }
  return Copied::file;
}

Status copy_tree(const fs::path& root, const fs::path& folder, const fs::path& stage) {
  auto copy_entry = [&](const fs::directory_entry& found, fs::file_type type) -> Status {
    if (type == fs::file_type::symlink) return Status{};
    const fs::path& entry = found.path();
    const auto text = relative_path_text(root, entry);
    if (!text) return fail("resolve import file path");
    TAVRIN_ASSIGN_OR_RETURN(fs::path relative, parse_repository_path(*text));
    const fs::path target = stage / relative;
    TAVRIN_RETURN_IF_ERROR(ensure_inside(stage, target));
    std::error_code ec;
    if (type == fs::file_type::directory) {
      fs::create_directories(target, ec);
      if (ec) return fail("create imported skill folder: " + ec.message());
      return copy_tree(root, entry, stage);
    }
    if (type != fs::file_type::regular) return Status{};  // FIFOs, sockets and devices hold no skill
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail("create imported skill file parent: " + ec.message());
    auto copied = copy_regular_file(entry, target);
    if (!copied) return fail("copy imported skill file: " + copied.error().what());
    return Status{};
  };
  return visit_folder_entries(folder, "read import folder", copy_entry);
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Stages the source into S: a download, a folder tree, or one SKILL.md.
Task<Status> stage_source(const std::string& source, const fs::path& stage, GitHubEndpoints hosts) {
  if (auto location = parse_github_tree_url(source))
    co_return co_await install_github_skill(*location, stage, std::move(hosts));
  if (is_folder(source)) {
    auto entry = co_await find_skill_entry_file(source);
    if (!entry) co_return std::unexpected(entry.error());
    std::error_code ec;
    const fs::path root = fs::canonical(source, ec);
    if (ec) co_return fail("resolve import folder: " + ec.message());
    co_return co_await copy_import_tree(root, root, stage);
  }
  auto entry = co_await find_skill_entry_file(source);
  if (!entry) co_return std::unexpected(entry.error());
  auto copy = [from = *entry, to = stage / "SKILL.md"]() -> Status {
    auto copied = copy_regular_file(from, to, Links::follow);
    if (!copied) return fail("copy skill file: " + copied.error().what());
    if (*copied != Copied::file) return fail("copy skill file: " + errno_text(EINVAL));
    return Status{};
  };
  co_return co_await run_blocking(std::move(copy));
}

// Moves the staged skill to `destination` below `root`, never over anything already there. The folder that
// holds it is reached from the root without following a link, so a link put there after the check cannot
// carry the skill out of the library.
Status place_staged_import(const fs::path& root, const fs::path& stage, const fs::path& destination,
                           const std::string& slug) {
  const fs::path holder = destination.parent_path();
  const std::string name = destination.filename().string();
  auto parent = open_library_folder(root, holder);
  if (parent) {
    struct stat st {};
    // Followed, as for any test of what exists there: a link to nothing counts as free.
    if (::fstatat(parent->get(), name.c_str(), &st, 0) == 0) {
      return fail("A custom skill named '" + slug +
                  "' already exists. Remove it before importing another skill with the same name.");
    }
  } else if (parent.error().code() != "errno:" + std::to_string(ENOENT)) {
    return fail(library_failure_text("create custom skill parent: ", parent.error()));
  } else {
    parent = make_library_folder(root, holder, "create custom skill parent: ");
    if (!parent) return fail(std::move(parent).error());
  }
  platform::UniqueFd staging(::open(stage.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!staging) return fail("move custom skill into place: " + errno_text(errno));
  // A skill that appeared since the check stays: the import never replaces one.
  const NoReplaceRename move{.from_dir = staging.get(), .from = stage.filename(), .to_dir = parent->get(), .to = name};
  if (Status moved = tavrin::rename_without_replacing(move); !moved) {
    return fail("move custom skill into place: " + errno_text(system_error_number(moved.error())));
  }
  return Status{};
}

Task<Status> place_import(std::string source, fs::path root, fs::path stage, fs::path destination, std::string slug,
                          GitHubEndpoints hosts) {
  if (Status staged = co_await stage_source(source, stage, std::move(hosts)); !staged) co_return staged;
  if (Status normal = co_await normalize_skill_entrypoint(stage); !normal) co_return normal;
  auto place = [root, stage, destination, slug] { return place_staged_import(root, stage, destination, slug); };
  co_return co_await run_blocking(std::move(place));
}

std::optional<std::string> component_text(const fs::path& name) {
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return lossy_utf8(name.string());
}

// The last name of a path as written, unresolved: a trailing separator or "." names nothing of its own, so
// "notes/", "notes/." and the folder of "notes/./SKILL.md" are all notes; one ending in ".." has none.
std::optional<std::string> last_name_text(fs::path path) {
  while (path.has_relative_path() && (!path.has_filename() || path.filename() == ".")) path = path.parent_path();
  return component_text(path.filename());
}

}  // namespace skill_import_impl
}  // namespace

using namespace skill_import_impl;

std::string unique_stage_suffix(const Clock& clock) {
  return std::to_string(::getpid()) + "-" + std::to_string(unix_millis(clock.system_now()));
}

void remove_stage_folder(const fs::path& stage) {
  std::error_code ec;
  fs::remove_all(stage, ec);
}

Result<fs::path> make_stage_folder(const fs::path& parent, const std::string& prefix, const Clock& clock) {
  const std::string suffix = unique_stage_suffix(clock);
  const std::size_t dash = suffix.find('-');
  const std::string pid = suffix.substr(0, dash);
  long long millis = std::stoll(suffix.substr(dash + 1));
  // Two operations of one name in one millisecond would share a folder: the later one moves on.
  for (int attempt = 0; attempt < 1000; ++attempt, ++millis) {
    const fs::path stage = parent / (prefix + pid + "-" + std::to_string(millis));
    if (::mkdir(stage.c_str(), 0700) == 0) return stage;
    if (errno != EEXIST) return fail(errno_text(errno));
  }
  return fail(errno_text(EEXIST));
}

Task<Status> copy_import_tree(fs::path root, fs::path folder, fs::path stage) {
  auto work = [root, folder, stage] { return copy_tree(root, folder, stage); };
  co_return co_await run_blocking(std::move(work));
}

Task<Result<std::vector<std::string>>> import_custom_skill_in(fs::path home, std::string source, std::string name,
                                                              GitHubEndpoints hosts) {
  auto root = skills_root_in(home);
  if (!root) co_return std::unexpected(root.error());
  auto slug = skill_name_slug(name);
  if (!slug) co_return std::unexpected(slug.error());
  const fs::path destination = *root / "custom" / *slug;
  if (Status inside = co_await ensure_inside_skills_root(*root, destination); !inside) {
    co_return std::unexpected(inside.error());
  }
  auto staging = skill_staging_root_in(home, kImportStaging);
  if (!staging) co_return std::unexpected(staging.error());
  // Made exclusively: a folder another import holds is never shared, nor removed by this one.
  auto stage = make_stage_folder(*staging, "custom-" + *slug + "-", *hosts.clock);
  if (!stage) co_return fail("create staged custom skill dir: " + stage.error().what());
  if (Status inside = co_await ensure_inside_skills_root(*staging, *stage); !inside) {
    remove_stage_folder(*stage);
    co_return std::unexpected(inside.error());
  }
  Status placed = co_await place_import(std::move(source), *root, *stage, destination, *slug, std::move(hosts));
  if (!placed) {
    auto cleanup = [s = *stage] { remove_stage_folder(s); };
    co_await run_blocking(std::move(cleanup));
    co_return std::unexpected(placed.error());
  }
  co_return co_await list_skill_names_in(*root);
}

Task<Result<std::vector<std::string>>> import_custom_skill(std::string source, std::string name,
                                                          std::shared_ptr<ExtraCaFiles> ca_files) {
  auto home = managed_codex_home();
  if (!home) co_return std::unexpected(home.error());
  co_return co_await import_custom_skill_in(home->home, std::move(source), std::move(name),
                                            github_endpoints(std::move(ca_files)));
}

Task<Result<nlohmann::ordered_json>> analyze_skill_import_in(fs::path home, std::string source, GitHubEndpoints hosts) {
  auto staging = skill_staging_root_in(home, kImportStaging);
  if (!staging) co_return std::unexpected(staging.error());
  {
    std::error_code ec;
    fs::create_directories(*staging, ec);
    if (ec) co_return fail("create skill import staging dir: " + ec.message());
  }
  std::optional<std::string> name;
  const auto location = parse_github_tree_url(source);
  if (location) {
    auto stage = make_stage_folder(*staging, "analyze-", *hosts.clock);
    if (!stage) co_return fail("create staged import analysis dir: " + stage.error().what());
    Status fetched = co_await install_github_skill(*location, *stage, std::move(hosts));
    Result<fs::path> entry = std::unexpected(fetched ? Error("") : fetched.error());
    if (fetched) entry = co_await find_skill_entry_file(*stage);
    auto cleanup = [s = *stage] { remove_stage_folder(s); };
    co_await run_blocking(std::move(cleanup));
    if (!entry) co_return std::unexpected(entry.error());
    name = component_text(fs::path(location->path.substr(location->path.rfind('/') + 1)));
  } else {
    auto entry = co_await find_skill_entry_file(source);
    if (!entry) co_return std::unexpected(entry.error());
    if (is_folder(source)) {
      // A folder is named by the path as given, unresolved (also when it is a link); its entry file is not read.
      name = last_name_text(fs::path(source));
    } else {
      // Only a single SKILL.md names itself, through its front matter.
      // Read only as a regular file: a FIFO named SKILL.md would hang the read, a link to a device never end it.
      auto read = [file = *entry]() -> Result<std::string> {
        auto text = read_file(file, std::numeric_limits<std::size_t>::max());
        if (!text) return fail("read SKILL.md: " + system_reason(text.error()));
        if (!is_valid_utf8(*text)) return fail("read SKILL.md: stream did not contain valid UTF-8");
        return text;
      };
      Result<std::string> text = co_await run_blocking(std::move(read));
      if (!text) co_return std::unexpected(text.error());
      name = front_matter_value(*text, "name");
    }
    if (!name || name->empty()) name = last_name_text(entry->parent_path());
    if (!name || name->empty()) name = component_text(entry->stem());
  }
  if (!name || name->empty()) name = "custom-skill";
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["name"] = *name;
  out["suggestedName"] = skill_name_slug(*name).value_or("custom-skill");
  out["description"] = "Imported local skill.";
  out["userMessage"] = "This skill will be imported as-is.";
  co_return out;
}

Task<Result<nlohmann::ordered_json>> analyze_skill_import(std::string source, std::shared_ptr<ExtraCaFiles> ca_files) {
  auto home = managed_codex_home();
  if (!home) co_return std::unexpected(home.error());
  co_return co_await analyze_skill_import_in(home->home, std::move(source), github_endpoints(std::move(ca_files)));
}

}  // namespace tavrin::codex
