// The draft store: loading once, settling a draft an exit cut short, setting an unreadable file aside,
// the revision check and the recording context.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "core/files.hpp"
#include "cua/cua_fixture.hpp"
#include "cua/recorded_action_json.hpp"
#include "cua/recording_draft/publish.hpp"
#include "cua/recording_draft/storage.hpp"
#include "cua/recording_draft/store.hpp"
#include "support/manual_clock.hpp"

namespace tavrin::cua {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStoreDraftId = "0b8a7c36-8f0e-4c1e-9a4e-5b7f7e1c2d3a";

// A draft store on the signed-in test profile with a fixed clock and its report lines kept.
struct StoreRig {
  testing::SignedInProfile profile;
  std::vector<std::string> reports;
  std::unique_ptr<RecordingDraftState> state = make();

  std::unique_ptr<RecordingDraftState> make() {
    DraftStoreServices services = default_draft_store_services();
    // 2024-01-31T08:09:10.123Z
    services.clock = std::make_shared<test::ManualClock>(test::ManualClock::at_unix_millis(1706688550123));
    services.report = [this](const std::string& line) { reports.push_back(line); };
    return std::make_unique<RecordingDraftState>(std::move(services));
  }
  // A fresh process: nothing loaded yet.
  void restart() { state = make(); }
  fs::path file() const { return profile.profile() / "workflow-drafts" / "current.json"; }
  void put_file(std::string_view text) const {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }
  std::string file_text() const {
    auto text = read_file(file());
    return text ? *text : "<none>";
  }
  Result<std::optional<RecordingDraft>> get() { return get_recording_draft(*state); }
};

StoredDraft draft_in(DraftPhase phase, std::uint64_t revision) {
  StoredDraft stored = new_stored_draft(kStoreDraftId, "Note the sum", false);
  stored.draft.phase = phase;
  stored.draft.revision = revision;
  stored.draft.action_count = 1;
  stored.actions.push_back(RecordedAction{.app = "mousepad", .action_type = "type", .typed_text = "héllo wörld"});
  stored.draft.preview = RecordingPreview{.name = "note", .body = "1. Type", .sidecar = ReplayWorkflow{.name = "note"}};
  return stored;
}

TEST(DraftStore, WithoutAFileNoDraftIsOpenAndNothingIsSetAside) {
  StoreRig rig;
  auto draft = rig.get();
  ASSERT_TRUE(draft) << draft.error().what();
  EXPECT_FALSE(*draft);
  EXPECT_TRUE(rig.reports.empty());
  EXPECT_FALSE(fs::exists(rig.file().parent_path()));
}

TEST(DraftStore, SettlesADraftAnExitCutShort) {
  struct Case {
    const char* what;
    DraftPhase stored_phase;
    bool with_publish_name;
    bool published;  // the workflow folder holds this draft
    DraftPhase loaded_phase;
    std::uint64_t loaded_revision;  // stored at 4
    bool keeps_preview;
  };
  const Case cases[] = {
      {"capturing", DraftPhase::capturing, false, false, DraftPhase::context, 5, false},
      {"synthesizing", DraftPhase::synthesizing, false, false, DraftPhase::context, 5, false},
      {"review", DraftPhase::review, false, false, DraftPhase::review, 4, true},
      {"review, save not done", DraftPhase::review, true, false, DraftPhase::review, 4, true},
      {"review, save done", DraftPhase::review, true, true, DraftPhase::saved, 5, true},
      {"saved, folder still there", DraftPhase::saved, true, true, DraftPhase::saved, 5, true},
  };
  for (const Case& c : cases) {
    StoreRig rig;
    StoredDraft stored = draft_in(c.stored_phase, 4);
    const std::string name = recording_publish_name("note", kStoreDraftId);
    if (c.with_publish_name) stored.publish_name = name;
    if (c.published) {
      ASSERT_TRUE(publish_recording_draft(kStoreDraftId, name, "1. Type", ReplayWorkflow{.name = name}));
    }
    const std::string text = stored_draft_text(stored);
    rig.put_file(text);
    auto draft = rig.get();
    ASSERT_TRUE(draft && *draft) << c.what;
    EXPECT_EQ((*draft)->phase, c.loaded_phase) << c.what;
    EXPECT_EQ((*draft)->revision, c.loaded_revision) << c.what;
    EXPECT_EQ((*draft)->preview.has_value(), c.keeps_preview) << c.what;
    if (c.loaded_phase == DraftPhase::saved) {
      EXPECT_EQ((*draft)->saved_name, name) << c.what;
      EXPECT_TRUE(rig.state->open_draft->actions.empty()) << c.what;
      EXPECT_EQ(rig.state->open_draft->publish_name, name) << c.what;
    }
    // The settled draft lives in memory until the next write.
    EXPECT_EQ(rig.file_text(), text) << c.what;
    EXPECT_TRUE(rig.reports.empty()) << c.what;
  }
}

TEST(DraftStore, SetsAnUnreadableFileAsideOnce) {
  const std::string valid = stored_draft_text(draft_in(DraftPhase::context, 1));
  std::string other_version = valid;
  other_version.replace(other_version.find("\"schemaVersion\":1"), 17, "\"schemaVersion\":2");
  std::string odd_phase = valid;
  odd_phase.replace(odd_phase.find("\"context\""), 9, "\"paused\"");
  struct Case {
    std::string text;
    std::string reason_begins;
  };
  const Case cases[] = {
      {other_version, "This recording draft was created by an unsupported app version"},
      {odd_phase, "Could not read recording draft: unknown variant `paused`"},
      {"{\"schemaVersion\":1", "Could not read recording draft: "},
  };
  for (const Case& c : cases) {
    StoreRig rig;
    rig.put_file(c.text);
    auto draft = rig.get();
    ASSERT_TRUE(draft) << draft.error().what();
    EXPECT_FALSE(*draft);
    const fs::path aside = rig.file().parent_path() / "unreadable-20240131T080910.123Z.json";
    EXPECT_FALSE(fs::exists(rig.file()));
    auto moved = read_file(aside);
    ASSERT_TRUE(moved) << c.reason_begins;
    EXPECT_EQ(*moved, c.text);
    ASSERT_EQ(rig.reports.size(), 1u);
    const std::string head = "recording draft set aside at " + aside.string() + ": ";
    EXPECT_EQ(rig.reports[0].substr(0, head.size()), head);
    EXPECT_TRUE(rig.reports[0].substr(head.size()).starts_with(c.reason_begins)) << rig.reports[0];
    // Loaded once: the next call touches nothing.
    rig.put_file(c.text);
    ASSERT_TRUE(rig.get());
    EXPECT_EQ(rig.reports.size(), 1u);
    EXPECT_TRUE(fs::exists(rig.file()));
  }
}

TEST(DraftStore, AFileThatCannotBeReadIsTriedAgain) {
  StoreRig rig;
  fs::create_directories(rig.file());  // a folder where the file should be
  auto first = rig.get();
  ASSERT_FALSE(first);
  EXPECT_FALSE(rig.state->loaded);
  fs::remove(rig.file());
  rig.put_file(stored_draft_text(draft_in(DraftPhase::review, 2)));
  auto second = rig.get();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->revision, 2u);

