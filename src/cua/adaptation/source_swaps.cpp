#include "cua/adaptation/source_swaps.hpp"
#include "cua/adaptation/swap_fields.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "cua/adaptation/change_requests.hpp"
#include "cua/adaptation/date_pickers.hpp"
#include "cua/adaptation/field_identity.hpp"
#include "cua/adaptation/row_transforms.hpp"
#include "cua/adaptation/slot_refill.hpp"
#include "cua/adaptation/step_lists.hpp"
#include "cua/agent/digest.hpp"
#include "cua/ocr/vision.hpp"
#include "cua/tool_error.hpp"

namespace tavrin::cua {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::size_t last_separator(std::string_view path) { return path.find_last_of("\\/"); }

// The folder part of a path, none when it has none; a name right under the root has the root ("/").
std::optional<std::string_view> path_parent(std::string_view path) {
  const std::size_t at = last_separator(path);
  if (at == std::string_view::npos) return std::nullopt;
  return path.substr(0, at == 0 ? 1 : at);
}

// The text after the file name's last dot; none without a dot or when the only dot leads the name. A
// name ending in a dot has the empty extension, so it keeps its name and takes no other.
std::optional<std::string_view> path_extension(std::string_view path) {
  const std::string_view name = path_file_name(path);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string swap_string_member(const json& object, const char* name) {
  if (!object.is_object() || !object.contains(name) || !object[name].is_string()) return "";
  return object[name].get<std::string>();
}

}  // namespace

bool source_names_match(std::string_view a, std::string_view b) {
  const std::string x = ascii_lower(a);
  const std::string y = ascii_lower(b);
  return x.find(y) != std::string::npos || y.find(x) != std::string::npos;
}

std::string_view path_file_name(std::string_view path) {
  const std::size_t at = last_separator(path);
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

std::optional<std::size_t> find_file_step(const ReplayWorkflow& workflow, std::string_view file_name) {
  for (std::size_t i = 0; i < workflow.steps.size(); ++i) {
    const ReplayStep& step = workflow.steps[i];
    if (step.instruction_edited || !step.typed_text) continue;
    if (step.action_type != "attach" && step.action_type != "read_file") continue;
    std::string_view name = path_file_name(*step.typed_text);
    if (name.empty() || !is_valid_utf8(name)) name = *step.typed_text;
    if (source_names_match(name, file_name)) return i;
  }
  return std::nullopt;
}

namespace {

// A full path in either form a recording may hold ("/home/u/r.pdf", "C:\\Docs\\r.pdf"), or one from the
// home folder ("~/r.pdf"); a relative one such as "scans/r2.pdf" is not, and is found beside the old file
// rather than wherever the program runs.
bool is_full_path_text(std::string_view path) {
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return true;
  if (path == "~" || path.starts_with("~/")) return true;
  return path.size() >= 3 && is_ascii_letter(path[0]) && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

}  // namespace

std::string resolve_replacement_path(std::string_view recorded_path, std::string_view replacement) {
  if (is_full_path_text(replacement)) return std::string(replacement);
  std::string name(replacement);
  if (!path_extension(replacement)) {
    if (auto extension = path_extension(recorded_path); extension && is_valid_utf8(*extension)) {
      name += "." + std::string(*extension);
    }
  }
  const std::optional<std::string_view> folder = path_parent(recorded_path);
  if (!folder) return lossy_utf8(name);
  // The recorded path's own separator joins the new name, so a Windows path stays one; the root is a
  // folder that already ends in one.
  if (folder->size() == 1 && last_separator(*folder) == 0) return lossy_utf8(std::string(*folder) + name);
  const char separator = recorded_path[folder->size()];
  return lossy_utf8(std::string(*folder) + separator + name);
}

std::vector<std::size_t> steps_filled_from_source(const ReplayWorkflow& workflow, std::string_view source_name) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < workflow.steps.size(); ++i) {
    const ReplayStep& step = workflow.steps[i];
    if (step.instruction_edited || !step.slot || step.slot->kind != "source" || !step.slot->source) continue;
    if (source_names_match(*step.slot->source, source_name)) out.push_back(i);
  }
  return out;
}

bool group_uses_source(const DocGroup& group, std::string_view source_name) {
  return group.source && source_names_match(*group.source, source_name);
}

std::string render_document_text(const std::vector<std::string>& row_literals, std::string_view separator,
                                 const std::vector<std::vector<std::string>>& rows) {
  std::string out;
  const std::vector<std::string> rendered = render_row_texts(row_literals, rows);
  for (std::size_t i = 0; i < rendered.size(); ++i) {
    if (i > 0) out += separator;
    out += rendered[i];
  }
  return out;
}

std::optional<std::pair<std::size_t, std::size_t>> find_typing_run(const std::vector<ReplayStep>& steps,
                                                                   std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (std::size_t start = 0; start < steps.size(); ++start) {
    std::string typed;
    for (std::size_t at = start; at < steps.size(); ++at) {
      const ReplayStep& step = steps[at];
      if (step.action_type == "type") {
        if (!step.typed_text || step.typed_text->empty()) break;
        typed += *step.typed_text;
      } else if (step.action_type == "key_press" && step.key_name) {
        if (*step.key_name == "tab") {
          typed += '\t';
        } else if (*step.key_name == "enter" || *step.key_name == "return") {
          typed += '\n';
        } else {
          break;
        }
      } else {
        break;
      }
      if (typed == text) return std::pair{start, at + 1};
      if (typed.size() > text.size() || !text.starts_with(typed)) break;
    }
  }
  return std::nullopt;
}

Status check_source_swap_edits(const ReplayWorkflow& workflow, std::string_view source_name) {
  for (const DocGroup& group : workflow.groups) {
    if (!group_uses_source(group, source_name)) continue;
    const std::string document = render_document_text(group.row_literals, group.separator, group.rows);
    if (auto run = find_typing_run(workflow.steps, document)) {
      TAVRIN_RETURN_IF_ERROR(refuse_edited_steps(workflow.steps, run->first, run->second, "replace document rows"));
    }
  }
  for (const StepSpan& span : adaptation_spans(workflow.steps)) {
    TAVRIN_RETURN_IF_ERROR(refuse_edited_steps(workflow.steps, span.start, span.end, span.description));
  }
  return {};
}

bool is_conditional_instruction(std::string_view text) {
  const std::string lowered = ascii_lower(text);
  for (std::string_view phrase : {"otherwise do nothing", "otherwise do not", "if the uploaded receipt has a",
                                  "if the receipt has a", "if present"}) {
    if (lowered.find(phrase) != std::string::npos) return true;
  }
  return false;
}

Result<std::string> accept_model_path(const ModelPathPolicy& policy, std::string_view path) {
  auto refused = [&](std::string_view why) {
    return std::unexpected(agent_failure(fmt::format("the model chose \"{}\", {}", path, why)));
  };
  std::string resolved(path);
  if (resolved == "~" || resolved.starts_with("~/")) resolved = (policy.home / resolved.substr(std::min<std::size_t>(2, resolved.size()))).string();
  std::error_code ec;
  const fs::path candidate(resolved);
  if (!candidate.is_absolute()) return refused("which is not a full path");
  const fs::path canonical = fs::weakly_canonical(candidate, ec);
  if (ec) return refused("which cannot be resolved");
  for (const fs::path& root : policy.read_roots) {
    std::error_code root_ec;
    const fs::path folder = fs::weakly_canonical(root, root_ec);
    if (!root_ec && path_is_within(canonical, folder)) return resolved;
  }
  return refused("which is outside the folders a workflow may read");
}

std::optional<SourceStat> read_source_stat(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || info.st_mtime <= 0) return std::nullopt;
  return SourceStat{.size = static_cast<std::uint64_t>(info.st_size), .mtime = static_cast<std::int64_t>(info.st_mtime)};
}

