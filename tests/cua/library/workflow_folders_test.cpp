// The library's workflow folders in a private profile: free names, slugs, folder creation, copies with
// their import record, promotion of steps to the agent, and the import record's reading.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "cua/cua_fixture.hpp"
#include "cua/library/workflow_folders.hpp"
#include "cua/tool_error.hpp"

namespace tavrin::cua::library {
namespace {

namespace fs = std::filesystem;

ReplayWorkflow three_steps(std::string name) {
  ReplayWorkflow workflow;
  workflow.name = std::move(name);
  workflow.steps.resize(3);
  workflow.steps[0].action_type = "click";
  workflow.steps[0].hint = "Open the invoice";
  workflow.steps[1].action_type = "clear_document";
  workflow.steps[1].hint = "Clear the note";
  workflow.steps[2].action_type = "type";
  workflow.steps[2].hint = "Type the total";
  workflow.steps[2].kind = StepKind::parametric;
  return workflow;
}

class LibraryFolders : public ::testing::Test {
 protected:
  void SetUp() override { skills_ = profile_.profile() / "skills"; }
  void make_saved(const std::string& name) {
    fs::create_directories(skills_ / name / ".tavrin");
    std::ofstream(skills_ / name / ".tavrin" / "steps.txt") << "Workflow: " << name;
  }
  std::vector<std::string> hidden_entries() {
    std::vector<std::string> hidden;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(skills_, ec)) {
      if (entry.path().filename().string().starts_with(".")) hidden.push_back(entry.path().filename().string());
    }
    return hidden;
  }

  testing::SignedInProfile profile_;
  fs::path skills_;
};

TEST_F(LibraryFolders, FreeNamesFromTitles) {
  make_saved("Invoice");
  make_saved("Invoice-2");
  fs::create_directories(skills_ / "Blocked");  // a bare folder still blocks its name
  struct Case {
    std::string title, fallback, expected;
  } cases[] = {
      {"  Pay invoice #42!  ", "x", "Pay-invoice--42"},
      {"Invoice", "x", "Invoice-3"},
      {"   ", "inv", "inv"},
      {"\xc3\xa9\xc3\xa9", "x", "workflow"},
      {"Caf\xc3\xa9 r\xc3\xa9sum\xc3\xa9", "x", "Caf--r-sum"},
      {"Blocked", "x", "Blocked-2"},
      {".-.name.-", "x", "name"},
      {std::string(70, 'a'), "x", std::string(60, 'a')},
  };
  for (const Case& c : cases) EXPECT_EQ(unique_workflow_name(c.title, c.fallback), c.expected) << c.title;
}

TEST(WorkflowSlug, LowerCaseRunsOfLettersAndDigits) {
  struct Case {
    std::string text, slug;
  } cases[] = {
      {"  Pay Invoice #42! ", "pay-invoice-42"},
      {"\xc3\x9c" "ber stra\xc3\x9f" "e", "ber-stra-e"},
      {"!!!", ""},
      {std::string(63, 'a') + " b", std::string(63, 'a')},
  };
  for (const Case& c : cases) EXPECT_EQ(slugify_workflow_text(c.text), c.slug) << c.text;
}

TEST_F(LibraryFolders, CreationPublishesWholeFolderOrNothing) {
  auto made = create_workflow_folder("w", "1. Open", three_steps("w"),
                                     import_provenance_text({"w.tavrinworkflow", "2026-01-02 03:04:05", true}));
  ASSERT_TRUE(made) << made.error().what();
  auto steps = read_file(*made / ".tavrin" / "steps.txt");
  ASSERT_TRUE(steps);
  EXPECT_TRUE(steps->starts_with("Workflow: w\nRecorded at ")) << *steps;
  EXPECT_TRUE(steps->ends_with("\n\n1. Open")) << *steps;
  EXPECT_EQ(*read_file(*made / ".tavrin" / "imported.json"),
            "{\n  \"source\": \"w.tavrinworkflow\",\n  \"importedAt\": \"2026-01-02 03:04:05\",\n  \"acknowledged\": true\n}");
  auto loaded = load_library_workflow("w");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->workflow, three_steps("w"));
  EXPECT_EQ((*loaded)->digest.size(), 64u);

