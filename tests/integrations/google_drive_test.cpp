// The Drive upload over a scripted stand-in of the API executor, and the content-type probe with the
// real "file" program.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "google_helper_fakes.hpp"
#include "integrations/google/drive.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::integrations::google {
namespace {

using nlohmann::json;
using test_support::RecordingGoogle;

constexpr const char* kCreate = "drive files create";

struct Drive {
  RecordingGoogle google;
  std::vector<std::string> probed;
  Result<std::string> probe_answer = std::string("application/pdf");
  GoogleHelperServices services{.call_google_method = google.caller()};
  Drive() {
    google.answer(kCreate, json{{"id", "F1"}});
    services.probe_mime_type = [this](std::string path) -> Task<Result<std::string>> {
      probed.push_back(path);
      co_return probe_answer;
    };
  }
  Result<json> run(json arguments, std::string name = "drive.+upload") {
    auto outcome = test_support::run_helper(run_drive_helper, services, std::move(name), std::move(arguments));
    if (!outcome) return fail("declined");
    return *outcome;
  }
  json sent() const { return google.arguments_of(kCreate).at(0); }
};

// The current folder for one test: the probe is started in it, and "file" writes what it writes there.
class ScopedCurrentFolder {
 public:
  explicit ScopedCurrentFolder(const std::filesystem::path& folder) : before_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~ScopedCurrentFolder() { std::filesystem::current_path(before_); }

