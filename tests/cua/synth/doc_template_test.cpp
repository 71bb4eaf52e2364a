// A typed document as a template: the validation's rejections, and the verbatim fallback when no model
// tier answers.
#include <gtest/gtest.h>

#include "cua/synth/doc_template.hpp"
#include "cua/synth/prompts.hpp"
#include "scripted_model.hpp"

namespace tavrin::cua {
namespace {

using nlohmann::json;

TEST(DocTemplate, ValidationNamesTheFirstFault) {
  const std::string document = "Bill to Acme Corp\nPen x 2\nInk x 5\nTotal 7";
  const std::vector<CapturedSource> sources{{"order.pdf", "Customer: ACME corp. Pen 2, Ink 5"}};
  struct Case {
    json arguments;
    std::string rejection;
  };
  auto value = [](std::string text, std::string kind = "source") { return json{{"text", std::move(text)}, {"kind", std::move(kind)}}; };
  const Case cases[] = {
      {json::array(), "no values in the template — call doc_template with the values copied verbatim from the document"},
      {json{{"values", json::array({value("qq"), value("Pen"), value("ww"), value(std::string(50, 'z')), value("xx")})}},
       "value(s) not found verbatim in the document: \"qq\", \"ww\", \"zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz…\" — quote each value character-for-character as "
       "the document has it, or leave it out"},
      {json{{"values", json::array({value("Acme Corp"), value("7")})}},
       "value \"7\" is claimed \"source\" but is not found in any captured source — read the source to confirm, set "
       "`source_text` to the source's verbatim form if the typed value was reformatted, mark it \"computed\" if it derives "
       "from other fields, or leave it out"},
      {json{{"values", json::array({value("Acme Corp")})}, {"groups", json::array({json{{"fieldRoles", json::array({"item", "qty"})}, {"rows", json::array({json::array({"Pen", "2"})})}}})}},
       "group \"line items\" needs 2+ rows, each with exactly one non-empty cell per column (item, qty) — fix the rows or "
       "drop the group"},
      {json{{"values", json::array({value("Acme Corp")})},
            {"groups", json::array({json{{"fieldRoles", json::array({"item", "qty"})}, {"rows", json::array({json::array({"Pen", "2"}), json::array({"Ink", "6"})})}}})}},
       "group \"line items\"'s rows don't occur in the document as a repeating pattern (each row's cells in order, rows "
       "joined by the separator) — copy the cell values verbatim from the document, or drop the group"},
      {json{{"values", json::array({value("Acme Corp"), value("7", "computed")})},
            {"groups", json::array({json{{"fieldRoles", json::array({"item", "qty"})}, {"rows", json::array({json::array({"Pen", "2"}), json::array({"Ink", "5"})})}}})}},
       ""},
  };
  for (const Case& c : cases) {
    auto checked = validate_doc_template(c.arguments, document, sources);
    if (c.rejection.empty()) {
      ASSERT_TRUE(checked) << checked.error().what();
      EXPECT_EQ(checked->name, "document");
      EXPECT_EQ(checked->segments.size(), 4u);
    } else {
      ASSERT_FALSE(checked) << c.arguments.dump();
      EXPECT_EQ(checked.error().what(), c.rejection);
    }
  }
  // Values out of document order are left out, not refused; an empty document rebuilds from nothing.
  auto reordered = validate_doc_template(json{{"values", json::array({value("7", "computed"), value("Acme Corp")})}}, document, sources);
  ASSERT_TRUE(reordered);
  EXPECT_EQ(reordered->segments.size(), 2u);
  EXPECT_EQ(validate_doc_template(json{{"values", json::array()}}, "", sources).error().what(),
            "the listed values don't reconstruct the document — list only verbatim spans copied from it, in order, inventing nothing");
}

TEST(DocTemplate, TheAnswerReaderKeepsWhatIsUsableAndDefaultsTheRest) {
  EXPECT_FALSE(parse_document_answer(json{{"name", "x"}}));
  EXPECT_FALSE(parse_document_answer(json{{"values", "a"}}));
  const json answer = json::parse(R"({
    "name": "",
    "values": [
      {"kind": "source"},
      "bare",
      {"text": "", "kind": ""},
      {"text": "Acme", "kind": 3, "role": "", "source": "order.pdf", "source_text": "", "sourceText": "ACME"},
      {"text": "7", "kind": "computed", "role": "total", "source_text": "7.0", "sourceText": "x"}
    ],
    "groups": [
      {"fieldRoles": "item", "field_roles": ["item"], "rows": [["Pen"], ["Ink"]]},
      {"field_roles": ["item", 2, "qty"], "rows": [["Pen", "2"], "Ink", [5, "Ink"]], "role": "", "separator": "", "source": "order.pdf"},
      {"fieldRoles": [1], "rows": [["a"], ["b"]]},
      {"fieldRoles": ["item"], "rows": ["a"]},
      {"fieldRoles": ["item"], "rows": {"a": 1}},
      {"fieldRoles": ["item"], "rows": [["a"]], "role": "lines", "separator": ";"}
    ]
  })");
  const auto read = parse_document_answer(answer);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->name, "document");
  ASSERT_EQ(read->values.size(), 3u);
  EXPECT_EQ(read->values[0].text, "");
  EXPECT_EQ(read->values[0].kind, "") << "an empty kind stays empty";
  EXPECT_EQ(read->values[1].kind, "source");
  EXPECT_FALSE(read->values[1].role);
  EXPECT_EQ(read->values[1].source, "order.pdf");
  EXPECT_EQ(read->values[1].source_text, "ACME");
  EXPECT_EQ(read->values[2].role, "total");
  EXPECT_EQ(read->values[2].source_text, "7.0");
  ASSERT_EQ(read->groups.size(), 2u);
  EXPECT_EQ(read->groups[0].field_roles, (std::vector<std::string>{"item", "qty"}));
  EXPECT_EQ(read->groups[0].rows, (std::vector<std::vector<std::string>>{{"Pen", "2"}, {"Ink"}}));
  EXPECT_EQ(read->groups[0].role, "line items");
  EXPECT_EQ(read->groups[0].separator, "\n");
  EXPECT_EQ(read->groups[0].source, "order.pdf");
  EXPECT_EQ(read->groups[1].role, "lines");
  EXPECT_EQ(read->groups[1].separator, ";");
  EXPECT_FALSE(read->groups[1].source);
}