  // A file where the drafts folder should be: the failure is the system's own text.
  fs::remove_all(rig.file().parent_path());
  std::ofstream(rig.file().parent_path()) << "not a folder";
  rig.restart();
  auto blocked = rig.get();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().what(), std::strerror(ENOTDIR));
  EXPECT_FALSE(rig.state->loaded);
}

TEST(DraftStore, WritesTheWholeDraftOwnerOnly) {
  StoreRig rig;
  const StoredDraft stored = new_stored_draft(kStoreDraftId, "  Note the sum  ", false);
  ASSERT_TRUE(write_stored_draft(*rig.state, stored));
  EXPECT_EQ(rig.file_text(),
            std::string(R"({"schemaVersion":1,"draft":{"id":")") + kStoreDraftId +
                R"(","revision":0,"goal":"Note the sum","details":"","actionsOnly":false,"phase":"capturing",)"
                R"("actionCount":0,"preview":null,"savedName":null},"actions":[],"publishName":null})");
  struct stat info {};
  ASSERT_EQ(::stat(rig.file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(rig.file().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // A restart reads back what was written, and a capture that no longer runs has ended.
  StoredDraft captured = stored;
  captured.actions.push_back(RecordedAction{.app = "mousepad", .action_type = "type", .typed_text = "héllo"});
  captured.draft.action_count = 1;
  ASSERT_TRUE(write_stored_draft(*rig.state, captured));
  rig.restart();
  auto draft = rig.get();
  ASSERT_TRUE(draft && *draft);
  RecordingDraft ended = captured.draft;
  ended.phase = DraftPhase::context;
  ended.revision = 1;
  EXPECT_EQ(**draft, ended);

  ASSERT_TRUE(delete_stored_draft(*rig.state));
  EXPECT_FALSE(fs::exists(rig.file()));
  EXPECT_TRUE(delete_stored_draft(*rig.state));
}

// A long demonstration carries whole window trees in every action; what was written must open again.
TEST(DraftStore, ADraftLargerThanAnOrdinaryFileLimitReadsBack) {
  StoreRig rig;
  StoredDraft stored = draft_in(DraftPhase::context, 2);
  stored.actions[0].ax_tree = std::string(kDefaultMaxFileBytes, 'x');
  ASSERT_TRUE(write_stored_draft(*rig.state, stored));
  rig.restart();
  auto draft = rig.get();
  ASSERT_TRUE(draft) << draft.error().what();
  ASSERT_TRUE(*draft);
  EXPECT_EQ(**draft, stored.draft);
  EXPECT_TRUE(rig.state->open_draft->actions == stored.actions);
  EXPECT_TRUE(rig.reports.empty());
}

TEST(DraftStore, PersistsOnlyAnOpenUnsavedDraft) {
  StoreRig rig;
  rig.state->loaded = true;
  ASSERT_TRUE(persist_open_draft(*rig.state));
  EXPECT_FALSE(fs::exists(rig.file()));
  rig.state->open_draft = draft_in(DraftPhase::saved, 3);
  ASSERT_TRUE(persist_open_draft(*rig.state));
  EXPECT_FALSE(fs::exists(rig.file()));
  rig.state->open_draft = draft_in(DraftPhase::synthesizing, 3);
  ASSERT_TRUE(persist_open_draft(*rig.state));
  EXPECT_EQ(rig.file_text(), stored_draft_text(*rig.state->open_draft));
}

TEST(DraftStore, ChecksIdAndRevision) {
  StoreRig rig;
  EXPECT_EQ(check_draft_revision(*rig.state, kStoreDraftId, 0).error().what(), "Recording draft no longer exists");
  rig.state->open_draft = draft_in(DraftPhase::context, 3);
  EXPECT_EQ(check_draft_revision(*rig.state, "other", 3).error().what(), "Recording draft no longer exists");
  EXPECT_EQ(check_draft_revision(*rig.state, kStoreDraftId, 2).error().what(),
            "This draft changed. Reload it before continuing.");
  auto open = check_draft_revision(*rig.state, kStoreDraftId, 3);
  ASSERT_TRUE(open);
  EXPECT_EQ(*open, &*rig.state->open_draft);
}

TEST(RecordingContext, IsTheTrimmedGoalAndDetailsWithinTheLimit) {
  EXPECT_EQ(*compose_recording_context("  Note the sum  ", " \n"), R"({"details":"","goal":"Note the sum"})");
  EXPECT_EQ(*compose_recording_context(" ", "\t"), "");
  EXPECT_EQ(*compose_recording_context("", "ünï \"q\""), R"({"details":"ünï \"q\"","goal":""})");
  // {"details":"","goal":"…"} is 24 bytes around the goal; a quote counts twice once escaped.
  const std::string fits(16384 - 24, 'a');
  EXPECT_EQ(compose_recording_context(fits, "")->size(), 16384u);
  const std::string too_long = fits.substr(1) + "\"";
  auto refused = compose_recording_context(too_long, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "Your goal and details are too long. Shorten them and try again.");
}

TEST(SetAsideStamp, IsUtcWithMilliseconds) {
  EXPECT_EQ(set_aside_stamp(std::chrono::system_clock::time_point(std::chrono::milliseconds(1706688550123))),
            "20240131T080910.123Z");
  EXPECT_EQ(set_aside_stamp(std::chrono::system_clock::time_point(std::chrono::milliseconds(5))),
            "19700101T000000.005Z");
}

}  // namespace
}  // namespace tavrin::cua