 private:
  std::filesystem::path before_;
};

TEST(DriveHelpers, DeclinesAndRefusesBeforeAnyCall) {
  test::TempDir dir;
  Drive drive;
  EXPECT_EQ(drive.run(json{{"file_path", dir.path().string()}}, "drive.+Upload").error().what(), "declined");
  EXPECT_EQ(drive.run(json{{"file_path", dir.path().string()}}, "drive.upload").error().what(), "declined");
  const std::string missing = (dir.path() / "nope.pdf").string();
  const struct {
    json arguments;
    std::string error;
  } refusals[] = {
      {json{{"file_path", 5}}, "Missing required parameter: file_path"},
      {json::array(), "Missing required parameter: file_path"},
      {json{{"file_path", missing}}, "File not found: " + missing},
      {json{{"file_path", dir.path().string() + std::string("\0/a.pdf", 7)}},
       "File not found: " + dir.path().string() + std::string("\0/a.pdf", 7)},
      {json{{"file_path", "/"}}, "Could not determine filename for /"},
      {json{{"file_path", dir.path().string() + "/.."}, {"name", "  "}}, "Could not determine filename for " + dir.path().string() + "/.."},
  };
  for (const auto& r : refusals) {
    auto outcome = drive.run(r.arguments);
    ASSERT_FALSE(outcome) << r.arguments.dump();
    EXPECT_EQ(outcome.error().what(), r.error) << r.arguments.dump();
  }
  EXPECT_TRUE(drive.probed.empty());
  EXPECT_TRUE(drive.google.calls.empty());
}

TEST(DriveHelpers, UploadArgumentsNamesAndParents) {
  test::TempDir dir;
  const std::filesystem::path file = dir.path() / "report.pdf";
  std::ofstream(file) << "%PDF-1.4\n";
  const std::string path = file.string();
  const std::string folder = dir.path().string();
  struct Case {
    json arguments;
    json metadata;
  } cases[] = {
      {json{{"file_path", path}}, json{{"name", "report.pdf"}}},
      {json{{"file_path", path}, {"name", "  Q1 report.pdf \t"}, {"parent", ""}}, json{{"name", "Q1 report.pdf"}, {"parents", {""}}}},
      {json{{"file_path", path}, {"name", 3}, {"parent", " P1 "}}, json{{"name", "report.pdf"}, {"parents", {" P1 "}}}},
      {json{{"file_path", folder + "/./"}}, json{{"name", dir.path().filename().string()}}},
      {json{{"file_path", "/"}, {"name", "root.bin"}}, json{{"name", "root.bin"}}},
  };
  for (const Case& c : cases) {
    Drive drive;
    auto uploaded = drive.run(c.arguments);
    ASSERT_TRUE(uploaded) << c.arguments.dump() << ": " << uploaded.error().what();
    EXPECT_EQ(*uploaded, json({{"id", "F1"}}));
    const std::string given = c.arguments["file_path"];
    EXPECT_EQ(drive.sent(), json({{"params", {{"fields", "id,name,mimeType,size,webViewLink,parents"}}},
                                  {"json", c.metadata},
                                  {"upload_path", given},
                                  {"upload_content_type", "application/pdf"}}))
        << c.arguments.dump();
    EXPECT_EQ(drive.probed, std::vector<std::string>{given});
  }

  EXPECT_EQ(upload_file_name("a\\b\\c.txt"), "c.txt");
  EXPECT_EQ(upload_file_name("a/b/c.txt"), "c.txt");
  EXPECT_EQ(upload_file_name("c.txt/./"), "c.txt");
  EXPECT_EQ(upload_file_name("."), std::nullopt);
  EXPECT_EQ(upload_file_name("a/.."), std::nullopt);
  EXPECT_EQ(upload_file_name(" x "), " x ") << "a name from the path is not trimmed";
}

TEST(DriveHelpers, ProbeFailuresUploadAsBytesAndErrorsPassUnchanged) {
  test::TempDir dir;
  const std::string path = (dir.path() / "data.bin").string();
  std::ofstream(path) << "x";
  Drive failed;
  failed.probe_answer = fail("file exited with status 1");
  ASSERT_TRUE(failed.run(json{{"file_path", path}}));
  EXPECT_EQ(failed.sent()["upload_content_type"], "application/octet-stream");

  Drive empty;
  empty.probe_answer = std::string();
  ASSERT_TRUE(empty.run(json{{"file_path", path}}));
  EXPECT_EQ(empty.sent()["upload_content_type"], "") << "an empty answer is handed on for the executor to refuse";

  Drive refused;
  refused.google.answers[kCreate] = [](const json&) -> Result<json> { return fail("Invalid upload content type"); };
  EXPECT_EQ(refused.run(json{{"file_path", path}}).error().what(), "Invalid upload content type");
}

TEST(DriveProbe, AsksTheFileProgramWithoutLettingAPathBeAnOption) {
  test::TempDir dir;
  std::ofstream(dir.path() / "doc.pdf") << "%PDF-1.4\n1 0 obj\n<<>>\nendobj\ntrailer\n<<>>\n%%EOF\n";
  std::ofstream(dir.path() / "-C") << "plain words\n";
  std::ofstream(dir.path() / "notes.txt") << "plain words\n";
  auto pdf = run_current_thread(probe_mime_type((dir.path() / "doc.pdf").string()));
  ASSERT_TRUE(pdf) << pdf.error().what();
  EXPECT_EQ(*pdf, "application/pdf");
  {
    ScopedCurrentFolder here(dir.path());
    auto option_like = run_current_thread(probe_mime_type("-C"));
    ASSERT_TRUE(option_like) << option_like.error().what();
    EXPECT_EQ(*option_like, "text/plain");
    auto missing = run_current_thread(probe_mime_type("--missing"));
    EXPECT_TRUE(missing) << "file reports a missing path on its output and exits 0";
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "magic.mgc")) << "-C compiles a magic file when taken as an option";
}

TEST(DriveProbe, AFailingProgramIsAFailure) {
  test::TempDir dir;
  test::ScopedEnv path("PATH", dir.path().string());
  auto missing = run_current_thread(probe_mime_type("/etc/hostname"));
  EXPECT_FALSE(missing) << "no \"file\" on the search path";
  std::ofstream(dir.path() / "file") << "#!/bin/sh\nprintf 'text/x-odd\\n'\nexit 1\n";
  std::filesystem::permissions(dir.path() / "file", std::filesystem::perms::owner_all);
  EXPECT_FALSE(run_current_thread(probe_mime_type("/etc/hostname")));
  std::ofstream(dir.path() / "file", std::ios::trunc) << "#!/bin/sh\nprintf '\\377\\n'\n";
  EXPECT_FALSE(run_current_thread(probe_mime_type("/etc/hostname"))) << "output that is not UTF-8";
  std::ofstream(dir.path() / "file", std::ios::trunc) << "#!/bin/sh\nprintf ' image/png \\n'\n";
  EXPECT_EQ(run_current_thread(probe_mime_type("/etc/hostname")).value(), "image/png");
}

}  // namespace
}  // namespace tavrin::integrations::google