TEST(DocTemplate, TheAgenticLoopReadsASourceAndCommitsAfterARejection) {
  test::ScriptedModel model;
  model.script = {
      test::tool_call("read_source", json{{"label", "order.pdf"}}, "c1"),
      test::tool_call("doc_template", json{{"values", json::array({json{{"text", "Nope"}}})}}, "c2"),
      test::tool_call("doc_template",
                      json{{"name", "bill-note"},
                           {"values", json::array({json{{"text", "Acme Corp"}, {"kind", "source"}, {"source", "order.pdf"}},
                                                   json{{"text", "7"}, {"kind", "computed"}, {"role", "total"}}})}},
                      "c3"),
  };
  const SynthesisServices services = model.services();
  WorkflowAgentState context;
  std::vector<std::string> lines;
  context.observer = [&](const std::string& line) { lines.push_back(line); };
  RecordedAction body = test::typed("Mousepad", "Bill", "Body");
  body.element_role = "TextArea";
  body.selector = ElementSelector{.label = "Body"};
  const DocSynthesisInput input{"Mousepad", "Bill to Acme Corp\nTotal 7", {body, test::pressed("Mousepad", "ctrl+s")},
                                "[order.pdf]\nCustomer: ACME corp", {{"order.pdf", "Customer: ACME corp"}}, "", std::nullopt};
  DocSynthesisResult result = run_current_thread(synthesize_doc_template(services, input, context));

  ASSERT_EQ(model.sent.size(), 3u);
  const json& first = model.sent[0].body;
  EXPECT_EQ(model.sent[0].label, "doc_template_agentic");
  EXPECT_EQ(model.sent[0].forced(), "required");
  EXPECT_EQ(first["reasoning"], json({{"effort", "medium"}}));
  EXPECT_EQ(first["tools"][0]["function"]["name"], "read_source");
  EXPECT_EQ(first["tools"][1]["function"]["name"], "doc_template");
  EXPECT_EQ(first["messages"][1]["content"],
            "The document the user typed:\n---\nBill to Acme Corp\nTotal 7\n---\n\nCaptured source documents (readable via "
            "read_source): order.pdf\n\nDecompose the document now.");
  EXPECT_EQ(model.sent[1].last_message(),
            json({{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "Source `order.pdf`:\nCustomer: ACME corp"}}));
  EXPECT_EQ(model.sent[2].last_message()["content"],
            "Rejected: value(s) not found verbatim in the document: \"Nope\" — quote each value character-for-character as "
            "the document has it, or leave it out. Fix it and call doc_template again.");
  EXPECT_EQ(lines, (std::vector<std::string>{"Synthesizing… (turn 1/16)", "Synthesizing… (turn 1/16) · reading source order.pdf",
                                             "Synthesizing… (turn 2/16)",
                                             "Synthesizing… (turn 2/16) · proposing the document template",
                                             "Synthesizing… (turn 3/16)",
                                             "Synthesizing… (turn 3/16) · proposing the document template"}));
  EXPECT_TRUE(context.warnings().empty());
  EXPECT_EQ(result.name, "bill-note");
  EXPECT_EQ(result.notes, (std::vector<std::string>{
                              "Replace the document with its captured text, filling in the 1 value(s) read from the source(s).",
                              "Press ctrl+s"}));
  ASSERT_FALSE(result.steps.empty());
  EXPECT_EQ(result.steps[0].action_type, "clear_document");
  EXPECT_EQ(result.steps[0].hint, "Clear the document before restoring its captured text");
  EXPECT_EQ(result.steps[0].selector, body.selector);
  EXPECT_EQ(result.steps.back().key_name, "ctrl+s");

  // An empty document asks no model: it is cleared, then the trailing steps follow.
  model.sent.clear();
  DocSynthesisInput empty = input;
  empty.document.clear();
  result = run_current_thread(synthesize_doc_template(services, empty, context));
  EXPECT_TRUE(model.sent.empty());
  EXPECT_EQ(result.name, "mousepad-document");
  EXPECT_EQ(result.notes, (std::vector<std::string>{"Clear the document.", "Press ctrl+s"}));
  ASSERT_EQ(result.steps.size(), 2u);
  EXPECT_EQ(result.steps[0].action_type, "clear_document");
}