  fs::create_directories(skills_ / "empty");
  auto refused = create_workflow_folder("empty", "", three_steps("empty"), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(computer_use_error_text(refused.error()),
            "agent error: A workflow with this name already exists. Save again with a different title.");
  EXPECT_TRUE(fs::is_empty(skills_ / "empty")) << "the empty folder is left as it was";
  auto invalid = create_workflow_folder("my workflow", "", three_steps("x"), std::nullopt);
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(computer_use_error_text(invalid.error()).starts_with("agent error: invalid workflow name \"my workflow\""));
  EXPECT_TRUE(hidden_entries().empty()) << "no staging folder is left behind";
}

TEST_F(LibraryFolders, CopiesTakeTheNextNameAndTheSourceImportRecord) {
  ASSERT_TRUE(create_workflow_folder("invoice-run", "", three_steps("invoice-run"),
                                     import_provenance_text({"b.tavrinworkflow", "2026-01-02 03:04:05", false})));
  auto first = save_workflow_copy(three_steps("invoice-run"), "  ", "invoice-run");
  ASSERT_TRUE(first) << first.error().what();
  EXPECT_EQ(*first, "invoice-run-2");
  auto second = save_workflow_copy(three_steps("invoice-run"), " Weekly ", "invoice-run");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "Weekly");
  auto third = save_workflow_copy(three_steps("invoice-run"), "Weekly", "invoice-run");
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, "Weekly-2");

  auto copy = load_library_workflow("invoice-run-2");
  ASSERT_TRUE(copy && *copy);
  EXPECT_EQ((*copy)->workflow.name, "invoice-run-2");
  EXPECT_EQ((*copy)->workflow.display_title, "invoice-run");
  EXPECT_EQ((*copy)->workflow.forked_from, "invoice-run");
  EXPECT_EQ((*copy)->workflow.steps, three_steps("x").steps);
  EXPECT_EQ(*read_file(skills_ / "Weekly" / ".tavrin" / "imported.json"),
            *read_file(skills_ / "invoice-run" / ".tavrin" / "imported.json"));
  EXPECT_TRUE(read_file(skills_ / "Weekly" / ".tavrin" / "steps.txt")->ends_with("\n\n1. Open the invoice\n2. Clear the note\n3. Type the total"));

  auto bad_source = save_workflow_copy(three_steps("x"), "t", "has space");
  ASSERT_FALSE(bad_source);
  EXPECT_TRUE(computer_use_error_text(bad_source.error()).starts_with("agent error: invalid workflow name"));
}

// A damaged import record blocks the replay of its workflow: a copy is blocked the same way, never freed.
TEST_F(LibraryFolders, ACopyOfAWorkflowBlockedByItsImportRecordIsBlockedToo) {
  const std::string blocked = "permission denied: Review and approve this imported workflow before running it";
  ASSERT_TRUE(create_workflow_folder("damaged", "", three_steps("damaged"), std::nullopt));
  std::ofstream(skills_ / "damaged" / ".tavrin" / "imported.json") << "{\"source\": 1";
  ASSERT_EQ(check_import_acknowledged("damaged").error().what(), blocked);
  auto copy = save_workflow_copy(three_steps("damaged"), "Copy", "damaged");
  ASSERT_TRUE(copy) << copy.error().what();
  EXPECT_EQ(*read_file(skills_ / *copy / ".tavrin" / "imported.json"), "{\"source\": 1");
  Status copy_runs = check_import_acknowledged(*copy);
  EXPECT_EQ(copy_runs ? std::string("runs") : copy_runs.error().what(), blocked);

  // A record that cannot be read cannot be carried: the copy is refused with the replay's error.
  ASSERT_TRUE(create_workflow_folder("unreadable", "", three_steps("unreadable"), std::nullopt));
  fs::create_directory(skills_ / "unreadable" / ".tavrin" / "imported.json");
  ASSERT_FALSE(check_import_acknowledged("unreadable"));
  auto refused = save_workflow_copy(three_steps("unreadable"), "Copy", "unreadable");
  EXPECT_EQ(refused ? "saved " + *refused : refused.error().what(), blocked);
  EXPECT_FALSE(fs::exists(skills_ / "Copy-2"));
  EXPECT_TRUE(hidden_entries().empty());
}

