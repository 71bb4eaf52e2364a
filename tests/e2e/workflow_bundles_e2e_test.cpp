// Workflow bundles in the running program, driven over tavrin-bridge as the interface drives them: a
// saved workflow exported and imported back behind its review, shared into the profile's share folder
// with the Linux share sheet reported missing, a bundle opened by a second launch parked for the
// interface, and the program registered as the bundles' handler in the private XDG folders.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "e2e/desktop_program.hpp"
#include "support/eventually.hpp"
#include "support/run_program.hpp"

namespace tavrin::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::eventually;

class DesktopWorkflowBundles : public SignedInDesktopTest {
 protected:
  DesktopWorkflowBundles() : SignedInDesktopTest("bundles-e2e") {}
  json call(const std::string& command, const json& args) { return bridge({command, args.dump()}); }
  json outcome(const json& answer) {
    return answer.value("ok", false) ? answer.value("result", json()) : answer.value("error", json());
  }
  std::string stderr_text() {
    auto text = read_file(err_);
    return text ? *text : std::string();
  }
};

TEST_F(DesktopWorkflowBundles, ExportImportReviewShareAndOpenFromTheFileManager) {
  fs::create_directories(profile() / "skills" / "w" / ".tavrin");
  ASSERT_TRUE(atomic_write_file(profile() / "skills" / "w" / ".tavrin" / "workflow.json",
                                std::string_view(R"({"name": "w", "steps": [{"hint": "Open", "kind": "deterministic", "app": "x"}]})")));
  const fs::path bundle = root_ / "out" / "w.tavrinworkflow";
  EXPECT_EQ(outcome(call("suggested_bundle_name", {{"name", "w"}})), "w.tavrinworkflow");
  EXPECT_EQ(outcome(call("export_workflow_skill", {{"name", "w"}, {"destFile", bundle.string()}, {"redactions", json::array()}})),
            bundle.string());

  EXPECT_EQ(outcome(call("import_workflow_skill", {{"srcPath", bundle.string()}})), json::parse(R"({"stem":"w-2","deterministic":true})"));
  const json record = outcome(call("workflow_import_provenance", {{"name", "w-2"}}));
  EXPECT_EQ(record.value("source", ""), "w.tavrinworkflow");
  EXPECT_EQ(record.value("acknowledged", true), false);
  EXPECT_EQ(outcome(call("workflow_import_provenance", {{"name", "w"}})), json());
  EXPECT_EQ(outcome(call("acknowledge_workflow_import", {{"name", "w-2"}})), json());
  EXPECT_EQ(outcome(call("workflow_import_provenance", {{"name", "w-2"}})).value("acknowledged", false), true);

  const fs::path share = profile() / "cache" / "share" / "w.tavrinworkflow";
  EXPECT_EQ(outcome(call("share_workflow_skill", {{"name", "w"}, {"redactions", json::array()}})), share.string());
  EXPECT_TRUE(fs::is_regular_file(share));
  EXPECT_TRUE(eventually([&] {
    return stderr_text().find("cua: share sheet failed: the system share sheet is not available on Linux (0x80004001)\n") != std::string::npos;
  }));
  const fs::path gone = root_ / "gone.tavrinworkflow";
  EXPECT_EQ(outcome(call("share_workflow_bundle", {{"path", gone.string()}})), "agent error: nothing to share at " + gone.string());

  // A bundle opened from the file manager reaches the running program through a second launch.
  platform::ProcessOptions options{.program = test::built_program("Tavrin"), .args = {bundle.string()}, .env = env_};
  auto second = platform::spawn_process(options);
  ASSERT_TRUE(second) << second.error().what();
  EXPECT_EQ(second->wait_for(std::chrono::seconds(60)), std::optional<std::uint32_t>(0u));
  json taken;
  EXPECT_TRUE(eventually([&] {
    taken = outcome(bridge({"take_pending_workflow_imports"}));
    return taken.is_array() && !taken.empty();
  }));
  EXPECT_EQ(taken, json::parse(R"([{"stem":"w-3","deterministic":true}])"));
  EXPECT_EQ(outcome(bridge({"take_pending_workflow_imports"})), json::array());

  const std::string query = "env HOME='" + (root_ / "home").string() + "' XDG_CONFIG_HOME='" + (root_ / "config").string() +
                            "' XDG_DATA_HOME='" + (root_ / "data").string() + "' XDG_DATA_DIRS='" + (root_ / "data").string() +
                            "' XDG_CURRENT_DESKTOP= xdg-mime query default application/vnd.tavrin.workflow+zip";
  std::string answer;
  if (FILE* pipe = ::popen(query.c_str(), "r")) {
    char buffer[256];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) answer.append(buffer, n);
    ::pclose(pipe);
  }
  EXPECT_EQ(answer, "tavrin-workflow.desktop\n");
}