TEST(DocTemplate, AnUnconvergedLoopHandsTheDocumentToTheOneShotDecomposer) {
  test::ScriptedModel model;
  model.script.push_back(test::tool_call("inspect", json{{"action", 1}}, "c1"));
  model.script.push_back(test::tool_call("doc_template", json::object(), "c2"));
  for (int turn = 3; turn <= 16; ++turn) model.script.push_back(test::tool_call("read_source", json::object()));
  model.script.push_back(test::tool_call("doc_template", json::object(), "o1"));
  model.script.push_back(test::tool_call(
      "doc_template",
      json{{"values", json::array({json{{"text", "2"}, {"kind", "computed"}}})},
           {"groups", json::array({json{{"fieldRoles", json::array({"item", "qty"})},
                                        {"rows", json::array({json::array({"Pen", "2"}), json::array({"Ink", "2"})})}},
                                   json{{"fieldRoles", json::array({"item"})}, {"rows", json::array({json::array({"Pen"}), json::array({"Ink"})})}}})}},
      "o2"));
  const SynthesisServices services = model.services();
  WorkflowAgentState context;
  std::vector<std::string> lines;
  context.observer = [&](const std::string& line) { lines.push_back(line); };
  const DocSynthesisInput input{"Mousepad", "Pen 2\nInk 2", {}, "", {}, "", std::nullopt};
  DocSynthesisResult result = run_current_thread(synthesize_doc_template(services, input, context));

  ASSERT_EQ(model.sent.size(), 18u);
  EXPECT_EQ(model.sent[1].last_message()["content"], "Unknown tool `inspect`. Use read_source or doc_template.");
  const std::string no_values = "no values in the template — call doc_template with the values copied verbatim from the document";
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "⚠ Agentic decomposition of the Mousepad document did not converge (agentic doc synthesis did not "
                      "converge in 16 turns (last rejection: " + no_values + ")); using the one-shot decomposer."),
            lines.end());
  const test::SentRequest& one_shot = model.sent[16];
  EXPECT_EQ(one_shot.label, "doc_template");
  EXPECT_EQ(one_shot.forced(), "doc_template");
  EXPECT_FALSE(one_shot.body.contains("reasoning"));
  EXPECT_EQ(one_shot.body["tools"].size(), 1u);
  const std::string message = one_shot.body["messages"][1]["content"];
  EXPECT_TRUE(message.ends_with("DOCUMENT:\nPen 2\nInk 2\n\n(No source documents were captured. The user typed everything "
                                "from their own knowledge — list \"computed\" values only where one is plainly derived from "
                                "other fields in the document, like a total, and list nothing else.)"))
      << message;
  EXPECT_EQ(model.sent[17].last_message(),
            json({{"role", "tool"},
                  {"tool_call_id", "o1"},
                  {"content", "Your `doc_template` arguments were rejected: " + no_values +
                                  ". Call `doc_template` again with corrected arguments."}}));
  EXPECT_TRUE(context.warnings().empty());
  EXPECT_EQ(result.name, "document");
  EXPECT_EQ(result.notes, (std::vector<std::string>{"Replace the document with its captured text."}));
  ASSERT_EQ(result.groups.size(), 2u);
  EXPECT_EQ(result.groups[0].id, "g0");
  EXPECT_EQ(result.groups[1].id, "g1");
  EXPECT_EQ(result.groups[1].row_literals, (std::vector<std::string>{"", " 2"}));
}

