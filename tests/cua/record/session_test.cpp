// The in-app recording's life and the draft commands, on an application of the test's own with a
// capture that records what the test scripts: the draft file, the events and every refusal.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/ids.hpp"
#include "cua/desktop_lock.hpp"
#include "cua/record/draft_commands.hpp"
#include "cua/record/live_capture.hpp"
#include "cua/record/session.hpp"
#include "cua/recording_draft/store.hpp"
#include "cua/cua_fixture.hpp"
#include "platform/framework/app.hpp"
#include "support/eventually.hpp"
#include "support/manual_clock.hpp"

namespace tavrin::cua::record {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::eventually;

Task<void> record_scripted(RecorderShared shared, std::vector<RecordedAction> actions) {
  for (RecordedAction& action : actions) {
    std::lock_guard lock(shared.actions->mutex);
    shared.actions->items.push_back(std::move(action));
    ++shared.actions->changes;
  }
  shared.processing_done->store(true);
  co_return;
}

RecordedAction action(std::string app, std::string type, std::optional<std::string> text = std::nullopt) {
  RecordedAction a;
  a.timestamp = now_timestamp(test::ManualClock());
  a.app = std::move(app);
  a.action_type = std::move(type);
  a.typed_text = std::move(text);
  return a;
}

// A processor in the middle of a run of typing: the run grows and has not ended by the stop.
Task<void> type_without_end(RecorderShared shared) {
  for (const char* so_far : {"Grü", "Grüße", "Grüße 42"}) {
    {
      std::lock_guard lock(shared.actions->mutex);
      shared.actions->typing = action("mousepad", "type", so_far);
      ++shared.actions->changes;
    }
    co_await sleep_for(std::chrono::milliseconds(1));
  }
  shared.processing_done->store(true);
}

Task<void> nothing_to_wait_for() { co_return; }

struct StartedRuntime {
  Runtime runtime;
  StartedRuntime() { runtime.start(2); }
  ~StartedRuntime() { runtime.stop(); }
};

class RecordingSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    builder_.executor(runtime_.runtime.executor());
    builder_.manage(drafts_);
    services_->capture = [this](const RecorderShared& shared) {
      CaptureRun run;
      run.tap = [shared] {
        EXPECT_TRUE(test::eventually([&] { return shared.shutdown->load() || shared.stop_requested->load(); }))
            << "the recorder never told its tap to stop";
      };
      run.processor = [shared, actions = scripted_] { return record_scripted(shared, actions); };
      return run;
    };
    services_->timings.recorder.sentinel_poll = std::chrono::milliseconds(1);
    services_->timings.stop_watch = std::chrono::milliseconds(1);
    services_->refresh_tray = [this](const fw::AppHandle&) { ++tray_refreshes_; };
    builder_.manage(services_);
    for (const char* name : {"workflow:recording-started", "workflow:recording-draft", "workflow:recording-progress",
                             "workflow:recording-error", "workflow:recording-saved", "workflow:recording-cancelled"}) {
      app().listen(name, [this, name = std::string(name)](const json& payload) {
        std::lock_guard lock(mutex_);
        events_.emplace_back(name, payload);
      });
    }
  }

  // The stop watch and the sentinel of each recording end by themselves soon after its stop; the test
  // waits for them, so that none is left on the runtime when it goes.
  void TearDown() override {
    for (auto& flag : watched_) EXPECT_TRUE(eventually([&] { return flag.expired(); }));
    // The outcome tracker sends through the application that holds it: the test's application goes
    // with the test.
    std::lock_guard lock(drafts_->mutex);
    drafts_->analytics.reset();
  }

  fw::AppHandle app() { return builder_.handle(); }
  Status start(std::optional<std::string> goal) {
    Status started = run(start_recording_session(app(), std::move(goal), false));
    std::lock_guard lock(drafts_->mutex);
    if (drafts_->session) watched_.push_back(drafts_->session->shutdown);
    return started;
  }
  fs::path draft_file() const { return profile_.profile() / "workflow-drafts" / "current.json"; }
  std::string file_text() const {
    std::ifstream in(draft_file());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> event_names() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (auto& [name, payload] : events_) names.push_back(name);
    return names;
  }
  json last_event(const std::string& name) {
    std::lock_guard lock(mutex_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    return nullptr;
  }
  template <class T>
  T run(Task<T> task) {
    return run_current_thread(std::move(task));
  }
  std::string start_and_stop(std::string goal = "Note the sum") {
    EXPECT_TRUE(start(goal));
    auto id = run(stop_recording_session(app(), std::nullopt, false));
    EXPECT_TRUE(id) << id.error().what();
    return id ? *id : std::string();
  }

  testing::SignedInProfile profile_;
  StartedRuntime runtime_;
  fw::AppBuilder builder_{fw::AppConfig{}};
  std::shared_ptr<RecordingDraftState> drafts_ = std::make_shared<RecordingDraftState>();
  std::shared_ptr<RecordingServices> services_ = std::make_shared<RecordingServices>();
  std::vector<RecordedAction> scripted_{action("mousepad", "type", "héllo wörld"), action("gnome-calculator", "click")};
  std::atomic<int> tray_refreshes_{0};
  std::mutex mutex_;
  std::vector<std::pair<std::string, json>> events_;  // guarded by mutex_
  std::vector<std::weak_ptr<std::atomic<bool>>> watched_;
};

