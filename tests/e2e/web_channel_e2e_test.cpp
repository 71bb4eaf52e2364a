// The signed-in program's browser channel over tavrin-bridge: the hub and its rendezvous file at start, the
// host manifests, and the status and repair commands; then headless Chromium with the companion extension
// reaching the running program's hub through the host it registered, and a web workflow replayed on a
// page of a loopback fixture.
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "desktop_program.hpp"
#include "fakes/fake_http_server.hpp"
#include "support/eventually.hpp"
#include "support/peer.hpp"
#include "support/run_program.hpp"
#include "support/stored_session.hpp"
#include "support/xvfb.hpp"

namespace tavrin::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kStoreId = "abcdefghijklmnopabcdefghijklmnop";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class WebChannel : public SignedInDesktopTest {
 protected:
  WebChannel() : SignedInDesktopTest("web-channel-e2e", {{"DISPLAY", ""}, {"TAVRIN_STORE_EXTENSION_ID", kStoreId}}) {}

  fs::path home() const { return env_.at("HOME"); }
  fs::path rendezvous() const { return home() / ".tavrin" / "webchannel.json"; }
  std::vector<fs::path> manifests() const {
    const fs::path config = env_.at("XDG_CONFIG_HOME");
    return {home() / ".tavrin" / "nmhost-manifest.json",
            config / "microsoft-edge/NativeMessagingHosts/com.tavrin.nmhost.json",
            config / "google-chrome/NativeMessagingHosts/com.tavrin.nmhost.json",
            config / "chromium/NativeMessagingHosts/com.tavrin.nmhost.json"};
  }
  json command(const std::string& name) {
    const json answer = bridge({name, "{}"});
    EXPECT_EQ(answer.value("ok", false), true) << name << " " << answer.dump();
    return answer.value("result", json());
  }
};

TEST_F(WebChannel, StartsTheHubRegistersTheHostAndAnswersItsCommands) {
  ASSERT_TRUE(test::eventually([&] { return fs::exists(manifests().back()) && fs::exists(rendezvous()); }));
  const std::string text = read_text(rendezvous());
  const json record = json::parse(text);
  ASSERT_EQ(record.size(), 3u) << text;
  const std::string secret = record.value("secret", "");
  const int port = record.value("port", 0);
  EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{64}"))) << text;
  EXPECT_EQ(text, "{\n  \"v\": 2,\n  \"port\": " + std::to_string(port) + ",\n  \"secret\": \"" + secret + "\"\n}");
  struct stat file{};
  struct stat folder{};
  ASSERT_EQ(::stat(rendezvous().c_str(), &file), 0);
  ASSERT_EQ(::stat(rendezvous().parent_path().c_str(), &folder), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  // A start-up detail, kept in the log file.
  const fs::path log = profile() / "logs" / "tavrin.log";
  ASSERT_TRUE(test::eventually([&] {
    return read_text(log).find("cua::web: extension hub listening on 127.0.0.1:" + std::to_string(port) + "\n") !=
           std::string::npos;
  })) << read_text(err_);
  EXPECT_EQ(read_text(err_).find("extension hub listening"), std::string::npos) << read_text(err_);

  const std::string host = test::built_program("tavrin-nmhost").string();
  const std::string manifest = "{\n  \"name\": \"com.tavrin.nmhost\",\n  \"description\": \"Tavrin browser channel native "
                               "host\",\n  \"path\": \"" + host + "\",\n  \"type\": \"stdio\",\n  \"allowed_origins\": "
                               "[\n    \"chrome-extension://" + std::string(kStoreId) + "/\"\n  ]\n}";
  for (const fs::path& each : manifests()) EXPECT_EQ(read_text(each), manifest) << each;

  const json disconnected = {{"hub_running", true}, {"store_url", nullptr}, {"browsers", {
      {{"browser", "edge"}, {"label", "Microsoft Edge"}, {"registered", true}, {"connected", false}},
      {{"browser", "chrome"}, {"label", "Google Chrome"}, {"registered", true}, {"connected", false}}}}};
  EXPECT_EQ(command("web_channel_status"), disconnected);

  // A repair rewrites the same bytes: the running hub's port and secret, the same manifests.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(command("web_channel_register"), disconnected);
    EXPECT_EQ(read_text(rendezvous()), text);
    for (const fs::path& each : manifests()) EXPECT_EQ(read_text(each), manifest) << each;
  }
}