namespace tavrin::cua {
namespace {

TEST(DraftTransitions, StartRefusesAnOpenDraftAndWritesTheNewOneExactly) {
  StoreRig rig;
  rig.state->loaded = true;
  auto started = open_new_draft(*rig.state, kStoreDraftId, "  Note the sum  ", false);
  ASSERT_TRUE(started) << started.error().what();
  EXPECT_EQ(rig.file_text(),
            std::string(R"({"schemaVersion":1,"draft":{"id":")") + kStoreDraftId +
                R"(","revision":0,"goal":"Note the sum","details":"","actionsOnly":false,"phase":"capturing",)"
                R"("actionCount":0,"preview":null,"savedName":null},"actions":[],"publishName":null})");
  auto again = open_new_draft(*rig.state, "other-id", "x", false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().what(), "Finish or discard your existing recording draft first");
  EXPECT_EQ(rig.state->open_draft->draft.id, kStoreDraftId);

  auto long_goal = open_new_draft(*rig.state, "x", std::string(20000, 'g'), false);
  ASSERT_FALSE(long_goal);

  // The end of the capture keeps the actions in order and raises the revision once.
  std::vector<RecordedAction> actions = {RecordedAction{.app = "mousepad", .action_type = "type"},
                                         RecordedAction{.app = "gnome-calculator", .action_type = "click"}};
  auto closed = close_capture(*rig.state, actions);
  ASSERT_TRUE(closed && closed->written);
  EXPECT_EQ(closed->snapshot.phase, DraftPhase::context);
  EXPECT_EQ(closed->snapshot.revision, 1u);
  EXPECT_EQ(closed->snapshot.action_count, 2u);
  rig.restart();
  auto read = rig.get();
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, closed->snapshot);
  EXPECT_EQ(rig.state->open_draft->actions, actions);
}

