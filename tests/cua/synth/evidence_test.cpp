// The texts the synthesis models read about a recording (evidence, typed-value check, source blocks),
// the default hints and source matching behind value slots, the cut of a recording into segments and
// the restore steps of a typed document.
#include <gtest/gtest.h>

#include "cua/agent/digest.hpp"
#include "cua/agent/source_match.hpp"
#include "scripted_model.hpp"

namespace tavrin::cua {
namespace {

using nlohmann::json;
using test::action;
using test::clicked;
using test::pressed;
using test::typed;

RecordedAction with_tree(RecordedAction a, std::string tree) {
  a.ax_tree = std::move(tree);
  return a;
}

TEST(SynthesisEvidence, EachActionsBlockSaysWhatTheRecordingSawBeforeAndAfter) {
  const std::string tree = "Window \"Form\"\n  Group\n    Button \"Save\"\n      Text \"Save\"";
  const RecordedAction save = with_tree(clicked("form", "Save"), tree);
  RecordedAction web_only = clicked("form", "Save");
  web_only.dom_after = "a toast appeared";
  RecordedAction field = with_tree(typed("form", "Ada", "Name"), "Window \"Form\"\n  TextField \"Name\"");
  field.value_before = "";
  RecordedAction filled = field;
  filled.value_before = "Bob";
  filled.ax_tree_after = "Window \"Form\"\n  TextField \"Name\" value \"Ada\"";
  RecordedAction no_prior = field;
  no_prior.value_before.reset();

  EXPECT_FALSE(action_evidence_text({clicked("form", "Save")}, 0)) << "no evidence is nothing, not an empty text";
  EXPECT_EQ(action_evidence_text({web_only}, 0), "\nAction 1: web response observed. a toast appeared\n");
  const std::string none_after =
      "After: (no after-state was captured for this action — absence of evidence, not evidence of no effect.)\n";
  EXPECT_EQ(action_evidence_text({clicked("form", "x"), save}, 1),
            "\nAction 2: target Button \"Save\"\nBefore (AX tree around the target):\n" + std::string("Window \"Form\"\n  Group\n    Button \"Save\"\n      Text \"Save\"\n") +
                none_after);
  // The next action's tree stands for the missing after-state; a target gone from it is the effect.
  EXPECT_EQ(action_evidence_text({field, with_tree(clicked("form", "OK"), "Dialog \"Done\"")}, 0),
            "\nAction 1: target TextField \"Name\"\nBefore (AX tree around the target):\nWindow \"Form\"\n  TextField \"Name\"\n"
            "The field was empty before this typing.\n"
            "After: the target no longer resolves — it or its enclosing container disappeared (a menu/dialog closed, the "
            "view changed, or the page navigated). The disappearance is itself the action's observable effect.\n");
  EXPECT_EQ(action_evidence_text({filled}, 0),
            "\nAction 1: target TextField \"Name\"\nBefore (AX tree around the target):\nWindow \"Form\"\n  TextField \"Name\"\n"
            "The field already contained \"Bob\" before this typing.\n"
            "After:\nWindow \"Form\"\n  TextField \"Name\" value \"Ada\"\n");
  EXPECT_EQ(action_evidence_text({no_prior}, 0),
            "\nAction 1: target TextField \"Name\"\nBefore (AX tree around the target):\nWindow \"Form\"\n  TextField \"Name\"\n" +
                none_after);
  RecordedAction clicked_prior = with_tree(clicked("form", "Name", "TextField"), "TextField \"Name\"");
  clicked_prior.value_before = "";
  EXPECT_EQ(action_evidence_text({clicked_prior}, 0)->find("before this typing"), std::string::npos);
}

TEST(SynthesisEvidence, TheCompactListNamesEachActionsTargetAndItsEvidence) {
  RecordedAction quoted = clicked("form", "Say \"hi\"\n");
  quoted.selector = ElementSelector{.label = "ignored"};
  RecordedAction by_selector = action("form", "click");
  by_selector.selector = ElementSelector{.role = "Button", .label = "Send"};
  RecordedAction prior = typed("form", "x", "Name");
  prior.value_before = "old";
  prior.dom_after = "NO observable response";
  RecordedAction prior_click = clicked("form", "Name");
  prior_click.value_before = "old";
  RecordedAction unroled = with_tree(action("form", "click"), "Button \"Go\"");
  unroled.element_label = "Go";
  const std::vector<RecordedAction> actions{with_tree(clicked("form", "Open"), "Button \"Open\""),
                                            with_tree(quoted, "x"), by_selector, prior, prior_click, unroled,
                                            with_tree(clicked("form", "Last"), "Button \"Last\"")};
  EXPECT_EQ(list_action_evidence(actions),
            "1. click \"Open\"  [AX before/after]\n"
            "2. click \"Say \\\"hi\\\"\\n\"  [AX before]\n"
            "3. click \"Button \\\"Send\\\"\"  [no captured evidence]\n"
            "4. type \"Name\"  [field prior value, web effect]\n"
            "5. click \"Name\"  [no captured evidence]\n"
            "6. click \"Go\"  [no captured evidence]\n"
            "7. click \"Last\"  [AX before]\n");
  EXPECT_EQ(list_action_evidence({action("x", "key_press")}), "1. key_press  [no captured evidence]\n");
  // What a reader cannot see is written as its code; other letters and marks stay as they are.
  EXPECT_EQ(list_action_evidence({clicked("x", std::string("Pay\u00a0now\u200b\0\x7f\u2028 é\\", 20))}),
            "1. click \"Pay\\u{a0}now\\u{200b}\\u{0}\\u{7f}\\u{2028} é\\\\\"  [no captured evidence]\n");
}

TEST(SynthesisEvidence, TheInlineEvidenceFitsItsBudgetOrIsLeftToTheList) {
  RecordedAction web = clicked("form", "Save");
  web.dom_after = "ok";
  const std::string block = *action_evidence_text({web}, 0);
  EXPECT_EQ(render_evidence_within_budget({web, web}, 2 * block.size()), block + "\nAction 2: web response observed. ok\n");
  EXPECT_FALSE(render_evidence_within_budget({web, web}, 2 * block.size() - 1));
  EXPECT_FALSE(render_evidence_within_budget({web}, 0));
  EXPECT_FALSE(render_evidence_within_budget({clicked("form", "x")}, 24000));
  EXPECT_EQ(render_element_context({clicked("form", "x"), web}), "\nAction 2: web response observed. ok\n");
}

TEST(SynthesisEvidence, TypedValuesAreCheckedAgainstTheSourcesOncePerValue) {
  const std::vector<CapturedSource> sources{{"order.pdf", "Customer: ACME Corp\nTotal 1 200"}, {"notes.txt", "acme corp"}};
  const std::vector<RecordedAction> actions{typed("f", " ACME corp "), typed("f", "ACME corp"), typed("f", "  "),
                                            clicked("f", "1,200"), typed("f", "1,200"), typed("f", "line\n\t\"two\"")};
  EXPECT_EQ(typed_value_source_report(actions, sources),
            "- \"ACME corp\" — present in `order.pdf`\n"
            "- \"1,200\" — present in `order.pdf`\n"
            "- \"line\\n\\t\\\"two\\\"\" — NOT in any source\n");
  EXPECT_EQ(typed_value_source_report(actions, {}), "");
  EXPECT_EQ(render_source_documents({{" a ", "  one \n"}, {"b", "two"}}), "[ a ]\none\n\n[b]\ntwo");
  EXPECT_EQ(render_source_documents({}), "");
}

TEST(SynthesisEvidence, OutlinesOfLoopsAndStepLinesOfBuiltSteps) {
  const std::vector<json> items{json{{"for_each", "file"}, {"steps", json::array()}},
                                json{{"for_each", "row"}, {"steps", "x"}, {"instruction", "plain"}},
                                json{{"for_each", 3}, {"steps", json::array({"a"})}}};
  EXPECT_EQ(render_step_outline(items, "", 1), "1. For each file:\n\n2. plain");
  EXPECT_EQ(render_step_outline({"a", "b"}, "4", 7), "4.7. a\n4.8. b");
  ReplayStep agent{.action_type = "click", .app = "a", .hint = "Pick the best", .kind = StepKind::agent};
  agent.typed_text = "é\u0001";
  EXPECT_EQ(render_step_lines({agent}), (std::vector<std::string>{"1. [a; Agent] Pick the best (recorded example: \"é\\u0001\")"}));
}

TEST(SynthesisHints, DefaultHintsAndTheEnterKey) {
  RecordedAction described = clicked("a", "Label");
  described.selector = ElementSelector{.role = "Button", .label = "Send"};
  RecordedAction bare_type = action("a", "type");
  bare_type.element_label = "Name";
  const struct {
    RecordedAction action;
    std::string hint;
  } hints[] = {
      {action("a", "key_press"), "Press key"},
      {pressed("a", "ctrl+s"), "Press ctrl+s"},
      {action("a", "click"), "Click element"},
      {described, "Click Button \"Send\""},
      {clicked("a", "OK"), "Click OK"},
      {typed("a", "Ada", "Name"), "Type \"Ada\" into Name"},
      {bare_type, "Type \"\" into Name"},
      {action("a", "navigate"), "Perform the recorded action"},
      {action("a", "attach"), "Perform the recorded action"},
  };
  for (const auto& c : hints) EXPECT_EQ(default_step_hint(c.action), c.hint) << c.action.action_type;

  const struct {
    RecordedAction action;
    bool enter;
  } keys[] = {{pressed("a", "Enter"), true},       {pressed("a", "RETURN"), true}, {pressed("a", "enter "), false},
              {pressed("a", "shift+enter"), false}, {action("a", "key_press"), false}, {[] {
                                                                                        RecordedAction t = typed("a", "x");
                                                                                        t.key_name = "enter";
                                                                                        return t;
                                                                                      }(),
                                                                                      false}};
  for (const auto& c : keys) EXPECT_EQ(action_is_enter_key(c.action), c.enter) << c.action.key_name.value_or("(none)");
}

TEST(SynthesisHints, ValuesAreFoundInTheirSourcesByWordsThenByLettersAndDigits) {
  const std::vector<CapturedSource> sources{{"a.txt", "Amount due: 1 234 EUR\nDear  Jane\nDoe"}, {"b.txt", "12 x-ray jane doe"}};
  const struct {
    const char* value;
    std::optional<std::string> label;
  } cases[] = {
      {"12", std::nullopt},          {"x-", std::nullopt},         {" - x ", std::nullopt},
      {"1,234", "a.txt"},            {"Jane  Doe", "a.txt"},       {"DEAR JANE", "a.txt"},
      {"x-ray", "b.txt"},            {"XRay", "b.txt"},            {"nowhere", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(match_source_by_text(c.value, sources), c.label) << c.value;
  // Lower-casing sees whole words (a capital sigma ends one as a final sigma); letters keep their vowel signs;
  // a malformed byte in a source hides nothing after it.
  EXPECT_EQ(match_source_by_text("ΟΔΟΣ", {{"gr", "Η οδος"}}), "gr");
  EXPECT_EQ(match_source_by_text("किताब", {{"hi", "कुतुब"}}), std::nullopt);
  EXPECT_EQ(match_source_by_text("INV-0042", {{"scan", "\xC3INV 0042 \xFF"}}), "scan");
  EXPECT_EQ(normalize_match_text(" \u2003Two\n\tWORDS "), "two words");

  EXPECT_EQ(find_value_source("jane doe", std::string_view("b.txt"), sources), "b.txt");
  EXPECT_EQ(find_value_source("jane doe", std::nullopt, sources), "a.txt");
  EXPECT_EQ(find_value_source("x-ray", std::string_view("a.txt"), sources), "b.txt") << "the preferred source lacks it";
  EXPECT_EQ(find_value_source("jane doe", std::string_view("B.TXT"), sources), "a.txt") << "a label is matched exactly";
  EXPECT_EQ(find_value_source("jane doe", std::string_view(""), sources), "a.txt");
}

TEST(SynthesisHints, AJudgedValueNamesItsSourceAsTheCaptureWritesIt) {
  RecordedAction choice = clicked("form", "Priority: High");
  const std::vector<CapturedSource> sources{{"Ticket.txt", "urgent customer"}};
  const auto built = [&](std::string source, bool judgment) {
    return build_replay_steps("form", {choice},
                              {json{{"instruction", "Pick the priority"}, {"actions", {1}}, {"source", std::move(source)},
                                    {"judgment", judgment}, {"role", "priority"}}},
                              sources);
  };
  const std::vector<ReplayStep> judged = built("ticket.TXT", true);
  ASSERT_EQ(judged.size(), 1u);
  EXPECT_EQ(judged[0].slot, (SlotMeta{"judgment", "priority", "Ticket.txt"}));
  EXPECT_EQ(judged[0].hint, "Pick the priority (judged from Ticket.txt)");
  EXPECT_EQ(judged[0].kind, StepKind::parametric);
  EXPECT_FALSE(built("other.txt", true)[0].slot);
  EXPECT_FALSE(built("Ticket.txt", false)[0].slot) << "a transcribed value must be found in the source";
}

TEST(SynthesisHints, ClippedValuesCountAMalformedByteAsOneCharacter) {
  EXPECT_EQ(clip_with_ellipsis("äöü", 2), "äö…");
  EXPECT_EQ(clip_with_ellipsis("\xE2\xC3\xA4x", 2), "\xE2\xC3\xA4…");
  EXPECT_EQ(clip_with_ellipsis("\xE2" "abc", 2), "\xE2" "a…");
  EXPECT_EQ(clip_with_ellipsis("ab\xF0\x9F", 3), "ab\xF0…");
}

TEST(SynthesisSegments, DocumentsFindTheirSegmentOrAreDropped) {
  const auto doc = [](std::string app, std::string text) {
    RecordedAction a = action(std::move(app), "doc_text");
    a.typed_text = std::move(text);
    return a;
  };
  RecordedAction web_first = clicked("", "Buy");
  web_first.selector = ElementSelector{.dom = DomSelector{.css = "#buy"}};
  RecordedAction desktop_empty = clicked("", "Lost");
  desktop_empty.selector = ElementSelector{.label = "Lost"};
  const std::vector<AppSegment> segments =
      segment_actions_by_app({web_first, desktop_empty, clicked("", "x"), typed("pad", "A"), doc("pad", "A"), doc("pad", "B"),
                              typed("calc", "1"), doc("other", "C"), typed("pad", "D"), doc("pad", "E"), doc("pad", "F")});
  ASSERT_EQ(segments.size(), 4u);
  EXPECT_EQ(segments[0].app, "msedge");
  EXPECT_EQ(segments[0].actions.size(), 1u) << "empty-app actions without a web element neither join nor end it";
  EXPECT_EQ(segments[1].document_text, "A");
  EXPECT_EQ(segments[2].app, "calc");
  EXPECT_FALSE(segments[2].document_text);
  EXPECT_EQ(segments[3].document_text, "E") << "F found no pad segment without a document and was dropped";

  EXPECT_TRUE(segment_actions_by_app({action("a", "file_open"), action("a", "app_switch"), action("a", "scroll")}).empty());

  // A document record that carries no text still closes its segment, but names no typed document.
  const std::vector<AppSegment> textless = segment_actions_by_app({typed("pad", "A"), action("pad", "doc_text")});
  ASSERT_EQ(textless.size(), 1u);
  EXPECT_FALSE(textless[0].document_text);
}

TEST(SynthesisSegments, StepsAfterTheDocumentStartAtItsSaveOrAttach) {
  RecordedAction into_doc = typed("pad", "more", "Body");
  into_doc.element_role = "TextArea";
  RecordedAction elsewhere = typed("pad", "name.txt", "File name");
  const std::vector<ReplayStep> after =
      build_post_document_steps("pad", {into_doc, pressed("pad", "ctrl+shift+s"), into_doc, elsewhere, pressed("pad", "Enter")},
                                std::string("TextArea"), std::string("Body"));
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].hint, "Press ctrl+shift+s");
  EXPECT_EQ(after[1].typed_text, "name.txt");
  EXPECT_EQ(after[2].key_name, "Enter");
  EXPECT_TRUE(build_post_document_steps("pad", {into_doc, pressed("pad", "Ctrl+S")}, std::nullopt, std::nullopt).empty());
  EXPECT_EQ(build_post_document_steps("pad", {action("pad", "attach")}, std::nullopt, std::nullopt).size(), 1u);

  EXPECT_EQ(label_action_numbers(describable_action_numbers({action("a", "navigate"), clicked("a", "x"), pressed("a", "k")}),
                                 {action("a", "navigate"), clicked("a", "x"), pressed("a", "k")}),
            (std::vector<std::string>{"2 [click]", "3 [key_press]"}));
  const ReplayStep launch = new_file_step("launch", "/opt/tool.sh", "launch tool.sh");
  EXPECT_EQ(launch, (ReplayStep{.action_type = "launch", .typed_text = "/opt/tool.sh", .hint = "launch tool.sh"}));
}

TEST(SynthesisDocuments, RestoreStepsClearTheTargetThenTypeEachSegment) {
  const ElementSelector body{.role = "TextArea", .label = "Body"};
  const std::vector<CapturedSource> sources{{"order.pdf", "Total: 1.234,50 EUR"}};
  const std::vector<DocSegment> segments{
      DocSegment{"Total:\t", "literal"},
      DocSegment{"1234.50", "source", "amount", std::nullopt, "1.234,50"},
      DocSegment{"\n", "literal"},
      DocSegment{"99", "computed"},
      DocSegment{"Nowhere", "source", "city"},
      DocSegment{"1.234,50", "Source", "amount"},
  };
  const std::vector<ReplayStep> steps = build_document_steps("pad", body, segments, sources);
  ASSERT_EQ(steps.size(), 8u);
  EXPECT_EQ(steps[0], (ReplayStep{.action_type = "clear_document", .app = "pad", .selector = body,
                                  .hint = "Clear the document before restoring its captured text"}));
  EXPECT_EQ(steps[1], (ReplayStep{.action_type = "type", .app = "pad", .selector = body, .typed_text = "Total:", .submit = false,
                                  .hint = "Type \"Total:\""}));
  EXPECT_EQ(steps[2], (ReplayStep{.action_type = "key_press", .app = "pad", .key_name = "tab", .hint = "Press tab"}));
  EXPECT_EQ(steps[3], (ReplayStep{.action_type = "type", .app = "pad", .selector = body, .typed_text = "1234.50", .submit = false,
                                  .hint = "Type the amount (from order.pdf)", .kind = StepKind::parametric,
                                  .slot = SlotMeta{"source", "amount", "order.pdf"}}));
  EXPECT_EQ(steps[4], (ReplayStep{.action_type = "key_press", .app = "pad", .key_name = "return", .hint = "Press return"}));
  EXPECT_EQ(steps[5], (ReplayStep{.action_type = "type", .app = "pad", .selector = body, .typed_text = "99", .submit = false,
                                  .hint = "Enter the computed value (computed from the other fields in the document)",
                                  .kind = StepKind::agent, .slot = SlotMeta{"computed", std::nullopt, std::nullopt}}));
  // A value found in no source and a kind written with a capital are typed as literals.
  for (std::size_t i : {6u, 7u}) {
    EXPECT_EQ(steps[i].hint, "Type \"" + *steps[i].typed_text + "\"");
    EXPECT_EQ(steps[i].kind, StepKind::deterministic);
    EXPECT_FALSE(steps[i].slot);
  }
  EXPECT_EQ(build_document_steps("pad", std::nullopt, {}, sources).size(), 1u);

  RecordedAction unselected = typed("pad", "x");
  unselected.element_role = "TextArea";
  RecordedAction web = typed("pad", "x");
  web.element_role = "WebArea";
  web.selector = ElementSelector{.dom = DomSelector{.css = "#editor"}};
  RecordedAction field = typed("pad", "x");
  field.selector = ElementSelector{.label = "Name"};
  EXPECT_EQ(document_target_selector(std::nullopt, {field, unselected, web}), web.selector);
  EXPECT_EQ(document_target_selector(body, {web}), body);
  EXPECT_FALSE(document_target_selector(std::nullopt, {field, unselected}));
}

}  // namespace
}  // namespace tavrin::cua
