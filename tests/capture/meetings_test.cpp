// Meetings: the classifier over evidence snapshots, the latch, the evidence read from a process folder,
// the session's transition table, and the session over a timeline database (rows opened, continued,
// closed and left lingering; transcripts turned into segments, events and captions).
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "capture/accessibility.hpp"
#include "capture/capture_world.hpp"
#include "cua/computer/fake_desktop.hpp"
#include "capture/meeting_detect.hpp"
#include "capture/meeting_session.hpp"
#include "capture/timeline_capture.hpp"
#include "memory/recall/meetings.hpp"
#include "memory/recall/timeline.hpp"
#include "support/manual_clock.hpp"

namespace tavrin::capture {
namespace meetings_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

TEST(MeetingDetection, ClassifiesEvidence) {
  const ProcessIdentity zoom_process{.started = 77, .pid = 4242};
  struct Case {
    const char* name;
    MeetingEvidence evidence;
    std::optional<MeetingDetection> expected;
  };
  const std::vector<Case> cases = {
      {"zoom on the microphone",
       {.mic_apps = {"zoom"}, .app_processes = {{"zoom", zoom_process}}},
       MeetingDetection{.app = "Zoom", .identity = MeetingIdentity(zoom_process)}},
      {"a packaged Teams", {.mic_apps = {"msteams"}}, MeetingDetection{.app = "Microsoft Teams"}},
      {"the Linux Teams client", {.camera_apps = {"teams-for-linux"}}, MeetingDetection{.app = "Microsoft Teams"}},
      {"a browser on a Meet room",
       {.mic_apps = {"chromium"}, .meeting_url = "meet.google.com/abc-defg-hij"},
       MeetingDetection{.app = "Google Meet", .identity = MeetingIdentity(std::string("meet.google.com/abc-defg-hij")),
                        .via_browser = true}},
      {"a browser titled by a Zoom meeting",
       {.mic_apps = {"firefox-esr"}, .foreground_app = "Firefox", .window_title = "Weekly sync - Zoom Meeting - Firefox"},
       MeetingDetection{.app = "Zoom", .title = "Weekly sync", .via_browser = true}},
      {"a browser with nothing to name the meeting",
       {.mic_apps = {"google-chrome"}, .foreground_app = "Google Chrome", .window_title = "Meet - abc-defg-hij - Google Chrome"},
       MeetingDetection{.app = "Browser", .via_browser = true}},
      {"a generic title is dropped",
       {.mic_apps = {"chrome"}, .foreground_app = "Google Chrome", .window_title = "New Tab | Google Meet"},
       MeetingDetection{.app = "Google Meet", .via_browser = true}},
      {"the native rule before the browser", {.mic_apps = {"chromium", "discord"}}, MeetingDetection{.app = "Discord"}},
      {"one app on both devices", {.mic_apps = {"obs64"}, .camera_apps = {"obs64"}}, MeetingDetection{.app = "Obs64"}},
      {"a camera alone is no meeting", {.camera_apps = {"cheese"}}, std::nullopt},
      {"nobody records", {.foreground_app = "Zoom"}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_meeting(c.evidence), c.expected) << c.name;

  EXPECT_EQ(meeting_url_from_address("https://www.meet.google.com/Abc-Defg?authuser=0#x"), "meet.google.com/abc-defg");
  EXPECT_EQ(meeting_url_from_address("https://meet.google.com/"), std::nullopt) << "no room path";
  EXPECT_EQ(meeting_url_from_address("https://example.com/room"), std::nullopt);
  EXPECT_EQ(meeting_service_for_host("us02web.zoom.us"), "Zoom");
  EXPECT_EQ(meeting_service_for_host("notzoom.us"), std::nullopt);
  EXPECT_TRUE(names_meeting_app("Zoom Workplace"));
  EXPECT_FALSE(names_meeting_app("zoomer"));
  // A whole word ends at any character that is no letter or digit of any script, and only there.
  EXPECT_TRUE(names_meeting_app("Zoom\u00d7Room"));        // a multiplication sign
  EXPECT_TRUE(names_meeting_app("\uff08zoom\uff09"));       // full-width parentheses
  EXPECT_FALSE(names_meeting_app("zoom\u2460"));           // a circled digit
  EXPECT_FALSE(names_meeting_app("\u2113zoom"));           // a script letter
  EXPECT_FALSE(names_meeting_app("zoom\u00e9"));
  EXPECT_EQ(evidence_app_name(" Zoom.exe "), "zoom");
}

TEST(MeetingDetection, TheLatchHoldsALastSightingForItsHold) {
  MeetingLatch latch(45s);
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  const MeetingDetection zoom{.app = "Zoom"};
  EXPECT_EQ(latch.update(t0, zoom), zoom);
  EXPECT_EQ(latch.update(t0 + 3s, zoom), zoom);
  EXPECT_EQ(latch.update(t0 + 45s, std::nullopt), zoom) << "42 s after the last sighting";
  EXPECT_EQ(latch.update(t0 + 48s, std::nullopt), std::nullopt);
  EXPECT_EQ(latch.update(t0 + 49s, std::nullopt), std::nullopt) << "nothing held any more";
}

TEST(MeetingDetection, CameraHoldersAndEarliestProcessesComeFromTheProcessFolder) {
  test::TempDir proc("tavrin-proc");
  auto process = [&](std::uint32_t pid, const std::string& exe, std::uint64_t started, const char* fd_target) {
    const fs::path dir = proc.path() / std::to_string(pid);
    fs::create_directories(dir / "fd");
    fs::create_symlink("/usr/bin/" + exe, dir / "exe");
    std::ofstream(dir / "stat") << pid << " (" << exe << " x) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 " << started
                                << " 0 0\n";
    if (fd_target != nullptr) fs::create_symlink(fd_target, dir / "fd" / "3");
  };
  process(10, "zoom", 500, "/dev/video0");
  process(11, "zoom", 300, "/dev/null");
  process(12, "cheese", 100, "/dev/video2");
  process(13, "tavrin", 50, "/dev/video0");
  EXPECT_EQ(camera_users_in(proc.path().string(), 13), (std::vector<std::string>{"zoom", "cheese"})) << "by process id";
  const auto earliest = earliest_processes_in(proc.path().string(), {"zoom"});
  ASSERT_EQ(earliest.size(), 1u);
  EXPECT_EQ(earliest.at("zoom"), (ProcessIdentity{300, 11}));
}

// The title in the evidence is the window's title as text, trimmed, absent when blank: an X client's
// name may carry blanks around it, or Latin-1 bytes (a WM_NAME) that are no UTF-8.
TEST(MeetingDetection, TheEvidenceTitleIsTheTrimmedTextOfTheWindowsTitle) {
  struct Case {
    std::optional<std::string> raw;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"  Weekly sync - Zoom Meeting - Firefox \n", "Weekly sync - Zoom Meeting - Firefox"},
      {" \t\n", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {"Caf\xe9 standup", "Caf\ufffd standup"},
  };
  for (const Case& c : cases) {
    const MeetingEvidenceSources sources{.microphone_users = [] { return std::vector<std::string>{"firefox"}; },
                                         .foreground_app = [] { return std::optional<std::string>("Firefox"); },
                                         .window_title = [&] { return c.raw; }};
    EXPECT_EQ(collect_meeting_evidence(sources).window_title, c.expected) << c.raw.value_or("(none)");
  }
}

// The browser's address is the first edit field of the window in front, in document order: an entry
// (Chromium's), or a combo box that is editable (Firefox's); the toolbar's, not a field of the page after
// it, nor a drop-down before it. An empty first field gives none.
TEST(MeetingDetection, TheBrowserAddressIsTheFirstEditFieldOfTheWindowInFront) {
  using Fake = cua::computer::testing::FakeDesktop;
  constexpr std::uint64_t kEditable = std::uint64_t{1} << 7;
  auto info = [](std::uint32_t role, std::optional<std::string> value = std::nullopt, std::uint64_t states = 0) {
    platform::AccessibleInfo out;
    out.role_code = role;
    out.value = std::move(value);
    out.states = states;
    return out;
  };
  auto browser = [&](const std::string& address, bool combo) {
    auto desktop = std::make_unique<Fake>();
    desktop->add_window(7, 70, "Browser", "Meet - abc-defg-hij");
    desktop->add_window(8, 80, "Editor", "notes");
    desktop->focus(7);
    desktop->window_roots[7] = desktop->add_node("/frame", "", info(23));
    desktop->add_node("/tabs", "/frame", info(37));
    desktop->add_node("/tabs/new", "/tabs", info(43));
    desktop->add_node("/toolbar", "/frame", info(62));
    desktop->add_node("/toolbar/profiles", "/toolbar", info(11, "Work"));  // a drop-down, not editable
    desktop->add_node("/toolbar/address", "/toolbar", combo ? info(11, address, kEditable) : info(79, address));
    desktop->add_node("/page", "/frame", info(95));
    desktop->add_node("/page/search", "/page", info(79, "page text"));
    return desktop;
  };
  for (bool combo : {false, true}) {
    auto with_address = browser("https://meet.google.com/ABC-defg-hij?authuser=0", combo);
    const std::optional<std::string> address = foreground_address_field(*with_address);
    EXPECT_EQ(address, "https://meet.google.com/ABC-defg-hij?authuser=0") << combo;
    EXPECT_EQ(meeting_url_from_address(address.value_or("")), "meet.google.com/abc-defg-hij");
    EXPECT_EQ(foreground_address_field(*browser("", combo)), std::nullopt) << "the page's field is never taken";
  }
  auto elsewhere = browser("https://meet.google.com/abc-defg-hij", false);
  elsewhere->focus(8);  // the editor has no tree
  EXPECT_EQ(foreground_address_field(*elsewhere), std::nullopt);
  elsewhere->focus(0);
  EXPECT_EQ(foreground_address_field(*elsewhere), std::nullopt) << "no window in front";
}

TEST(MeetingSession, Transitions) {
  using enum TransitionKind;
  const LingeringMeeting lingering{"Zoom", 9};
  struct Case {
    std::optional<std::string> previous;
    bool idle;
    std::optional<std::string> next;
    bool via_browser;
    bool identity_changed;
    std::optional<LingeringMeeting> lingering;
    std::int64_t highest;
    MeetingTransition expected;
  };
  const std::vector<Case> cases = {
      {{}, false, {}, false, false, {}, 0, {unchanged}},
      {{}, false, "Zoom", false, false, lingering, 9, {hold}},
      {{}, false, "Zoom", false, false, lingering, 10, {start, "Zoom"}},
      {{}, false, "Slack Huddle", false, false, lingering, 0, {start, "Slack Huddle"}},
      {"Zoom", false, {}, false, false, {}, 0, {end}},
      {"Zoom", true, "Zoom", false, true, {}, 0, {switch_to, "Zoom"}},
      {"Zoom", true, "Zoom", false, false, {}, 0, {end_idle}},
      {"Zoom", false, "Zoom", false, false, {}, 0, {unchanged}},
      {"Browser", false, "Microsoft Teams", true, false, {}, 0, {rename, "Microsoft Teams"}},
      {"Zoom", false, "Browser", true, false, {}, 0, {unchanged}},
      {"Browser", false, "Zoom", false, false, {}, 0, {switch_to, "Zoom"}},
      {"Zoom", false, "Discord", false, false, {}, 0, {switch_to, "Discord"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(meeting_transition(c.previous, c.idle, c.next, c.via_browser, c.identity_changed, c.lingering, c.highest),
              c.expected)
        << "case " << i;
  }
  const auto now = std::chrono::steady_clock::time_point{} + 1h;
  const EndedMeeting ended{"Zoom", MeetingIdentity(ProcessIdentity{1, 2}), 7, now - 5min};
  EXPECT_EQ(reusable_ended_meeting(ended, "Zoom", MeetingIdentity(ProcessIdentity{1, 2}), now, 600s), 7);
  EXPECT_EQ(reusable_ended_meeting(ended, "Zoom", MeetingIdentity(ProcessIdentity{1, 3}), now, 600s), std::nullopt);
  EXPECT_EQ(reusable_ended_meeting(ended, "Zoom", MeetingIdentity(ProcessIdentity{1, 2}), now + 6min, 600s), std::nullopt);
  EXPECT_EQ(reusable_ended_meeting(ended, "Zoom", std::nullopt, now, 600s), std::nullopt);
}

// The session over the world's database, with a clock the test moves and the events it would emit.
class MeetingSessionWorld : public CaptureWorld {
 protected:
  MeetingSessionWorld() {
    session_.emplace(MeetingSessionServices{
        .write_queue = queue_,
        .open_db = [this]() -> Task<Result<database::DatabaseHandle>> { co_return *timeline_; },
        .active = [] { return true; },
        .paused = [this] { return paused_; },
        .published = &published_,
        .emit = [this](std::string_view event, const json& payload) { events_.push_back(std::string(event) + " " + payload.dump()); },
        .clock = clock_,
    });
    run(session_->open());
  }
  void detect(std::optional<MeetingDetection> detection) { run(session_->on_detection(std::move(detection))); }
  void poll() { run(session_->poll_transcripts()); }
  void advance(std::chrono::milliseconds by) {
    clock_->advance(by);
  }
  // "id|app|ended?" of every meeting, oldest first.
  std::vector<std::string> meetings() {
    return strings("SELECT id || '|' || app_name || '|' || (ended_at IS NOT NULL) FROM meetings ORDER BY id");
  }
  void transcription(const std::string& device, const std::string& text) {
    auto write = [device, text](database::Connection& c) -> Status {
      TAVRIN_ASSIGN_OR_RETURN(auto chunk, c.prepare("INSERT INTO audio_chunks (file_path, timestamp, device_name) VALUES ('f', "
                                                    "'2026-12-28T10:00:00+00:00', ?1)"));
      TAVRIN_RETURN_IF_ERROR(chunk.bind(1, device));
      TAVRIN_RETURN_IF_ERROR(chunk.run());
      TAVRIN_ASSIGN_OR_RETURN(auto row, c.prepare("INSERT INTO audio_transcriptions (audio_chunk_id, transcription, "
                                                  "offset_index, timestamp) VALUES (?1, ?2, 0, '2026-12-28T10:00:00+00:00')"));
      TAVRIN_RETURN_IF_ERROR(row.bind(1, c.last_insert_rowid()));
      TAVRIN_RETURN_IF_ERROR(row.bind(2, text));
      return row.run();
    };
    ASSERT_TRUE(timeline_->call_blocking(write));
  }

  MeetingPublication published_;
  std::vector<std::string> events_;
  bool paused_ = false;
  // 2026-12-28T10:00:00Z
  std::shared_ptr<test::ManualClock> clock_ =
      std::make_shared<test::ManualClock>(test::ManualClock::at_unix_millis(1'798'452'000'000));
  std::optional<MeetingSession> session_;
};

TEST_F(MeetingSessionWorld, AMeetingWithAnIdentityOpensEndsAndIsContinuedWithinTheReuseWindow) {
  const MeetingDetection zoom{.app = "Zoom", .identity = MeetingIdentity(ProcessIdentity{5, 6})};
  detect(zoom);
  EXPECT_EQ(meetings(), (std::vector<std::string>{"1|Zoom|0"}));
  EXPECT_EQ(published_.current_meeting_app(), "Zoom");
  EXPECT_EQ(events_, (std::vector<std::string>{R"(capture:meeting-status {"active":true,"app_name":"Zoom"})"}));
  detect(zoom);
  EXPECT_EQ(events_.size(), 1u) << "the same pair is not sent twice";

  detect(std::nullopt);
  EXPECT_EQ(meetings(), (std::vector<std::string>{"1|Zoom|1"}));
  EXPECT_EQ(published_.current_meeting_app(), std::nullopt);
  EXPECT_EQ(events_.back(), R"(capture:meeting-status {"active":false,"app_name":null})");

  advance(5min);
  detect(zoom);
  EXPECT_EQ(meetings(), (std::vector<std::string>{"1|Zoom|0"})) << "continued";
  detect(std::nullopt);
  advance(11min);
  detect(zoom);
  EXPECT_EQ(meetings(), (std::vector<std::string>{"1|Zoom|1", "2|Zoom|0"})) << "too late to continue";
  EXPECT_EQ(strings("SELECT CAST(COUNT(*) AS TEXT) FROM ui_events WHERE kind = 'meeting_detected'"), (std::vector<std::string>{"3"}));

  detect(MeetingDetection{.app = "Zoom", .identity = MeetingIdentity(ProcessIdentity{9, 10})});
  EXPECT_EQ(meetings(), (std::vector<std::string>{"1|Zoom|1", "2|Zoom|1", "3|Zoom|0"})) << "another process";
}

TEST_F(MeetingSessionWorld, TranscriptsBecomeSegmentsAndCaptionsAndSilenceLeavesTheAppLingering) {
  paused_ = true;
  detect(MeetingDetection{.app = "Zoom"});
  EXPECT_TRUE(meetings().empty()) << "a pause opens nothing";
  paused_ = false;
  transcription("meeting::Zoom", "before the meeting");
  detect(MeetingDetection{.app = "Zoom"});
  transcription("meeting::Zoom", " hello there ");
  transcription("meeting::Zoom (system)", " \n ");
  transcription("meeting::Discord", "elsewhere");
  poll();
  EXPECT_EQ(strings("SELECT transcript FROM meeting_transcript_segments"), (std::vector<std::string>{"hello there"}));
  EXPECT_EQ(events_.back(), R"(capture:live-transcript {"speaker":"unknown","text":"hello there"})");
  EXPECT_EQ(strings("SELECT text_content FROM ui_events WHERE kind = 'meeting_transcript_segment'"),
            (std::vector<std::string>{"hello there"}));
  // The meeting's transcript as the queries read it: untrimmed texts, by device; only texts of spaces alone are
  // left out, so a line break with spaces around it stays.
  auto rows = run(memory::recall::list_meetings(*timeline_, std::nullopt, std::nullopt, 10));
  ASSERT_TRUE(rows && rows->size() == 1);
  auto transcripts = run(memory::recall::load_meeting_transcripts(*timeline_, *rows));
  ASSERT_TRUE(transcripts) << transcripts.error().what();
  const auto& lines = (*transcripts)[rows->front().id];
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], (memory::recall::MeetingTranscriptLine{"2026-12-28T10:00:00+00:00", "you", " hello there ", "meeting::Zoom"}));
  EXPECT_EQ(lines[2],
            (memory::recall::MeetingTranscriptLine{"2026-12-28T10:00:00+00:00", "them", " \n ", "meeting::Zoom (system)"}));

  // The search finds what was said, in the audio and in the meeting's events; at one time, in source order.
  auto hits = run(memory::recall::search_timeline(*timeline_, {}, "hello", 10, false));
  ASSERT_TRUE(hits) << hits.error().what();
  std::vector<std::string> found;
  for (const auto& hit : *hits) found.push_back(hit.source + " " + hit.full_text.value_or("-"));
  EXPECT_EQ(found, (std::vector<std::string>{"audio  hello there ", "ui_event hello there"}));

  for (int i = 0; i < 150; ++i) transcription("meeting::Zoom (system)", "line " + std::to_string(i));
  poll();
  EXPECT_EQ(strings("SELECT CAST(COUNT(*) AS TEXT) FROM meeting_transcript_segments"), (std::vector<std::string>{"65"}));
  poll();
  poll();
  EXPECT_EQ(strings("SELECT CAST(COUNT(*) AS TEXT) FROM meeting_transcript_segments"), (std::vector<std::string>{"151"}));

  advance(10min);
  detect(MeetingDetection{.app = "Zoom"});
  EXPECT_EQ(meetings(), (std::vector<std::string>{"1|Zoom|1"})) << "ended for silence";
  EXPECT_EQ(published_.active_meeting_app(), std::nullopt);
  EXPECT_EQ(published_.current_meeting_app(), "Zoom") << "its audio is still kept";
  detect(MeetingDetection{.app = "Zoom"});
  EXPECT_EQ(meetings().size(), 1u) << "held until something new is said";
  transcription("meeting::Zoom", "back again");
  detect(MeetingDetection{.app = "Zoom"});
  EXPECT_EQ(meetings(), (std::vector<std::string>{"1|Zoom|0"})) << "reopened within the window of a meeting without identity";

  run(session_->on_capture_off());
  EXPECT_EQ(meetings(), (std::vector<std::string>{"1|Zoom|1"}));
  EXPECT_EQ(published_.current_meeting_app(), std::nullopt);
}

TEST_F(MeetingSessionWorld, ABrowserMeetingTakesTheServiceNameAndKeepsReadingTheBrowsersAudio) {
  detect(MeetingDetection{.app = "Browser", .title = "Standup", .via_browser = true});
  detect(MeetingDetection{.app = "Microsoft Teams", .title = "Other", .via_browser = true});
  EXPECT_EQ(strings("SELECT app_name || '|' || title FROM meetings"), (std::vector<std::string>{"Microsoft Teams|Standup"}));
  EXPECT_EQ(events_.back(), R"(capture:meeting-status {"active":true,"app_name":"Microsoft Teams"})");
  transcription("meeting::Browser (system)", "from the tab");
  poll();
  EXPECT_EQ(strings("SELECT transcript FROM meeting_transcript_segments"), (std::vector<std::string>{"from the tab"}));
}

// The session keeps a timeline connection of its own while capture is off; the exit's end of the audio
// ends the session too, and with its connection closed the file's log is folded in and removed.
TEST_F(MeetingSessionWorld, TheExitEndsTheSessionAndClosesItsConnection) {
  const fs::path file = temp_.path() / "session.sqlite";
  std::promise<void> opened;
  auto was_opened = opened.get_future();
  TimelineCaptureContext context{.executor = runtime_.executor(), .clock = clock_};
  context.open_timeline_db = [&file, &opened]() -> Task<Result<database::DatabaseHandle>> {
    auto db = database::DatabaseHandle::open(file.string());
    if (db) {
      auto wal = [](database::Connection& c) { return c.exec("PRAGMA journal_mode=WAL; CREATE TABLE t (x);"); };
      EXPECT_TRUE(db->call_blocking(wal));
    }
    opened.set_value();
    co_return db;
  };
  CaptureState state;  // capture off: the session waits on its timer
  start_meeting_detector(state, context);
  test::get_or_abandon(was_opened, "the session to open its connection");
  ASSERT_TRUE(fs::exists(file.string() + "-wal"));
  end_timeline_audio(state);
  EXPECT_FALSE(fs::exists(file.string() + "-wal"));
}

}  // namespace meetings_test
}  // namespace tavrin::capture
