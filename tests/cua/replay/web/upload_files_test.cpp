// Finding a recorded upload's file again, and when the click that opens a file picker may be skipped.
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "cua/recording_draft/storage.hpp"
#include "cua/replay/web/upload_files.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::cua::replay {
namespace {

namespace fs = std::filesystem;

ReplayStep attach(std::string path, std::string css = "#upload") {
  return ReplayStep{.action_type = "attach", .app = "chrome",
                    .selector = ElementSelector{.dom = DomSelector{.css = std::move(css)}},
                    .typed_text = std::move(path)};
}

std::string typed(const ReplayStep& step) { return step.typed_text.value_or(""); }

class UploadFilesTest : public ::testing::Test {
 protected:
  fs::path file(const std::string& relative) {
    const fs::path path = temp_.path() / relative;
    EXPECT_TRUE(write_file_atomically(path, "x"));
    return path;
  }
  test::TempDir temp_{"tavrin-upload"};
};

TEST_F(UploadFilesTest, PlaceholderPathsAreFoundBesideOtherAttachments) {
  const fs::path report = file("docs/REPORT.PDF");
  const fs::path near = file("near/invoice.pdf");
  const fs::path far = file("far/invoice.pdf");
  const std::vector<ReplayStep> steps = {
      attach(far.string()),                    // 0
      attach(report.string()),                 // 1
      attach(R"(C:\fakepath\report.pdf)"),     // 2: the step replayed
      attach(near.string()),                   // 3
      attach((temp_.path() / "docs" / "report.pdf").string()),  // 4: not on disk under this name
  };
  const UploadContext at2{steps, 2, typed};
  EXPECT_EQ(resolve_upload_file(R"(C:\fakepath\report.pdf)", true, at2), report.string());
  // With the flag clear an existing path is taken as written, without looking at other steps.
  EXPECT_EQ(resolve_upload_file(far.string(), false, at2), far.string());
  // Equal distances keep step order: step 1 before step 3.
  const std::vector<ReplayStep> around = {attach(far.string()), attach(near.string()),
                                          attach("/x/fakepath/invoice.pdf"), attach(far.string())};
  const UploadContext at2b{around, 2, typed};
  EXPECT_EQ(resolve_upload_file("invoice.pdf", true, at2b), near.string());
  EXPECT_EQ(resolve_upload_file("", true, at2), std::nullopt);
  EXPECT_EQ(resolve_upload_file("missing.pdf", true, at2), std::nullopt);
}

TEST_F(UploadFilesTest, SecondPassLooksInTheRecordedFolderForTheOneSameNamedFile) {
  const fs::path actual = file("inbox/Scan.PDF");
  file("inbox/scan.txt");
  const std::vector<ReplayStep> steps = {attach((temp_.path() / "inbox" / "scan.pdf").string()),
                                         attach(R"(C:\fakepath\scan.pdf)")};
  EXPECT_EQ(resolve_upload_file(R"(C:\fakepath\scan.pdf)", true, UploadContext{steps, 1, typed}), actual.string());
  EXPECT_EQ(find_unique_file_in_folder(temp_.path() / "inbox", "scan"), std::nullopt);  // two stems match
  EXPECT_EQ(find_unique_file_in_folder(temp_.path() / "nowhere", "scan.pdf"), std::nullopt);
}

TEST_F(UploadFilesTest, TriggerClicks) {
  ReplayStep click{.action_type = "click", .app = "chrome",
                   .selector = ElementSelector{.dom = DomSelector{.css = "button.Upload-Btn"}}};
  EXPECT_TRUE(is_upload_trigger_click(click));
  click.instruction_edited = true;
  EXPECT_FALSE(is_upload_trigger_click(click));

  const fs::path report = file("report.pdf");
  ReplayStep promoted = attach(report.string());
  const std::vector<ReplayStep> steps = {promoted};
  EXPECT_FALSE(upload_needs_trigger(promoted, UploadContext{steps, 0, typed}));
  promoted.kind = StepKind::agent;
  promoted.promoted_from = StepKind::deterministic;
  EXPECT_TRUE(upload_needs_trigger(promoted, UploadContext{steps, 0, typed}));
  promoted.typed_text = (temp_.path() / "gone.pdf").string();
  EXPECT_FALSE(upload_needs_trigger(promoted, UploadContext{steps, 0, typed}));
}

// An imported workflow may send a plain file of the home folder; credentials by name (in the path as
// written or where it really lies), hidden files and folders there, and files outside are refused. The
// user's own recording is never held to it.
TEST_F(UploadFilesTest, UploadRuleForImportedWorkflows) {
  const fs::path home = temp_.path() / "home";
  const fs::path outside = file("outside.pdf");
  file("home/Documents/report.pdf");
  file("home/Documents/server.PEM");
  file("home/.config/app/cookies.csv");
  file("home/.profile.txt");
  fs::create_symlink(outside, home / "Documents" / "notes.pdf");
  const UploadRule imported{.origin = WorkflowOrigin::imported, .home = home};
  const std::string key = "the file looks like a key or credentials file";
  const std::string away = "the file lies outside your home folder";
  const std::string hidden = "the file is hidden or lies in a hidden folder";
  struct Case {
    std::string path;
    std::optional<std::string> why;
  };
  const Case cases[] = {
      {(home / "Documents/report.pdf").string(), std::nullopt},
      {"~/Documents/report.pdf", std::nullopt},
      {"~/Documents/absent.pdf", std::nullopt},  // nothing there: nothing to send
      {(home / "Documents/server.PEM").string(), key},
      {"~/.ssh/id_ed25519", key},  // refused by its name even before it exists
      {"~/.env.local", key},
      {(home / ".config/app/cookies.csv").string(), hidden},
      {"~/.profile.txt", hidden},
      {outside.string(), away},
      {(home / "Documents/notes.pdf").string(), away},  // a link that leads out
      {"~", away},                                      // the home folder itself
  };
  for (const Case& c : cases) {
    const std::optional<std::string> refused = upload_path_refusal(imported, c.path);
    if (!c.why) {
      EXPECT_EQ(refused, std::nullopt) << c.path;
      continue;
    }
    EXPECT_EQ(refused, "Won't upload " + c.path + ": this workflow was imported, and " + *c.why +
                           ". To send this file, record the upload step again yourself.")
        << c.path;
    EXPECT_EQ(upload_path_refusal(UploadRule{.home = home}, c.path), std::nullopt) << c.path;
  }
  EXPECT_NE(upload_path_refusal(UploadRule{.origin = WorkflowOrigin::imported}, outside.string()), std::nullopt);

  const Result<std::string> read = read_upload_file((home / "Documents/report.pdf").string(), imported);
  EXPECT_EQ(read.value_or(""), "x");
  const Result<std::string> refused = read_upload_file(outside.string(), imported);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), kUploadRefusedCode);
}

}  // namespace
}  // namespace tavrin::cua::replay
