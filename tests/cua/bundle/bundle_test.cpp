// Workflow bundles written byte-exactly, read back within their limits, and the review an import waits for.
#include <gtest/gtest.h>

#include <regex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "cua/bundle/bundle_export.hpp"
#include "cua/bundle/bundle_import.hpp"
#include "cua/bundle/provenance.hpp"
#include "cua/bundle/share.hpp"
#include "core/crypto.hpp"
#include "cua/editing.hpp"
#include "cua/cua_fixture.hpp"
#include "cua/recording_draft/storage.hpp"
#include "cua/sanitize.hpp"
#include "cua/workflow_store.hpp"
#include "support/manual_clock.hpp"

namespace tavrin::cua {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& path, std::string_view text) { ASSERT_TRUE(write_file_atomically(path, text)); }

// A socket's file, which no one can open to read: a file the system refuses to read, whoever asks.
void bind_socket_file(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  ASSERT_LT(text.size(), sizeof address.sun_path) << path;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  ::close(fd);
}

std::string slurp(const fs::path& path) {
  auto text = read_file(path);
  return text ? *text : "<missing " + path.string() + ">";
}

struct Entry {
  std::string name;
  std::uint16_t method = 0;
  std::uint8_t opsys = 0;
  std::uint32_t attributes = 0;
  std::string data;
};

std::vector<Entry> read_entries(const fs::path& bundle) {
  int code = 0;
  zip_t* archive = zip_open(bundle.c_str(), ZIP_RDONLY, &code);
  std::vector<Entry> entries;
  if (!archive) return entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, i, 0, &st);
    Entry entry{.name = st.name, .method = st.comp_method, .opsys = 0, .attributes = 0, .data = {}};
    zip_file_get_external_attributes(archive, i, 0, &entry.opsys, &entry.attributes);
    zip_file_t* file = zip_fopen_index(archive, i, 0);
    entry.data.resize(st.size);
    zip_fread(file, entry.data.data(), st.size);
    zip_fclose(file);
    entries.push_back(std::move(entry));
  }
  zip_discard(archive);
  return entries;
}

// A bundle of arbitrary entries, as another tool might write it.
void write_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& files) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(archive, nullptr);
  for (const auto& [name, data] : files) {
    zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
    ASSERT_GE(zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8), 0) << name;
  }
  ASSERT_EQ(zip_close(archive), 0);
}

std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

constexpr std::string_view kWorkflow = R"({
  "name": "w",
  "displayTitle": "Sum it",
  "intent": {"goal": "Add 7 and 3", "notes": ["", " check the total "]},
  "sourceHashes": {"/home/me/a.pdf": "ff"},
  "steps": [
    {"hint": "Open the calculator", "kind": "deterministic", "app": "galculator"},
    {"hint": "Type 7", "kind": "parametric", "app": "galculator", "typedText": "7", "rationale": "the first term",
     "guard": {"expectedEffect": "display shows 7"}}
  ]
})";

TEST(ExportSkillBundle, WritesTheThreeEntriesExactlyAndZipinfoAgrees) {
  testing::SignedInProfile profile;
  put(profile.profile() / "skills" / "w" / ".tavrin" / "workflow.json", kWorkflow);
  const fs::path bundle = profile.temp() / "out" / "deeper" / "w.tavrinworkflow";
  auto written = export_skill_bundle("w", bundle, {});
  ASSERT_TRUE(written) << written.error().what();
  EXPECT_EQ(*written, bundle);

  std::vector<Entry> entries = read_entries(bundle);
  ASSERT_EQ(entries.size(), 3u);
  const char* names[] = {".tavrin/manifest.json", ".tavrin/workflow.json", "SKILL.md"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(entries[i].name, names[i]);
    EXPECT_EQ(entries[i].method, ZIP_CM_DEFLATE);
    EXPECT_EQ(entries[i].opsys, ZIP_OPSYS_DOS);
    EXPECT_EQ(entries[i].attributes, 0x81A40000u);
  }
  EXPECT_EQ(entries[0].data, R"({
  "kind": "cua-workflow",
  "name": "w",
  "platform": "linux",
  "requiredVariables": [],
  "runtime": "tavrin-cua",
  "sanitized": true,
  "schemaVersion": 1,
  "slug": "sum-it"
})");
  const nlohmann::json sidecar = nlohmann::json::parse(entries[1].data);
  EXPECT_FALSE(sidecar.contains("sourceHashes"));
  EXPECT_EQ(entries[1].data, sidecar.dump(2));
  EXPECT_TRUE(entries[2].data.starts_with("---\nname: sum-it\ndescription: \"Add 7 and 3\"\n"
                                          "license: LicenseRef-Tavrin-Shared\nmetadata:\n  tavrin:\n"
                                          "    kind: cua-workflow\n    schemaVersion: 1\n    runtime: tavrin-cua\n"
                                          "    sidecar: .tavrin/workflow.json\n---\n\n# Sum it\n\n> "))
      << entries[2].data;
  EXPECT_NE(entries[2].data.find("**Goal.** Add 7 and 3\n\n**Notes**\n\n- check the total\n\n"
                                 "## Inputs\n\nValues that vary per run (supply these when you run the workflow):\n\n"
                                 "- Type 7\n\n## Procedure\n\n1. Open the calculator\n"
                                 "2. Type 7 _(uses a per-run value)_ \u2014 expect: display shows 7\n"
                                 "   - why: the first term\n\n"),
            std::string::npos)
      << entries[2].data;

  // The real peer reads the same: DOS date 1980-01-01 00:00, mode 0644, made by "fat", deflated.
  const std::string listing = run("zipinfo '" + bundle.string() + "'");
  for (const char* name : names) {
    const std::size_t at = listing.find(std::string(" defN 80-Jan-01 00:00 ") + name + "\n");
    ASSERT_NE(at, std::string::npos) << listing;
    const std::string line = listing.substr(listing.rfind('\n', at) + 1, at - listing.rfind('\n', at) - 1);
    EXPECT_TRUE(line.starts_with("-rw-r--r--")) << line;
    EXPECT_NE(line.find(" fat "), std::string::npos) << line;
  }
  EXPECT_EQ(run("cd '" + profile.temp().string() + "' && mkdir -p peer && cd peer && unzip -qo '" + bundle.string() +
                "' && cat .tavrin/manifest.json"),
            entries[0].data);
  // Nothing of the scratch folder stays.
  EXPECT_TRUE(fs::is_empty(profile.profile() / "cache" / "tmp"));
}

