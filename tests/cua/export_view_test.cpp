// The export view reads what a human-readable rendering needs and nothing more, so files that the full
// workflow read refuses still export.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cua/export_view.hpp"
#include "cua/workflow_model.hpp"

namespace tavrin::cua {
namespace {

TEST(ExportView, ReadsLenientlyWhatTheFullReadRefuses) {
  const std::string text = R"({
    "name": "invoice", "displayTitle": "Invoice", "extra": [1, 2],
    "intent": {"goal": "File it", "notes": ["check the date"]},
    "steps": [
      {"actionType": "type", "kind": "Agent", "hint": "Type the total", "rationale": "sum",
       "guard": {"locator": "next to Total", "expectedEffect": "total shown"},
       "slot": {"kind": "computed", "role": "total"}},
      {"actionType": "click"},
      {"kind": "flexible", "guard": {"locator": "top"}}
    ],
    "groups": [{"id": "g0", "separator": "\n", "role": "lines", "fieldRoles": ["item"],
                "rowLiterals": ["", ""], "rows": [["pen"]]}]
  })";
  ASSERT_FALSE(parse_replay_workflow(text));  // an unknown kind and a step without `app`
  auto view = parse_export_view(text);
  ASSERT_TRUE(view) << view.error().what();
  EXPECT_EQ(view->name, "invoice");
  EXPECT_EQ(view->display_title, "Invoice");
  EXPECT_EQ(view->intent, (ExportIntent{.goal = "File it", .notes = {"check the date"}}));
  ASSERT_EQ(view->steps.size(), 3u);
  EXPECT_EQ(view->steps[0], (ExportStep{.hint = "Type the total", .kind = "Agent", .rationale = "sum",
                                        .guard = ExportGuard{.expected_effect = "total shown"},
                                        .slot = ExportSlot{.kind = "computed", .role = "total"}}));
  EXPECT_EQ(view->steps[1], ExportStep{});
  EXPECT_EQ(view->steps[2].kind, "flexible");
  EXPECT_EQ(view->steps[2].guard, ExportGuard{});
  EXPECT_EQ(view->groups,
            (std::vector<ExportGroup>{{.role = "lines", .field_roles = {"item"}, .row_literals = {"", ""}, .row_count = 1}}));
  // The same from an already parsed value.
  EXPECT_EQ(export_view_from_json(nlohmann::json::parse(text)), view);
  EXPECT_EQ(parse_export_view("{}"), Result<ExportView>(ExportView{}));
  // Only the number of rows is read: rows of any shape still give a view.
  auto shapes = parse_export_view(R"({"groups": [{"rows": [["a", 1], {"cell": "b"}, null, "c"]}]})");
  ASSERT_TRUE(shapes) << shapes.error().what();
  ASSERT_EQ(shapes->groups.size(), 1u);
  EXPECT_EQ(shapes->groups[0].row_count, 4u);
}

TEST(ExportView, FailsOnlyOnMalformedJsonRepeatsAndWrongTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"name": "a", "name": "b"})", "duplicate field `name`"},
      {R"({"steps": [{"hint": 5}]})", "invalid type: integer `5`, expected a string"},
      {R"({"steps": {}})", "invalid type: map, expected a sequence"},
      {R"({"name": )", nullptr},
  };
  for (const auto& [text, error] : cases) {
    auto view = parse_export_view(text);
    ASSERT_FALSE(view) << text;
    if (error != nullptr) {
      EXPECT_EQ(view.error().what(), error) << text;
    }
  }
}

}  // namespace
}  // namespace tavrin::cua