TEST_F(RecordingSessionTest, AStartWritesTheCapturingDraftAndTheStopMovesItToContextWithItsActions) {
  ASSERT_TRUE(start("  Note the sum  "));
  const std::string id = last_event("workflow:recording-started").at("id");
  EXPECT_TRUE(is_uuid_v4(id));
  EXPECT_EQ(file_text(), R"({"schemaVersion":1,"draft":{"id":")" + id +
                             R"(","revision":0,"goal":"Note the sum","details":"","actionsOnly":false,"phase":"capturing","actionCount":0,"preview":null,"savedName":null},"actions":[],"publishName":null})");
  struct stat st{};
  ASSERT_EQ(::stat(draft_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(recording_in_progress(app()));

  auto second = start(std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().what(), "Finish or discard your existing recording draft first");

  auto other = run(stop_recording_session(app(), std::string("another"), false));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().what(), "Recording has already ended");

  auto stopped = run(stop_recording_session(app(), std::nullopt, false));
  ASSERT_TRUE(stopped) << stopped.error().what();
  EXPECT_EQ(*stopped, id);
  EXPECT_FALSE(recording_in_progress(app()));
  const json draft = last_event("workflow:recording-draft");
  EXPECT_EQ(draft.at("phase"), "context");
  EXPECT_EQ(draft.at("revision"), 1);
  EXPECT_EQ(draft.at("actionCount"), 2);
  const json stored = json::parse(file_text());
  ASSERT_EQ(stored.at("actions").size(), 2u);
  EXPECT_EQ(stored.at("actions")[0].at("typed_text"), "héllo wörld");
  EXPECT_EQ(event_names(), (std::vector<std::string>{"workflow:recording-draft", "workflow:recording-started",
                                                      "workflow:recording-draft"}));
  EXPECT_EQ(tray_refreshes_.load(), 2) << "the tray follows every draft event";

  // A stop with no capture running writes the draft again, unchanged.
  auto again = run(stop_recording_session(app(), std::nullopt, false));
  ASSERT_TRUE(again);
  EXPECT_EQ(last_event("workflow:recording-draft").at("revision"), 1);
}

// The captured actions reach the draft file while the capture runs, not only at its end.
TEST_F(RecordingSessionTest, CapturedActionsReachTheDraftWhileTheCaptureRuns) {
  services_->timings.checkpoint = std::chrono::milliseconds(1);
  ASSERT_TRUE(start("Note the sum"));
  EXPECT_TRUE(eventually([&] {
    const json stored = json::parse(file_text());
    return stored.at("draft").at("phase") == "capturing" && stored.at("actions").size() == 2u;
  }));
  EXPECT_EQ(json::parse(file_text()).at("draft").at("revision"), 0) << "a capturing draft is edited by no one";
  auto stopped = run(stop_recording_session(app(), std::nullopt, false));
  ASSERT_TRUE(stopped) << stopped.error().what();
  EXPECT_EQ(json::parse(file_text()).at("actions").size(), 2u);
}