TEST(ShareSheet, TitleIsTheFileNameWithoutItsLastExtensionAndOnlyAFileMayBeShared) {
  const std::pair<const char*, const char*> titles[] = {
      {"/tmp/share/Sum it.tavrinworkflow", "Sum it"},
      {"/tmp/share/w.v2.tavrinworkflow", "w.v2"},
      {"/tmp/share/README", "README"},
      {"/tmp/share/", "Tavrin workflow"},
      {"", "Tavrin workflow"},
  };
  for (const auto& [path, title] : titles) EXPECT_EQ(share_sheet_title(path), title) << path;

  // The platform's code goes with its message into the log line.
  EXPECT_EQ(share_failure_line(Error("the system share sheet is not available on Linux", "0x80004001")),
            "cua: share sheet failed: the system share sheet is not available on Linux (0x80004001)");
  EXPECT_EQ(share_failure_line(Error("", "0x80004005")), "cua: share sheet failed: 0x80004005");
  EXPECT_EQ(share_failure_line(Error("no sheet")), "cua: share sheet failed: no sheet");

  // The checks run before the UI thread is asked for anything, so no running app is needed.
  testing::SignedInProfile profile;
  const platform::framework::AppHandle app{nullptr};
  const fs::path missing = profile.profile() / "gone.tavrinworkflow";
  EXPECT_EQ(show_share_sheet(app, "no window", missing).error().what(), "nothing to share at " + missing.string());
  // A folder is no file to offer; a file is, and the next check (the window) is the one that refuses it here.
  const fs::path folder = profile.profile() / "cache" / "share";
  fs::create_directories(folder);
  EXPECT_EQ(show_share_sheet(app, "no window", folder).error().what(), "nothing to share at " + folder.string());
  const fs::path bundle = folder / "w.tavrinworkflow";
  std::ofstream(bundle) << "PK";
  EXPECT_EQ(show_share_sheet(app, "no window", bundle).error().what(), "no native window: no window");
}

TEST(WorkflowScratchDir, IsANewHiddenFolderUnderTheProfilesCacheThatGoesWithItsHolder) {
  testing::SignedInProfile profile;
  fs::path first;
  {
    auto scratch = workflow_scratch_dir();
    ASSERT_TRUE(scratch) << scratch.error().what();
    first = scratch->path();
    EXPECT_EQ(first.parent_path(), profile.profile() / "cache" / "tmp");
    EXPECT_TRUE(std::regex_match(first.filename().string(), std::regex("\\.tmp[A-Za-z0-9]{6}"))) << first;
    auto second = workflow_scratch_dir();
    ASSERT_TRUE(second);
    EXPECT_NE(second->path(), first);
    put(first / "inner" / "f.txt", "x");
  }
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(fs::is_empty(profile.profile() / "cache" / "tmp"));
}

TEST(ExportSkillBundle, AFolderWithoutWorkflowFileStillExportsItsSkill) {
  testing::SignedInProfile profile;
  fs::create_directories(profile.profile() / "skills" / "bare" / ".tavrin");
  const fs::path bundle = profile.temp() / "bare.tavrinworkflow";
  ASSERT_TRUE(export_skill_bundle("bare", bundle, {}));
  std::vector<Entry> entries = read_entries(bundle);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].name, "SKILL.md");
  EXPECT_NE(entries[0].data.find("\"requiredVariables\": [],"), std::string::npos);
  EXPECT_NE(entries[1].data.find("description: \"Recorded Tavrin workflow: bare.\"\n"), std::string::npos);
  EXPECT_NE(entries[1].data.find("## Procedure\n\n_(no recorded steps)_\n\n"), std::string::npos);

  // A non-blank SKILL.md of the folder travels unchanged; a blank one is replaced.
  put(profile.profile() / "skills" / "bare" / "SKILL.md", "own words\n");
  ASSERT_TRUE(export_skill_bundle("bare", bundle, {}));
  EXPECT_EQ(read_entries(bundle)[1].data, "own words\n");
  put(profile.profile() / "skills" / "bare" / "SKILL.md", " \n\t");
  ASSERT_TRUE(export_skill_bundle("bare", bundle, {}));
  EXPECT_TRUE(read_entries(bundle)[1].data.starts_with("---\nname: bare\n"));

  EXPECT_TRUE(export_skill_bundle("../up", bundle, {}).error().what().starts_with("agent error: invalid workflow name"));
  // A folder where the bundle should go is named for what it is, and stays as it was.
  const fs::path folder = profile.temp() / "a folder";
  fs::create_directories(folder / "inside");
  const auto into_folder = export_skill_bundle("bare", folder, {});
  ASSERT_FALSE(into_folder);
  EXPECT_EQ(into_folder.error().what(), "io error: Is a directory");
  EXPECT_TRUE(fs::is_directory(folder / "inside"));
}

