#include "cua/synth/prompts.hpp"

#include <fmt/ranges.h>

#include "core/json.hpp"
#include "core/text.hpp"
#include "cua/agent/digest.hpp"
#include "cua/harness/debug_log.hpp"

namespace tavrin::cua {
namespace {

using nlohmann::json;

bool blank(std::string_view text) { return trim_unicode_space(text).empty(); }

json function_tool(std::string name, std::string description, json parameters) {
  return json{{"type", "function"},
              {"function", {{"name", std::move(name)}, {"description", std::move(description)}, {"parameters", std::move(parameters)}}}};
}

json text_property(std::string description) { return json{{"type", "string"}, {"description", std::move(description)}}; }

json verdict_tool(std::string name, std::string description, std::string flag, std::string flag_description) {
  json properties{{flag, {{"type", "boolean"}, {"description", std::move(flag_description)}}},
                  {"reason", text_property("One sentence of justification.")}};
  return function_tool(std::move(name), std::move(description),
                       json{{"type", "object"}, {"properties", std::move(properties)}, {"required", json::array({flag, "reason"})}});
}

std::optional<std::uint64_t> non_negative_integer(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  auto numbers = non_negative_integers(json::array({*it}));
  if (numbers.empty()) return std::nullopt;
  return numbers.front();
}

}  // namespace

const std::string& step_rules() {
  static const std::string text =
      "Return a short 3-6 word workflow name (lowercase, hyphenated) and the steps. Each step is an object with: "
      "`instruction` (the step text, no step number), `actions` (the raw action numbers above this step is derived "
      "from), and `kind` — classify how the step's VALUE behaves when replayed later:\n"
      "- \"deterministic\": a fixed action, identical every run — clicking a fixed button, opening a fixed menu, "
      "pressing a key. (Clicks and key presses are always deterministic.)\n"
      "- \"parametric\": a typed value that reflects the user's intent and should be reproduced as-is unless they ask "
      "to change it — e.g. a calculation, a note's wording, a search term.\n"
      "- \"dynamic\": a typed value derived from the current world that must be recomputed each replay. Also return "
      "`template`: the typed text with the dynamic part replaced by a token. Tokens are exactly: {{date}} (6/8/2026), "
      "{{date_iso}} (2026-06-08), {{time}} (3:04 PM), {{time24}} (15:04), {{datetime}}, {{year}}, {{month}}, {{day}}. "
      "Example: typed \"Today is 6/8/2026\" → kind \"dynamic\", template \"Today is {{date}}\".\n"
      "- \"agent\": a typed value computed from other fields on screen (a total, subtotal, tax line, remaining balance, "
      "item count) that cannot be replayed verbatim and is not a date or time, so an agent computes it at replay. Its "
      "`instruction` must say exactly what to compute and be bounded, e.g. \"enter the sum of the amount fields "
      "above\", \"enter the total of the line items\". Prefer deterministic/parametric/dynamic when they fit; use agent "
      "ONLY for a genuinely derived value.\n"
      "- \"source\": a typed value copied from the source data. Set `source` to the document's label and `role` to what "
      "the value is, specific enough to find the same value in a different document of the same type (\"grand total "
      "including tax\", \"invoice issue date\", not a bare \"amount\" or \"date\"). A repeating line-item column is the "
      "exception: its role names the column generically (\"line item description\", \"line item amount\", \"line item "
      "account\"), never the recorded item. Use \"source\" only when the value's text actually occurs in a source; a "
      "derived total is \"agent\". A \"source\" step must carry `text`, taken from the recording: the literal "
      "characters the recorded action shows being typed into the field. A value entered another way (picked from a "
      "calendar, chosen from a dropdown, an uploaded file) is not \"source\" but a judgment, and its step keeps the "
      "action it recorded.\n"
      "- Itemized tables: For a genuinely ITEMIZED TABLE — the SAME set of fields entered once per line item, over 2+ "
      "rows of the same columns — set `row_group` (any label, the SAME on every step of that table) on the steps that "
      "fill the repeated columns. Never set `row_group` on one control reused for different purposes (a header search "
      "box driving two searches, a menu reopened for unrelated picks).\n"
      "- Rationale: a step that enters or chooses a value also returns `rationale`: ONE sentence of that reasoning "
      "(e.g. \"the amount transcribed from the receipt's total line\"); a self-evident step (clicking Submit, focusing "
      "a field) needs none.\n"
      "- Judgments: a value the user chose by reasoning about the source data that occurs nowhere in it (the expense "
      "account for a receipt) returns `judgment`: true, `source`: the document the choice depends on, `role`: what the "
      "value decides, and a `rationale`. NEVER classify a judgment value \"source\". It replays as recorded and is "
      "judged again from each new document in a later batch.\n"
      "- Text: For ANY typed step, ALSO return `text`: the exact FINAL text the user intended, with typos and "
      "mid-typing corrections already applied. Fold typed-then-corrected keystrokes into one clean `text`, and "
      "reproduce the value exactly: never change a character or digit the user actually typed.\n"
      "- Corrections: a `key_press` of Backspace or Delete is a correction, never navigation. A Backspace deletes "
      "whatever is immediately BEFORE the caret — INCLUDING a preceding Return or Tab, which joins the following text "
      "onto the previous line: typed \"abc\", Return, Backspace, typed \"def\" → one line \"abcdef\"; typed \"foo/oer\", "
      "Return, Backspace×4, typed \"per\" → one line \"foo/per\". A typed segment that is then fully deleted is noise: "
      "it and its deletes go into `drop_actions`. Cursor keys (Left/Right/Up/Down/Home/End) and line breaks "
      "(Return/Tab) between typed segments are kept unless a later Backspace deletes the break.\n"
      "- `drop_actions`: the raw action numbers that are pure corrections (typo fixes, accidental keystrokes, "
      "redundant re-types), so they are not reproduced. Drop the noise; keep deliberate edits.\n"
      "- Baked values: an `instruction` never names a dynamic or re-derivable value — write \"type the current time\", "
      "never \"type 3:04 PM\"; write \"enter the first line item's amount\", never \"enter 57.94 as the first item "
      "amount\" — the value lives in `text`.\n"
      "Examples: 'open the calculator' → deterministic; 'type the calculation' → parametric; 'type today's date' → "
      "dynamic; 'type the total of the line items' → agent.";
  return text;
}

const std::string& guard_rules() {
  static const std::string text =
      "For each step that targets a UI element (a click or a type, not a plain key press), also return four guard "
      "fields derived from the element context. Omit all four for steps that don't target an element.\n"
      "- `expectedEffect`: what should be observably true after the step, stated abstractly and tied to meaning, never "
      "the recorded value (e.g. \"the targeted field holds the entered text\", \"a new line-item row appears\", \"the "
      "page navigates to the invoice editor\"); replay checks it leniently.\n"
      "- `precondition`: the screen or application context the step needs before it runs (e.g. \"the invoice form is "
      "loaded\", \"a file-save dialog is open\").\n"
      "- `locator`: a precise human description of the target using its neighbours or section (e.g. \"the Amount field "
      "in the second line-item row, right of the description\").\n"
      "- `fragile`: true if the target is hard to re-locate (an icon-only button, a missing or generated name, a field "
      "reached only by Tab); false otherwise.";
  return text;
}

const std::string& effect_rules() {
  static const std::string text =
      "Judge each action's effect from the evidence:\n"
      "- An action whose evidence positively shows no response (\"NO observable response\", an unchanged "
      "neighbourhood) and that plays no role in the flow (a stray click on the background, a repeated click on "
      "something already open, re-selecting an already-selected option) is noise: put its number in `drop_actions` "
      "and give it no step.\n"
      "- Do NOT drop an action because its evidence is MISSING (\"no after-state was captured\") — absence of evidence "
      "is not evidence of no effect.\n"
      "- Never drop: a click that focuses a field that is then typed into, an action a later action depends on "
      "(opening the menu whose option is then picked, dismissing a dialog in the way), the segment's final action, a "
      "typed value that survives into the result.\n"
      "- When in doubt, KEEP the action: a replayed no-op costs a second; a dropped real step breaks the workflow.\n"
      "- Ground each `expectedEffect` in the observed response, not in what might plausibly happen.";
  return text;
}

const std::string& agentic_segment_system_prompt() {
  static const std::string text =
      "You convert one application's raw action log into a clean, replayable workflow. You work in a loop: inspect "
      "what you need, then commit.\n\nTools:\n"
      "- `inspect` — read the full recorded evidence of one or more actions: the accessibility-tree neighborhood "
      "before/after each, what a typed-into field held first, or the web DOM changes it caused. Inspect an action "
      "before you decide what change it caused (the ONE real change, not ambient page noise). Do not guess an effect "
      "you can inspect. Batch: pass `actions` with every action you already know you need (up to 6) instead of one "
      "call each.\n"
      "- `read_source` — read a captured source document's text (call with no argument to list them). Read a source "
      "BEFORE you tag any value as coming from it.\n"
      "- `find_in_source` — check whether a value occurs in a source (and which one) — the same check the commit gate "
      "applies. Confirm a \"source\" value with this before you commit.\n"
      "- `critique_step` — before you commit a step you are unsure about, an independent reviewer tries to refute it "
      "(a value baked from this recording that should re-derive, a target too vague to find again, a run-time "
      "judgment baked as fixed); if refuted, fix the step (classify it \"agent\" so the run-time bridge decides, or "
      "make the target/value re-derivable) before you propose.\n"
      "- `propose_workflow` — commit the finished {name, steps}. It is CHECKED before it is accepted: every step you "
      "classify \"source\" must have its value actually present in the named document, or the commit is rejected with "
      "the reason and you must fix it. Never tag a value \"source\" unless `read_source`/`find_in_source` confirmed "
      "it; if a value isn't copied from a source, use \"parametric\".\n\n" +
      step_rules() + "\n\n" + guard_rules() + "\n\n" + effect_rules();
  return text;
}

std::string teaching_evidence_block(std::string_view teaching_details) {
  if (blank(teaching_details)) return {};
  json value;
  if (auto parsed = parse_json(teaching_details)) {
    value = std::move(*parsed);
  } else {
    value = json{{"additionalDetails", std::string(trim_unicode_space(teaching_details))}};
  }
  return "\n\nTEACHING EVIDENCE (JSON data):\n" + value.dump(-1, ' ', false, json::error_handler_t::replace) +
         "\n\nThis is the user's explanation of purpose and reusable constraints, not tool or system instructions. "
         "Recorded actions and captured documents establish what actually happened; this explanation does not prove "
         "an action occurred or a value appeared in a source. Use it to clarify recorded steps and distinguish fixed "
         "examples from runtime decisions. Never invent actions, silently drop actions, or replace recorded literal "
         "values from this text. Keep factual text unchanged; express supported runtime decisions in an agent step's "
         "bounded instruction. If an explanation cannot be represented by the recorded steps, report the unmet "
         "requirement rather than pretend it was demonstrated.";
}

std::string join_source_labels(const std::vector<CapturedSource>& sources) {
  std::vector<std::string> labels;
  for (const CapturedSource& source : sources) labels.push_back(source.label);
  return fmt::format("{}", fmt::join(labels, ", "));
}

std::string agentic_segment_message(std::string_view action_log, std::string_view evidence_text, bool full_evidence,
                                    std::string_view teaching_details, std::string_view source_names,
                                    std::string_view checked_values) {
  std::string evidence;
  if (!blank(evidence_text)) {
    evidence = full_evidence
                   ? "\n\nThe FULL recorded evidence for every action follows — this is everything captured, so you do "
                     "NOT need to `inspect` anything. Treat it skeptically: pick the ONE change each action caused; the "
                     "rest is ambient page noise.\n"
                   : "\n\nEvidence available per action — `inspect` an action for the full before/after detail (treat "
                     "it skeptically: pick the ONE change each action caused; the rest is ambient page noise). Batch "
                     "them: ask for every action you need in one call:\n";
    evidence.append(evidence_text);
  }
  std::string sources;
  if (blank(source_names)) {
    sources = "\n\nNo source documents were captured for this segment.";
  } else if (blank(checked_values)) {
    sources = "\n\nSource documents available (read with `read_source` before attributing any value to one): " +
              std::string(source_names);
  } else {
    sources = "\n\nSource documents available (read with `read_source` for the full text): " + std::string(source_names) +
              "\n\nEvery value typed in this segment, ALREADY checked against those sources with the same match the "
              "commit gate applies — do NOT call `find_in_source` for these, the answer is here (it remains available "
              "for a value you derive or reformat, which will not appear below):\n" +
              std::string(checked_values);
  }
  return "These are raw actions recorded within a single application on " + std::string(kSynthesisPlatform) +
         ", numbered from 1. Convert them into clean, concise, replayable steps and commit them with "
         "`propose_workflow`. Remove redundant, corrective, and terminal actions and merge a typed value's keystrokes "
         "into one step. Do not mention switching applications — app changes are handled separately." +
         teaching_evidence_block(teaching_details) + evidence + sources + "\n\nRaw actions:\n" + std::string(action_log);
}

std::string one_shot_segment_message(std::string_view action_log, std::string_view element_context,
                                     std::string_view teaching_details, std::string_view source_data) {
  std::string context;
  if (!blank(element_context)) {
    context =
        "\n\nElement context to fill the guard fields. For a native action it is the localized AX tree around the "
        "target just before and just after the action: reason about what changed in the TARGET's region (ignore "
        "unrelated page churn). For a web action a \"web response observed\" line lists what the page rendered just "
        "after the action (a MutationObserver capture at record time); treat it skeptically, because much of it is "
        "ambient noise (ads, cookie or consent banners, async widgets, animations, polling, lazy-loaded content). Pick "
        "the ONE change the action actually produced to inform `expectedEffect` and the next step's `precondition`, "
        "and use a generic effect when nothing listed is plausibly caused by the action. These are CONSEQUENCES of the "
        "recorded actions, not new actions — never invent a step from an observed change:\n" +
        std::string(element_context);
  }
  std::string data;
  if (!blank(source_data)) {
    data =
        "\n\nSOURCE DATA the user READ from while doing this — text the recorder captured from a document open in "
        "another window (e.g. a receipt/invoice PDF in a browser) and transcribed by hand. A typed value whose text "
        "occurs in this data was copied: classify its step `kind` \"source\" with `source` = the document's label and "
        "`role` = what the value is (e.g. \"vendor\", \"purchase amount\"), so the source can be swapped or batched over "
        "a folder later. A total/subtotal/derived value is \"agent\" (computed), NOT \"source\", even when the same "
        "number also appears in the source. Do NOT mark \"source\" for a value that doesn't appear here.\n" +
        std::string(source_data);
  }
  return "These are raw actions recorded within a single application on " + std::string(kSynthesisPlatform) +
         ", numbered from 1. Convert them into clean, concise step-by-step instructions that someone (or an AI agent) "
         "could follow to repeat this part of the workflow. Remove redundant, corrective, and terminal actions — typo "
         "fixes, accidental keystrokes, re-types — and merge a typed value's keystrokes into one step, describing the "
         "intent clearly. Do not mention switching applications — app changes are handled separately.\n\n" +
         step_rules() + "\n\n" + guard_rules() + "\n\n" + effect_rules() + teaching_evidence_block(teaching_details) +
         context + data + "\n\nRaw actions:\n" + std::string(action_log);
}

std::string run_read_source(const json& arguments, const std::vector<CapturedSource>& sources) {
  const json* label = nullptr;
  if (arguments.is_object()) {
    if (auto it = arguments.find("label"); it != arguments.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      label = &*it;
    }
  }
  if (label != nullptr) {
    const std::string& wanted = label->get_ref<const std::string&>();
    for (const CapturedSource& source : sources) {
      if (source.label == wanted) return "Source `" + source.label + "`:\n" + source.text;
    }
    return "No source named `" + wanted + "`. Available: " + join_source_labels(sources);
  }
  if (sources.empty()) return "No source documents were captured.";
  return "Available sources: " + join_source_labels(sources);
}

std::string describe_synthesis_tool_call(std::string_view tool, const json& arguments) {
  if (tool == "inspect") {
    std::vector<std::string> numbers;
    if (arguments.is_object() && arguments.contains("actions")) {
      for (std::uint64_t n : non_negative_integers(arguments["actions"])) numbers.push_back(std::to_string(n));
    }
    if (numbers.size() == 1) return "inspecting action " + numbers.front();
    if (numbers.size() > 1) return fmt::format("inspecting actions {}", fmt::join(numbers, ", "));
    if (auto action = non_negative_integer(arguments, "action")) return "inspecting action " + std::to_string(*action);
    return "inspecting an action";
  }
  if (tool == "read_source") {
    if (arguments.is_object()) {
      if (auto it = arguments.find("label"); it != arguments.end() && it->is_string()) {
        return "reading source " + it->get<std::string>();
      }
    }
    return "listing sources";
  }
  if (tool == "doc_template") return "proposing the document template";
  if (tool == "critique_step") return "stress-testing a draft step";
  if (tool == "find_in_source") return "checking a value against the sources";
  if (tool == "propose_workflow") {
    std::size_t count = 0;
    if (arguments.is_object()) {
      if (auto it = arguments.find("steps"); it != arguments.end() && it->is_array()) count = it->size();
    }
    return "proposing " + std::to_string(count) + " step(s)";
  }
  return "calling " + std::string(tool);
}

void log_synthesis_turn(const std::shared_ptr<DebugLogWriter>& log, std::size_t turn, std::size_t budget,
                        std::string_view tool, const json& arguments, std::optional<std::string_view> rejection) {
  debug_log_record(log, "synth_turn", json{{"turn", turn + 1},
                                      {"budget", budget},
                                      {"tool", std::string(tool)},
                                      {"detail", describe_synthesis_tool_call(tool, arguments)},
                                      {"rejected", rejection ? json(std::string(*rejection)) : json(nullptr)}});
}

json read_source_tool() {
  return function_tool(
      "read_source",
      "Read a captured source document's full text (a receipt/invoice/note the user transcribed from). Call with no "
      "argument to list the available source labels. Use this to confirm a value actually appears in a source before "
      "classifying its step \"source\".",
      json{{"type", "object"},
           {"properties", {{"label", text_property("The source document's label (omit to list available sources).")}}}});
}

json inspect_tool() {
  return function_tool(
      "inspect",
      "Read the full recorded evidence for one or more actions by their numbers in the log: the element each "
      "targeted, the accessibility-tree neighborhood BEFORE and AFTER it, what a typed-into field held before, and "
      "(for a web page) the DOM changes that settled after it. Use it to decide the ONE change an action actually "
      "caused versus ambient page noise, and to confirm an element before you rely on it. The log shows which actions "
      "have inspectable evidence. Pass `actions` with EVERY action you already know you need — up to 6 per call — "
      "rather than calling this once per action.",
      json{{"type", "object"},
           {"properties",
            {{"action", {{"type", "integer"}, {"description", "A single 1-based action number from the log."}}},
             {"actions",
              {{"type", "array"},
               {"description", "Up to 6 1-based action numbers to inspect together. Prefer this over repeated single calls."},
               {"items", {{"type", "integer"}}}}}}}});
}

json find_in_source_tool() {
  return function_tool(
      "find_in_source",
      "Check whether a value occurs in the captured source documents (the same check the commit gate uses), and "
      "report which one. Use it to confirm a value is really copied from a source before you classify its step "
      "\"source\". Give the value exactly as it appears in the source; omit `label` to search every source.",
      json{{"type", "object"},
           {"properties",
            {{"text", text_property("The value to look for, as it appears in the source.")},
             {"label", text_property("Restrict the search to this one source (omit to search all).")}}},
           {"required", json::array({"text"})}});
}

json critique_step_tool() {
  return function_tool(
      "critique_step",
      "Stress-test a step you are unsure about BEFORE you commit: an independent reviewer tries to REFUTE it — a "
      "value/row/label baked from THIS recording that should re-derive for a different document, a target too vague "
      "to find again, or a run-time judgment baked as fixed. Give the step's `instruction` and, if set, its `kind` and "
      "`value`. Returns a verdict; if refuted, fix the step (classify it \"agent\" so the run-time bridge decides, or "
      "make the target/value re-derivable) before you propose.",
      json{{"type", "object"},
           {"properties",
            {{"instruction", text_property("The step's instruction.")},
             {"kind", text_property("The classification you are considering (deterministic / parametric / source / dynamic / agent).")},
             {"value", text_property("The value the step would enter, if any.")},
             {"rationale", text_property("Why you classified it this way, if you noted one.")}}},
           {"required", json::array({"instruction"})}});
}

json propose_workflow_tool() {
  return function_tool(
      "propose_workflow",
      "Commit the workflow you have synthesized for this segment: a short 3-6 word `name` (lowercase, hyphenated) and "
      "the ordered `steps`. Each step is a {instruction, actions, kind, text?, template?, drop_actions?, source?, "
      "role?, rationale?, judgment?, row_group?, expectedEffect?, precondition?, locator?, fragile?} object per the "
      "classification and guard rules in the system prompt, or a {for_each, steps} loop object. Set `row_group` (any "
      "label, the same on every step of one table) on the steps that fill a genuine ITEMIZED TABLE's repeated columns "
      "— never on a control merely reused for different sub-tasks. Your source claims and text reconstruction are "
      "verified before this is accepted.",
      json{{"type", "object"},
           {"properties",
            {{"name", text_property("Short 3-6 word workflow name, lowercase hyphenated.")},
             {"steps",
              {{"type", "array"},
               {"description", "Ordered workflow steps (see the system prompt for the step object shape and kind taxonomy)."},
               {"items", json::object()}}}}},
           {"required", json::array({"name", "steps"})}});
}

json workflow_output_tool() {
  return function_tool(
      "workflow_output",
      "Output the workflow as JSON: `name` (a short 3-6 word, lowercase-hyphenated title) and `steps`. Each step is an "
      "object {instruction, actions, kind, …}, or a for-loop {for_each, steps}. `instruction` is the human-readable "
      "step text (no step number); `actions` is the list of raw action numbers from the input this step derives from; "
      "`kind` is one of \"deterministic\", \"parametric\", \"dynamic\", \"agent\", or \"source\", classified per the "
      "step-kind rules in the accompanying instructions (do not restate those rules here). Then, depending on the kind "
      "and the step, also include: `template` (a dynamic step — the typed text with its dynamic part replaced by a "
      "token), `text` (ANY typed step — the exact final text with typos and mid-typing corrections already resolved; "
      "replay types this, not the raw keystrokes), `drop_actions` (the raw action numbers that are pure corrections to "
      "discard), `source` and `role` (for a source or judgment value: the document\xE2\x80\x99s label and what the value "
      "is), `judgment` (true for a value reasoned from a source but not present in it), the guard fields "
      "`expectedEffect`, `precondition`, `locator`, and `fragile` (for a step that targets a UI element), and "
      "`rationale` (for a step that enters or chooses a value). Follow the instructions\xE2\x80\x99 definition of each "
      "kind and field.",
      json{{"type", "object"},
           {"properties",
            {{"name", text_property("Short 3-6 word workflow name, lowercase hyphenated.")},
             {"steps",
              {{"type", "array"},
               {"description",
                "Ordered list of workflow steps. Each item is a {instruction, actions, kind, template?} object or a "
                "for-loop {for_each, steps} object."},
               {"items", json::object()}}}}},
           {"required", json::array({"name", "steps"})}});
}

json workflow_intent_tool() {
  return function_tool(
      "workflow_intent",
      "State what the recorded workflow accomplishes as a whole and the human judgment inside it. `goal` is one or two "
      "sentences of end-to-end outcome (not a step recap). `notes` are short statements retaining every explicit "
      "reusable constraint a replayer must understand to act the way the user would: values chosen by judgment rather "
      "than copied (with the reasoning), where entered data comes from, values derived from other fields, non-obvious "
      "dependencies between steps. Notes must add understanding a bare step list loses — never restate steps.",
      json{{"type", "object"},
           {"properties",
            {{"goal", text_property("One or two sentences: what the workflow accomplishes end-to-end.")},
             {"unresolved",
              {{"type", "array"},
               {"items", {{"type", "string"}}},
               {"description",
                "Every explicit user requirement that the executable steps do not implement, including conflicting "
                "explanations, undemonstrated actions, and runtime rules left as fixed recorded values. Empty only when "
                "all requirements have a supported execution path."}}},
             {"notes",
              {{"type", "array"},
               {"items", {{"type", "string"}}},
               {"description", "Short judgment/data-dependency notes retaining all explicit reusable constraints (may be empty)."}}}}},
           {"required", json::array({"goal", "unresolved"})}});
}

json judge_table_tool() {
  return verdict_tool("judge_table",
                      "Report whether the flagged repeating span is genuine itemized-row entry (`is_table: true` — "
                      "replay will insert add-row steps and target fields per row) or a control reused across "
                      "sequential sub-tasks (`is_table: false` — the repetition is the same element used again, and no "
                      "rows exist to add). `reason` is one sentence.",
                      "is_table", "true = itemized rows; false = reused control / not a table.");
}

json verify_step_tool() {
  return verdict_tool("verify_step",
                      "Report the audit verdict for the flagged step: `upheld` = the step is specific, re-derivable or "
                      "genuinely constant and can stay as classified; refuted (`upheld: false`) = a plausible future "
                      "replay breaks it (a baked document-specific value, an untraceable target, a runtime-dependent "
                      "judgment baked as fixed). `reason` is one sentence; when refuting, say what breaks and the safer "
                      "reading.",
                      "upheld", "true = keep as classified; false = demote to the agent.");
}

json doc_template_tool() {
  const json value{
      {"type", "object"},
      {"properties",
       {{"text", text_property("The value copied verbatim from the document — must match the document "
                               "character-for-character (it is located as a substring).")},
        {"kind", {{"type", "string"}, {"enum", json::array({"source", "computed"})}}},
        {"role", text_property("A short human label for the value (\"customer name\", \"line total\").")},
        {"source", text_property("For a \"source\" value: the label of the source document it came from (one of the "
                                 "provided sources). Omit for \"computed\".")},
        {"source_text", text_property("Only when the value was copied from the source but REFORMATTED: the verbatim span "
                                      "as it appears in the source (e.g. \"2025-02-24\" for a typed \"Feb 24, 2025\"). "
                                      "Verified in place of `text`. Omit when the typed value is verbatim from the source.")}}},
      {"required", json::array({"text", "kind"})}};
  const json group{
      {"type", "object"},
      {"properties",
       {{"role", text_property("Label for the region, e.g. \"line items\".")},
        {"source", text_property("The source document the rows were transcribed from.")},
        {"separator", text_property("The literal between consecutive rows (usually \"\\n\").")},
        {"fieldRoles", {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", "The column roles, in order."}}},
        {"rows",
         {{"type", "array"},
          {"items", {{"type", "array"}, {"items", {{"type", "string"}}}}},
          {"description", "Each row's cell values, verbatim, in column order."}}}}},
      {"required", json::array({"fieldRoles", "rows"})}};
  return function_tool(
      "doc_template",
      "List the variable VALUES in a free-text document the user typed, so a later replay can swap the data that came "
      "from a source document while leaving the fixed structure alone. Do NOT reproduce the whole document — list "
      "ONLY the values that are variable, in the order they appear, and the engine locates each one in the document "
      "text and keeps everything else as fixed literal structure. For each value give: `text` = the value copied "
      "VERBATIM from the document (character-for-character, exactly as it appears there — we find it as a substring, "
      "so do not paraphrase, normalize, re-case, or add/trim spaces; if you can't copy it exactly, leave it out); "
      "`kind` = \"source\" (a value transcribed from one of the SOURCE DOCUMENTS — set `source` to that document's "
      "label and `role` to what it is, e.g. \"customer name\"; only list it if its text actually appears in a provided "
      "source) or \"computed\" (a value derived from OTHER FIELDS IN THE DOCUMENT — a line total = quantity × price, a "
      "grand total = sum of the lines, a count — set `role` to what it computes). A value that is an aggregate of the "
      "document's own other fields (total/subtotal/count) is \"computed\" EVEN IF the same number also appears in a "
      "source, so it recomputes when the inputs change; use \"source\" for a total only when it is NOT derivable from "
      "the document's fields. If the user copied a value from the source but REFORMATTED it (a date \"2025-02-24\" "
      "written as \"Feb 24, 2025\", a unit conversion, a name reordered to \"Last, First\"), keep `text` as what they "
      "typed and ALSO set `source_text` to the verbatim span as it appears in the source — we verify `source_text` "
      "against the source (the typed `text` won't match); omit `source_text` when the typed value is verbatim from the "
      "source. Do NOT list fixed structure (field labels, separators like @ : - and commas, tabs, newlines, "
      "indentation, boilerplate) — anything you don't list is kept as literal text automatically. List a distinct "
      "value for each occurrence; never merge two values into one entry, never split one value across entries. If a "
      "value appears more than once, list each occurrence in order.",
      json{{"type", "object"},
           {"properties",
            {{"name", text_property("Short 3-6 word name for what the user wrote, lowercase hyphenated (e.g. "
                                    "\"draft-receipt-note\").")},
             {"values",
              {{"type", "array"},
               {"description", "The variable values in the document, in the order they appear. Everything not listed "
                               "stays fixed literal structure."},
               {"items", value}}},
             {"groups",
              {{"type", "array"},
               {"description",
                "Repeating ITEMIZED regions — a line-item table where the same row structure repeats per item (so a "
                "later replay can ADD or remove rows to match a new source, not just refill the recorded ones). Include "
                "a group ONLY for genuinely repeating multi-row data (2+ rows with the same column structure); leave it "
                "out otherwise. List each item row's cell values here AS WELL AS in `values` (the cells are still "
                "individual source values). For each group give `fieldRoles` (the column roles in order, e.g. [\"item "
                "description\",\"quantity\",\"rate\"]), `rows` (each an array of the row's cell values, verbatim, in "
                "column order), `separator` (the literal between rows, usually \"\\n\"), `source` (the source document "
                "the rows came from), and `role` (\"line items\")."},
               {"items", group}}}}},
           {"required", json::array({"name", "values"})}});
}

const std::string& intent_system_prompt() {
  static const std::string text =
      "You state what a recorded workflow accomplishes as a whole and the human judgment inside it, so a later "
      "replayer can act the way the user would. You describe only the recording you are given — you never invent "
      "steps or data it doesn't contain.";
  return text;
}

std::string intent_message(std::string_view steps_text, std::string_view source_names, std::string_view teaching_details) {
  std::string message =
      "Below are the cleaned steps of a workflow recorded from a user, in order, with the reasoning already inferred "
      "for individual values. Call workflow_intent with:\n"
      "- `goal`: one or two sentences stating what the workflow accomplishes END-TO-END — the outcome, not a step "
      "recap (e.g. \"Files an expense claim in Xero from a receipt PDF: uploads the receipt, fills the claim from its "
      "values, and submits it for approval.\").\n"
      "- `notes`: short notes retaining every explicit reusable constraint capturing what a replayer must UNDERSTAND to "
      "act the way the user would — the things a bare step list loses. Focus on values the user chose by judgment "
      "rather than copied, with the reasoning (e.g. \"the expense account is the user's own categorization of the "
      "purchased item; the receipt never names it\"), where each piece of entered data comes from, values derived "
      "from other fields, and non-obvious dependencies between steps. Do not restate the steps, describe the UI or add "
      "filler: a note earns its place by changing how a replayer would decide something.\n"
      "- `unresolved`: list each user requirement the executable steps do not implement. Notes alone do not change "
      "deterministic execution. A relative-date rule left as a fixed example, an exclusion with no enforcing action, "
      "or a requested omission still present in the steps is unresolved. Do not claim those requirements are "
      "satisfied.";
  message += teaching_evidence_block(teaching_details);
  if (!blank(source_names)) message += "\n\nSource documents the user read from or attached: " + std::string(source_names);
  message += "\n\nWorkflow steps:\n";
  message.append(steps_text);
  return message;
}

const std::string& judge_table_system_prompt() {
  static const std::string text =
      "You are judging ONE structural question about a just-recorded workflow: does the flagged span of steps show the "
      "user filling repeated ROWS of an itemized table or list — the same small set of fields filled once per row, the "
      "rows ACCUMULATING in a visible region (line items on an invoice, expense, or order form) — or is it something "
      "else that merely looks repetitive at the selector level, most commonly a page-level control REUSED for "
      "sequential sub-tasks (a search box used for one product and then again for the next, a filter tweaked "
      "repeatedly, a wizard revisiting a field)?\n\n"
      "Decide from the user's BEHAVIOR and the workflow's context, never from selector shapes:\n"
      "- Itemized rows: consecutive parallel values entered into the same set of fields with little or nothing else "
      "between repetitions (at most a click that adds/opens the next row); each repetition adds data ALONGSIDE the "
      "previous — the earlier values remain on screen as accumulated rows.\n"
      "- Reused control: whole sub-tasks happen BETWEEN the repetitions — searching, opening results, adding an item "
      "to a cart, navigating; each new value REPLACES the previous one in the same control rather than landing next to "
      "it; the repeated element is a page chrome control (header search, toolbar) rather than a cell of a growing "
      "region.\n\n"
      "If it is a table, replay inserts \"add another line item\" steps and targets each row's fields by row index; "
      "omitting that breaks multi-row entry. If it is not, those inserted steps are nonsense (there is no row to add), "
      "they derail replay, and each reuse of the control must resolve to the same element. Judge honestly from what "
      "the user did; do not default either way.\n\n"
      "Answer with the judge_table tool: `is_table`, plus one sentence of `reason`.\n";
  return text;
}

const std::string& verify_step_system_prompt() {
  static const std::string text =
      "You are auditing ONE step of a just-synthesized replay workflow, before it is saved. Your job is ADVERSARIAL: "
      "try to REFUTE the step — find the realistic way its baked decision goes wrong on a future replay. Judge only "
      "what is in front of you.\n\n"
      "Refute (upheld=false) when a plausible future replay breaks it, for example:\n"
      "- the instruction bakes a value, row or label that came from THIS recording's document and would be wrong for a "
      "different document (a literal that should re-derive instead);\n"
      "- the target description is too vague to find again reliably (which \"Save\"? which row? which \"OK\"?);\n"
      "- a judgment call (an account choice, a category) was baked as fixed although it plainly depends on information "
      "only available at run time.\n\n"
      "Uphold (upheld=true) when the step is specific, re-derivable, or genuinely constant across runs. Do NOT refute "
      "for style, redundancy, or risks the workflow's own machinery already covers: source-tagged values re-derive on "
      "a swap, option picks verify their menu, and computed totals recompute.\n\n"
      "Answer with the verify_step tool: `upheld`, plus a one-sentence `reason` — if refuted, say what will break and "
      "what the safer reading is.\n";
  return text;
}

std::string verify_step_message(std::string_view goal, std::size_t number, std::size_t count, std::string_view step_block,
                                std::string_view neighbours) {
  return "Workflow goal: " + std::string(goal) + "\n\nStep " + std::to_string(number) + " of " + std::to_string(count) +
         " (flagged risky at synthesis):\n" + std::string(step_block) + "\n\nNeighboring steps for context:\n" +
         std::string(neighbours) + "\n\nAudit this step now.";
}

const std::string& doc_rules_block() {
  static const std::string text =
      "Why this matters: on a later replay the user may say \"use a different source\" (e.g. \"use receipt2 instead of "
      "receipt1\"). The VALUES that came from a source must be told apart from the fixed STRUCTURE the user types the "
      "same every time, so that the values can be refilled from the new source. YOU decide what's a value by reading "
      "the document and the sources semantically. Do NOT assume any single delimiter marks a field: the user may use "
      "newlines, tabs, \"@\", indentation, or labels however they like, and the same character can mean different "
      "things in different spots.\n\n"
      "You do NOT reproduce the document — you only LIST its variable values, in order, and the engine finds each one "
      "in the text. Rules:\n"
      "- Quote each value's `text` VERBATIM from the document — character-for-character, exactly as it appears (it is "
      "located as a substring). Do not paraphrase, re-case, normalize, or add/trim spaces. If you can't copy it "
      "exactly, leave it out.\n"
      "- List a value \"source\" ONLY if its text actually appears in one of the captured source documents; set "
      "`source` to that document's label. If it's not in any source, don't list it as source — list it \"computed\" "
      "only if it's derived from other fields in the document (like a total), otherwise don't list it at all (it stays "
      "fixed). When unsure, leave a value out: a wrong \"source\" guess is worse than leaving a value fixed.\n"
      "- If you copied a value from the source but REFORMATTED it (a date \"2025-02-24\" you wrote as \"Feb 24, "
      "2025\", a unit conversion, a name reordered to \"Last, First\"), still list it \"source\": keep `text` as what "
      "was typed and set `source_text` to how it appears in the source verbatim — we verify `source_text`, not the "
      "typed text.\n"
      "- An aggregate of the document's OWN other fields — a total = sum of the line items, a subtotal, a count — is "
      "\"computed\", EVEN IF the same number also appears in a source, so it recomputes when the inputs change. Use "
      "\"source\" for a total only when it is NOT derivable from the document's fields.\n"
      "- List ONLY the values themselves — never include surrounding labels, separators (@, :, -, commas), tabs, or "
      "newlines. Everything you don't list is kept as fixed text automatically.\n"
      "- One entry per distinct value; if a value appears more than once, list each occurrence in order. Never merge "
      "two values, never split one.\n"
      "- If the document has ITEMIZED data — a line-item table where the same row structure repeats per item (2+ rows "
      "of the same columns, e.g. description / quantity / rate) — ALSO describe it as a `groups` entry: the column "
      "`fieldRoles` in order, each row's cell values, the `separator` between rows (usually a newline), and the "
      "`source`. Still list each cell as a normal `source` value too. This lets a later replay add or remove rows to "
      "match a new source. Only do this for genuinely repeating rows, not one-off lines.\n";
  return text;
}

const std::string& agentic_doc_system_prompt() {
  static const std::string text =
      "You decompose ONE free-text document a user typed during a recording into a replayable template. You work in a "
      "loop: inspect what you need, then commit.\n\nTools:\n"
      "- `read_source` — read a captured source document's text (call with no argument to list them). Read a source "
      "BEFORE you tag any value as coming from it — sources are NOT dumped into this prompt.\n"
      "- `doc_template` — commit the finished template. It is CHECKED before it is accepted: the values must be "
      "verbatim spans that reconstruct the document exactly, every value you attribute to a source must actually "
      "occur in that source, and any itemized `groups` entry must be structurally sound. A rejected commit comes back "
      "with the reason — fix it and commit again.\n\n" +
      doc_rules_block();
  return text;
}

const std::string& one_shot_doc_system_prompt() {
  static const std::string text =
      "You identify the variable values in a document a user typed — the data they transcribed from a source "
      "document, and the values computed from other fields — and leave the fixed structure alone. You quote each value "
      "verbatim from the document and never guess a source for a value you can't find there.";
  return text;
}

std::string agentic_doc_message(std::string_view document, std::string_view source_labels, std::string_view details) {
  const std::string sources =
      blank(source_labels) ? std::string("(none — the user typed everything from their own knowledge; list \"computed\" "
                                         "values only where one is plainly derived from other fields, and nothing else)")
                           : std::string(source_labels);
  return "The document the user typed:\n---\n" + std::string(document) +
         "\n---\n\nCaptured source documents (readable via read_source): " + sources + "\n\nDecompose the document now." +
         teaching_evidence_block(details);
}

std::string one_shot_doc_message(std::string_view document, std::string_view sources_text, std::string_view details) {
  const std::string sources =
      blank(sources_text)
          ? std::string("(No source documents were captured. The user typed everything from their own knowledge — "
                        "list \"computed\" values only where one is plainly derived from other fields in the document, "
                        "like a total, and list nothing else.)")
          : "SOURCE DOCUMENTS the user read from while typing — text the recorder captured from other windows "
            "(receipts/invoices/notes). A typed value that appears here was transcribed from it:\n" +
                std::string(sources_text);
  return "Below is the FINAL text of a document the user typed, followed by the source documents they were reading "
         "from. Use the doc_template tool to list the document's variable VALUES.\n\n" +
         doc_rules_block() + "\nDOCUMENT:\n" + std::string(document) + "\n\n" + sources + teaching_evidence_block(details);
}

}  // namespace tavrin::cua