// The development extension's id, from the companion extension's fixed key.
constexpr const char* kTestExtensionId = "jfbkelboapaccfamkibcicbdheagfaee";

// A form whose button tells the fixture server what the name field held.
constexpr const char* kSignUpPage = R"html(<!doctype html>
<html><head><title>Sign up</title></head><body>
<input id="name" type="text">
<button id="save" onclick="fetch('/saved?name=' + encodeURIComponent(document.getElementById('name').value))">Save</button>
</body></html>)html";

// The running program on a screen of its own (a replay needs one), with headless Chromium started on the
// program's private HOME and the chromium folder where the program registered its host; Chromium is
// stopped by its pid and the folders go with the program's.
class WebChannelWithChromium : public SignedInDesktopTest {
 protected:
  WebChannelWithChromium() : SignedInDesktopTest("web-chromium-e2e") {}
  void SetUp() override {
    TAVRIN_NEED_PROGRAMS({"chromium", "chromium"});
    if (auto why = test::Xvfb::missing()) TAVRIN_PEER_MISSING(*why);
    screen_.emplace();
    auto root = make_private_root("web-chromium-e2e");
    ASSERT_TRUE(root) << root.error().what();
    root_ = *root;
    ASSERT_NO_FATAL_FAILURE(test::sign_in_saved_account(root_, kAccount));
    env_ = desktop_environment(root_, std::nullopt);
    env_["DISPLAY"] = screen_->display();
    env_["TAVRIN_TRUST_DEV_EXTENSION"] = "1";
    env_["TAVRIN_API_BASE_URL"] = "https://127.0.0.1:9";
    err_ = root_ / "desktop.err";
    auto child = start_desktop_program(root_, env_, err_);
    ASSERT_TRUE(child) << child.error().what();
    desktop_.emplace(std::move(*child));

    const fs::path chromium_dir = fs::path(env_.at("XDG_CONFIG_HOME")) / "chromium";
    ASSERT_TRUE(test::eventually([&] {
      return fs::exists(chromium_dir / "NativeMessagingHosts" / "com.tavrin.nmhost.json") &&
             fs::exists(fs::path(env_.at("HOME")) / ".tavrin" / "webchannel.json");
    }));
    pages_.on("GET", "/signup.html", {.headers = {{"Content-Type", "text/html"}}, .body = kSignUpPage});
    pages_.on("GET", "/saved", {.body = "saved"});

    // Chromium starts the host with its own environment: the program's HOME, so the host finds the
    // program's rendezvous file.
    std::map<std::string, std::string> browser_env = env_;
    browser_env.erase("DISPLAY");
    // Chromium keeps its single-instance socket in a folder of the temporary folder and leaves it there
    // when it is ended: inside the test's own folder, it goes with it.
    fs::create_directories(root_ / "tmp");
    browser_env["TMPDIR"] = (root_ / "tmp").string();
    // The folder the program answers, as a user loads it: the one the build put beside the programs.
    const json folder = call("web_channel_extension_dir");
    ASSERT_TRUE(folder.value("ok", false)) << folder.dump();
    ASSERT_TRUE(folder["result"].is_string()) << folder.dump();
    const std::string extension = folder["result"].get<std::string>();
    ASSERT_EQ(fs::canonical(extension), fs::canonical(test::built_program("Tavrin").parent_path() / "resources" /
                                                      "browser-extension"));
    platform::ProcessOptions options{
        .program = "chromium",
        .args = {"--headless=new", "--no-sandbox", "--disable-gpu", "--user-data-dir=" + chromium_dir.string(),
                 "--load-extension=" + extension, "--disable-extensions-except=" + extension, "--no-first-run",
                 "about:blank"},
        .env = browser_env,
        .death_signal = SIGTERM,
    };
    auto started = test::spawn_logging_to(options, root_ / "chromium.log");
    ASSERT_TRUE(started) << started.error().what();
    chromium_.emplace(std::move(*started));
  }
  void TearDown() override {
    if (chromium_) {
      (void)chromium_->kill(SIGTERM);
      if (!chromium_->wait_for(std::chrono::seconds(20))) (void)chromium_->kill(SIGKILL);
    }
    if (HasFailure()) {
      std::cerr << "chromium:\n" << read_text(root_ / "chromium.log") << "\nthe host's log:\n"
                << read_text(fs::path(env_.at("HOME")) / ".tavrin" / "nmhost.log") << "\nits manifest:\n"
                << read_text(fs::path(env_.at("XDG_CONFIG_HOME")) / "chromium" / "NativeMessagingHosts" /
                             "com.tavrin.nmhost.json")
                << "\n";
    }
    SignedInDesktopTest::TearDown();
    screen_.reset();
  }
  json call(const std::string& command, const json& args = json::object()) { return bridge({command, args.dump()}); }