// A sentence still being typed reaches the draft file as the capture runs; after a crash the next process
// offers the draft with what was typed.
TEST_F(RecordingSessionTest, TypingStillGoingOnReachesTheDraftAndSurvivesACrash) {
  services_->timings.checkpoint = std::chrono::milliseconds(1);
  services_->capture = [](const RecorderShared& shared) {
    CaptureRun run;
    run.tap = [shared] { (void)eventually([&] { return shared.shutdown->load(); }); };
    run.processor = [shared] { return type_without_end(shared); };
    return run;
  };
  ASSERT_TRUE(start("Note"));
  EXPECT_TRUE(eventually([&] {
    const json stored = json::parse(file_text());
    return stored.at("actions").size() == 1u && stored.at("actions")[0].at("typed_text") == "Grüße 42";
  })) << file_text();
  EXPECT_EQ(json::parse(file_text()).at("draft").at("phase"), "capturing");

  // The process dies here: a new one reads the file the crash left.
  RecordingDraftState restarted;
  auto offered = get_recording_draft(restarted);
  ASSERT_TRUE(offered && *offered) << (offered ? "no draft" : offered.error().what());
  EXPECT_EQ((*offered)->phase, DraftPhase::context);
  EXPECT_EQ((*offered)->goal, "Note");
  ASSERT_EQ(restarted.open_draft->actions.size(), 1u);
  EXPECT_EQ(restarted.open_draft->actions[0].typed_text, "Grüße 42");
  EXPECT_TRUE(draft_blocks_new_recording(restarted)) << "a draft with typing is finished or discarded first";

  auto stopped = run(stop_recording_session(app(), std::nullopt, false));
  ASSERT_TRUE(stopped) << stopped.error().what();
  EXPECT_EQ(json::parse(file_text()).at("actions").size(), 1u) << "the run is kept once at the stop too";
}

// The stop tells the browser's page to stop recording, with the timings' limit.
TEST_F(RecordingSessionTest, TheStopDisarmsTheBrowsersPageOnceTheCaptureHasEnded) {
  std::vector<std::chrono::milliseconds> disarms;
  services_->timings.disarm = std::chrono::milliseconds(7);
  services_->disarm_browser = [&disarms](const fw::AppHandle&, std::chrono::milliseconds limit) {
    disarms.push_back(limit);
    return nothing_to_wait_for();
  };
  const std::string id = start_and_stop();
  EXPECT_EQ(disarms, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(7)}));
  ASSERT_TRUE(run(stop_recording_session(app(), std::nullopt, false)));
  EXPECT_EQ(disarms.size(), 1u) << "a stop with no capture running arms nothing to disarm";
}

// A desktop the capture cannot read refuses the start and leaves no draft behind.
TEST_F(RecordingSessionTest, ACaptureThatCannotReadTheDesktopRefusesTheStartAndLeavesNoDraft) {
  services_->capture = [](const RecorderShared&) { return CaptureRun{.refused = std::string(kNeedsDisplayText)}; };
  auto refused = start("Note the sum");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), kNeedsDisplayText);
  EXPECT_FALSE(fs::exists(draft_file()));
  EXPECT_FALSE(recording_in_progress(app()));
}