// The record is written into the folder of a workflow that is there; for one that is gone it is an
// io error, and no folder appears to block the name with an approval in it.
TEST_F(LibraryFolders, AnImportRecordIsWrittenOnlyIntoAWorkflowThatIsThere) {
  make_saved("w");
  ASSERT_TRUE(write_import_provenance("w", ImportProvenance{"w.tavrinworkflow", "2026-01-02 03:04:05", true}));
  EXPECT_EQ(read_import_provenance("w").value(), (ImportProvenance{"w.tavrinworkflow", "2026-01-02 03:04:05", true}));

  Status gone = write_import_provenance("gone", ImportProvenance{"g.tavrinworkflow", "2026-01-02 03:04:05", true});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(computer_use_error_text(gone.error()).starts_with("io error: ")) << computer_use_error_text(gone.error());
  EXPECT_FALSE(fs::exists(skills_ / "gone"));
  EXPECT_EQ(unique_workflow_name("gone", "x"), "gone");
}

TEST(PromoteSteps, SkipsOutOfRangeClearDocumentAndAgentSteps) {
  ReplayWorkflow workflow = three_steps("w");
  promote_steps_to_agent(workflow, {0, 0, 1, 99});
  EXPECT_EQ(workflow.steps[0].kind, StepKind::agent);
  EXPECT_EQ(workflow.steps[0].promoted_from, StepKind::deterministic);
  EXPECT_EQ(workflow.steps[1].kind, StepKind::deterministic) << "clear_document stays";
  EXPECT_FALSE(workflow.steps[1].promoted_from);
  workflow.steps[2].kind = StepKind::agent;
  workflow.steps[2].promoted_from = StepKind::parametric;
  promote_steps_to_agent(workflow, {2});
  EXPECT_EQ(workflow.steps[2].promoted_from, StepKind::parametric) << "an agent step keeps its old kind";
}

TEST(ImportRecord, OnlyWellFormedRecordsCount) {
  EXPECT_EQ(parse_import_provenance(R"({"source":"a","importedAt":"t","extra":1})"), (ImportProvenance{"a", "t", false}));
  EXPECT_EQ(parse_import_provenance(R"({"source":"a","importedAt":"t","acknowledged":true})"),
            (ImportProvenance{"a", "t", true}));
  for (const char* text : {"", "[]", "{\"source\":\"a\"}", R"({"source":1,"importedAt":"t"})",
                           R"({"source":"a","importedAt":"t","acknowledged":"yes"})"}) {
    EXPECT_FALSE(parse_import_provenance(text)) << text;
  }
}

TEST_F(LibraryFolders, UnparseableWorkflowLoadsAsNone) {
  make_saved("broken");
  std::ofstream(skills_ / "broken" / ".tavrin" / "workflow.json") << "{not json";
  ::testing::internal::CaptureStderr();
  auto loaded = load_library_workflow("broken");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  EXPECT_TRUE(err.starts_with("cua: ignoring unparseable sidecar broken/.tavrin/workflow.json (")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

// The sidecar reader judges each step's confidence anew and digests the file's own bytes.
TEST_F(LibraryFolders, TheSidecarCarriesTheFilesDigestAndFreshConfidence) {
  make_saved("hand");
  const fs::path file = skills_ / "hand" / ".tavrin" / "workflow.json";
  const std::string text =
      R"({"name":"hand","steps":[{"actionType":"click","app":"mousepad","hint":"  Open   the\ninvoice "},)"
      R"({"actionType":"type","app":"mousepad","hint":"Type it","typedText":"x","lowConfidence":true}]})";
  std::ofstream(file) << text;
  auto sidecar = load_workflow_sidecar("hand");
  ASSERT_TRUE(sidecar && *sidecar) << (sidecar ? "none" : sidecar.error().what());
  EXPECT_EQ((*sidecar)->digest, sha256_hex(byte_view(text)));
  // A click with no element to find it by is weak whatever the file says; a typing step without one is not.
  EXPECT_TRUE((*sidecar)->workflow.steps[0].low_confidence);
  EXPECT_FALSE((*sidecar)->workflow.steps[1].low_confidence);

  std::string changed = text;
  changed.replace(changed.find("Type it"), 7, "Type It");
  std::ofstream(file, std::ios::trunc) << changed;
  EXPECT_NE((*load_workflow_sidecar("hand"))->digest, (*sidecar)->digest);

  make_saved("notes");  // steps.txt only: never synthesised
  auto none = load_workflow_sidecar("notes");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  for (const char* bad : {".hidden", "a/b", "my workflow"}) {
    auto refused = load_workflow_sidecar(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(computer_use_error_text(refused.error()).starts_with("agent error: invalid workflow name")) << bad;
  }
}

}  // namespace
}  // namespace tavrin::cua::library