// A recorded note exported with its typed value redacted holds the value in no entry; the bundle comes
// back as an imported workflow of the user's alone, which forks with a step edit once its value is filled.
TEST_F(DesktopWorkflowBundles, ARedactedExportHoldsTheValueNowhereAndItsImportForksWithAStepEdit) {
  const fs::path folder = profile() / "skills" / "note";
  fs::create_directories(folder / ".tavrin");
  ASSERT_TRUE(atomic_write_file(folder / ".tavrin" / "workflow.json", std::string_view(
      R"({"name":"note","steps":[)"
      R"({"actionType":"clear_document","app":"mousepad","hint":"Clear the note","selector":{"role":"WebArea","label":"Grüße 42\t"}},)"
      R"({"actionType":"type","app":"mousepad","typedText":"Grüße 42","hint":"Type \"Grüße 42\"","selector":{"role":"WebArea"}},)"
      R"({"actionType":"click","app":"gnome-calculator","hint":"Click 7","selector":{"role":"Button","label":"7 7"}}]})")));
  ASSERT_TRUE(atomic_write_file(folder / ".tavrin" / "steps.txt", std::string_view("Workflow: note\n\n1. Type it")));
  ASSERT_TRUE(atomic_write_file(folder / "SKILL.md", std::string_view("# Note\n\n1. Type \"Grüße 42\" into the note\n")));

  const json analysis = outcome(call("analyze_workflow_export", {{"name", "note"}}));
  ASSERT_EQ(analysis.at("literals").size(), 1u) << analysis.dump();
  EXPECT_EQ(analysis.at("literals")[0],
            json::parse(R"({"stepIndex":1,"text":"Grüße 42","defaultRedact":false,"forced":false,"reason":"literal",)"
                        R"("suggestedLabel":"value 2"})")) << analysis.dump();

  const fs::path bundle = root_ / "out" / "note.tavrinworkflow";
  const json redactions = json::array({{{"stepIndex", 1}, {"redact", true}, {"label", "Greeting"}}});
  ASSERT_EQ(outcome(call("export_workflow_skill", {{"name", "note"}, {"destFile", bundle.string()}, {"redactions", redactions}})),
            bundle.string());
  const test::ProgramRun unzipped = test::run_program("/usr/bin/env", {"unzip", "-p", bundle.string()});
  ASSERT_EQ(unzipped.status, 0u) << unzipped.err;
  EXPECT_NE(unzipped.out.find("{greeting}"), std::string::npos) << unzipped.out;
  EXPECT_EQ(unzipped.out.find("Grüße 42"), std::string::npos) << unzipped.out;

  const json imported = outcome(call("import_workflow_skill", {{"srcPath", bundle.string()}}));
  ASSERT_EQ(imported, json::parse(R"({"stem":"note-2","deterministic":true})"));
  for (const fs::path& made : {profile() / "skills" / "note-2", profile() / "skills" / "note-2" / ".tavrin"}) {
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all) << made;
  }
  ASSERT_EQ(outcome(call("acknowledge_workflow_import", {{"name", "note-2"}})), json());
  const json filled = outcome(call("fill_workflow_variables", {{"name", "note-2"}, {"values", {{"greeting", "Hallo 7"}}}}));
  ASSERT_TRUE(filled.is_object()) << filled.dump();
  const json view = outcome(call("read_workflow_sidecar", {{"name", "note-2"}}));
  ASSERT_TRUE(view.is_object()) << view.dump();
  ASSERT_EQ(view.at("steps").size(), 3u) << view.dump();
  EXPECT_EQ(view.at("steps")[2].at("hint"), "Click 7");
  EXPECT_TRUE(view.at("stepEditability")[2].is_null()) << view.dump();
  const json forked = call("fork_workflow_with_step_edits",
                           {{"name", "note-2"}, {"expectedRevision", view.at("revision")}, {"title", "Note then seven"},
                            {"edits", json::array({{{"index", 2}, {"instruction", "Click the 7 key"}}})}});
  ASSERT_TRUE(forked.value("ok", false)) << forked.dump();
  const std::string name = forked.at("result");
  const json copy = outcome(call("read_workflow_sidecar", {{"name", name}}));
  EXPECT_EQ(copy.at("steps")[2].at("hint"), "Click the 7 key") << copy.dump();
  EXPECT_EQ(copy.at("forkedFrom"), "note-2");
}

}  // namespace
}  // namespace tavrin::e2e