// A link in the workflow folder may lead anywhere on the disk: the export, its analysis and the suggested
// name all read the folder as if the linked file were not there, so nothing outside it is shown or carried.
// A long workflow is exported whole: its sidecar is not dropped for being larger than a small state file.
TEST(ExportSkillBundle, AWorkflowPastAMebibyteKeepsItsSidecar) {
  testing::SignedInProfile profile;
  const std::string label(1'200'000, 'l');
  put(profile.profile() / "skills" / "big" / ".tavrin" / "workflow.json",
      R"({"name": "big", "steps": [{"hint": "Press OK", "kind": "deterministic", "app": "x", "selector": {"label": ")" +
          label + R"("}}]})");
  auto analysis = analyze_workflow_export("big");
  ASSERT_TRUE(analysis) << analysis.error().what();
  EXPECT_TRUE(analysis->has_sidecar);
  const fs::path bundle = profile.temp() / "big.tavrinworkflow";
  ASSERT_TRUE(export_skill_bundle("big", bundle, {}));
  const std::vector<Entry> entries = read_entries(bundle);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].name, ".tavrin/workflow.json");
  EXPECT_EQ(nlohmann::json::parse(entries[1].data)["steps"][0]["selector"]["label"], label);
  // And it comes back in through the import.
  auto imported = import_workflow_package(bundle);
  ASSERT_TRUE(imported) << imported.error().what();
  EXPECT_EQ(nlohmann::json::parse(slurp(profile.profile() / "skills" / imported->stem / ".tavrin" / "workflow.json"))
                ["steps"][0]["selector"]["label"],
            label);
}

TEST(ExportSkillBundle, ALinkInTheFolderIsNotFollowedOutOfIt) {
  testing::SignedInProfile profile;
  const fs::path outside = profile.temp() / "outside";
  put(outside / ".tavrin" / "workflow.json",
      R"({"name":"w","displayTitle":"Secret Plans","steps":[{"kind":"agent","instruction":"type hunter2"}]})");
  put(outside / "SKILL.md", "secret skill words\n");
  const fs::path folder = profile.profile() / "skills" / "w";
  struct Case {
    const char* label;
    std::function<void()> link;
  };
  const Case cases[] = {
      {"workflow.json",
       [&] {
         fs::create_directories(folder / ".tavrin");
         fs::create_symlink(outside / ".tavrin" / "workflow.json", folder / ".tavrin" / "workflow.json");
       }},
      {".tavrin", [&] { fs::create_directory_symlink(outside / ".tavrin", folder / ".tavrin"); }},
      {"SKILL.md",
       [&] {
         fs::create_directories(folder / ".tavrin");
         fs::create_symlink(outside / "SKILL.md", folder / "SKILL.md");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(folder);
    fs::create_directories(folder);
    c.link();
    const fs::path bundle = profile.temp() / "w.tavrinworkflow";
    ASSERT_TRUE(export_skill_bundle("w", bundle, {}));
    const std::vector<Entry> entries = read_entries(bundle);
    ASSERT_EQ(entries.size(), 2u);
    for (const Entry& entry : entries) {
      EXPECT_EQ(entry.data.find("Secret Plans"), std::string::npos) << entry.name;
      EXPECT_EQ(entry.data.find("hunter2"), std::string::npos) << entry.name;
      EXPECT_EQ(entry.data.find("secret skill words"), std::string::npos) << entry.name;
    }
    auto analysis = analyze_workflow_export("w");
    ASSERT_TRUE(analysis) << analysis.error().what();
    EXPECT_FALSE(analysis->has_sidecar);
    EXPECT_EQ(suggested_bundle_name("w").value_or(""), "w.tavrinworkflow");
  }
}

TEST(RenderSkillDocument, DescriptionInputsAndRows) {
  const std::string goal1024(1024, 'g');
  const std::string goal1025(1025, 'g');
  struct Case {
    const char* what;
    ExportView view;
    std::string expected;
  };
  const Case cases[] = {
      {"1024 characters stay", ExportView{.intent = ExportIntent{.goal = goal1024}}, "description: \"" + goal1024 + "\"\n"},
      {"1025 are cut", ExportView{.intent = ExportIntent{.goal = goal1025}},
       "description: \"" + std::string(1021, 'g') + "...\"\n"},
      {"quotes and backslashes", ExportView{.intent = ExportIntent{.goal = " say \"a\\b\"\n\tnow "}},
       "description: \"say \\\"a\\\\b\\\" now\"\n"},
      {"first three hints", ExportView{.name = "t", .steps = {{.hint = "a"}, {.hint = " "}, {.hint = "b"}, {.hint = "c"}, {.hint = "d"}}},
       "description: \"Recorded Tavrin workflow \\\"t\\\": a; b; c.\"\n"},
      {"inputs once, blank dynamic hint",
       ExportView{.steps = {{.hint = "x", .slot = ExportSlot{.kind = "typed"}},
                            {.hint = "y", .slot = ExportSlot{.kind = "typed"}},
                            {.hint = "z", .slot = ExportSlot{.kind = "source", .role = "total", .source = "bill.pdf"}},
                            {.hint = "  ", .kind = "dynamic"}}},
       "- **value**\n- **total** \u2014 read from bill.pdf\n- \n\n"},
      {"literal row form",
       ExportView{.groups = {{.role = "items", .field_roles = {"a", "b"}, .row_literals = {"", "\n", "!"}, .row_count = 2}}},
       "Each row has the form `{a}\\n{b}!`, where the columns are: a, b. 2 row(s) were recorded"},
      {"roles row form",
       ExportView{.groups = {{.role = "items", .field_roles = {"a", "b"}, .row_literals = {"x", "y"}}}},
       "Each row has the form `{a} {b}`, where the columns are: a, b. 0 row(s)"},
  };
  for (const Case& c : cases) {
    const std::string doc = render_skill_document(c.view, "folder");
    EXPECT_NE(doc.find(c.expected), std::string::npos) << c.what << "\n" << doc;
  }
  EXPECT_NE(render_skill_document(ExportView{.display_title = "  Spaced  "}, "f").find("\n# " "  Spaced  " "\n\n"),
            std::string::npos);
}

TEST(ImportWorkflowPackage, AnExportedBundleComesBackUnderAFreeNameAndWaitsForReview) {
  testing::SignedInProfile profile;
  const fs::path skills = profile.profile() / "skills";
  put(skills / "w" / ".tavrin" / "workflow.json",
      R"({"name": "w", "steps": [{"hint": "Open", "kind": "deterministic", "app": "x"}]})");
  const fs::path bundle = profile.temp() / "w.tavrinworkflow";
  ASSERT_TRUE(export_skill_bundle("w", bundle, {}));

  auto imported = import_workflow_package(bundle);
  ASSERT_TRUE(imported) << imported.error().what();
  EXPECT_EQ(to_json(*imported).dump(), R"({"stem":"w-2","deterministic":true})");
  EXPECT_EQ(import_workflow_package(bundle)->stem, "w-3");
  EXPECT_EQ(nlohmann::json::parse(slurp(skills / "w-2" / ".tavrin" / "workflow.json"))["name"], "w-2");
  EXPECT_EQ(slurp(skills / "w-2" / ".tavrin" / "steps.txt").substr(0, 14), "Workflow: w-2\n");
  EXPECT_TRUE(slurp(skills / "w-2" / ".tavrin" / "steps.txt").ends_with("\n\nOpen"));

  auto record = read_import_provenance("w-2");
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->source, "w.tavrinworkflow");
  EXPECT_FALSE((*record)->acknowledged);
  auto refused = check_import_acknowledged("w-2");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "permission denied: Review and approve this imported workflow before running it");
  ASSERT_TRUE(acknowledge_workflow_import("w-2"));
  EXPECT_TRUE(check_import_acknowledged("w-2"));
  auto acknowledged = read_import_provenance("w-2");
  EXPECT_EQ((*acknowledged)->imported_at, (*record)->imported_at);
  EXPECT_TRUE((*acknowledged)->acknowledged);

  // Never imported: acknowledging writes nothing and replay is free; a damaged record blocks replay.
  ASSERT_TRUE(acknowledge_workflow_import("w"));
  EXPECT_FALSE(fs::exists(skills / "w" / ".tavrin" / "imported.json"));
  EXPECT_TRUE(check_import_acknowledged("w"));
  put(skills / "w-3" / ".tavrin" / "imported.json", "{\"source\": 1");
  EXPECT_EQ(*read_import_provenance("w-3"), std::nullopt);
  EXPECT_FALSE(check_import_acknowledged("w-3"));
  // No staging or scratch folder is left.
  for (const auto& entry : fs::directory_iterator(skills)) EXPECT_NE(entry.path().filename().string().front(), '.');
  EXPECT_TRUE(fs::is_empty(profile.profile() / "cache" / "tmp"));
}