// The actions reach the draft file while the capture runs, so a crash keeps them; a capture that ended
// with nothing in it blocks no later recording, in this process or after a restart, and the goal and
// details typed into it go on with the next recording.
TEST(DraftTransitions, CapturedActionsAreKeptAsTheyComeAndAnEmptyCaptureBlocksNothing) {
  StoreRig rig;
  rig.state->loaded = true;
  ASSERT_TRUE(open_new_draft(*rig.state, kStoreDraftId, "Note", false));
  std::vector<RecordedAction> actions = {RecordedAction{.app = "mousepad", .action_type = "type", .typed_text = "Grü"},
                                         RecordedAction{.app = "gnome-calculator", .action_type = "click"}};
  ASSERT_TRUE(checkpoint_captured_actions(*rig.state, kStoreDraftId, actions));
  // A run of typing that grew since: the same count, other actions.
  actions[0].typed_text = "Grüße 42";
  ASSERT_TRUE(checkpoint_captured_actions(*rig.state, kStoreDraftId, actions));
  ASSERT_TRUE(checkpoint_captured_actions(*rig.state, "another-draft", {}));
  EXPECT_EQ(rig.state->open_draft->draft.revision, 0u);
  // A crash: the next process finds the demonstration in a draft to finish.
  rig.restart();
  auto read = rig.get();
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->phase, DraftPhase::context);
  EXPECT_EQ((*read)->action_count, 2u);
  EXPECT_EQ(rig.state->open_draft->actions, actions);
  EXPECT_FALSE(open_new_draft(*rig.state, "next", "x", false)) << "a draft with actions is finished or discarded first";
  // Outside a capture nothing is written.
  ASSERT_TRUE(checkpoint_captured_actions(*rig.state, kStoreDraftId, {}));
  EXPECT_EQ(rig.state->open_draft->actions, actions);

  // Cut short before any action (a crash, a desktop without a display): offered in "context" after a
  // restart, with what the user had typed, and in nobody's way.
  StoreRig crashed;
  StoredDraft cut_short = new_stored_draft(kStoreDraftId, "Note the sum", false);
  cut_short.draft.details = "twice";
  crashed.put_file(stored_draft_text(cut_short));
  auto kept = crashed.get();
  ASSERT_TRUE(kept && *kept) << (kept ? "no draft" : kept.error().what());
  EXPECT_EQ((*kept)->phase, DraftPhase::context);
  EXPECT_EQ((*kept)->revision, 1u);
  EXPECT_EQ((*kept)->details, "twice");
  EXPECT_TRUE(fs::exists(crashed.file()));
  EXPECT_FALSE(draft_blocks_new_recording(*crashed.state));

  // The next recording keeps the goal and details; a goal given with the start takes the goal's place.
  struct Case {
    const char* given;
    const char* goal;
  };
  for (const Case& c : {Case{"", "Note the sum"}, Case{"   ", "Note the sum"}, Case{" Add them ", "Add them"}}) {
    StoreRig next;
    next.put_file(stored_draft_text(cut_short));
    ASSERT_TRUE(next.get());
    auto started = open_new_draft(*next.state, "next", c.given, true);
    ASSERT_TRUE(started) << started.error().what();
    EXPECT_EQ(started->draft.id, "next") << c.given;
    EXPECT_EQ(started->draft.goal, c.goal) << c.given;
    EXPECT_EQ(started->draft.details, "twice") << c.given;
    EXPECT_EQ(started->draft.phase, DraftPhase::capturing);
    EXPECT_TRUE(started->draft.actions_only);
    EXPECT_EQ(parse_stored_draft(next.file_text())->draft, started->draft) << "written as it starts";
  }
  // Together they keep the context's limit.
  StoreRig full;
  StoredDraft long_details = cut_short;
  long_details.draft.details = std::string(16000, 'd');
  full.put_file(stored_draft_text(long_details));
  ASSERT_TRUE(full.get());
  auto too_long = open_new_draft(*full.state, "next", std::string(1000, 'g'), false);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().what(), "Your goal and details are too long. Shorten them and try again.");
  EXPECT_EQ(full.state->open_draft->draft.id, kStoreDraftId) << "a refused start leaves the draft";

  // Ended with nothing recorded in this process: the next recording may start.
  StoreRig ended;
  ended.state->loaded = true;
  ASSERT_TRUE(open_new_draft(*ended.state, kStoreDraftId, "Note", false));
  ASSERT_TRUE(close_capture(*ended.state, {}));
  EXPECT_FALSE(draft_blocks_new_recording(*ended.state));
  EXPECT_TRUE(open_new_draft(*ended.state, "next", "x", false));
}