TEST(DocTemplate, ThePromptsNameTheSourcesOrSayThereAreNone) {
  EXPECT_EQ(agentic_doc_message("a\n---\nb", "  ", " "),
            "The document the user typed:\n---\na\n---\nb\n---\n\nCaptured source documents (readable via read_source): "
            "(none — the user typed everything from their own knowledge; list \"computed\" values only where one is plainly "
            "derived from other fields, and nothing else)\n\nDecompose the document now.");
  EXPECT_TRUE(agentic_doc_system_prompt().ends_with("\n\n" + doc_rules_block()));
  const std::string one_shot = one_shot_doc_message("Dear Ada", "[a.txt]\nAda", "thanks");
  EXPECT_TRUE(one_shot.starts_with("Below is the FINAL text of a document the user typed, followed by the source documents "
                                   "they were reading from. Use the doc_template tool to list the document's variable "
                                   "VALUES.\n\n" + doc_rules_block() + "\nDOCUMENT:\nDear Ada\n\nSOURCE DOCUMENTS the user "
                                   "read from while typing — text the recorder captured from other windows "
                                   "(receipts/invoices/notes). A typed value that appears here was transcribed from it:\n"
                                   "[a.txt]\nAda\n\nTEACHING EVIDENCE (JSON data):\n"))
      << one_shot;
  EXPECT_TRUE(read_source_tool()["function"]["parameters"].is_object());
  EXPECT_FALSE(read_source_tool()["function"]["parameters"].contains("required"));
}

TEST(DocTemplate, EveryTierFailingTypesTheDocumentVerbatim) {
  test::ScriptedModel model;
  const SynthesisServices services = model.services();
  WorkflowAgentState context;
  std::vector<std::string> lines;
  context.observer = [&](const std::string& line) { lines.push_back(line); };
  DocSynthesisInput input{"Mousepad", "Dear Ada\nthanks", {test::pressed("Mousepad", "ctrl+s")}, "", {}, "", std::nullopt};
  DocSynthesisResult result = run_current_thread(synthesize_doc_template(services, input, context));
  EXPECT_EQ(result.name, "mousepad-document");
  EXPECT_EQ(context.warnings(), (std::vector<ReviewWarning>{DocumentTypedVerbatim{"Mousepad"}}));
  ASSERT_EQ(result.steps.size(), 5u);
  EXPECT_EQ(result.steps[0].action_type, "clear_document");
  EXPECT_EQ(result.steps[1].typed_text, "Dear Ada");
  EXPECT_EQ(result.steps[4].key_name, "ctrl+s");
  EXPECT_EQ(result.notes, (std::vector<std::string>{"Replace the document with its captured text.", "Press ctrl+s"}));
  EXPECT_EQ(model.labels(), (std::vector<std::string>{"doc_template_agentic", "doc_template"}));
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "⚠ Agentic decomposition of the Mousepad document did not converge (cloud transport: connection "
                      "refused); using the one-shot decomposer."),
            lines.end());
}

// A document no model named takes the application's name lowered in every script, not only its ASCII
// letters: both the empty document and the one typed verbatim.
TEST(DocTemplate, TheFallbackNameLowersTheApplicationNameInEveryScript) {
  test::ScriptedModel model;
  const SynthesisServices services = model.services();
  WorkflowAgentState context;
  DocSynthesisInput input{"ÉDITEUR Ωmega", "", {}, "", {}, "", std::nullopt};
  EXPECT_EQ(run_current_thread(synthesize_doc_template(services, input, context)).name, "éditeur ωmega-document");
  input.document = "Dear Ada";
  EXPECT_EQ(run_current_thread(synthesize_doc_template(services, input, context)).name, "éditeur ωmega-document");
}

}  // namespace
}  // namespace tavrin::cua
