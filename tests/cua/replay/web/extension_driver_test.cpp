// The page driver over a scripted extension: which commands and page functions each operation sends,
// how their answers become results, and the retry loops of an actuation against a clock that moves only
// when the driver pauses.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <map>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "cua/replay/web/extension_driver.hpp"
#include "cua/replay/web/upload_files.hpp"
#include "support/manual_clock.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::cua::replay {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ScriptedLink : public PageLink {
 public:
  // Answers by page-function name (for "call") or command name; the last answer of a list repeats. A
  // name with no answers gets a failed request.
  std::map<std::string, std::deque<Result<PageReply>>> answers;
  std::vector<Json> sent;  // every command, with "limit_ms" added
  std::string browser;
  int sinks_installed = 0;
  int sinks_removed = 0;

  void answer(const std::string& name, std::initializer_list<std::string> values) {
    for (const std::string& value : values) answers[name].push_back(PageReply{.ok = true, .value = value});
  }

  Task<Result<PageReply>> request(Json command, std::chrono::milliseconds limit) override {
    const std::string name = command["cmd"] == "call" ? command["func"].get<std::string>() : command["cmd"].get<std::string>();
    command["limit_ms"] = limit.count();
    sent.push_back(command);
    auto found = answers.find(name);
    if (found == answers.end() || found->second.empty()) co_return fail("browser connection closed");
    Result<PageReply> reply = found->second.front();
    if (found->second.size() > 1) found->second.pop_front();
    co_return reply;
  }
  std::string current_browser_name() const override { return browser; }
  std::shared_ptr<DomReceiver> install_dom_sink() override;
  void remove_dom_sink() override { ++sinks_removed; }

  // The names asked for, in order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const Json& c : sent) out.push_back(c["cmd"] == "call" ? c["func"].get<std::string>() : c["cmd"].get<std::string>());
    return out;
  }
};

class QueueReceiver : public DomReceiver {
 public:
  std::deque<DomSinkMessage> messages;
  bool closed = false;
  Task<std::optional<DomSinkMessage>> next() override {
    if (closed || messages.empty()) co_return std::nullopt;
    DomSinkMessage message = messages.front();
    messages.pop_front();
    co_return message;
  }
  void close() override { closed = true; }
};

std::shared_ptr<DomReceiver> ScriptedLink::install_dom_sink() {
  ++sinks_installed;
  auto receiver = std::make_shared<QueueReceiver>();
  receiver->messages.push_back(RecordingStatus{"capturing"});
  return receiver;
}

// A clock that moves only by the driver's pauses.
struct DriverRig {
  std::shared_ptr<ScriptedLink> link = std::make_shared<ScriptedLink>();
  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<std::string> warnings;
  std::atomic<bool> stop{false};
  std::size_t stop_at_pause = 0;  // the user stops the replay during this pause, 1-based; 0: never
  std::unique_ptr<ExtensionDriver> driver;

  DriverRig() {
    PageDriverTimings timings;
    timings.clock = clock;
    timings.sleep = [this](std::chrono::milliseconds d) -> Task<void> {
      pauses.push_back(d);
      clock->advance(d);
      if (pauses.size() == stop_at_pause) stop = true;
      co_return;
    };
    driver = std::make_unique<ExtensionDriver>(
        link, ExtensionDriverOptions{.timings = timings, .stop_flag = &stop,
                                     .warn = [this](std::string_view line) { warnings.emplace_back(line); }});
  }

  Result<bool> actuate(PageAction action, DomSelector dom = {.css = "#x"}) {
    return run_current_thread(driver->actuate(std::move(action), std::move(dom)));
  }
};

TEST(ExtensionDriverAnswers, CoordinatePairsAndAnswerWords) {
  using Pair = std::optional<std::pair<double, double>>;
  EXPECT_EQ(parse_coordinate_pair(" 1280 , 720 "), (Pair{{1280, 720}}));
  EXPECT_EQ(parse_coordinate_pair("-1.5e2,+3"), (Pair{{-150, 3}}));
  EXPECT_EQ(parse_coordinate_pair("1280 720"), Pair{});
  EXPECT_EQ(parse_coordinate_pair("1280,wide"), Pair{});
  EXPECT_EQ(parse_coordinate_pair("inf,1"), Pair{});
  EXPECT_EQ(parse_rect_answer("rect:10,20:Paris"), (Pair{{10, 20}}));
  EXPECT_EQ(parse_rect_answer("rect:10,20"), (Pair{{10, 20}}));
  EXPECT_EQ(parse_rect_answer("rect:"), Pair{});

  for (const char* ok : {"ok", "ok:", "ok:clicked"}) EXPECT_TRUE(is_ok_answer(ok)) << ok;
  for (const char* no : {"OK", "okay", "o"}) EXPECT_FALSE(is_ok_answer(no)) << no;
  for (const char* nf : {"", "not_found", "not_found:", "not_found: #x"}) EXPECT_TRUE(is_not_found_answer(nf)) << nf;
  for (const char* no : {"not_foundX", "NOT_FOUND"}) EXPECT_FALSE(is_not_found_answer(no)) << no;
}