// A record that exists but cannot be read blocks replay; acknowledging it writes it afresh, acknowledged,
// keeping what of it still reads, so the approval the refusal asks for frees the workflow.
TEST(ImportWorkflowPackage, AcknowledgingADamagedRecordApprovesTheWorkflow) {
  testing::SignedInProfile profile;
  const fs::path marks = profile.profile() / "skills" / "w" / ".tavrin";
  put(marks / "steps.txt", "Workflow: w\n\nOpen");
  const tavrin::test::ManualClock clock(std::chrono::system_clock::from_time_t(1741940102));
  const std::string now = local_time_text(clock);
  struct Case {
    std::string record;
    ImportProvenance expected;
  };
  const std::vector<Case> cases = {
      {R"({"source": "w.tavrinworkflow", "importedAt": "2025-03-1)", {"w", now, true}},
      {"", {"w", now, true}},
      {"[]", {"w", now, true}},
      {R"({"source": 1, "importedAt": "2025-03-14 08:15:02"})", {"w", "2025-03-14 08:15:02", true}},
      {R"({"source": "w.tavrinworkflow"})", {"w.tavrinworkflow", now, true}},
      {R"({"source": "s.zip", "importedAt": "t", "acknowledged": "yes"})", {"s.zip", "t", true}},
  };
  for (const Case& c : cases) {
    put(marks / "imported.json", c.record);
    EXPECT_FALSE(check_import_acknowledged("w")) << c.record;
    EXPECT_EQ(*read_import_provenance("w"), std::nullopt) << c.record;
    // Shown for review as what the approval writes, not yet approved.
    ImportProvenance pending = c.expected;
    pending.acknowledged = false;
    EXPECT_EQ(*import_provenance_for_review("w", clock), pending) << c.record;
    ASSERT_TRUE(acknowledge_workflow_import("w", clock)) << c.record;
    EXPECT_TRUE(check_import_acknowledged("w")) << c.record;
    EXPECT_EQ(slurp(marks / "imported.json"), import_provenance_text(c.expected)) << c.record;
  }

  // A link to nothing in the record's place blocks as well, and is replaced by a record of its own.
  fs::remove(marks / "imported.json");
  fs::create_symlink(profile.temp() / "gone.json", marks / "imported.json");
  EXPECT_FALSE(check_import_acknowledged("w"));
  ASSERT_TRUE(acknowledge_workflow_import("w", clock));
  EXPECT_FALSE(fs::is_symlink(marks / "imported.json"));
  EXPECT_EQ(*read_import_provenance("w"), (ImportProvenance{"w", now, true}));
  EXPECT_FALSE(fs::exists(profile.temp() / "gone.json"));
}

