#include "cua/library/workflow_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "cua/editing.hpp"
#include "cua/selector_strength.hpp"
#include "cua/tool_error.hpp"
#include "cua/workflow_store.hpp"
#include "cua/workflows.hpp"

namespace tavrin::cua::library {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNameTaken = "A workflow with this name already exists. Save again with a different title.";

bool keeps_in_name(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// Free: not a saved workflow and nothing at its path; a name that cannot be resolved counts as free so
// that the creation reports why.
bool name_is_free(const std::string& name) {
  if (workflow_exists(name)) return false;
  auto folder = workflow_dir(name);
  if (!folder) return true;
  std::error_code ec;
  return !fs::exists(fs::symlink_status(*folder, ec));
}

Status write_new_file(const fs::path& path, std::string_view text) {
  if (auto written = atomic_write_file(path, text); !written) return fail(io_failure(written.error().what()));
  return {};
}

}  // namespace

Result<fs::path> library_workflow_dir(std::string_view name) {
  auto folder = workflow_dir(name);
  if (!folder) return fail(agent_failure(folder.error().what()));
  return std::move(*folder);
}

Result<std::optional<LoadedWorkflow>> load_library_workflow(std::string_view name) {
  TAVRIN_ASSIGN_OR_RETURN(fs::path folder, library_workflow_dir(name));
  auto text = read_file(folder / ".tavrin" / "workflow.json");
  if (!text) return std::optional<LoadedWorkflow>{};
  std::optional<ReplayWorkflow> workflow = parse_library_workflow(name, *text);
  if (!workflow) return std::optional<LoadedWorkflow>{};
  return std::optional<LoadedWorkflow>(LoadedWorkflow{std::move(*workflow), sha256_hex(byte_view(*text))});
}

std::optional<ReplayWorkflow> parse_library_workflow(std::string_view name, std::string_view text) {
  auto workflow = parse_replay_workflow(text);
  if (!workflow) {
    std::fprintf(stderr,
                 "cua: ignoring unparseable sidecar %s/.tavrin/workflow.json (%s); falling back to agent replay\n",
                 std::string(name).c_str(), workflow.error().what().c_str());
    return std::nullopt;
  }
  return std::move(*workflow);
}

Result<std::optional<WorkflowSidecar>> load_workflow_sidecar(std::string_view name) {
  TAVRIN_ASSIGN_OR_RETURN(std::optional<LoadedWorkflow> loaded, load_library_workflow(name));
  if (!loaded) return std::optional<WorkflowSidecar>{};
  WorkflowSidecar sidecar{std::move(loaded->workflow), std::move(loaded->digest)};
  for (ReplayStep& step : sidecar.workflow.steps) step.low_confidence = step_is_low_confidence(step);
  return std::optional<WorkflowSidecar>(std::move(sidecar));
}

Result<fs::path> create_workflow_folder(std::string_view name, std::string_view steps, const ReplayWorkflow& workflow,
                                        const std::optional<std::string>& import_record) {
  TAVRIN_ASSIGN_OR_RETURN(fs::path destination, library_workflow_dir(name));
  std::error_code ec;
  if (fs::exists(fs::symlink_status(destination, ec))) return fail(agent_failure(std::string(kNameTaken)));
  const fs::path skills = destination.parent_path();
  if (auto made = ensure_private_dir(skills); !made) return fail(io_failure(made.error().what()));
  auto suffix = random_name(6);
  if (!suffix) return fail(io_failure(suffix.error().what()));
  const fs::path staging = skills / (".workflow-" + *suffix);
  auto fail_staged = [&](Error error) -> Result<fs::path> {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return fail(std::move(error));
  };
  if (!fs::create_directory(staging, ec) || ec) return fail(io_failure(ec ? ec.message() : "staging folder exists"));
  // A workflow's folder is the user's alone, as a recorded one is.
  fs::permissions(staging, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return fail_staged(io_failure(ec.message()));
  if (auto made = ensure_private_dir(staging / ".tavrin"); !made) return fail_staged(io_failure(made.error().what()));
  if (auto written = write_new_file(staging / ".tavrin" / "steps.txt", workflow_steps_text(name, steps)); !written) {
    return fail_staged(std::move(written.error()));
  }
  if (auto written = write_new_file(staging / ".tavrin" / "workflow.json", workflow_json_text(workflow)); !written) {
    return fail_staged(std::move(written.error()));
  }
  if (import_record) {
    if (auto written = write_new_file(staging / ".tavrin" / "imported.json", *import_record); !written) {
      return fail_staged(std::move(written.error()));
    }
  }
  // A plain rename(2) would replace an empty folder that appeared meanwhile (another writer's, still being
  // filled); the rename itself refuses whatever stands at the name, so a racing creation loses instead.
  if (Status moved = tavrin::rename_without_replacing({.from = staging, .to = destination}); !moved) {
    const int err = system_error_number(moved.error());
    if (err == EEXIST || err == ENOTEMPTY) return fail_staged(agent_failure(std::string(kNameTaken)));
    return fail_staged(io_failure(system_reason(moved.error())));
  }
  // The workflow is saved once the rename is done: a failure to flush the folder now must not report it as
  // unsaved, or the retry it invites makes a second copy under a numbered name.
  ignore_error(fsync_directory(skills), "the folder is in place; the flush only makes the rename outlast a power cut");
  return destination;
}

std::string unique_workflow_name(std::string_view title, std::string_view fallback, const tavrin::Clock& clock) {
  std::string_view source = trim_unicode_space(title).empty() ? fallback : title;
  std::string base;
  // One dash for each character that a name cannot hold, a letter of several bytes included.
  for (std::size_t at = 0; at < source.size();) {
    std::size_t length = 1;
    const std::optional<char32_t> c = decode_utf8_at(source, at, length);
    const bool kept = c && *c < 0x80 && keeps_in_name(static_cast<char>(*c));
    base.push_back(kept ? static_cast<char>(*c) : '-');
    at += std::max<std::size_t>(length, 1);
  }
  const std::size_t first = base.find_first_not_of("-.");
  base = first == std::string::npos ? std::string() : base.substr(first, base.find_last_not_of("-.") - first + 1);
  if (base.size() > 60) base.resize(60);
  if (base.empty()) base = "workflow";
  if (name_is_free(base)) return base;
  for (int n = 2; n <= 999; ++n) {
    std::string candidate = base + "-" + std::to_string(n);
    if (name_is_free(candidate)) return candidate;
  }
  const auto since_epoch = clock.system_now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return base + "-" + std::to_string(nanos < 0 ? 0 : nanos);
}

std::string slugify_workflow_text(std::string_view text) {
  std::string slug;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug.push_back(c);
    } else if (!slug.empty() && slug.back() != '-') {
      slug.push_back('-');
    }
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  if (slug.size() > 64) {
    slug.resize(64);
    while (!slug.empty() && slug.back() == '-') slug.pop_back();
  }
  return slug;
}

Result<std::string> save_workflow_copy(ReplayWorkflow workflow, std::string_view title, std::string_view source_name,
                                       const tavrin::Clock& clock) {
  std::string name = unique_workflow_name(title, source_name, clock);
  workflow.name = name;
  const std::string_view trimmed = trim_unicode_space(title);
  workflow.display_title = trimmed.empty() ? std::string(source_name) : std::string(trimmed);
  workflow.forked_from = std::string(source_name);
  TAVRIN_ASSIGN_OR_RETURN(std::optional<std::string> record, import_record_for_copy(source_name));
  TAVRIN_RETURN_IF_ERROR(create_workflow_folder(name, numbered_step_hints(workflow.steps), workflow, record));
  return name;
}

void promote_steps_to_agent(ReplayWorkflow& workflow, const std::vector<std::uint64_t>& indices) {
  for (std::uint64_t index : indices) {
    if (index >= workflow.steps.size()) continue;
    ReplayStep& step = workflow.steps[index];
    if (step.action_type == "clear_document" || step.kind == StepKind::agent) continue;
    step.promoted_from = step.kind;
    step.kind = StepKind::agent;
  }
}

void LastAdjustedWorkflow::set(std::string name, ReplayWorkflow workflow) {
  std::lock_guard lock(mutex_);
  slot_.emplace(std::move(name), std::move(workflow));
}

std::optional<ReplayWorkflow> LastAdjustedWorkflow::workflow() const {
  std::lock_guard lock(mutex_);
  if (!slot_) return std::nullopt;
  return slot_->second;
}

}  // namespace tavrin::cua::library
