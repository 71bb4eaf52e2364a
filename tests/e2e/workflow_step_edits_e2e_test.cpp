// The workflow editor's in-place edits in the running program, over tavrin-bridge: a step's description,
// the hand-over to the step agent and back, and filling a required variable, each answering the view of
// the workflow.json it saved.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "e2e/desktop_program.hpp"

namespace tavrin::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class WorkflowStepEdits : public SignedInDesktopTest {
 protected:
  WorkflowStepEdits() : SignedInDesktopTest("step-edits-e2e") {}
  fs::path workflow_file(const std::string& name) const { return profile() / "skills" / name / ".tavrin" / "workflow.json"; }
  void save(const std::string& name, const std::string& text) {
    fs::create_directories(workflow_file(name).parent_path());
    std::ofstream(workflow_file(name), std::ios::binary) << text;
  }
  json call(const std::string& command, const json& args) { return bridge({command, args.dump()}); }
};

TEST_F(WorkflowStepEdits, EditsAnswerTheSavedWorkflow) {
  save("w", R"({"steps":[{"app":"mousepad","actionType":"click","kind":"flexible","hint":"old","x":1}],"name":"w"})");
  const json hinted = call("set_step_hint", {{"name", "w"}, {"index", 0}, {"hint", "  Save it  "}});
  ASSERT_TRUE(hinted.value("ok", false)) << hinted.dump();
  const std::string saved = read_file(workflow_file("w")).value_or("");
  EXPECT_EQ(saved,
            "{\n  \"name\": \"w\",\n  \"recordedAt\": \"\",\n  \"steps\": [\n    {\n      \"actionType\": \"click\",\n"
            "      \"app\": \"mousepad\",\n      \"hint\": \"Save it\",\n      \"kind\": \"parametric\",\n"
            "      \"hintEdited\": true\n    }\n  ]\n}");
  EXPECT_EQ(hinted["result"]["revision"], sha256_hex(byte_view(saved)));
  EXPECT_EQ(hinted["result"]["stepEditability"], json::array({nullptr}));

  const json refused = call("set_step_hint", {{"name", "w"}, {"index", 5}, {"hint", "x"}});
  EXPECT_EQ(refused.value("ok", true), false) << refused.dump();
  EXPECT_NE(refused.dump().find("step 5 is out of range"), std::string::npos) << refused.dump();

  const json promoted = call("set_step_agent", {{"name", "w"}, {"indices", {0}}, {"promote", true}});
  ASSERT_TRUE(promoted.value("ok", false)) << promoted.dump();
  EXPECT_EQ(promoted["result"]["steps"][0]["kind"], "agent");
  EXPECT_EQ(promoted["result"]["steps"][0]["promotedFrom"], "parametric");
  const json back = call("set_step_agent", {{"name", "w"}, {"indices", {0}}, {"promote", false}});
  ASSERT_TRUE(back.value("ok", false)) << back.dump();
  EXPECT_EQ(back["result"]["steps"][0]["kind"], "parametric");
  EXPECT_FALSE(back["result"]["steps"][0].contains("promotedFrom"));
  EXPECT_EQ(back["result"]["revision"], hinted["result"]["revision"]) << "the same file again";

  save("sum-note", json{{"name", "sum-note"},
                        {"steps", {{{"actionType", "app_switch"}, {"app", "mousepad"}, {"hint", "Switch to mousepad"}},
                                   {{"actionType", "type"}, {"app", "mousepad"}, {"hint", "Type {note}"}, {"kind", "agent"}}}},
                        {"requiredVariables", {{{"key", "note"}, {"label", "Note"}, {"stepIndex", 1},
                                                {"originalKind", "parametric"}}}}}
                       .dump());
  const json filled = call("fill_workflow_variables", {{"name", "sum-note"}, {"values", {{"note", "  Grüße 42  "}}}});
  ASSERT_TRUE(filled.value("ok", false)) << filled.dump();
  const json step = filled["result"]["steps"][1];
  EXPECT_EQ(step["typedText"], "Grüße 42");
  EXPECT_EQ(step["kind"], "parametric");
  EXPECT_EQ(step["hint"], "Type Grüße 42");
  EXPECT_FALSE(filled["result"].contains("requiredVariables"));
  EXPECT_EQ(read_file(workflow_file("sum-note")).value_or("").find("requiredVariables"), std::string::npos);

  const json missing = call("fill_workflow_variables", {{"name", "nothing"}, {"values", json::object()}});
  EXPECT_NE(missing.dump().find("this workflow has no replay track to fill in"), std::string::npos) << missing.dump();
}

}  // namespace
}  // namespace tavrin::e2e
