#include "cua/adaptation/loop_requests.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/text.hpp"
#include "cua/adaptation/step_lists.hpp"
#include "cua/agent/digest.hpp"
#include "cua/library/workflow_folders.hpp"
#include "cua/selector_strength.hpp"
#include "cua/synth/model_calls.hpp"
#include "cua/workflow_store.hpp"
#include "core/log.hpp"

namespace tavrin::cua {
namespace {

using nlohmann::json;

std::string step_action_text(const ReplayStep& step) {
  const std::string target = step.selector ? describe_selector(*step.selector) : std::string();
  const std::string typed = step.typed_text.value_or("");
  const std::string& action = step.action_type;
  if (action == "type") return "type \"" + typed + "\" into " + target;
  if (action == "click") return "click " + target;
  if (action == "launch") return "launch " + typed;
  if (action == "attach") {
    if (step.typed_text) {
      const std::size_t at = step.typed_text->find_last_of("\\/");
      const std::string_view part =
          trim_unicode_space(at == std::string::npos ? std::string_view(*step.typed_text)
                                                     : std::string_view(*step.typed_text).substr(at + 1));
      if (!part.empty()) return "attach the file " + std::string(part);
    }
    return "attach a file";
  }
  if (action == "navigate") return step.typed_text && !step.typed_text->empty() ? "go to " + *step.typed_text : "navigate";
  if (action == "key_press") return step.key_name ? "press " + *step.key_name : "press key";
  if (action == "read_file") return "read the file " + typed;
  if (action == "app_switch") return "switch to " + step.app;
  if (action == "clear_document") return "clear " + target + " before reconstructing the document";
  return action;
}

std::string slot_suffix(const ReplayStep& step) {
  if (!step.slot) return "";
  if (step.slot->kind == "source" && step.slot->source) return " (from " + *step.slot->source + ")";
  if (step.slot->kind == "judgment" && step.slot->source) return " (judged from " + *step.slot->source + ")";
  if (step.slot->kind == "computed") return " (computed from other fields)";
  return "";
}

json loop_string_property(const char* description) { return json{{"type", "string"}, {"description", description}}; }
json loop_integer_property(const char* description) { return json{{"type", "integer"}, {"description", description}}; }

std::optional<std::uint64_t> whole_number(const json& object, const char* name) {
  if (!object.contains(name)) return std::nullopt;
  const json& value = object[name];
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::string> non_empty_string(const json& object, const char* name) {
  if (!object.contains(name) || !object[name].is_string() || object[name].get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return object[name].get<std::string>();
}

}  // namespace

bool mentions_many_items(std::string_view request) {
  const std::string lowered = ascii_lower(request);
  for (std::string_view phrase : {"every", "each", "all of", "all the", "all my", "batch", "folder", "entire", "whole",
                                  "these ", "multiple", "for each", " loop"}) {
    if (lowered.find(phrase) != std::string::npos) return true;
  }
  return false;
}

std::string render_numbered_steps(const ReplayWorkflow& workflow) {
  std::string out;
  for (std::size_t i = 0; i < workflow.steps.size(); ++i) {
    const ReplayStep& step = workflow.steps[i];
    if (i > 0) out += "\n";
    if (step.instruction_edited) {
      out += fmt::format("{}. [agent, user-edited \u2014 keep as written; do not adjust or remove] {}", i + 1, step.hint);
    } else {
      out += fmt::format("{}. [{}] {}{}", i + 1, step_kind_name(step.kind), step_action_text(step), slot_suffix(step));
    }
  }
  return out;
}

json loop_binding_tool() {
  json iterable{
      {"type", "object"},
      {"description", "What to iterate over, parsed from the request."},
      {"properties",
       {{"kind", {{"type", "string"}, {"enum", json::array({"folder", "items"})}}},
        {"path", loop_string_property("Folder path (kind=folder), e.g. \"~/receipts\" or an absolute path.")},
        {"glob", loop_string_property("Extension filter (kind=folder), e.g. \"*.pdf\" or \"pdf,png\". Omit to accept any file.")},
        {"items", {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", "Explicit list of file paths (kind=items)."}}}}},
      {"required", json::array({"kind"})}};
  json properties{
      {"batch",
       {{"type", "boolean"},
        {"description", "true ONLY if the adjustment asks to repeat the workflow over multiple items; false for a one-off change."}}},
      {"start", loop_integer_property("1-based index of the FIRST step of the repeatable body.")},
      {"end", loop_integer_property("1-based index of the LAST step of the repeatable body (inclusive).")},
      {"itemStep", loop_integer_property("1-based index of the step that reads/attaches the per-item file.")},
      {"sourceLabel", loop_string_property("Filename the body's values were copied from (the data file read in the body), e.g. \"receipt1.pdf\".")},
      {"hint", loop_string_property("Short description of the loop, e.g. \"for each receipt PDF\".")},
      {"iterable", std::move(iterable)}};
  return json{
      {"type", "function"},
      {"function",
       {{"name", "loop_binding"},
        {"description",
         "Decide whether the user's replay adjustment asks to repeat this recorded workflow over MANY items \u2014 a whole "
         "folder of files, or an explicit list (\"do this for every receipt in ~/receipts\", \"file all of these\", "
         "\"process each invoice in the folder\"). The recording demonstrates ONE pass; you decide which CONTIGUOUS run "
         "of steps is the repeatable unit that should run once per item. Set `batch=false` for an ordinary one-off "
         "adjustment (a value change, a removal) \u2014 then no other field matters. When `batch=true`: `start`/`end` are "
         "the 1-based, inclusive bounds of the repeatable body (the per-item unit: read the file, fill the fields, submit "
         "\u2014 NOT the one-time app setup before it, nor a final submit-all after it, if those don't repeat). `itemStep` "
         "is the 1-based step that consumes the per-item file (reads or attaches it). `sourceLabel` is the filename the "
         "body's typed values were copied from (so each item's values can be re-derived) \u2014 e.g. \"receipt1.pdf\". "
         "`hint` is a short phrase like \"for each receipt PDF\". `iterable` is what to run over, parsed from the "
         "request: kind \"folder\" with a `path` (and optional `glob` extension filter like \"*.pdf\" or \"pdf,png\"), or "
         "kind \"items\" with an explicit `items` list of paths. If a previous boundary is given and still fits the "
         "request, reuse it."},
        {"parameters", {{"type", "object"}, {"properties", std::move(properties)}, {"required", json::array({"batch"})}}}}}};
}

std::string loop_binding_prompt(std::string_view steps_text, std::string_view request, std::string_view prior_note) {
  std::string out =
      "A user is replaying this recorded workflow and may want to BATCH it \u2014 run the same steps over many files "
      "instead of the one it was recorded on (\"file this whole folder of receipts\", \"do this for every invoice in "
      "~/expenses\", \"process all of these\"). Call loop_binding.\n\nIf the request is NOT about repeating over "
      "multiple items (an ordinary one-off change like a value edit), set batch=false and stop.\n\nIf it IS a batch "
      "request, find the repeatable BODY: the contiguous steps that make up ONE item's pass \u2014 typically read/open "
      "the per-item file, fill the form fields from it, submit or save. EXCLUDE one-time setup before it (launching the "
      "app, navigating to the form) and any one-time finish after the last item. Give the body's 1-based inclusive "
      "start/end, the step that reads or attaches the per-item file (itemStep), the filename its typed values were "
      "copied from (sourceLabel, e.g. \"receipt1.pdf\"), a short hint (\"for each receipt PDF\"), and the iterable "
      "parsed from the request \u2014 a folder {kind:\"folder\", path, glob} (glob like \"*.pdf\") or an explicit list "
      "{kind:\"items\", items}.";
  if (!prior_note.empty()) out += "\n\n" + std::string(prior_note);
  out += "\n\nRequest: " + std::string(request);
  out += "\n\nWorkflow steps:\n" + std::string(steps_text);
  return out;
}

std::optional<LoopBinding> parse_loop_binding(const json& answer) {
  if (!answer.is_object() || !answer.contains("tool_calls") || !answer["tool_calls"].is_array() ||
      answer["tool_calls"].empty()) {
    return std::nullopt;
  }
  json arguments = tool_call_arguments(answer);
  if (!arguments.is_object()) arguments = json::object();
  LoopBinding binding;
  binding.batch = arguments.contains("batch") && arguments["batch"].is_boolean() && arguments["batch"].get<bool>();
  binding.start = whole_number(arguments, "start").value_or(0);
  binding.end = whole_number(arguments, "end").value_or(0);
  binding.item_step = whole_number(arguments, "itemStep");
  binding.source_label = non_empty_string(arguments, "sourceLabel");
  binding.hint = non_empty_string(arguments, "hint").value_or("for each item");
  if (arguments.contains("iterable") && arguments["iterable"].is_object()) {
    const json& iterable = arguments["iterable"];
    const std::string kind = iterable.contains("kind") && iterable["kind"].is_string() ? iterable["kind"].get<std::string>() : "";
    if (kind == "items") {
      LoopItems items;
      if (iterable.contains("items") && iterable["items"].is_array()) {
        for (const json& item : iterable["items"]) {
          if (item.is_string()) items.paths.push_back(item.get<std::string>());
        }
      }
      binding.iterable = std::move(items);
    } else if (kind == "folder") {
      LoopFolder folder;
      if (iterable.contains("path") && iterable["path"].is_string()) folder.path = iterable["path"].get<std::string>();
      folder.glob = non_empty_string(iterable, "glob");
      binding.iterable = std::move(folder);
    }
  }
  return binding;
}

std::optional<std::string> refuse_split_document_update(const std::vector<ReplayStep>& steps, std::size_t body_start,
                                                        std::size_t body_end) {
  for (const auto& [u, v] : document_update_runs(steps)) {
    if ((u < body_start && body_start < v) || (u < body_end && body_end < v)) {
      return fmt::format("The batch splits the document update at steps {}\u2013{}. Repeat the complete update, including "
                         "clearing and restoring its text.",
                         u + 1, v);
    }
  }
  return std::nullopt;
}

// A boundary that cannot be stored only costs the next request its prior-boundary note; the log says why.
// The saved workflow is read and written back in one turn, so an edit saved meanwhile is never undone.
void remember_loop_boundary(std::string_view workflow_name, const WorkflowLoop& loop) {
  auto rewritten =
      rewrite_workflow(workflow_name, [&](const std::string& stored) -> std::optional<nlohmann::ordered_json> {
        Result<ReplayWorkflow> workflow = parse_replay_workflow(stored);
        if (!workflow) return std::nullopt;  // no saved workflow to keep it in, as the replay read it
        WorkflowLoop kept = loop;
        kept.iterable = LoopSingle{};
        workflow->rerod = {std::move(kept)};
        return to_json(*workflow);
      });
  if (!rewritten) {
    log_line(LogLevel::warn, "cua::adaptation: ",
             fmt::format("loop boundary of {} not kept: {}", workflow_name, rewritten.error().what()));
  }
}

}  // namespace tavrin::cua
