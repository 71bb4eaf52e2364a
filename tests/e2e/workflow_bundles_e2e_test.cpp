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
    return stderr_text().find("cua: share sheet failed: the system share sheet is not available on Linux\n") != std::string::npos;
  }));
  EXPECT_EQ(outcome(call("share_workflow_bundle", {{"path", root_.string()}})), "agent error: nothing to share at " + root_.string());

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

}  // namespace
}  // namespace tavrin::e2e
