// The commit gate as the model meets it: each fault of a proposal gives its one rejection text, and a
// proposal that passes comes back unchanged.
#include <gtest/gtest.h>

#include "cua/synth/commit_gate.hpp"
#include "scripted_model.hpp"

namespace tavrin::cua {
namespace {

using nlohmann::json;
using test::clicked;
using test::pressed;
using test::typed;

json step(json actions, std::string kind = "parametric") {
  return json{{"instruction", "do it"}, {"actions", std::move(actions)}, {"kind", std::move(kind)}};
}
json proposal(json steps) { return json{{"name", "fill-form"}, {"steps", std::move(steps)}}; }

TEST(CommitGate, RejectsEachFaultWithItsOwnText) {
  // 1 click, 2 type "Helxx", 3 backspace, 4 backspace, 5 type "lo", 6 click.
  std::vector<RecordedAction> actions{clicked("app", "Name"), typed("app", "Helxx"), pressed("app", "BackSpace"),
                                      pressed("app", "Backspace"), typed("app", "lo"), clicked("app", "Save")};
  const std::vector<CapturedSource> sources{{"receipt.pdf", "Total: 57.94 EUR\nVendor Hello Shop"}};
  struct Case {
    json arguments;
    std::string rejection;  // empty: accepted
  };
  json sourced = step(json::array({1, 2, 3, 4, 5}), "Source");
  sourced["text"] = "Hello";
  json sourced_elsewhere = sourced;
  sourced_elsewhere["source"] = "other.pdf";
  json not_in_source = sourced;
  not_in_source["text"] = "Hello but this value is much longer than forty-eight characters";
  json wrong_text = step(json::array({1, 2, 3, 4, 5}));
  wrong_text["text"] = "hello";
  json dynamic = step(json::array({1, 2, 3, 4, 5}), "dynamic");
  dynamic["template"] = "Due {{ date }}";
  const Case cases[] = {
      {proposal(json::array()), "returned no steps — cover the recorded actions with at least one step"},
      {proposal(json::array({step(json::array({1, 2, 3, 4, 5})), step(json::array({7}))})),
       "a step references action 7, but the log numbers actions 1..=6"},
      {proposal(json::array({step(json::array({0, 1, 2, 3, 4, 5, 6}))})), "a step references action 0, but the log numbers actions 1..=6"},
      {proposal(json::array({step(json::array({1, 2, 3, 4, "6"}))})),
       "2 recorded action(s) are unaccounted for (5 [type], 6 [click]) — attribute each to a step's `actions`, or list it "
       "in `drop_actions` if it should not replay"},
      {proposal(json::array({step(json::array({1, 2, 3, 4, 5})), step(json::array({6}), "source")})),
       "step 2 is classified \"source\" but has no `text` — a \"source\" step's `text` must be the LITERAL characters "
       "typed, exactly as they appear in the document (the instruction describes the value, it never names it). If the "
       "step enters no literal value of its own — an upload, an attach, a choice you reasoned out — it is not \"source\": "
       "use \"judgment\" for a value you reasoned FROM the document, \"agent\" for one computed, \"deterministic\" for an "
       "action with no value"},
      {proposal(json::array({step(json::array({1, 2, 3, 4, 5})), json{{"instruction", "save"}, {"actions", json::array({6})}, {"kind", "source"}, {"text", "Total"}}})),
       "step 2 is classified \"source\" with value \"Total\", but none of the actions it attributes typed anything — so "
       "that value was not transcribed here. A value the user entered by clicking (a date picked off a calendar, an "
       "option chosen from a list) is a `judgment`, not \"source\": set `judgment`: true with `source`, `role` and a "
       "rationale, keep the recorded action as it was, and take `text` from the RECORDED action rather than from the "
       "document"},
      {proposal(json::array({not_in_source, step(json::array({6}))})),
       "step 1 is classified \"source\" but its value \"Hello but this value is much longer than forty-e…\" is not found "
       "in any provided source — read the source to confirm, use \"parametric\" if it isn't copied from a document, or "
       "correct the value"},
      {proposal(json::array({sourced_elsewhere, step(json::array({6}))})), ""},
      {proposal(json::array({wrong_text, step(json::array({6}))})),
       "step 1 changes the recorded typed value. Its factual text must match the recorded edit sequence; describe a "
       "supported runtime computation in an agent instruction instead of replacing its example value."},
      {proposal(json::array({dynamic, step(json::array({6}))})),
       "Unsupported dynamic token {{ date }}. Use a bounded agent instruction for a supported runtime decision, or "
       "report the unmet requirement."},
      {proposal(json::array({step(json::array({1, 2, 3, 4, 5})),
                             json{{"for_each", "receipt"}, {"steps", json::array({step(json::array({6})), step(json::array({5}))})}}})),
       "action 5 belongs to more than one step. Give each recorded action one executable attribution."},
      {proposal(json::array({step(json::array({1, 2, 3, 4, 5})),
                             json{{"for_each", "receipt"}, {"steps", json::array({json{{"instruction", 3}, {"actions", json::array({6})}}})}}})),
       "step 2.1 has no executable recorded actions. Do not add prose-only steps; keep each instruction attributed to its "
       "recorded actions."},
      {proposal(json::array({step(json::array({1, 2, 3, 4, 5})), json{{"instruction", "x"}, {"actions", json::array()}, {"drop_actions", json::array({6})}}})),
       "step 2 has no executable recorded actions. Do not add prose-only steps; keep each instruction attributed to its "
       "recorded actions."},
      {proposal(json::array({step(json::array({1, 2, 3, 4, 5})), json{{"instruction", "x"}, {"actions", json::array({5})}, {"drop_actions", json::array({6})}}})),
       "action 5 belongs to more than one step. Give each recorded action one executable attribution."},
      {proposal(json::array({json{{"instruction", "x"}, {"actions", json::array({1, 2, 3, 4, 5})}, {"drop_actions", json::array({6})}}})),
       "action 6 cannot be dropped without recorded correction evidence. Keep it and report any requested behavioral "
       "omission as an unresolved requirement."},
  };
  for (const Case& c : cases) {
    auto checked = check_proposed_workflow(c.arguments, sources, actions);
    if (c.rejection.empty()) {
      ASSERT_TRUE(checked) << checked.error().what();
      EXPECT_EQ(checked->steps, c.arguments["steps"].get<std::vector<json>>());
    } else {
      ASSERT_FALSE(checked) << c.arguments.dump();
      EXPECT_EQ(checked.error().what(), c.rejection);
    }
  }
}

// A dynamic step needs a template of supported tokens; a typed value is rebuilt across a focusing click
// and a closing Return; anything but a step object is a prose step.
TEST(CommitGate, ChecksTemplatesAndRebuildsAcrossClicksAndReturn) {
  // 1 click, 2 type "Due 5/1", 3 return.
  const std::vector<RecordedAction> actions{clicked("app", "Note"), typed("app", "Due 5/1"), pressed("app", "Return")};
  auto dynamic = [](std::optional<std::string> template_text) {
    json s = step(json::array({1, 2, 3}), "dynamic");
    if (template_text) s["template"] = *template_text;
    return s;
  };
  json typed_text = step(json::array({1, 2, 3}));
  typed_text["text"] = "Due 5/1";
  json changed = typed_text;
  changed["text"] = "Due 5/1\n";
  struct Case {
    json steps;
    std::string rejection;  // empty: accepted
  };
  const Case cases[] = {
      {json::array({dynamic("Due {{date_iso}}")}), ""},
      {json::array({dynamic("Due {{date")}), ""},
      {json::array({dynamic("Due 5/1")}), "A dynamic step needs a runtime token; a fixed recorded value is not dynamic."},
      {json::array({dynamic(std::nullopt)}), "step 1 needs a supported runtime template"},
      {json::array({typed_text}), ""},
      {json::array({changed}),
       "step 1 changes the recorded typed value. Its factual text must match the recorded edit sequence; describe a "
       "supported runtime computation in an agent instruction instead of replacing its example value."},
      {json::array({typed_text, "then save"}),
       "step 2 has no executable recorded actions. Do not add prose-only steps; keep each instruction attributed to its "
       "recorded actions."},
  };
  for (const Case& c : cases) {
    auto checked = check_proposed_workflow(proposal(c.steps), {}, actions);
    EXPECT_EQ(checked ? std::string() : checked.error().what(), c.rejection) << c.steps.dump();
  }
}

TEST(CommitGate, ReadsNamesLenientlyAndLetsNonReplayableSegmentsPass) {
  const std::vector<RecordedAction> opened{test::action("mousepad", "file_open")};
  auto unnamed = check_proposed_workflow(json{{"steps", json::array()}}, {}, opened);
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->name, "workflow");
  auto spaces = check_proposed_workflow(json{{"name", "  "}, {"steps", json::array()}}, {}, opened);
  EXPECT_EQ(spaces->name, "  ");
  EXPECT_EQ(check_proposed_workflow(json::array(), {}, opened)->name, "workflow");
}

TEST(CommitGate, DropsNeedRecordedCorrectionEvidence) {
  RecordedAction stray = clicked("app", "Background");
  stray.ax_tree = "Window \"App\"\n  Button \"Background\"";
  stray.ax_tree_after = stray.ax_tree;
  RecordedAction changed = stray;
  changed.ax_tree_after = "Window \"App\"";
  struct Case {
    std::vector<RecordedAction> actions;
    json steps;
    bool accepted;
  };
  const Case cases[] = {
      // A click that changed nothing captured, followed by another click, may go.
      {{stray, clicked("app", "OK")}, json::array({json{{"instruction", "ok"}, {"actions", json::array({2})}, {"drop_actions", json::array({1})}}}), true},
      {{changed, clicked("app", "OK")}, json::array({json{{"instruction", "ok"}, {"actions", json::array({2})}, {"drop_actions", json::array({1})}}}), false},
      {{clicked("app", "OK"), stray}, json::array({json{{"instruction", "ok"}, {"actions", json::array({1})}, {"drop_actions", json::array({2})}}}), false},
      {{stray, typed("app", "x")}, json::array({json{{"instruction", "t"}, {"actions", json::array({2})}, {"drop_actions", json::array({1})}}}), false},
      // A character typed and erased is a correction both ways.
      {{typed("app", "x"), pressed("app", "BackSpace")},
       json::array({json{{"instruction", "t"}, {"actions", json::array({1})}, {"drop_actions", json::array({1, 2})}}}), true},
      // Two fields: no single edit, so neither typing may be dropped and any text passes.
      {{typed("app", "a", "First"), typed("app", "b", "Second")},
       json::array({json{{"instruction", "t"}, {"actions", json::array({1})}, {"drop_actions", json::array({2})}, {"text", "zzz"}}}), false},
      {{typed("app", "a", "First"), typed("app", "b", "Second")},
       json::array({json{{"instruction", "t"}, {"actions", json::array({1, 2})}, {"text", "zzz"}}}), true},
  };
  for (const Case& c : cases) {
    auto checked = check_proposed_workflow(proposal(c.steps), {}, c.actions);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.steps.dump() << " " << (checked ? "" : checked.error().what());
  }
}

}  // namespace
}  // namespace tavrin::cua