namespace {

// A pop-up calendar in the steps is set to the date the new source gives; its steps join `touched`.
Task<Status> swap_expense_date(const AdaptationContext& context, ReplayWorkflow& workflow, const std::string& document,
                               std::set<std::size_t>& touched) {
  const std::optional<DatePickerSteps> picker = find_date_picker(workflow.steps);
  if (!picker) co_return Status{};
  const std::size_t space = picker->day_label.find(' ');
  std::string recorded = space == std::string::npos ? picker->day_label : picker->day_label.substr(space + 1);
  std::vector<RefillField> fields{
      {.role = "expense date (same format as the example)", .recorded_value = std::move(recorded)}};
  auto asking = refill_fields_from_source(context, document, std::move(fields), "");
  const RefillResult fills = co_await std::move(asking);
  std::optional<std::chrono::year_month_day> date;
  if (!fills.empty() && fills[0]) date = parse_date_text(*fills[0]);
  if (!date) {
    notify_agent_observer(context, "Couldn't read the expense date from the receipt; keeping the recorded date.");
    co_return Status{};
  }
  const std::size_t before = workflow.steps.size();
  Result<std::size_t> rewritten = rewrite_date_picker(workflow.steps, *picker, *date);
  if (!rewritten) co_return fail(std::move(rewritten.error()));
  // A year list the recording lacked goes in behind the month list, moving the steps behind it.
  if (workflow.steps.size() > before && picker->month_select) {
    std::set<std::size_t> moved;
    for (std::size_t at : touched) moved.insert(at > *picker->month_select ? at + 1 : at);
    touched = std::move(moved);
    touched.insert(*picker->month_select + 1);
  }
  std::size_t day = picker->day;
  if (workflow.steps.size() > before && picker->month_select && day > *picker->month_select) ++day;
  for (const std::optional<std::size_t>& part : {picker->opener, picker->month_select, picker->year_select}) {
    if (part) touched.insert(*part);
  }
  touched.insert(day);
  notify_agent_observer(context, fmt::format("Set the expense date to {} ({} picker step(s) rewritten).",
                                             format_date(*date, "%b %d %Y"), *rewritten));
  co_return Status{};
}

}  // namespace