  std::optional<test::Xvfb> screen_;
  test::FakeHttpServer pages_{};
  std::optional<platform::ChildProcess> chromium_;
};

TEST_F(WebChannelWithChromium, ChromeConnectsThroughTheRegisteredHostAndAWebWorkflowReplaysOnItsPage) {
  const json connected = {{"hub_running", true}, {"store_url", nullptr}, {"browsers", {
      {{"browser", "edge"}, {"label", "Microsoft Edge"}, {"registered", true}, {"connected", false}},
      {{"browser", "chrome"}, {"label", "Google Chrome"}, {"registered", true}, {"connected", true}}}}};
  json status;
  ASSERT_TRUE(test::eventually([&] {
    status = call("web_channel_status").value("result", json());
    return status == connected;
  }, std::chrono::seconds(60))) << status.dump();
  const std::string log = read_text(fs::path(env_.at("HOME")) / ".tavrin" / "nmhost.log");
  EXPECT_NE(log.find(std::string("start (origin=chrome-extension://") + kTestExtensionId + "/)"), std::string::npos)
      << log;

  // Recorded in Chrome: open the page, type a name into its field, press its button.
  const std::string url = pages_.url("/signup.html");
  const json workflow{
      {"name", "signup"},
      {"steps", json::array({
          json{{"actionType", "navigate"}, {"app", "chrome"}, {"hint", "Open the sign-up page"}, {"typedText", url}},
          json{{"actionType", "type"}, {"app", "chrome"}, {"hint", "Type the name"}, {"typedText", "Alice"},
               {"selector", {{"url", url}, {"dom", {{"css", "#name"}, {"tag", "input"}}}}}},
          json{{"actionType", "click"}, {"app", "chrome"}, {"hint", "Press Save"},
               {"selector", {{"url", url}, {"dom", {{"css", "#save"}, {"tag", "button"}, {"text", "Save"}}}}}},
      })}};
  const fs::path marks = profile() / "skills" / "signup" / ".tavrin";
  fs::create_directories(marks);
  std::ofstream(marks / "steps.txt") << "Workflow: signup\nRecorded at 2026-01-01 00:00:00\n\n1. Open\n2. Type\n3. Save";
  std::ofstream(marks / "workflow.json") << workflow.dump(2);

  const json answer = call("replay_workflow", {{"name", "signup"}, {"context", ""}});
  ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
  const json snapshots = call("workflow_replay_snapshots").value("result", json());
  EXPECT_EQ(answer["result"]["status"], "success") << answer.dump() << "\n" << snapshots.dump();
  EXPECT_EQ(answer["result"]["completedStepCount"], 3) << answer.dump();
  const std::string logs = snapshots.dump();
  EXPECT_EQ(logs.find("DOM channel unavailable"), std::string::npos) << logs;

  // The page itself said what its field held when the button was pressed.
  ASSERT_TRUE(test::eventually([&] {
    for (const test::RecordedRequest& request : pages_.requests()) {
      if (request.target == "/saved?name=Alice") return true;
    }
    return false;
  })) << logs;
}

