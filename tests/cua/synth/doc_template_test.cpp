// A typed document as a template: the validation's rejections, and the verbatim fallback when no model
// tier answers.
#include <gtest/gtest.h>

#include "cua/synth/doc_template.hpp"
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

}  // namespace
}  // namespace tavrin::cua