Task<Result<std::set<std::size_t>>> apply_source_swaps(const AdaptationContext& context, ReplayWorkflow& workflow,
                                                       json analysis, std::optional<ModelPathPolicy> policy) {
  std::set<std::size_t> touched;
  if (!analysis.is_object() || !analysis.contains("source_swaps") || !analysis["source_swaps"].is_array()) {
    co_return touched;
  }
  const std::string description = workflow.intent ? append_confirmed_constraints(*workflow.intent) : std::string();
  for (const json& swap : analysis["source_swaps"]) {
    const std::string from(trim_unicode_space(swap_string_member(swap, "from")));
    // A model may pad the file it names; a path the run itself holds (a recorded source, a batch item) is
    // the file's own name, blanks and all: trimmed, it would read another file than the one its step opens.
    const std::string given = swap_string_member(swap, "to");
    const std::string to = policy ? std::string(trim_unicode_space(given)) : given;
    if (from.empty() || trim_unicode_space(to).empty()) continue;
    std::optional<std::size_t> file_step = find_file_step(workflow, from);
    const std::optional<std::string> old_path = file_step ? workflow.steps[*file_step].typed_text : std::nullopt;
    std::string path = old_path ? resolve_replacement_path(*old_path, to) : to;
    if (policy) {
      // The user's own words decide which file a run may be pointed at, never the model's alone.
      const std::string_view name = path_file_name(to);
      const std::optional<std::string_view> extension = path_extension(name);
      const std::string_view stem = extension ? name.substr(0, name.size() - extension->size() - 1) : name;
      const bool named = policy->request.find(to) != std::string::npos ||
                         (!stem.empty() && policy->request.find(stem) != std::string::npos);
      if (!named) co_return fail(agent_failure(fmt::format("the model chose \"{}\", which the request does not name", to)));
      auto accepted = accept_model_path(*policy, path);
      if (!accepted) co_return fail(std::move(accepted.error()));
      path = std::move(*accepted);
    }
    // A file pattern names no one document to read; a file whose name holds a "*" (a batch over a folder
    // may list one) is still that file, tried as such rather than skipped in silence.
    if (path.find('*') != std::string::npos) {
      std::error_code ec;
      if (!fs::is_regular_file(path, ec)) continue;
    }

    // Read as the recorder read the old one: a PDF's or a picture's text, never raw bytes, and never a
    // credential file's contents, which would go to the model.
    auto reading = ocr::read_file_blocking(path);
    Result<std::string> text = co_await std::move(reading);
    if (!text) {
      notify_agent_observer(
          context, fmt::format("\u26a0 Couldn't read {}; keeping the recorded values for the \"{}\" fields.", path, from));
      continue;
    }
    const std::string_view file_name = path_file_name(path);
    const std::string new_name = !file_name.empty() && is_valid_utf8(file_name) ? std::string(file_name) : to;
    const std::string document = std::move(*text);
    FieldJudging pass{.from = from,
                      .document = document,
                      .source_name = new_name,
                      .intent = description,
                      .options = {},
                      .claimed = {}};
    auto passes = apply_swap_passes(context, workflow, std::move(pass), touched);
    Result<std::size_t> filled = co_await std::move(passes);
    if (!filled) co_return fail(std::move(filled.error()));

    if (old_path) {
      workflow.source_hashes.erase(*old_path);
      workflow.source_stats.erase(*old_path);
    }
    if (std::optional<std::string> hash = file_sha256_hex(path)) {
      workflow.source_hashes[path] = std::move(*hash);
      if (std::optional<SourceStat> stat = read_source_stat(path)) workflow.source_stats[path] = *stat;
    }
    if ((file_step = find_file_step(workflow, from))) {
      ReplayStep& step = workflow.steps[*file_step];
      step.typed_text = path;
      step.hint = (step.action_type == "attach" ? "attach " : "read the data from ") + new_name;
      touched.insert(*file_step);
    }
    auto dating = swap_expense_date(context, workflow, document, touched);
    Status dated = co_await std::move(dating);
    if (!dated) co_return fail(std::move(dated.error()));
    notify_agent_observer(context, fmt::format("Swapped {} field(s) from \"{}\" \u2192 {}.", *filled, from, new_name));
  }
  // Rows the new sources lack were marked by the rebuilds; they go once every swap has had its say.
  if (!analysis["source_swaps"].empty()) {
    const std::optional<std::pair<std::size_t, std::size_t>> absent = absent_line_item_rows(workflow.steps);
    Result<std::size_t> trimmed = remove_absent_line_item_rows(workflow.steps);
    if (!trimmed) co_return fail(std::move(trimmed.error()));
    if (*trimmed > 0 && absent) {
      // The rewritten steps of the removed rows are gone and those behind them move up: no member names a
      // step that was not rewritten.
      std::set<std::size_t> moved;
      for (std::size_t i : touched) {
        if (i < absent->first) moved.insert(i);
        else if (i >= absent->second) moved.insert(i - *trimmed);
      }
      touched = std::move(moved);
    }
    if (*trimmed > 0) {
      notify_agent_observer(context, fmt::format("Trimmed {} step(s) for absent line-item row(s).", *trimmed));
    }
  }
  co_return touched;
}

}  // namespace tavrin::cua