// A form fill as the extension records it in Chrome (open the page, click the name field, type into it,
// press Save), left in the draft by a capture that ended, goes through the program's own synthesis and
// saving, and its replay fills the one field: the page saves the typed name.
TEST_F(WebChannelWithChromium, ARecordedClickTypeAndSaveOnAFormReplaysTheTypedName) {
  ASSERT_TRUE(test::eventually([&] {
    const json status = call("web_channel_status").value("result", json());
    for (const json& browser : status.value("browsers", json::array())) {
      if (browser.value("browser", "") == "chrome" && browser.value("connected", false)) return true;
    }
    return false;
  }, std::chrono::seconds(60)));
  const std::string url = pages_.url("/signup.html");
  const auto action = [&](const char* type, json selector, json typed) {
    return json{{"timestamp", "2026-01-01T00:00:00Z"}, {"app", "chrome"},  {"action_type", type},
                {"element_role", nullptr},            {"element_label", nullptr}, {"typed_text", std::move(typed)},
                {"key_name", nullptr},                {"selector", std::move(selector)}};
  };
  const json name_field = {{"url", url}, {"dom", {{"css", "#name"}, {"tag", "input"}}}};
  const json save = {{"url", url}, {"dom", {{"css", "#save"}, {"tag", "button"}, {"text", "Save"}}}};
  const json stored = {
      {"schemaVersion", 1},
      {"draft", {{"id", "6f1c2a4e-1b2c-4d3e-8f90-a1b2c3d4e5f6"}, {"revision", 0}, {"goal", "Sign up Dana"}, {"details", ""},
                 {"actionsOnly", false}, {"phase", "capturing"}, {"actionCount", 4}, {"preview", nullptr},
                 {"savedName", nullptr}}},
      {"actions", json::array({action("navigate", nullptr, url), action("click", name_field, nullptr),
                               action("type", name_field, "Dana"), action("click", save, nullptr)})},
      {"publishName", nullptr}};
  const fs::path drafts = profile() / "workflow-drafts";
  fs::create_directories(drafts);
  fs::permissions(drafts, fs::perms::owner_all);
  ASSERT_TRUE(atomic_write_file(drafts / "current.json", stored.dump()));

  const json draft = call("get_recording_draft").value("result", json());
  ASSERT_EQ(draft.value("phase", ""), "context") << draft.dump();
  const std::string id = draft.at("id");
  ASSERT_TRUE(call("update_recording_draft", {{"id", id}, {"revision", 1}, {"goal", "Sign up Dana"}, {"details", ""}})
                  .value("ok", false));
  const json reviewed = call("synthesize_recording_draft", {{"id", id}, {"revision", 2}});
  ASSERT_TRUE(reviewed.value("ok", false)) << reviewed.dump();
  const json saved = call("save_recording_draft", {{"id", id}, {"revision", reviewed.at("result").at("revision")}});
  ASSERT_TRUE(saved.value("ok", false)) << saved.dump();
  const std::string name = saved.at("result");
  const std::string workflow = read_text(profile() / "skills" / name / ".tavrin" / "workflow.json");

  const json answer = call("replay_workflow", {{"name", name}, {"context", ""}});
  ASSERT_TRUE(answer.value("ok", false)) << answer.dump() << "\n" << workflow;
  const std::string logs = call("workflow_replay_snapshots").value("result", json()).dump();
  EXPECT_EQ(answer["result"]["status"], "success") << answer.dump() << "\n" << logs << "\n" << workflow;
  EXPECT_EQ(answer["result"]["skippedStepCount"], 0) << answer.dump() << "\n" << workflow;
  EXPECT_TRUE(test::eventually([&] {
    for (const test::RecordedRequest& request : pages_.requests()) {
      if (request.target == "/saved?name=Dana") return true;
    }
    return false;
  })) << logs << "\n" << workflow;
}

}  // namespace
}  // namespace tavrin::e2e