TEST(DraftTransitions, SavePublishesOnceUnderTheSlugAndTheId) {
  StoreRig rig;
  StoredDraft stored = draft_in(DraftPhase::review, 3);
  stored.draft.preview->name = "Note the sum";
  stored.draft.preview->sidecar.recorded_at = "2026-12-28 07:30:00";
  rig.state->loaded = true;
  rig.state->open_draft = stored;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  rig.state->analytics = RecordingOutcomeTracker::begin(RecordingOutcomeServices{
      .capture = [&](std::string name, const nlohmann::json& properties) { events.emplace_back(name, properties); }});

  EXPECT_EQ(save_open_draft(*rig.state, kStoreDraftId, 2, std::nullopt).error().what(),
            "This draft changed. Reload it before continuing.");
  auto saved = save_open_draft(*rig.state, kStoreDraftId, 3, "  Sum it up ");
  ASSERT_TRUE(saved) << saved.error().what();
  const std::string name = std::string("note-the-sum-") + kStoreDraftId;
  EXPECT_EQ(saved->name, name);
  EXPECT_TRUE(saved->newly_saved);
  EXPECT_EQ(saved->snapshot.phase, DraftPhase::saved);
  EXPECT_EQ(saved->snapshot.revision, 4u);
  EXPECT_EQ(saved->snapshot.saved_name, name);
  EXPECT_EQ(saved->snapshot.action_count, 1u);
  EXPECT_TRUE(rig.state->open_draft->actions.empty());

  const std::filesystem::path data = rig.profile.profile() / "skills" / name / ".tavrin";
  EXPECT_EQ(*read_file(data / "steps.txt"), "Workflow: " + name + "\nRecorded at 2026-12-28 07:30:00\n\n1. Type");
  auto workflow = parse_replay_workflow(*read_file(data / "workflow.json"));
  ASSERT_TRUE(workflow);
  EXPECT_EQ(workflow->name, name);
  EXPECT_EQ(workflow->display_title, "Sum it up");
  EXPECT_EQ(*read_file(data / "recording-draft-id"), kStoreDraftId);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "workflow_recording_saved");
  EXPECT_EQ(events[0].second["synthesis_used"], true);

  // Again, even with a stale revision: the same name, nothing written, no second event.
  const std::string file_before = rig.file_text();
  auto again = save_open_draft(*rig.state, kStoreDraftId, 0, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->name, name);
  EXPECT_FALSE(again->newly_saved);
  EXPECT_EQ(rig.file_text(), file_before);
  EXPECT_EQ(events.size(), 1u);
}