TEST(ExtensionDriverAnswers, UploadNamesAndTypes) {
  struct Case {
    const char* path;
    const char* name;
    const char* mime;
  };
  const Case cases[] = {
      {"/tmp/a.PDF", "a.PDF", "application/pdf"}, {"/tmp/photo.JPEG", "photo.JPEG", "image/jpeg"},
      {"/tmp/d.json", "d.json", "application/octet-stream"}, {"/tmp/x/..", "upload.bin", "application/octet-stream"},
      {"/tmp/.csv", ".csv", "application/octet-stream"}, {"/tmp/t.csv", "t.csv", "text/csv"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(upload_file_name(c.path), c.name) << c.path;
    EXPECT_EQ(mime_type_for_path(c.path), c.mime) << c.path;
  }
}

TEST(ExtensionDriverOperations, CommandsAndTheirAnswers) {
  DriverRig rig;
  ScriptedLink& link = *rig.link;
  link.answer("__tavrinViewport", {"1280, 720"});
  link.answers["navigate"].push_back(PageReply{.ok = true, .value = "unverified"});
  link.answers["screenshot"].push_back(PageReply{.ok = true, .value = "not base64!"});
  link.answers["__tavrinReadBack"] = {PageReply{.ok = true}, PageReply{.ok = false}};
  link.answer("__tavrinClickAt", {"OK"});
  link.answer("__tavrinElementPresent", {"yes"});

  EXPECT_EQ(run_current_thread(rig.driver->viewport()), (std::pair{1280.0, 720.0}));
  EXPECT_TRUE(run_current_thread(rig.driver->navigate("https://a.test/")));
  ASSERT_EQ(rig.warnings.size(), 1u);
  EXPECT_EQ(rig.warnings[0], "cua::web: navigated to https://a.test/ but could not confirm it — the browser withheld "
                             "the tab URL (on Safari: the extension has no access to this site yet)");
  EXPECT_EQ(run_current_thread(rig.driver->screenshot()), std::nullopt);
  EXPECT_EQ(run_current_thread(rig.driver->tab_info()), "");  // a failed request
  EXPECT_FALSE(run_current_thread(rig.driver->focus()));
  auto absent = run_current_thread(rig.driver->read_back({.css = "#a"}));
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, std::nullopt);
  auto refused = run_current_thread(rig.driver->read_back({.css = "#a"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "read_back failed");
  EXPECT_FALSE(run_current_thread(rig.driver->click_at(1, 2)));
  EXPECT_TRUE(run_current_thread(rig.driver->element_present({.css = "#a"})));

  // Page functions live 5 seconds, the extension's own commands and the read-back 20.
  std::map<std::string, long> limits;
  for (const Json& c : link.sent) limits[c["cmd"] == "call" ? c["func"].get<std::string>() : c["cmd"].get<std::string>()] = c["limit_ms"];
  EXPECT_EQ(limits["__tavrinViewport"], 5000);
  EXPECT_EQ(limits["__tavrinReadBack"], 20000);
  EXPECT_EQ(limits["navigate"], 20000);
  EXPECT_EQ(link.sent[0]["args"], Json::array());
  EXPECT_EQ(link.sent.back()["args"], Json::parse(R"([{"css":"#a"}])"));
}

TEST(ExtensionDriverOperations, ArmingKeepsOrDropsTheSink) {
  DriverRig rig;
  EXPECT_EQ(run_current_thread(rig.driver->next_dom_message()), std::nullopt);  // never armed

  rig.link->answers["arm"] = {PageReply{.ok = false}};
  auto refused = run_current_thread(rig.driver->arm());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "arm failed");
  EXPECT_EQ(rig.link->sinks_removed, 1);
  EXPECT_EQ(run_current_thread(rig.driver->next_dom_message()), std::nullopt);

  rig.link->answers["arm"] = {PageReply{.ok = true, .value = "armed_no_page"}};
  auto armed = run_current_thread(rig.driver->arm());
  ASSERT_TRUE(armed);
  EXPECT_FALSE(*armed);
  ASSERT_EQ(rig.warnings.size(), 1u);
  EXPECT_TRUE(rig.warnings[0].starts_with("cua::web: armed, but the extension cannot script this page"));
  auto message = run_current_thread(rig.driver->next_dom_message());
  ASSERT_TRUE(message);
  EXPECT_EQ(std::get<RecordingStatus>(*message).state, "capturing");
}

TEST(ExtensionDriverOperations, WaitingLoopsCountTheirChecksAndPauses) {
  DriverRig rig;
  rig.link->answer("__tavrinReadyState", {"Complete"});
  run_current_thread(rig.driver->wait_ready());
  EXPECT_EQ(rig.link->sent.size(), 20u);
  EXPECT_EQ(rig.pauses, std::vector<std::chrono::milliseconds>(21, 150ms));

  DriverRig absent;
  absent.link->answer("__tavrinElementPresent", {"no"});
  EXPECT_FALSE(run_current_thread(absent.driver->wait_for_element({.css = "#a"})));
  EXPECT_EQ(absent.link->sent.size(), 8u);
  EXPECT_EQ(absent.pauses.size(), 7u);

  DriverRig stopped;
  stopped.stop = true;
  stopped.link->answer("__tavrinElementPresent", {"no"});
  EXPECT_FALSE(run_current_thread(stopped.driver->wait_for_element({.css = "#a"})));
  EXPECT_EQ(stopped.link->sent.size(), 1u);
  EXPECT_TRUE(stopped.pauses.empty());
}

// A stop of the replay ends the wait for a page that never finishes loading at its next look: asked
// before, nothing is asked; asked during a pause, the page is not asked again.
TEST(ExtensionDriverOperations, AStopEndsTheWaitForThePage) {
  DriverRig before;
  before.stop = true;
  before.link->answer("__tavrinReadyState", {"loading"});
  run_current_thread(before.driver->wait_ready());
  EXPECT_TRUE(before.link->sent.empty());
  EXPECT_TRUE(before.pauses.empty());

  DriverRig during;
  during.stop_at_pause = 3;
  during.link->answer("__tavrinReadyState", {"loading"});
  run_current_thread(during.driver->wait_ready());
  EXPECT_EQ(during.link->sent.size(), 2u);
  EXPECT_EQ(during.pauses.size(), 3u);
}

TEST(ExtensionDriverActuation, FlowsAskThePageInOrder) {
  const DomSelector plain{.css = "#x"};
  const DomSelector option{.css = "li", .role = "option"};
  const DomSelector combo{.css = "#c", .ancestors = {"<div role='combobox'>"}, .tag = "input"};
  struct Case {
    const char* name;
    PageAction action;
    DomSelector dom;
    std::map<std::string, std::vector<std::string>> answers;
    bool result;
    std::vector<std::string> asked;  // in order; empty: not checked
    std::size_t pauses = 0;
  };
  const std::vector<Case> cases = {
      {"click at the located point", Click{}, plain, {{"__tavrinLocateRect", {"10,20"}}, {"__tavrinPointerClickAt", {"ok"}}},
       true, {"__tavrinLocateRect", "__tavrinPointerClickAt"}},
      {"skip goes to the page click", Click{}, plain, {{"__tavrinLocateRect", {"skip"}}, {"__tavrinActuate", {"ok:done"}}},
       true, {"__tavrinLocateRect", "__tavrinActuate"}},
      {"failed pointer click falls back", Click{}, plain,
       {{"__tavrinLocateRect", {"1,2"}}, {"__tavrinPointerClickAt", {"no"}}, {"__tavrinActuate", {"okay"}}}, false,
       {"__tavrinLocateRect", "__tavrinPointerClickAt", "__tavrinActuate"}},
      {"element never located: retries to the deadline, then one page click", Click{}, plain,
       {{"__tavrinLocateRect", {"not_found"}}, {"__tavrinActuate", {"not_found"}}}, false, {}, 23},
      {"plain fill never asks about comboboxes", Type{.text = "a", .plain = true}, combo,
       {{"__tavrinInsertText", {"typed"}}}, true, {"__tavrinInsertText"}},
      {"insert answered select goes to change", Type{.text = "a", .submit = true}, plain,
       {{"__tavrinIsCombobox", {"no"}}, {"__tavrinInsertText", {"select"}}, {"__tavrinActuate", {"ok"}}}, true,
       {"__tavrinIsCombobox", "__tavrinInsertText", "__tavrinActuate"}},
      {"insert answered otherwise fails at once", Type{.text = "a"}, plain,
       {{"__tavrinIsCombobox", {"no"}}, {"__tavrinInsertText", {"readonly"}}}, false, {"__tavrinIsCombobox", "__tavrinInsertText"}},
      {"key retried once not found", Key{.key = "Enter"}, plain, {{"__tavrinPressKey", {"not_found:", "ok"}}}, true,
       {"__tavrinPressKey", "__tavrinPressKey"}, 1},
      {"key with a near miss of not_found", Key{.key = "Enter"}, plain, {{"__tavrinPressKey", {"not_foundX"}}}, false,
       {"__tavrinPressKey"}},
      {"add row clicks once", AddRow{}, plain, {{"__tavrinAddRowRect", {"", "5,5"}}, {"__tavrinPointerClickAt", {"no"}}},
       false, {"__tavrinAddRowRect", "__tavrinAddRowRect", "__tavrinPointerClickAt"}, 1},
      {"list option on the first click", Click{}, option, {{"__tavrinActuate", {"ok"}}}, true, {"__tavrinActuate"}},
      {"list option: four misses, a filter that did not type, a page click", Click{}, option,
       {{"__tavrinActuate", {"no", "no", "no", "no", "ok"}}, {"__tavrinComboFilter", {"nothing"}}}, true,
       {"__tavrinActuate", "__tavrinActuate", "__tavrinActuate", "__tavrinActuate", "__tavrinComboFilter", "__tavrinActuate"}, 3},
      {"list option committed by enter", Click{}, option,
       {{"__tavrinActuate", {"no"}}, {"__tavrinComboFilter", {"typed"}}, {"__tavrinComboCommitRect", {"enter"}},
        {"__tavrinMenuOpen", {"no"}}},
       true, {}, 4},
      {"combobox resolved at a rectangle", Type{.text = "Paris"}, combo,
       {{"__tavrinInsertText", {"typed"}}, {"__tavrinComboResolve", {"pending", "rect:4,5:Paris"}},
        {"__tavrinPointerClickAt", {"ok"}}, {"__tavrinMenuOpen", {"no"}}},
       true, {"__tavrinInsertText", "__tavrinComboResolve", "__tavrinComboResolve", "__tavrinPointerClickAt", "__tavrinMenuOpen"}, 2},
      {"combobox gives up and reads the field back", Type{.text = "Paris"}, combo,
       {{"__tavrinInsertText", {"typed"}}, {"__tavrinComboResolve", {"PENDING"}}, {"__tavrinDismissOpen", {""}},
        {"__tavrinReadBack", {" Paris "}}},
       true, {"__tavrinInsertText", "__tavrinComboResolve", "__tavrinDismissOpen", "__tavrinReadBack"}, 1},
  };
  for (const Case& c : cases) {
    DriverRig rig;
    for (const auto& [name, values] : c.answers) {
      for (const std::string& value : values) rig.link->answers[name].push_back(PageReply{.ok = true, .value = value});
    }
    const Result<bool> done = rig.actuate(c.action, c.dom);
    ASSERT_TRUE(done) << c.name << ": " << done.error().what();
    EXPECT_EQ(*done, c.result) << c.name;
    if (!c.asked.empty()) {
      EXPECT_EQ(rig.link->names(), c.asked) << c.name;
    }
    EXPECT_EQ(rig.pauses.size(), c.pauses) << c.name;
  }

  // The option click carries neither value nor submit; the page click of the click flow carries both.
  DriverRig listed;
  listed.link->answer("__tavrinActuate", {"ok"});
  ASSERT_TRUE(listed.actuate(Click{}, option));
  EXPECT_EQ(listed.link->sent[0]["args"], Json::parse(R"([{"type":"click","selector":{"css":"li","role":"option"}}])"));
  DriverRig skipped;
  skipped.link->answer("__tavrinLocateRect", {"skip"});
  skipped.link->answer("__tavrinActuate", {"ok"});
  ASSERT_TRUE(skipped.actuate(Click{}, plain));
  EXPECT_EQ(skipped.link->sent[1]["args"],
            Json::parse(R"([{"type":"click","selector":{"css":"#x"},"value":"","submit":false}])"));

  // A combobox is never submitted while its choice is still open, and a field that cannot be read back
  // after the resolve gave up is not filled.
  DriverRig unread;
  unread.link->answer("__tavrinInsertText", {"typed"});
  unread.link->answer("__tavrinComboResolve", {"none"});
  unread.link->answer("__tavrinDismissOpen", {""});
  EXPECT_EQ(unread.actuate(Type{.text = "Paris", .submit = true}, combo), false);
  EXPECT_EQ(unread.link->sent[0]["args"], Json::parse(R"([{"css":"#c","ancestors":["<div role='combobox'>"],"tag":"input"},"Paris",false])"));
  EXPECT_EQ(unread.link->names().back(), "__tavrinReadBack");
}

// A selector that cannot be written as JSON ends an action that names the element with the encoding
// error, before the page is asked; an added row names no element and still goes to the page.
TEST(ExtensionDriverActuation, ASelectorThatCannotBeWrittenIsAnError) {
  const DomSelector unwritable{.css = "#\xff"};
  const std::vector<PageAction> naming = {Click{}, Type{.text = "a", .plain = true}, Type{.text = "a"},
                                          Key{.key = "Enter"}};
  for (const PageAction& action : naming) {
    DriverRig rig;
    rig.link->answer("__tavrinLocateRect", {"1,2"});
    rig.link->answer("__tavrinPointerClickAt", {"ok"});
    rig.link->answer("__tavrinInsertText", {"typed"});
    rig.link->answer("__tavrinIsCombobox", {"no"});
    rig.link->answer("__tavrinPressKey", {"ok"});
    const Result<bool> done = rig.actuate(action, unwritable);
    ASSERT_FALSE(done) << action.index();
    EXPECT_TRUE(done.error().message().starts_with("encode selector: ")) << done.error().message();
    EXPECT_TRUE(rig.link->sent.empty()) << action.index();
  }

  DriverRig row;
  row.link->answer("__tavrinAddRowRect", {"5,5"});
  row.link->answer("__tavrinPointerClickAt", {"ok"});
  const Result<bool> added = row.actuate(AddRow{}, unwritable);
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_TRUE(*added);
}

TEST(ExtensionDriverActuation, StopFlagEndsRetriesWithoutPausing) {
  DriverRig rig;
  rig.stop = true;
  rig.link->answer("__tavrinPressKey", {"not_found"});
  EXPECT_EQ(rig.actuate(Key{.key = "Tab"}), false);
  EXPECT_EQ(rig.link->sent.size(), 1u);
  EXPECT_TRUE(rig.pauses.empty());
}

TEST(ExtensionDriverActuation, FilesGoInChunksAndEndAtTheInput) {
  test::TempDir temp("tavrin-upload");
  auto write = [&](const char* name, std::size_t size) {
    const auto path = temp.path() / name;
    std::ofstream(path, std::ios::binary) << std::string(size, 'z');
    return path.string();
  };
  const std::string empty = write("empty.txt", 0);
  const std::string big = write("big.bin", kUploadChunkBytes + 1);

  DriverRig rig;
  for (const char* name : {"file_begin", "file_chunk"}) rig.link->answers[name].push_back(PageReply{.ok = true});
  rig.link->answers["file_end"] = {PageReply{.ok = false, .error = "not_found"}, PageReply{.ok = true}};
  EXPECT_EQ(rig.actuate(SetFiles{.paths = {empty, big}}), true);
  EXPECT_EQ(rig.link->names(), (std::vector<std::string>{"file_begin", "file_end", "file_end", "file_begin", "file_chunk",
                                                         "file_chunk", "file_end"}));
  EXPECT_EQ(rig.link->sent[0]["chunks"], 0);
  EXPECT_EQ(rig.link->sent[0]["mime"], "text/plain");
  EXPECT_EQ(rig.link->sent[3]["chunks"], 2);
  EXPECT_EQ(rig.link->sent[5]["seq"], 1);
  EXPECT_EQ(rig.link->sent[5]["b64"], "eg==");
  EXPECT_EQ(rig.link->sent[6]["selector"], Json::parse(R"({"css":"#x"})"));
  EXPECT_EQ(rig.pauses.size(), 1u);

  DriverRig none;
  EXPECT_EQ(none.actuate(SetFiles{}), true);
  EXPECT_TRUE(none.link->sent.empty());

  DriverRig second_refused;
  second_refused.link->answers["file_begin"] = {PageReply{.ok = true}, PageReply{.ok = false}};
  second_refused.link->answers["file_end"] = {PageReply{.ok = true}};
  EXPECT_EQ(second_refused.actuate(SetFiles{.paths = {empty, empty}}), false);

  DriverRig other_error;
  other_error.link->answers["file_begin"] = {PageReply{.ok = true}};
  other_error.link->answers["file_end"] = {PageReply{.ok = false, .error = "no input"}};
  EXPECT_EQ(other_error.actuate(SetFiles{.paths = {empty}}), false);
  EXPECT_TRUE(other_error.pauses.empty());

  DriverRig missing;
  EXPECT_FALSE(missing.actuate(SetFiles{.paths = {(temp.path() / "gone.pdf").string()}}));
  EXPECT_TRUE(missing.link->sent.empty());
}

// What the page may be sent is what the read policy opens: a FIFO or a device would hang the read or
// fill memory, so both are refused before anything goes out; a link to a plain file still uploads it.
TEST(ExtensionDriverActuation, FilesAreOpenedThroughTheReadPolicy) {
  test::TempDir temp("tavrin-upload");
  const fs::path fifo = temp.path() / "pipe.pdf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path real = temp.path() / "real.txt";
  std::ofstream(real) << "abc";
  const fs::path link = temp.path() / "link.txt";
  fs::create_symlink(real, link);

  for (const std::string& path : {fifo.string(), std::string("/dev/zero"), temp.path().string()}) {
    DriverRig rig;
    rig.link->answers["file_begin"] = {PageReply{.ok = true}};
    const Result<bool> sent = rig.actuate(SetFiles{.paths = {path}});
    ASSERT_FALSE(sent) << path;
    EXPECT_NE(sent.error().what().find(path), std::string::npos) << sent.error().what();
    EXPECT_TRUE(rig.link->sent.empty()) << path;
  }

  DriverRig rig;
  for (const char* name : {"file_begin", "file_chunk", "file_end"}) rig.link->answers[name].push_back(PageReply{.ok = true});
  EXPECT_EQ(rig.actuate(SetFiles{.paths = {link.string()}}), true);
  EXPECT_EQ(rig.link->sent[0]["name"], "link.txt");
  EXPECT_EQ(rig.link->sent[1]["b64"], "YWJj");
}

// An imported workflow's upload of a credentials file is refused on the file actually opened, with a
// code the run stops on; the same file from the user's own recording goes out.
TEST(ExtensionDriverActuation, ImportedUploadsAreHeldToTheUploadRule) {
  test::TempDir temp("tavrin-upload");
  const fs::path home = temp.path() / "home";
  fs::create_directories(home / "keys");
  std::ofstream(home / "keys" / "id_rsa") << "secret";
  // A harmless name that leads to the key: the rule judges where the file really lies.
  fs::create_symlink(home / "keys" / "id_rsa", home / "photo.png");

  for (const fs::path& path : {home / "keys" / "id_rsa", home / "photo.png"}) {
    DriverRig imported;
    const Result<bool> sent =
        imported.actuate(SetFiles{.paths = {path.string()}, .rule = {.origin = WorkflowOrigin::imported, .home = home}});
    ASSERT_FALSE(sent) << path;
    EXPECT_EQ(sent.error().code(), kUploadRefusedCode);
    EXPECT_EQ(sent.error().what(), "Won't upload " + path.string() +
                                       ": this workflow was imported, and the file looks like a key or credentials "
                                       "file. To send this file, record the upload step again yourself.");
    EXPECT_TRUE(imported.link->sent.empty());
  }

  DriverRig recorded;
  for (const char* name : {"file_begin", "file_chunk", "file_end"}) recorded.link->answers[name].push_back(PageReply{.ok = true});
  EXPECT_EQ(recorded.actuate(SetFiles{.paths = {(home / "keys" / "id_rsa").string()}, .rule = {.home = home}}), true);
  EXPECT_EQ(recorded.link->names(), (std::vector<std::string>{"file_begin", "file_chunk", "file_end"}));
}

}  // namespace
}  // namespace tavrin::cua::replay