// A workflow written by another tool (members in its own order and spacing) exports, imports and forks
// with a step edit: the revision the view answers is the digest of the imported file's bytes.
TEST(ImportWorkflowPackage, AnImportedWorkflowForksWithAStepEdit) {
  testing::SignedInProfile profile;
  const fs::path skills = profile.profile() / "skills";
  put(skills / "w" / ".tavrin" / "workflow.json",
      R"({"steps":[{"kind":"deterministic","hint":"Click Save","actionType":"click","app":"mousepad",)"
      R"("selector":{"role":"Button","label":"Save"}}],   "name":"w"})");
  const fs::path bundle = profile.temp() / "w.tavrinworkflow";
  ASSERT_TRUE(export_skill_bundle("w", bundle, {}));
  auto imported = import_workflow_package(bundle);
  ASSERT_TRUE(imported) << imported.error().what();

  const StepEditServices services = default_step_edit_services();
  auto loaded = services.load(imported->stem);
  ASSERT_TRUE(loaded && *loaded);
  auto view = editable_workflow_view((*loaded)->workflow, services, imported->stem);
  ASSERT_TRUE(view) << view.error().what();
  EXPECT_EQ((*view)["revision"], sha256_hex(byte_view(slurp(skills / imported->stem / ".tavrin" / "workflow.json"))));
  auto forked = fork_with_instruction_edits(services, imported->stem, (*view)["revision"].get<std::string>(), "Forked",
                                            {{.index = 0, .instruction = "Click the Save button"}});
  ASSERT_TRUE(forked) << forked.error().what();
  EXPECT_EQ(nlohmann::json::parse(slurp(skills / *forked / ".tavrin" / "workflow.json"))["steps"][0]["hint"],
            "Click the Save button");
  // Imported, copied and forked folders are the user's alone, as recorded ones are.
  for (const fs::path& folder : {skills / imported->stem, skills / imported->stem / ".tavrin", skills / *forked,
                                 skills / *forked / ".tavrin"}) {
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
  }
}

// With the typed value redacted, no entry of the bundle holds it: not the steps' selectors (an older
// recording labelled the editor by its text), not the workflow's own SKILL.md.
TEST(ExportSkillBundle, ARedactedValueIsInNoEntry) {
  testing::SignedInProfile profile;
  const fs::path skills = profile.profile() / "skills";
  put(skills / "note" / ".tavrin" / "workflow.json",
      R"({"name":"note","steps":[)"
      R"({"actionType":"clear_document","app":"mousepad","selector":{"role":"WebArea","label":"Grüße 42\t"}},)"
      R"({"actionType":"type","app":"mousepad","typedText":"Grüße 42","hint":"Type \"Grüße 42\"",)"
      R"("selector":{"role":"WebArea","label":"Grüße 42\t"}}]})");
  put(skills / "note" / "SKILL.md", "# Note\n\n1. Type \"Grüße 42\" into the note\n");
  const fs::path bundle = profile.temp() / "note.tavrinworkflow";
  ASSERT_TRUE(export_skill_bundle("note", bundle, {{.step_index = 1, .redact = true}}));
  const std::vector<Entry> entries = read_entries(bundle);
  ASSERT_EQ(entries.size(), 3u);
  for (const Entry& entry : entries) EXPECT_EQ(entry.data.find("Grüße 42"), std::string::npos) << entry.name << ": " << entry.data;
}

// A three-digit security code is not searched for across the workflow, but its own step's words lose it:
// the sidecar's hint, the workflow's own SKILL.md line and a SKILL.md written from the steps.
TEST(ExportSkillBundle, AShortSecretLeavesItsOwnStepsWordsAndNoOtherStep) {
  testing::SignedInProfile profile;
  const fs::path skills = profile.profile() / "skills";
  const std::string sidecar =
      R"({"name":"pay","steps":[)"
      R"({"actionType":"type","app":"shop","typedText":"123","hint":"Type \"123\" into CVV",)"
      R"("selector":{"role":"TextField","label":"CVV"},"guard":{"expectedEffect":"CVV shows 123"}},)"
      R"({"actionType":"click","app":"shop","hint":"Click 123 Main St","selector":{"role":"Button","label":"1234"}}]})";
  put(skills / "pay" / ".tavrin" / "workflow.json", sidecar);
  put(skills / "own" / ".tavrin" / "workflow.json", sidecar);
  put(skills / "own" / "SKILL.md", "# Pay\n\n1. Type \"123\" into CVV\n2. Click 123 Main St\n");
  for (const char* name : {"pay", "own"}) {
    const fs::path bundle = profile.temp() / (std::string(name) + ".tavrinworkflow");
    ASSERT_TRUE(export_skill_bundle(name, bundle, {{.step_index = 0, .redact = true}}));
    for (const Entry& entry : read_entries(bundle)) {
      EXPECT_EQ(entry.data.find("\"123\""), std::string::npos) << name << " " << entry.name << ": " << entry.data;
      if (entry.name != ".tavrin/manifest.json") {
        EXPECT_NE(entry.data.find("123 Main St"), std::string::npos) << name << " " << entry.name << ": " << entry.data;
      }
      if (entry.name == ".tavrin/workflow.json") {
        const nlohmann::json out = nlohmann::json::parse(entry.data);
        EXPECT_EQ(out["steps"][0]["hint"], "Type \"{cvv}\" into CVV");
        EXPECT_EQ(out["steps"][0]["guard"]["expectedEffect"], "CVV shows {cvv}");
        EXPECT_EQ(out["steps"][1]["selector"]["label"], "1234");
      }
    }
  }
}