// A draft file that cannot be written fails the start with nothing left behind, and fails the stop with
// the capture ended all the same: the draft is still shown, and the desktop is free for the next automation.
TEST_F(RecordingSessionTest, ADraftFileThatCannotBeWrittenLetsTheDesktopGoAtTheStartAndAtTheStop) {
  const fs::path folder = draft_file().parent_path();
  const auto block_folder = [&] {
    fs::remove_all(folder);
    fs::create_directories(folder.parent_path());
    std::ofstream(folder) << "not a folder";
    ASSERT_TRUE(fs::is_regular_file(folder));
  };
  const auto desktop_is_free = [] { return acquire_desktop_lock().has_value(); };

  ASSERT_TRUE(get_recording_draft(*drafts_)) << "the draft file is read once, before it is blocked";
  block_folder();
  auto refused = start("Note the sum");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what().rfind("io error: ", 0), 0u) << refused.error().what();
  EXPECT_FALSE(drafts_->session);
  EXPECT_FALSE(recording_in_progress(app()));
  EXPECT_TRUE(desktop_is_free());
  EXPECT_TRUE(event_names().empty());

  fs::remove(folder);
  ASSERT_TRUE(start("Note the sum"));
  const std::string id = last_event("workflow:recording-started").at("id");
  EXPECT_FALSE(desktop_is_free()) << "the recording holds the desktop";
  block_folder();
  auto stopped = run(stop_recording_session(app(), std::nullopt, false));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().what().rfind("io error: ", 0), 0u) << stopped.error().what();
  const json draft = last_event("workflow:recording-draft");
  EXPECT_EQ(draft.at("id"), id);
  EXPECT_EQ(draft.at("phase"), "context");
  EXPECT_EQ(draft.at("revision"), 2) << "the stop and its failed write each count";
  EXPECT_EQ(draft.at("actionCount"), 2);
  EXPECT_FALSE(drafts_->session);
  EXPECT_FALSE(recording_in_progress(app()));
  EXPECT_TRUE(desktop_is_free());
  fs::remove(folder);
}

TEST_F(RecordingSessionTest, AStopRequestFromOutsideTheWindowEndsTheCaptureThroughTheWatch) {
  ASSERT_TRUE(start(std::nullopt));
  ASSERT_TRUE(request_session_stop(WorkflowSessionKind::record));
  EXPECT_TRUE(eventually([&] { return !recording_in_progress(app()); }));
  EXPECT_TRUE(eventually([&] { return json::parse(file_text()).at("draft").at("phase") == "context"; }));
  EXPECT_TRUE(eventually([&] { return !drafts_->session; }));
}

// The stop overlay comes with a started recording only; a click on it (its stop request) ends the
// recording, and every stop, clicked or not, tells it to go.
TEST_F(RecordingSessionTest, TheStopOverlayStopsTheRecordingAndGoesWithIt) {
  std::vector<std::pair<SharedFlag, SharedFlag>> overlays;
  services_->show_stop_overlay = [&overlays](const fw::AppHandle&, SharedFlag stop_requested, SharedFlag stopped) {
    overlays.emplace_back(std::move(stop_requested), std::move(stopped));
  };
  CaptureFactory scripted = std::exchange(
      services_->capture, [](const RecorderShared&) { return CaptureRun{.refused = std::string(kNeedsDisplayText)}; });
  ASSERT_FALSE(start("refused"));
  EXPECT_TRUE(overlays.empty()) << "a start that failed shows no overlay";
  services_->capture = std::move(scripted);

  ASSERT_TRUE(start("clicked"));
  ASSERT_EQ(overlays.size(), 1u);
  EXPECT_FALSE(overlays[0].second->load());
  overlays[0].first->store(true);  // the click
  EXPECT_TRUE(eventually([&] { return !recording_in_progress(app()); }));
  EXPECT_TRUE(eventually([&] { return json::parse(file_text()).at("draft").at("phase") == "context"; }));
  EXPECT_TRUE(overlays[0].second->load());

  ASSERT_TRUE(run(discard_recording_draft(app(), last_event("workflow:recording-started").at("id"))));
  ASSERT_TRUE(start("stopped in the window"));
  ASSERT_EQ(overlays.size(), 2u);
  EXPECT_FALSE(overlays[1].first->load()) << "each recording's overlay starts unclicked";
  ASSERT_TRUE(run(stop_recording_session(app(), std::nullopt, false)));
  EXPECT_TRUE(overlays[1].second->load());
}

TEST_F(RecordingSessionTest, NothingToStopAndWindingUpAtExit) {
  auto none = run(stop_recording_session(app(), std::nullopt, false));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().what(), "No active recording draft");
  EXPECT_TRUE(run(finish_active_recording(app()))) << "nothing open: nothing to do";
  EXPECT_FALSE(fs::exists(draft_file()));

  ASSERT_TRUE(start("goal"));
  EXPECT_TRUE(run(finish_active_recording(app())));
  EXPECT_EQ(json::parse(file_text()).at("draft").at("phase"), "context");
  EXPECT_EQ(json::parse(file_text()).at("actions").size(), 2u);
}

