#include "cua/synth/doc_template.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "cua/ocr/textnorm.hpp"
#include "cua/synth/prompts.hpp"

namespace tavrin::cua {
namespace {

using nlohmann::json;

std::optional<std::string> non_empty(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::vector<std::string> strings_of(const json& array) {
  std::vector<std::string> out;
  for (const json& element : array) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

std::size_t line_count(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  if (text.back() != '\n') ++lines;
  return lines;
}

// The name of a document no model named: the application's name lowered in every script, as a segment
// kept as recorded is named.
std::string document_name(std::string_view app) { return unicode_lowercase(app, true) + "-document"; }

DocTemplate verbatim_template(const std::string& app, const std::string& document) {
  DocTemplate t{document_name(app), {}, {}};
  if (!document.empty()) t.segments.push_back(DocSegment{document, "literal"});
  return t;
}

}  // namespace

std::optional<DocTemplateArguments> parse_document_answer(const json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  auto values = arguments.find("values");
  if (values == arguments.end() || !values->is_array()) return std::nullopt;
  DocTemplateArguments out;
  out.name = non_empty(arguments, "name").value_or("document");
  for (const json& element : *values) {
    if (!element.is_object()) continue;
    auto text = element.find("text");
    if (text == element.end() || !text->is_string()) continue;
    DocSegment value{text->get<std::string>(), "source"};
    if (auto kind = element.find("kind"); kind != element.end() && kind->is_string()) value.kind = kind->get<std::string>();
    value.role = non_empty(element, "role");
    value.source = non_empty(element, "source");
    value.source_text = non_empty(element, "source_text");
    if (!value.source_text) value.source_text = non_empty(element, "sourceText");
    out.values.push_back(std::move(value));
  }
  if (auto groups = arguments.find("groups"); groups != arguments.end() && groups->is_array()) {
    for (const json& element : *groups) {
      if (!element.is_object()) continue;
      auto roles = element.contains("fieldRoles") ? element.find("fieldRoles") : element.find("field_roles");
      if (roles == element.end() || !roles->is_array()) continue;
      auto rows = element.find("rows");
      if (rows == element.end() || !rows->is_array()) continue;
      GroupCandidate group;
      group.field_roles = strings_of(*roles);
      for (const json& row : *rows) {
        if (row.is_array()) group.rows.push_back(strings_of(row));
      }
      if (group.field_roles.empty() || group.rows.empty()) continue;
      group.role = non_empty(element, "role").value_or("line items");
      group.source = non_empty(element, "source");
      group.separator = non_empty(element, "separator").value_or("\n");
      out.groups.push_back(std::move(group));
    }
  }
  return out;
}

Result<DocTemplate> validate_doc_template(const json& arguments, std::string_view document,
                                          const std::vector<CapturedSource>& sources) {
  auto read = parse_document_answer(arguments);
  if (!read) {
    return fail(
        std::string("no values in the template — call doc_template with the values copied verbatim from the document"));
  }
  std::vector<std::string> missing;
  std::size_t missing_count = 0;
  for (const DocSegment& value : read->values) {
    if (value.text.empty() || ocr::find_text_tolerant(document, value.text, 0)) continue;
    if (++missing_count <= 3) missing.push_back("\"" + clip_with_ellipsis(value.text, 40) + "\"");
  }
  if (!missing.empty()) {
    std::string list;
    for (std::size_t i = 0; i < missing.size(); ++i) list += (i ? ", " : "") + missing[i];
    return fail("value(s) not found verbatim in the document: " + list +
                " — quote each value character-for-character as the document has it, or leave it out");
  }
  std::vector<DocSegment> segments = split_document_segments(document, read->values);
  std::string rebuilt;
  for (const DocSegment& segment : segments) rebuilt += segment.text;
  if (segments.empty() || rebuilt != document) {
    return fail(std::string(
        "the listed values don't reconstruct the document — list only verbatim spans copied from it, in order, inventing nothing"));
  }
  for (const DocSegment& segment : segments) {
    if (segment.kind != "source") continue;
    const std::string& value = segment.source_text ? *segment.source_text : segment.text;
    std::optional<std::string_view> preferred;
    if (segment.source) preferred = *segment.source;
    if (find_value_source(value, preferred, sources)) continue;
    const std::string from = segment.source ? " from `" + *segment.source + "`" : std::string();
    return fail("value \"" + clip_with_ellipsis(value, 48) + "\" is claimed \"source\"" + from +
                " but is not found in any captured source — read the source to confirm, set `source_text` to the "
                "source's verbatim form if the typed value was reformatted, mark it \"computed\" if it derives "
                "from other fields, or leave it out");
  }
  for (const GroupCandidate& group : read->groups) {
    bool shaped = group.rows.size() >= 2;
    for (const auto& row : group.rows) {
      if (row.size() != group.field_roles.size()) shaped = false;
      for (const auto& cell : row) {
        if (cell.empty()) shaped = false;
      }
    }
    if (!shaped) {
      std::string roles;
      for (std::size_t i = 0; i < group.field_roles.size(); ++i) roles += (i ? ", " : "") + group.field_roles[i];
      return fail("group \"" + group.role + "\" needs 2+ rows, each with exactly one non-empty cell per column (" +
                  roles + ") — fix the rows or drop the group");
    }
    if (!locate_values_in_text(document, group, "gate")) {
      return fail("group \"" + group.role +
                  "\"'s rows don't occur in the document as a repeating pattern (each row's cells in order, rows "
                  "joined by the separator) — copy the cell values verbatim from the document, or drop the group");
    }
  }
  return DocTemplate{read->name, std::move(segments), read->groups};
}

Task<DocSynthesisResult> synthesize_doc_template(const SynthesisServices& services, DocSynthesisInput input,
                                                 WorkflowAgentState& context) {
  auto say = [&](const std::string& text) { context.say(text); };
  std::optional<DocTemplate> chosen;
  if (input.document.empty()) {
    chosen = DocTemplate{document_name(input.app), {}, {}};
  } else {
    const std::vector<json> tools{read_source_tool(), doc_template_tool()};
    HarnessTranscript transcript = new_transcript("doc_template_agentic", agentic_doc_system_prompt());
    transcript.reasoning_effort = "medium";
    append_user_message(transcript, agentic_doc_message(input.document, join_source_labels(input.sources), input.details));
    const std::size_t limit = std::min<std::size_t>(std::max<std::size_t>(line_count(input.document) + 12, 16), 48);
    std::string last_rejection;
    std::optional<std::string> failure;
    for (std::size_t k = 1; !chosen && !failure; ++k) {
      if (k > limit) {
        failure = "agentic doc synthesis did not converge in " + std::to_string(limit) + " turns" +
                  (last_rejection.empty() ? std::string() : " (last rejection: " + last_rejection + ")");
        break;
      }
      const std::string progress = "Synthesizing… (turn " + std::to_string(k) + "/" + std::to_string(limit) + ")";
      say(progress);
      auto requesting = request_tool_call(services, transcript, tools, "required");
      auto call = co_await std::move(requesting);
      if (!call) {
        failure = call.error().what();
        break;
      }
      say(progress + " · " + describe_synthesis_tool_call(call->name, call->arguments));
      if (call->name == "read_source") {
        push_tool_result(transcript, call->id, run_read_source(call->arguments, input.sources));
        log_synthesis_turn(services.debug_log, k - 1, limit, call->name, call->arguments, std::nullopt);
      } else if (call->name == "doc_template") {
        auto checked = validate_doc_template(call->arguments, input.document, input.sources);
        if (checked) {
          log_synthesis_turn(services.debug_log, k - 1, limit, call->name, call->arguments, std::nullopt);
          chosen = std::move(*checked);
        } else {
          log_synthesis_turn(services.debug_log, k - 1, limit, call->name, call->arguments, checked.error().what());
          last_rejection = checked.error().what();
          push_tool_result(transcript, call->id,
                           "Rejected: " + checked.error().what() + ". Fix it and call doc_template again.");
        }
      } else {
        log_synthesis_turn(services.debug_log, k - 1, limit, call->name, call->arguments, std::string_view("unknown tool"));
        push_tool_result(transcript, call->id, "Unknown tool `" + call->name + "`. Use read_source or doc_template.");
      }
    }
    if (!chosen) {
      say("⚠ Agentic decomposition of the " + input.app + " document did not converge (" + failure.value_or("") +
          "); using the one-shot decomposer.");
      HarnessTranscript one_shot = new_transcript("doc_template", one_shot_doc_system_prompt());
      append_user_message(one_shot, one_shot_doc_message(input.document, input.sources_text, input.details));
      AnswerReader<DocTemplate> reader = [&](const json& reply) {
        return validate_doc_template(tool_call_arguments(reply), input.document, input.sources);
      };
      auto asking = call_tool_checked(services, one_shot, {doc_template_tool()}, "doc_template", 3, reader);
      auto decomposed = co_await std::move(asking);
      if (decomposed) {
        chosen = std::move(*decomposed);
      } else {
        say("⚠ Could not decompose the " + input.app + " document (" + decomposed.error().what() +
            "); typing it verbatim — it replays faithfully but can't be source-swapped on this run. Re-record to enable "
            "adjustment.");
        push_review_warning(context, DocumentTypedVerbatim{input.app});
        chosen = verbatim_template(input.app, input.document);
      }
    }
  }

  DocSynthesisResult result;
  result.name = chosen->name;
  result.groups = collect_doc_groups(chosen->groups, input.document);
  const auto target = document_target_selector(input.typing_target, input.actions);
  result.steps = build_document_steps(input.app, target, chosen->segments, input.sources);
  std::optional<std::string> role;
  std::optional<std::string> label;
  for (const RecordedAction& action : input.actions) {
    if (action.action_type == "type" && (action.element_role == std::optional<std::string>("WebArea") ||
                                         action.element_role == std::optional<std::string>("TextArea"))) {
      role = action.element_role;
      label = action.element_label;
      break;
    }
  }
  std::vector<ReplayStep> trailing = build_post_document_steps(input.app, input.actions, role, label);
  if (input.document.empty()) {
    result.notes.push_back("Clear the document.");
  } else {
    const auto sourced = std::count_if(chosen->segments.begin(), chosen->segments.end(),
                                       [](const DocSegment& s) { return s.kind == "source"; });
    result.notes.push_back(sourced > 0 ? "Replace the document with its captured text, filling in the " +
                                             std::to_string(sourced) + " value(s) read from the source(s)."
                                       : std::string("Replace the document with its captured text."));
  }
  for (ReplayStep& step : trailing) {
    result.notes.push_back(step.hint);
    result.steps.push_back(std::move(step));
  }
  co_return result;
}

}  // namespace tavrin::cua