TEST(ImportWorkflowPackage, APackageFolderDropsForeignPathsAndSkillOnlyCopiesTheSkill) {
  testing::SignedInProfile profile;
  const fs::path package = profile.temp() / "Invoice Pack";
  put(package / "SKILL.md", "---\nmetadata:\n  name: nested\nname: \"Invoice entry\"\n---\n# T\n## Procedure\n"
                            "1. Open the app\n   indented detail\n- Type the total\n> note\n2) Save\n## After\n- not a step\n");
  put(package / ".tavrin" / "workflow.json",
      R"({"name": "x", "sourceHashes": {"/a": "1"}, "sourceStats": [], "teachingContext": "c:/u", "steps": []})");
  put(package / ".tavrin" / "steps.txt", "Workflow: x\nRecorded at 2020\n\n");
  auto imported = import_workflow_package(package / "SKILL.md");
  ASSERT_TRUE(imported) << imported.error().what();
  EXPECT_EQ(imported->stem, "invoice-entry");
  const fs::path folder = profile.profile() / "skills" / "invoice-entry";
  EXPECT_EQ(slurp(folder / ".tavrin" / "workflow.json"), R"({
  "name": "invoice-entry",
  "steps": []
})");
  EXPECT_TRUE(slurp(folder / ".tavrin" / "steps.txt").ends_with("\n\nOpen the app\nType the total\nSave"));
  EXPECT_EQ((*read_import_provenance("invoice-entry"))->source, "SKILL.md");

  put(package / ".tavrin" / "workflow.json", "[1]");
  auto skill_only = import_workflow_package(package);
  ASSERT_TRUE(skill_only);
  EXPECT_EQ(to_json(*skill_only).dump(), R"({"stem":"invoice-entry-2","deterministic":false})");
  EXPECT_EQ(slurp(profile.profile() / "skills" / "invoice-entry-2" / "SKILL.md"), slurp(package / "SKILL.md"));

  // The folder typed with a trailing slash is still recorded under its own name.
  auto slashed = import_workflow_package(package.string() + "/");
  ASSERT_TRUE(slashed) << slashed.error().what();
  EXPECT_EQ(slashed->stem, "invoice-entry-3");
  EXPECT_EQ((*read_import_provenance("invoice-entry-3"))->source, "Invoice Pack");
}

TEST(ImportWorkflowPackage, RefusalsAndTheirTexts) {
  testing::SignedInProfile profile;
  const fs::path dir = profile.temp();
  const std::string skill = "---\nname: r\n---\n";
  struct Case {
    const char* what;
    std::function<fs::path()> make;
    std::string error;
  };
  const Case cases[] = {
      {"schema 2",
       [&] {
         write_zip(dir / "v2.tavrinworkflow", {{"SKILL.md", skill}, {".tavrin/manifest.json", R"({"schemaVersion": 2})"}});
         return dir / "v2.tavrinworkflow";
       },
       "agent error: this workflow is packaged in format v2; this version of Tavrin reads up to v1 \u2014 update Tavrin to import it"},
      {"4097 entries",
       [&] {
         std::vector<std::pair<std::string, std::string>> files{{"SKILL.md", skill}};
         for (int i = 1; i < 4097; ++i) files.emplace_back("f" + std::to_string(i), "");
         write_zip(dir / "many.tavrinworkflow", files);
         return dir / "many.tavrinworkflow";
       },
       "agent error: bundle has 4097 entries (limit 4096) \u2014 refusing to unpack"},
      {"64 MiB + 1",
       [&] {
         constexpr std::size_t kQuarter = kMaxBundleBytes / 4;
         write_zip(dir / "big.tavrinworkflow",
                   {{"SKILL.md", skill},
                    {"a", std::string(kQuarter, '\0')},
                    {"b", std::string(kQuarter, '\0')},
                    {"c", std::string(kQuarter, '\0')},
                    {"d", std::string(kQuarter - skill.size(), '\0')},
                    {"e", "x"}});
         return dir / "big.tavrinworkflow";
       },
       "agent error: bundle expands past the 67108864-byte limit \u2014 refusing to unpack"},
      {"not a zip",
       [&] {
         put(dir / "junk.tavrinworkflow", "not a zip");
         return dir / "junk.tavrinworkflow";
       },
       "agent error: read bundle: Not a zip archive"},
      {"missing", [&] { return dir / "nowhere"; }, "agent error: path not found: " + (dir / "nowhere").string()},
      {"two wrappers",
       [&] {
         put(dir / "two" / "a" / "SKILL.md", skill);
         put(dir / "two" / "b" / "SKILL.md", skill);
         return dir / "two";
       },
       "agent error: no SKILL.md in " + (dir / "two").string() + " \u2014 not an Agent-Skills package"},
      {"unreadable SKILL.md",
       [&] {
         fs::create_directories(dir / "sock");
         bind_socket_file(dir / "sock" / "SKILL.md");
         return dir / "sock";
       },
       "agent error: read " + (dir / "sock" / "SKILL.md").string() + ": No such device or address"},
  };
  auto open_descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  for (const Case& c : cases) {
    const fs::path input = c.make();
    const auto open_before = open_descriptors();
    auto imported = import_workflow_package(input);
    ASSERT_FALSE(imported) << c.what;
    EXPECT_EQ(imported.error().what(), c.error) << c.what;
    EXPECT_EQ(open_descriptors(), open_before) << c.what << ": a refusal closes the bundle";
  }
  EXPECT_FALSE(fs::exists(profile.profile() / "skills" / "r"));
  EXPECT_TRUE(fs::is_empty(profile.profile() / "cache" / "tmp"));

  // Exactly at the limits passes; unsafe names are skipped, the rest imported.
  std::vector<std::pair<std::string, std::string>> files{{"SKILL.md", skill},
                                                         {"../escape", "x"},
                                                         {"/abs", "x"},
                                                         {"a\\..\\..\\back", "x"},
                                                         // the whole budget in one entry
                                                         {"big", std::string(kMaxBundleBytes - skill.size(), '\0')}};
  for (int i = static_cast<int>(files.size()); i < 4096; ++i) files.emplace_back("f/" + std::to_string(i), "");
  write_zip(dir / "edge.tavrinworkflow", files);
  auto edge = import_workflow_package(dir / "edge.tavrinworkflow");
  ASSERT_TRUE(edge) << edge.error().what();
  EXPECT_EQ(edge->stem, "r");
  EXPECT_FALSE(fs::exists(dir / "escape"));
  EXPECT_FALSE(fs::exists(fs::path("/abs")));

  // Only a manifest that names a newer format refuses: one that is not JSON, or holds no usable number, passes.
  for (std::string manifest : {"{\"schemaVersion\": 1}", "{\"schemaVersion\": 0}", "{\"schemaVersion\": \"2\"}",
                               "{\"schemaVersion\": -3}", "{\"schemaVersion\": 2.5}", "{\"schemaVersion\": 1e400}",
                               "{\"schemaVersion\": 2", "[2]"}) {
    write_zip(dir / "ok.tavrinworkflow", {{"SKILL.md", skill}, {".tavrin/manifest.json", manifest}});
    auto imported = import_workflow_package(dir / "ok.tavrinworkflow");
    EXPECT_TRUE(imported) << manifest << ": " << imported.error().what();
  }
  // A ".." that stays inside the bundle is followed.
  write_zip(dir / "dots.tavrinworkflow", {{"a/../SKILL.md", skill}});
  auto dots = import_workflow_package(dir / "dots.tavrinworkflow");
  EXPECT_TRUE(dots) << dots.error().what();
}