TEST_F(RecordingSessionTest, TheDraftGoesFromContextThroughReviewToSavedAndTheCommandsRefuseOutOfTurn) {
  const std::string id = start_and_stop();
  auto updated = run(update_recording_draft(app(), id, 0, "x", "y"));
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().what(), "This draft changed. Reload it before continuing.");
  auto saving = run(save_recording_draft(app(), id, 1, std::nullopt));
  ASSERT_FALSE(saving);
  EXPECT_EQ(saving.error().what(), "Review the latest workflow before saving");

  auto edited = run(update_recording_draft(app(), id, 1, "  Add the numbers ", " twice "));
  ASSERT_TRUE(edited) << edited.error().what();
  EXPECT_EQ(edited->goal, "Add the numbers");
  EXPECT_EQ(edited->details, "twice");
  EXPECT_EQ(edited->revision, 2u);

  auto reviewed = run(synthesize_recording_draft(app(), id, 2));
  ASSERT_TRUE(reviewed) << reviewed.error().what();
  EXPECT_EQ(reviewed->phase, DraftPhase::review);
  EXPECT_EQ(reviewed->revision, 4u) << "the start and the end of synthesis each count";
  ASSERT_TRUE(reviewed->preview);
  EXPECT_EQ(reviewed->preview->name, "Add the numbers");
  EXPECT_EQ(reviewed->preview->sidecar.teaching_context, R"({"details":"twice","goal":"Add the numbers"})");
  auto unchanged = run(synthesize_recording_draft(app(), id, 4));
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->revision, 4u);

  auto name = run(save_recording_draft(app(), id, 4, std::string("  Sum  ")));
  ASSERT_TRUE(name) << name.error().what();
  EXPECT_EQ(*name, "add-the-numbers-" + id);
  const fs::path folder = profile_.profile() / "skills" / *name / ".tavrin";
  std::ifstream steps(folder / "steps.txt");
  std::string first;
  std::getline(steps, first);
  EXPECT_EQ(first, "Workflow: " + *name);
  EXPECT_TRUE(fs::exists(folder / "workflow.json"));
  EXPECT_EQ(json::parse(std::ifstream(folder / "workflow.json")).at("displayTitle"), "Sum");
  EXPECT_EQ(last_event("workflow:recording-saved"), (json{{"id", id}, {"name", *name}}));
  const std::size_t events = event_names().size();
  auto again = run(save_recording_draft(app(), id, 0, std::nullopt));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *name);
  EXPECT_EQ(event_names().size(), events) << "a second save sends nothing";

  auto refused = run(update_recording_draft(app(), id, 5, "x", "y"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "Saving already began. Retry Save to finish that commit.");

  auto other = run(discard_recording_draft(app(), "not-this-one"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().what(), "Recording draft no longer exists");
  EXPECT_TRUE(run(discard_recording_draft(app(), id)));
  EXPECT_FALSE(fs::exists(draft_file()));
  EXPECT_TRUE(fs::exists(folder / "steps.txt")) << "the saved workflow stays";
  EXPECT_EQ(last_event("workflow:recording-cancelled"), (json{{"id", id}}));
  EXPECT_TRUE(run(discard_recording_draft(app(), id))) << "no draft: nothing to discard";
  EXPECT_TRUE(start(std::nullopt)) << "a new recording may start";
  EXPECT_TRUE(run(stop_recording_session(app(), std::nullopt, true)));
}

TEST_F(RecordingSessionTest, ASynthesisJobThatFailsLeavesTheDraftInContextAndOneWithoutActionsNeverRuns) {
  services_->synthesize = [](SynthesisJobInput input) -> Task<Result<RecordingPreview>> {
    input.progress("Synthesizing workflow…");
    co_return fail("agent error: the model is unreachable");
  };
  const std::string id = start_and_stop();
  auto failed = run(synthesize_recording_draft(app(), id, 1));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what(), "agent error: the model is unreachable");
  const json draft = last_event("workflow:recording-draft");
  EXPECT_EQ(draft.at("phase"), "context");
  EXPECT_EQ(draft.at("revision"), 3);
  EXPECT_EQ(last_event("workflow:recording-progress"), (json{{"id", id}, {"message", "Synthesizing workflow…"}}));
  ASSERT_TRUE(run(discard_recording_draft(app(), id)));

  scripted_.clear();
  const std::string empty = start_and_stop();
  auto refused = run(synthesize_recording_draft(app(), empty, 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "No computer actions were captured. Discard this draft and record a demonstration.");
}

TEST_F(RecordingSessionTest, ASynthesisJobThatThrowsAnythingLeavesTheDraftInContextAndSaysSo) {
  services_->synthesize = [](SynthesisJobInput) -> Task<Result<RecordingPreview>> {
    throw 42;  // not a std::exception
    co_return RecordingPreview{};
  };
  const std::string id = start_and_stop();
  Result<RecordingDraft> failed = fail("not run");
  ASSERT_NO_THROW(failed = run(synthesize_recording_draft(app(), id, 1)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what(), "synthesis task failed: it ended with an unknown exception");
  const json draft = last_event("workflow:recording-draft");
  EXPECT_EQ(draft.at("phase"), "context");
  EXPECT_EQ(draft.at("revision"), 3);
  EXPECT_TRUE(run(discard_recording_draft(app(), id))) << "the draft is no longer held as synthesizing";
}

// A job that holds until the test lets it go, so that the draft can be looked at while it runs.
Task<Result<RecordingPreview>> held_synthesis(std::promise<void>* entered, std::shared_future<void> released) {
  entered->set_value();
  released.wait();
  RecordingPreview preview;
  preview.name = "Sum";
  co_return preview;
}

TEST_F(RecordingSessionTest, WhileTheJobRunsTheDraftIsRefusedAndItsFileStillShowsItInContext) {
  std::promise<void> entered;
  std::future<void> job_started = entered.get_future();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  services_->synthesize = [&entered, released](SynthesisJobInput) { return held_synthesis(&entered, released); };
  const std::string id = start_and_stop();
  Result<RecordingDraft> outcome = fail("the synthesis never returned");
  std::thread synthesizing([&] { outcome = run(synthesize_recording_draft(app(), id, 1)); });
  test::get_or_abandon(job_started, "the synthesis job to start");

  EXPECT_EQ(last_event("workflow:recording-draft").at("phase"), "synthesizing");
  auto second = run(synthesize_recording_draft(app(), id, 2));
  EXPECT_FALSE(second);
  EXPECT_EQ(second ? std::string() : second.error().what(), "This draft is not ready to synthesize");
  auto updated = run(update_recording_draft(app(), id, 2, "x", "y"));
  EXPECT_FALSE(updated);
  EXPECT_EQ(updated ? std::string() : updated.error().what(), "Finish the current operation before editing this draft");
  Status discarded = run(discard_recording_draft(app(), id));
  EXPECT_FALSE(discarded);
  EXPECT_EQ(discarded ? std::string() : discarded.error().what(),
            "Finish the current operation before discarding this draft");
  const json stored = json::parse(file_text());
  EXPECT_EQ(stored.at("draft").at("phase"), "context");
  EXPECT_EQ(stored.at("draft").at("revision"), 1);

  release.set_value();
  synthesizing.join();
  ASSERT_TRUE(outcome) << outcome.error().what();
  EXPECT_EQ(outcome->phase, DraftPhase::review);
  EXPECT_EQ(outcome->revision, 3u);
  EXPECT_EQ(json::parse(file_text()).at("draft").at("phase"), "review");
}

TEST_F(RecordingSessionTest, BlankGoalAndDetailsLeaveTheWorkflowWithoutTheTeachingContextSynthesisWrote) {
  services_->synthesize = [](SynthesisJobInput input) -> Task<Result<RecordingPreview>> {
    RecordingPreview preview;
    preview.name = "Sum";
    preview.sidecar.teaching_context = "from synthesis";
    EXPECT_EQ(input.context, "");
    co_return preview;
  };
  const std::string id = start_and_stop("   ");
  auto reviewed = run(synthesize_recording_draft(app(), id, 1));
  ASSERT_TRUE(reviewed) << reviewed.error().what();
  ASSERT_TRUE(reviewed->preview);
  EXPECT_FALSE(reviewed->preview->sidecar.teaching_context);
}

}  // namespace
}  // namespace tavrin::cua::record