TEST(DraftTransitions, AFailedPublishKeepsTheNameForTheRetry) {
  StoreRig rig;
  StoredDraft stored = draft_in(DraftPhase::review, 3);
  rig.state->loaded = true;
  rig.state->open_draft = stored;
  const std::string name = recording_publish_name("note", kStoreDraftId);
  const std::filesystem::path foreign = rig.profile.profile() / "skills" / name;
  std::filesystem::create_directories(foreign);

  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = save_open_draft(*rig.state, kStoreDraftId, 3, attempt == 0 ? "First title" : "Second title");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().what(), "agent error: The workflow destination already exists");
    EXPECT_EQ(rig.state->open_draft->draft.phase, DraftPhase::review);
    EXPECT_EQ(rig.state->open_draft->draft.revision, 3u);
    EXPECT_EQ(rig.state->open_draft->publish_name, name);
    EXPECT_EQ(rig.state->open_draft->draft.preview->sidecar.display_title, "First title");
  }
  // Once the way is free the retry publishes under the remembered name; a restart before the final
  // write would have found the folder and finished the save too.
  std::filesystem::remove(foreign);
  auto saved = save_open_draft(*rig.state, kStoreDraftId, 3, "Third title");
  ASSERT_TRUE(saved) << saved.error().what();
  EXPECT_EQ(saved->name, name);
  auto workflow = parse_replay_workflow(*read_file(foreign / ".tavrin" / "workflow.json"));
  ASSERT_TRUE(workflow);
  EXPECT_EQ(workflow->display_title, "First title");
}

}  // namespace
}  // namespace tavrin::cua