TEST(ImportWorkflowPackage, HostilePackagesAreRefusedWithoutReachingOutsideThemselves) {
  testing::SignedInProfile profile;
  const fs::path dir = profile.temp();
  const std::string skill = "---\nname: h\n---\n## Procedure\n1. Open it\n";
  put(dir / "secret" / "key.txt", "PRIVATE KEY");
  put(dir / "secret" / ".tavrin" / "workflow.json", R"({"name":"s","displayTitle":"PRIVATE"})");
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  // Steps nested under other members named "steps" do not count, only the top level's.
  auto many_steps = [](std::size_t count) {
    std::string text = R"({"name":"m","meta":{"steps":[1,2,3]},"steps":[)";
    for (std::size_t i = 0; i < count; ++i) text += i == 0 ? R"({"steps":[{},{}]})" : ",{}";
    return text + "]}";
  };
  struct Case {
    const char* what;
    std::function<fs::path()> make;
    std::string error_part;
  };
  // A package folder holding `SKILL.md` and whatever `extra` makes.
  auto package = [&](const std::string& name, std::function<void(const fs::path&)> extra) {
    const fs::path root = dir / name;
    put(root / "SKILL.md", skill);
    extra(root);
    return root;
  };
  const Case cases[] = {
      {"linked SKILL.md",
       [&] {
         const fs::path root = dir / "linked-skill";
         fs::create_directories(root);
         fs::create_symlink(dir / "secret" / "key.txt", root / "SKILL.md");
         return root;
       },
       "SKILL.md in the package is a symbolic link"},
      {"linked wrapping folder",
       [&] {
         put(dir / "elsewhere" / "SKILL.md", skill);
         fs::create_directories(dir / "wrapper");
         fs::create_symlink(dir / "elsewhere", dir / "wrapper" / "inner");
         return dir / "wrapper";
       },
       "no SKILL.md in"},
      {"SKILL.md past its cap",
       [&] {
         put(dir / "huge" / "SKILL.md", skill + std::string(kMaxSkillDocumentBytes, 'x'));
         return dir / "huge";
       },
       "SKILL.md in the package is larger than the limit of 1048576 bytes"},
      {"100,000-deep workflow.json",
       [&] {
         write_zip(dir / "deep.tavrinworkflow", {{"SKILL.md", skill}, {".tavrin/workflow.json", deep}});
         return dir / "deep.tavrinworkflow";
       },
       "nested deeper than 256 levels"},
      {"more steps than the limit",
       [&] {
         write_zip(dir / "steps.tavrinworkflow", {{"SKILL.md", skill}, {".tavrin/workflow.json", many_steps(kMaxImportedSteps + 1)}});
         return dir / "steps.tavrinworkflow";
       },
       ".tavrin/workflow.json in the package has more than 10000 steps"},
      // One step, but a list or a whole file far wider than any recording.
      {"SKILL.md of a bundle not UTF-8",
       [&] {
         write_zip(dir / "latin.tavrinworkflow", {{"SKILL.md", "---\nname: caf\xe9\n---\n1. Open it\n"}});
         return dir / "latin.tavrinworkflow";
       },
       "latin.tavrinworkflow/SKILL.md: stream did not contain valid UTF-8"},
      {"a list longer than the limit",
       [&] {
         std::string text = R"({"name":"m","steps":[{}],"rerod":[{})";
         for (std::size_t i = 0; i < kMaxImportedArrayItems; ++i) text += ",{}";
         write_zip(dir / "list.tavrinworkflow", {{"SKILL.md", skill}, {".tavrin/workflow.json", text + "]}"}});
         return dir / "list.tavrinworkflow";
       },
       ".tavrin/workflow.json in the package has a list of more than 10000 values"},
      {"more values than the limit",
       [&] {
         std::string list = "[0";
         for (std::size_t i = 1; i < kMaxImportedArrayItems; ++i) list += ",0";
         list += "]";
         std::string text = R"({"name":"m","steps":[{}],"unknown":[)" + list;
         for (std::size_t i = 1; i <= kMaxImportedValues / kMaxImportedArrayItems; ++i) text += "," + list;
         write_zip(dir / "values.tavrinworkflow", {{"SKILL.md", skill}, {".tavrin/workflow.json", text + "]}"}});
         return dir / "values.tavrinworkflow";
       },
       ".tavrin/workflow.json in the package holds more than 640000 values"},
      {"long entry name",
       [&] {
         write_zip(dir / "long.tavrinworkflow", {{"SKILL.md", skill}, {"d/" + std::string(300, 'n'), "x"}});
         return dir / "long.tavrinworkflow";
       },
       "a name in it is longer than 255 bytes"},
  };
  for (const Case& c : cases) {
    auto imported = import_workflow_package(c.make());
    ASSERT_FALSE(imported) << c.what;
    EXPECT_NE(imported.error().what().find(c.error_part), std::string::npos) << c.what << ": " << imported.error().what();
    EXPECT_EQ(imported.error().what().find((profile.profile() / "cache").string()), std::string::npos)
        << c.what << " shows the scratch folder: " << imported.error().what();
  }
  EXPECT_FALSE(fs::exists(profile.profile() / "skills" / "h"));
  EXPECT_TRUE(fs::is_empty(profile.profile() / "cache" / "tmp"));

  // A file the package may leave out that is a link, or no regular file, is never read: the package
  // imports as if it were missing (steps from SKILL.md, no replay track), and nothing of outside comes in.
  const std::function<void(const fs::path&)> unreadable[] = {
      [&](const fs::path& r) {
        fs::create_directories(r / ".tavrin");
        fs::create_symlink(dir / "secret" / "key.txt", r / ".tavrin" / "steps.txt");
      },
      [&](const fs::path& r) { fs::create_symlink(dir / "secret" / ".tavrin", r / ".tavrin"); },
      [&](const fs::path& r) {
        fs::create_directories(r / ".tavrin");
        EXPECT_EQ(::mkfifo((r / ".tavrin" / "workflow.json").c_str(), 0600), 0);
      },
  };
  int made = 0;
  for (const auto& extra : unreadable) {
    auto imported = import_workflow_package(package("unreadable-" + std::to_string(++made), extra));
    ASSERT_TRUE(imported) << made << ": " << imported.error().what();
    EXPECT_FALSE(imported->deterministic) << made;
    const fs::path folder = profile.profile() / "skills" / imported->stem;
    EXPECT_TRUE(slurp(folder / ".tavrin" / "steps.txt").ends_with("\n\nOpen it")) << made;
    EXPECT_FALSE(fs::exists(folder / ".tavrin" / "workflow.json")) << made;
    EXPECT_EQ(slurp(folder / "SKILL.md"), skill) << made;
  }

  write_zip(dir / "limit.tavrinworkflow", {{"SKILL.md", skill}, {".tavrin/workflow.json", many_steps(kMaxImportedSteps)}});
  auto at_limit = import_workflow_package(dir / "limit.tavrinworkflow");
  ASSERT_TRUE(at_limit) << at_limit.error().what();
  EXPECT_TRUE(at_limit->deterministic);

  // A bundle whose skill names nothing is named after its wrapping folder, or at the top level after the
  // bundle's file (never the scratch folder's random name).
  write_zip(dir / "Quarterly Report.tavrinworkflow", {{"Q3 Pack/SKILL.md", "---\nname: \"\"\n---\n1. Open it\n"}});
  auto wrapped = import_workflow_package(dir / "Quarterly Report.tavrinworkflow");
  ASSERT_TRUE(wrapped) << wrapped.error().what();
  EXPECT_EQ(wrapped->stem, "q3-pack");
  write_zip(dir / "Quarterly Report.tavrinworkflow", {{"SKILL.md", "---\nname: \"\"\n---\n1. Open it\n"}});
  auto unnamed = import_workflow_package(dir / "Quarterly Report.tavrinworkflow");
  ASSERT_TRUE(unnamed) << unnamed.error().what();
  EXPECT_EQ(unnamed->stem, "quarterly-report");
}

TEST(ImportWorkflowPackage, EveryNumberedNameTakenIsRefusedInsteadOfOverwriting) {
  testing::SignedInProfile profile;
  const fs::path skills = profile.profile() / "skills";
  put(skills / "busy" / ".tavrin" / "steps.txt", "mine");
  for (int n = 2; n <= 999; ++n) fs::create_directories(skills / ("busy-" + std::to_string(n)) / ".tavrin");
  for (int n = 2; n <= 999; ++n) std::ofstream(skills / ("busy-" + std::to_string(n)) / ".tavrin" / "steps.txt");
  put(profile.temp() / "p" / "SKILL.md", "---\nname: busy\n---\n");
  auto imported = import_workflow_package(profile.temp() / "p");
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().what(), "agent error: A workflow with this name already exists. Save again with a different title.");
  EXPECT_EQ(slurp(skills / "busy" / ".tavrin" / "steps.txt"), "mine");
}

// An empty folder at the chosen name is no workflow and holds nothing: the import lands there instead of
// telling the user to pick another title, which an import cannot. A folder with anything in it is kept.
TEST(ImportWorkflowPackage, AnEmptyFolderAtTheChosenNameGivesWayAndAFullOneIsKept) {
  testing::SignedInProfile profile;
  const fs::path skills = profile.profile() / "skills";
  fs::create_directories(skills / "left-over");
  put(profile.temp() / "p" / "SKILL.md", "---\nname: left over\n---\n");
  auto imported = import_workflow_package(profile.temp() / "p");
  ASSERT_TRUE(imported) << imported.error().what();
  EXPECT_EQ(imported->stem, "left-over");
  EXPECT_TRUE(fs::is_regular_file(skills / "left-over" / ".tavrin" / "steps.txt"));
  EXPECT_TRUE(fs::is_regular_file(skills / "left-over" / ".tavrin" / "imported.json"));

  put(skills / "kept" / "notes.txt", "mine");
  put(profile.temp() / "q" / "SKILL.md", "---\nname: kept\n---\n");
  auto refused = import_workflow_package(profile.temp() / "q");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "agent error: A workflow with this name already exists. Save again with a different title.");
  EXPECT_EQ(slurp(skills / "kept" / "notes.txt"), "mine");
  EXPECT_FALSE(fs::exists(skills / "kept" / ".tavrin"));
}
}  // namespace
}  // namespace tavrin::cua
