// The desktop program itself, started headless in private folders and driven through its bridge the
// way a person would with tavrin-bridge.
#include <csignal>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>
#include <tuple>

#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/desktop.hpp"
#include "app_test_support.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/http_client.hpp"
#include "local_tls/local_tls.hpp"
#include "database/app/db.hpp"
#include "database/app/migrations.hpp"
#include "database/init.hpp"
#include "fakes/fake_app_server_script.hpp"
#include "fakes/fake_google.hpp"
#include "fakes/fake_google_workspace.hpp"
#include "integrations/google/gmail_batch.hpp"
#include "integrations/google/mod.hpp"
#include "integrations/google/tokens.hpp"
#include "database/app/secret_store.hpp"
#include "fakes/fake_http_server.hpp"
#include "platform/file_lock.hpp"
#include "platform/framework/bridge.hpp"
#include "platform/process.hpp"
#include "support/bridge_client.hpp"
#include "support/eventually.hpp"
#include "support/run_program.hpp"
#include "support/stored_session.hpp"
#include "support/loopback_port.hpp"

namespace tavrin::app {
namespace {

namespace fs = std::filesystem;
using shell_testing::Folders;

struct Desktop {
  platform::ChildProcess child;
  std::string err;

  // Reads standard error to its end; call once the program has exited. A program that has not closed it
  // by the test support's limit (it never exited, or left it to a process of its own) is killed and the
  // test fails saying so, rather than waiting on it for good.
  std::string drain() {
    std::string out;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + test::kEventuallyLimit;
    while (true) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds::zero()) {
        const bool exited = child.try_wait().has_value();
        ADD_FAILURE() << "the desktop program (pid " << child.pid() << ") "
                      << (exited ? "exited but its standard error" : "and its standard error") << " stayed open "
                      << std::chrono::duration_cast<std::chrono::seconds>(test::kEventuallyLimit).count()
                      << " s; its process group was killed";
        (void)child.kill_group(SIGKILL);
        break;
      }
      pollfd readable{child.stderr_pipe().get(), POLLIN, 0};
      const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
      if (ready <= 0) continue;  // interrupted, or the limit passed: looked at above
      const ssize_t n = ::read(child.stderr_pipe().get(), buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
};

Result<platform::ChildProcess> start_desktop(std::vector<std::string> args = {},
                                             std::map<std::string, std::string> extra_env = {}) {
  platform::ProcessOptions options;
  options.program = test::built_program("Tavrin");
  options.args = std::move(args);
  std::map<std::string, std::string> env = test::process_environment();
  for (auto& [name, value] : extra_env) env[name] = std::move(value);
  options.env = std::move(env);
  options.stdout_mode = platform::Stdio::null;
  options.stderr_mode = platform::Stdio::pipe;
  return platform::spawn_process(options);
}

Result<platform::framework::BridgeInfo> wait_for_bridge(const platform::ChildProcess& child) {
  auto path = platform::framework::bridge_file_path();
  if (!path) return fail(path.error());
  for (int i = 0; i < 2400; ++i) {
    if (auto info = platform::framework::read_bridge_file(*path)) return *info;
    if (child.try_wait()) return fail("the desktop program ended before its bridge was up");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return fail("no bridge file after 120 seconds");
}

std::string quit_through_tray(platform::ChildProcess& child, const platform::framework::BridgeInfo& info) {
  auto client = test::BridgeClient::connect(info);
  if (!client) return "connect: " + client.error().what();
  // A start that waited for the owner lock answers once its event loop runs.
  auto answer = (*client)->ui({{"ui", "tray-menu"}, {"item", "quit"}}, std::chrono::seconds(120));
  if (!answer) return "quit: " + answer.error().what();
  auto status = child.wait_for(std::chrono::seconds(120));
  if (!status) {
    // Killed, so that what it said up to then can be read to its end.
    (void)child.kill_group(SIGKILL);
    return "still running 120 seconds after quit (pid " + std::to_string(child.pid()) + ", killed)";
  }
  if (*status != 0) return "exit status " + std::to_string(*status);
  return {};
}
// A started program whose bridge is up.
struct StartedDesktop {
  Desktop desktop;
  platform::framework::BridgeInfo info;
};

// Starts the program and waits for its bridge; why not (with its standard error once it ended) otherwise.
Result<StartedDesktop> start_with_bridge(std::vector<std::string> args = {},
                                         std::map<std::string, std::string> extra_env = {}) {
  auto child = start_desktop(std::move(args), std::move(extra_env));
  if (!child) return fail(child.error());
  Desktop desktop{std::move(*child), {}};
  auto info = wait_for_bridge(desktop.child);
  if (!info) return fail(info.error().what() + "\n" + desktop.drain());
  return StartedDesktop{std::move(desktop), std::move(*info)};
}

// Starts the program, quits it from the tray once its bridge is up and answers its standard error, or
// what went wrong.
Result<std::string> run_until_tray_quit(std::vector<std::string> args = {},
                                        std::map<std::string, std::string> extra_env = {}) {
  auto started = start_with_bridge(std::move(args), std::move(extra_env));
  if (!started) return fail(started.error());
  auto& [desktop, info] = *started;
  if (auto quit = quit_through_tray(desktop.child, info); !quit.empty()) return fail(quit + "\n" + desktop.drain());
  return desktop.drain();
}

// Asks the program's model gateway for its model list, as the agent runtime would: over HTTPS that
// trusts only the program's own authority, with the caller key from the hooks file.
std::string gateway_models_status(const fs::path& hooks_file, std::uint16_t port) {
  for (int i = 0; i < 2400 && !fs::exists(hooks_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto text = read_file(hooks_file);
  if (!text) return "no hooks file: " + text.error().what();
  if ((fs::status(hooks_file).permissions() & fs::perms::all) != (fs::perms::owner_read | fs::perms::owner_write)) {
    return "the hooks file is not owner-only";
  }
  const nlohmann::json hooks = nlohmann::json::parse(*text);
  auto config = local_tls::local_tls_client_builder(hooks.at("router_ca_pem").get<std::string>());
  if (!config) return config.error().what();
  auto client = HttpClient::create(*config);
  if (!client) return client.error().what();
  HttpClientRequest request("GET", "https://127.0.0.1:" + std::to_string(port) + "/v1/models");
  request.set_header("Authorization", "Bearer " + hooks.at("router_key").get<std::string>());
  auto response = run_current_thread(client->send(std::move(request)));
  if (!response) return response.error().what();
  return std::to_string(response->status);
}

void write_current_user(const Folders& folders, const std::string& json) {
  fs::create_directories(folders.data_root());
  std::ofstream(folders.data_root() / "current-user.json") << json;
}

// The current user names `account`, whose verified session is saved in its profile as after a sign-in.
void sign_in_saved(const Folders& folders, const std::string& account) {
  write_current_user(folders, R"({"user_id":")" + account + R"("})");
  Status saved = test::store_signed_in_session(account);
  ASSERT_TRUE(saved) << saved.error().what();
}

// A feedback report as the interface sends it.
nlohmann::json feedback_args() {
  return {{"report",
           {{"schema_version", 1},
            {"submission_id", "3f1c2d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f"},
            {"source", "chat"},
            {"description", "It broke"},
            {"captured_at", "2026-03-04T05:06:07.089Z"},
            {"diagnostics",
             {{"app_version", "1"},
              {"os", "linux"},
              {"os_version", "12"},
              {"architecture", "x86_64"},
              {"components", nlohmann::json::array()},
              {"recent_errors", nlohmann::json::array()},
              {"collection_errors", nlohmann::json::array()},
              {"truncated", false}}},
            {"conversation", {{"messages", nlohmann::json::array()}, {"omitted_messages", 0}}}}},
          {"errorId", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"},
          {"threadId", "t-1"}};
}

TEST(DesktopProgram, StartsSignedInServesZoomAndQuitsFromTheTray) {
  // The crypto library starts on the thread of its first use; on the main thread its state is torn
  // down in order at exit instead of showing as leaked from a worker thread.
  (void)random_bytes(1);
  Folders folders;
  ASSERT_NO_FATAL_FAILURE(sign_in_saved(folders, "u1"));
  std::filesystem::create_directories(folders.config_dir());
  std::ofstream(folders.config_dir() / "window-zoom.json") << R"({"percent":130})";

  const std::uint16_t port = test::free_loopback_port();
  const fs::path hooks = folders.root() / "hooks.json";
  auto started = start_with_bridge({}, {{"TAVRIN_ROUTING_PORT", std::to_string(port)}, {"TAVRIN_TEST_HOOKS_FILE", hooks.string()}});
  ASSERT_TRUE(started) << started.error().what();
  auto& [desktop, info] = *started;
  EXPECT_EQ(gateway_models_status(hooks, port), "200") << "the routing cold start serves the model gateway";

  {
    auto client = test::BridgeClient::connect(info);
    ASSERT_TRUE(client) << client.error().what();
    auto zoom = (*client)->call("get_window_zoom");
    ASSERT_TRUE(zoom) << zoom.error().what();
    EXPECT_EQ((*zoom)["ok"], true) << zoom->dump();
    EXPECT_EQ((*zoom)["result"]["percent"], 130) << zoom->dump();
    // The preview server started with the program: a preview's URL answers with the bootstrap page, which
    // asks the frame's parent for the HTML and never carries it.
    auto preview = (*client)->call("create_artifact_preview", {{"html", "<h1>Quarterly plan</h1>"}});
    ASSERT_TRUE(preview) << preview.error().what();
    ASSERT_EQ((*preview)["ok"], true) << preview->dump();
    const std::string url = (*preview)["result"]["url"].get<std::string>();
    auto http = HttpClient::create({});
    ASSERT_TRUE(http) << http.error().what();
    auto page = run_current_thread(http->send(HttpClientRequest("GET", url.substr(0, url.find('#')))));
    ASSERT_TRUE(page) << page.error().what();
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("tavrin:preview-ready"), std::string::npos) << page->body;
    EXPECT_EQ(page->body.find("Quarterly plan"), std::string::npos);
    // Signed in but never enrolled for the cloud: feedback asks for a sign-in.
    auto feedback = (*client)->call("feedback_submit", feedback_args());
    ASSERT_TRUE(feedback) << feedback.error().what();
    EXPECT_EQ((*feedback)["error"], "feedback_auth_required") << feedback->dump();
    auto inspect = (*client)->ui({{"ui", "inspect"}});
    ASSERT_TRUE(inspect) << inspect.error().what();
    EXPECT_NE(inspect->dump().find("\"tavrin\""), std::string::npos) << "the tray is installed: " << inspect->dump();
  }
  EXPECT_EQ(quit_through_tray(desktop.child, info), "");
  const std::string err = desktop.drain();

  const fs::path profile = folders.data_root() / "profiles" / "u1";
  auto log = read_file(profile / "logs" / "tavrin.log");
  ASSERT_TRUE(log) << log.error().what() << "\n" << err;
  EXPECT_TRUE(std::regex_search(*log, std::regex(R"((^|\n)\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[tavrin::setup\]\[INFO\] \[setup\] file logging ready)")))
      << *log;
  EXPECT_EQ(log->find("not available yet, skipped: the automation scheduler"), std::string::npos) << *log;
  EXPECT_EQ(log->find("not available yet, skipped: the periodic status report"), std::string::npos) << *log;
  // The start-up names each seam left on a stand-in with its owner to come, and no built owner as unwired.
  EXPECT_EQ(log->find("registration missing, a fault"), std::string::npos) << *log;
  EXPECT_EQ(log->find("registration missing: the Radar timer's external task refresh"), std::string::npos) << *log;
  EXPECT_EQ(log->find("in_process_replay_queue"), std::string::npos) << "the replay queue is built: " << *log;
  EXPECT_EQ(err.find("codex::state: unavailable ("), std::string::npos) << "the runtime state is made: " << err;
  EXPECT_EQ(err.find("tray: failed"), std::string::npos) << err;
  EXPECT_EQ(err.find("[auth] signed out"), std::string::npos) << err;
  EXPECT_EQ(err.find("[computer-use] waiting for an account"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(folders.root() / "run" / "Tavrin" / "bridge.json")) << "the bridge is gone after the exit";
  for (const auto& entry : fs::directory_iterator(folders.data_root() / "runtime")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("activation-"))
        << entry.path() << ": the activation socket and its lock are gone after the exit";
  }
  EXPECT_EQ(*read_file(folders.data_root() / "current-user.json"), R"({"user_id":"u1"})")
      << "a signed-in user stays signed in";

  // The app database was made, encrypted, with every migration, and checkpointed at the exit.
  const fs::path db = profile / "data" / "app.sqlite";
  ASSERT_TRUE(fs::exists(db)) << err;
  EXPECT_NE(read_file(db)->substr(0, 16), std::string("SQLite format 3\0", 16)) << "the file is encrypted";
  EXPECT_FALSE(fs::exists(fs::path(db.string() + "-wal")) && fs::file_size(db.string() + "-wal") > 0);
  (void)database::initialize_sqlite();  // only the encrypting engine matters here, not vec0
  auto opened = run_current_thread(database::app::open_app_database_connection(db));
  ASSERT_TRUE(opened) << opened.error().what();
  auto count = run_current_thread(opened->call([](database::Connection& c) {
    return c.query_int64("SELECT count(*) FROM _migrations");
  }));
  ASSERT_TRUE(count) << count.error().what();
  EXPECT_EQ(*count, static_cast<std::int64_t>(database::app::APP_MIGRATIONS.size()));
}

// Whether the process exists and is not a zombie.
bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const auto close = text.rfind(')');
  return !text.empty() && close != std::string::npos && text.size() > close + 2 && text[close + 2] != 'Z';
}

pid_t read_pid_when_written(const fs::path& file) {
  pid_t pid = 0;
  for (int i = 0; i < 2400 && pid == 0; ++i) {
    std::ifstream(file) >> pid;
    if (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pid;
}

TEST(DesktopProgram, ExitStopsTheAgentRuntimeAndItsChildren) {
  (void)random_bytes(1);
  Folders folders;
  ASSERT_NO_FATAL_FAILURE(sign_in_saved(folders, "u1"));
  const fs::path runtime_pid_file = folders.root() / "runtime.pid";
  const fs::path child_pid_file = folders.root() / "runtime-child.pid";
  const nlohmann::json steps = nlohmann::json::array({
      {{"expect", "initialize"}, {"result", nlohmann::json::object()}},
      {{"expect_notification", "initialized"}},
      {{"spawn", {"sleep", "600"}}, {"pid_file", child_pid_file.string()}},
  });
  auto fake_env = test::fake_app_server_environment(folders.root() / "fake", steps);
  auto started = start_with_bridge({}, {{"TAVRIN_ROUTING_PORT", std::to_string(test::free_loopback_port())},
                                       {"TAVRIN_CODEX_APP_SERVER", test::fake_app_server_program().string()},
                                       {"FAKE_APP_SERVER_SCRIPT", fake_env["FAKE_APP_SERVER_SCRIPT"]},
                                       {"FAKE_APP_SERVER_PID_FILE", runtime_pid_file.string()}});
  ASSERT_TRUE(started) << started.error().what();
  auto& [desktop, info] = *started;
  {
    auto client = test::BridgeClient::connect(info);
    ASSERT_TRUE(client) << client.error().what();
    // The first start prepares the managed home and launches the runtime under its guard.
    auto ready = (*client)->call("ensure_codex_ready", nlohmann::json::object(), std::chrono::seconds(120));
    ASSERT_TRUE(ready) << ready.error().what();
    EXPECT_EQ((*ready)["ok"], true) << ready->dump();
  }
  const pid_t runtime_pid = read_pid_when_written(runtime_pid_file);
  const pid_t child_pid = read_pid_when_written(child_pid_file);
  ASSERT_GT(runtime_pid, 0);
  ASSERT_GT(child_pid, 0);
  EXPECT_TRUE(process_alive(child_pid));

  EXPECT_EQ(quit_through_tray(desktop.child, info), "");
  const std::string err = desktop.drain();
  // The exit waited for the stop: nothing of the runtime is left once the program is gone.
  EXPECT_FALSE(process_alive(runtime_pid)) << err;
  EXPECT_FALSE(process_alive(child_pid)) << err;
  EXPECT_EQ(err.find("codex runtime cleanup remains uncertain"), std::string::npos) << err;
  if (process_alive(child_pid)) ::kill(child_pid, SIGKILL);
  if (process_alive(runtime_pid)) ::kill(runtime_pid, SIGKILL);
  // What an orderly stop ended is named in the log, not on the terminal.
  EXPECT_EQ(err.find("runtime generation"), std::string::npos) << err;
  auto log = read_file(folders.data_root() / "profiles" / "u1" / "logs" / "tavrin.log");
  ASSERT_TRUE(log) << log.error().what() << "\n" << err;
  EXPECT_NE(log->find("codex::app_server: runtime generation "), std::string::npos) << *log;
}

TEST(DesktopProgram, MemoryComesUpAnswersItsCommandsAndRebuildsADamagedIndexAtTheNextStart) {
  (void)random_bytes(1);
  Folders folders;
  ASSERT_NO_FATAL_FAILURE(sign_in_saved(folders, "u1"));
  const fs::path vault = folders.data_root() / "profiles" / "u1" / "memory" / "default";
  const fs::path index = vault / ".db" / "memory.sqlite";
  // Runs the program until its tray quit; `use` talks to it in between. Answers its standard error.
  auto run = [&](const std::function<void(test::BridgeClient&)>& use) -> std::string {
    auto started = start_with_bridge({}, {{"TAVRIN_ROUTING_PORT", std::to_string(test::free_loopback_port())}});
    if (!started) return started.error().what();
    auto& [desktop, info] = *started;
    {
      auto client = test::BridgeClient::connect(info);
      if (!client) return "connect: " + client.error().what();
      use(**client);
    }
    std::string quit = quit_through_tray(desktop.child, info);
    return quit + desktop.drain();
  };
  auto answer = [](test::BridgeClient& client, const char* command, nlohmann::json args = nlohmann::json::object()) {
    auto reply = client.call(command, args, std::chrono::seconds(120));
    return reply ? *reply : nlohmann::json{{"call", reply.error().what()}};
  };

  std::string first = run([&](test::BridgeClient& client) {
    // The bridge may answer before the memory start-up has made the vault.
    EXPECT_TRUE(test::eventually([&] { return fs::is_directory(vault / "attachments"); }));
    // The memory start-up opened the timeline beside it: encrypted, its key sealed next to it.
    const fs::path timeline = folders.data_root() / "profiles" / "u1" / "timeline" / "data" / ".db" / "timeline.sqlite";
    EXPECT_TRUE(test::eventually([&] { return fs::exists(timeline.string() + ".key"); }));
    EXPECT_FALSE(read_file(timeline).value_or(std::string()).starts_with(std::string("SQLite format 3\0", 16)));
    // Nothing captured yet: the data folder, no data, no frames.
    EXPECT_EQ(answer(client, "get_timeline_data_status")["result"],
              nlohmann::json({{"path", timeline.parent_path().parent_path().string()}, {"has_data", false}}));
    EXPECT_EQ(answer(client, "recall_timeline")["result"], nlohmann::json::array());
    EXPECT_EQ(answer(client, "recall_frame_coverage",
                     {{"startTs", "2026-01-05T09:00:00.000Z"}, {"endTs", "2026-01-05T10:00:00.000Z"}, {"numBuckets", 3}})
                  ["result"],
              nlohmann::json::parse("[0,0,0]"));
    EXPECT_EQ(answer(client, "recall_apps")["result"], nlohmann::json::array());
    EXPECT_TRUE(answer(client, "recall_screenshot", {{"id", 1}})["result"].is_null());
    EXPECT_TRUE(answer(client, "recall_audio_near", {{"timestamp", "2026-01-05T09:00:00.000Z"}})["result"].is_null());
    EXPECT_EQ(answer(client, "recall_search", {{"query", "budget"}, {"order", "relevance"}})["result"],
              nlohmann::json::array());
    EXPECT_EQ(answer(client, "recall_waveform_peaks",
                     {{"startTs", "2026-01-05T09:00:00.000Z"}, {"endTs", "2026-01-05T10:00:00.000Z"}, {"numBuckets", 3}})
                  ["result"],
              nlohmann::json::parse("[0.0,0.0,0.0]"));
    EXPECT_EQ(answer(client, "recall_activities", {{"start", "2026-01-05T00:00:00Z"}, {"end", "2026-01-06T00:00:00Z"}})
                  ["result"],
              nlohmann::json::array());
    EXPECT_EQ(answer(client, "recall_activities", {{"start", "2026-01-05T00:00:00Z"}, {"end", "2026-03-05T00:00:00Z"}})
                  ["error"],
              "Choose an activity range of up to 32 days");
    EXPECT_EQ(answer(client, "recall_rename_activity", {{"id", 1}, {"title", "  "}})["error"],
              "Activity titles must contain between 1 and 160 characters");
    EXPECT_EQ(answer(client, "recall_rename_activity", {{"id", 1}, {"title", "Planning"}})["error"],
              "This activity is no longer available");
    EXPECT_EQ(answer(client, "recall_meetings")["result"], nlohmann::json::array());
    EXPECT_EQ(answer(client, "recall_meeting_transcript", {{"meetingId", 4}})["result"], nlohmann::json::array());
    auto refused = answer(client, "recall_search", {{"query", "budget"}, {"order", "score"}});
    EXPECT_TRUE(refused.contains("error")) << refused.dump();
    std::ofstream(vault / "attachments" / "a.txt") << "hi";
    auto vaults = answer(client, "memory_list_vaults");
    EXPECT_EQ(vaults["result"], nlohmann::json::parse(R"([{"name":"default","path":")" + vault.string() +
                                                      R"(","is_default":true}])"))
        << vaults.dump();
    auto listed = answer(client, "memory_list_dir", {{"vault", "default"}, {"relPath", ""}});
    std::vector<std::string> names;
    for (const auto& entry : listed["result"]["entries"]) names.push_back(entry["name"].get<std::string>());
    EXPECT_EQ(names, (std::vector<std::string>{"index.md", "notability.yaml", "sources.yaml"})) << listed.dump();
    // The seeded catalog page was indexed and given its front matter at start-up.
    auto page = answer(client, "memory_read_page", {{"vault", "default"}, {"slug", "index"}});
    EXPECT_EQ(page["result"]["frontmatter"], nlohmann::json({{"title", "Index"}})) << page.dump();
    EXPECT_TRUE(page["result"]["body"].get<std::string>().starts_with("# Index\n")) << page.dump();
    auto missing = answer(client, "memory_read_page", {{"vault", "default"}, {"slug", "nothing"}});
    EXPECT_EQ(missing["error"], "memory_page_not_found") << missing.dump();
    // A page saved from the editor is the one the memory view opens, and it joins the graph.
    auto written = answer(client, "memory_write_page",
                          {{"payload", {{"vault", "default"}, {"slug", "work/plan"}, {"frontmatter", {{"kind", "project"}}},
                                        {"body", "See [[index]]"}}}});
    EXPECT_EQ(written["ok"], true) << written.dump();
    auto landing = answer(client, "memory_default_page", {{"vault", "default"}});
    EXPECT_EQ(landing["result"], "work/plan") << landing.dump();
    auto graph = answer(client, "memory_graph", {{"vault", "default"}});
    EXPECT_EQ(graph["result"]["edges"].dump(), R"([{"dst":"index","src":"work/plan"}])") << graph.dump();
    auto logs = answer(client, "memory_list_logs", {{"vault", "default"}});
    EXPECT_EQ(logs["result"].dump(), R"({"events":[],"next_cursor":null})") << logs.dump();
    auto attachment = answer(client, "memory_read_attachment", {{"vault", "default"}, {"path", "a.txt"}});
    EXPECT_EQ(attachment["result"].dump(), "[104,105]") << attachment.dump();
    auto other = answer(client, "memory_reset", {{"vault", "elsewhere"}});
    EXPECT_EQ(other["error"], "vault not found: elsewhere") << other.dump();
    auto digest = answer(client, "memory_trigger_digest");
    // The digest is an agent turn: with no runtime installed it fails fetching the pinned one (offline here).
    EXPECT_NE(digest.value("error", "").find("@openai/codex/"), std::string::npos) << digest.dump();
    // A note another program saves while the program runs is indexed and given its front matter (it
    // is removed again, so the next start still finds one page).
    fs::create_directories(vault / "notes");
    std::ofstream(vault / "notes" / "outside-note.md") << "Saved by another editor.\n";
    EXPECT_TRUE(test::eventually([&] {
      auto read = answer(client, "memory_read_page", {{"vault", "default"}, {"slug", "notes/outside-note"}});
      return read["result"]["frontmatter"] == nlohmann::json({{"title", "Outside Note"}});
    }));
    fs::remove(vault / "notes" / "outside-note.md");
  });
  EXPECT_EQ(first.find("memory watcher:"), std::string::npos) << first;
  // The scan's count is start-up detail: the log has it, the terminal does not.
  const fs::path log_file = folders.data_root() / "profiles" / "u1" / "logs" / "tavrin.log";
  EXPECT_EQ(first.find("memory::scan_vault indexed"), std::string::npos) << first;
  EXPECT_NE(read_file(log_file).value_or("").find("memory::scan_vault indexed 1 page(s)"), std::string::npos);
  EXPECT_EQ(first.find("not available yet, skipped: the memory runtime"), std::string::npos) << first;
  ASSERT_TRUE(fs::exists(index)) << first;
  EXPECT_NE(read_file(index)->substr(0, 16), std::string("SQLite format 3\0", 16)) << "the index is encrypted";
  EXPECT_FALSE(fs::exists(index.string() + "-wal") && fs::file_size(index.string() + "-wal") > 0)
      << "the exit checkpointed the index";

  fs::resize_file(index, 4096 * 2);
  std::string second = run([&](test::BridgeClient& client) {
    EXPECT_EQ(answer(client, "memory_list_vaults")["result"].size(), 1u);
  });
  EXPECT_NE(second.find("memory db at " + index.string() + " unusable ("), std::string::npos) << second;
  std::vector<std::string> moved;
  for (const auto& entry : fs::directory_iterator(vault)) {
    if (entry.path().filename().string().starts_with(".db.corrupt-")) moved.push_back(entry.path().filename());
  }
  EXPECT_EQ(moved.size(), 1u) << second;
  EXPECT_TRUE(fs::exists(index)) << "a fresh index was built";
  EXPECT_NE(read_file(log_file).value_or("").find("memory::scan_vault indexed 2 page(s)"), std::string::npos);
}

// A plain kill that lands while the memory start-up is still under way: the quit waits for the rest of
// the start-up and then ends cleanly, while calls its start-up tasks made to the databases may still be
// answering after the exit handlers have run (a sanitizer report of the program fails the test).
// Memory that cannot start (its vector search library missing) is named, with what to do, by each command
// that needs it, the Time machine's among them.
TEST(DesktopProgram, MemoryThatCannotStartIsNamedByTheCommandsThatNeedIt) {
  (void)random_bytes(1);
  Folders folders;
  ASSERT_NO_FATAL_FAILURE(sign_in_saved(folders, "u1"));
  const std::string library = (folders.root() / "gone" / "vec0.so").string();
  auto started = start_with_bridge({}, {{"TAVRIN_ROUTING_PORT", std::to_string(test::free_loopback_port())},
                                       {"TAVRIN_VEC0_PATH", library}});
  ASSERT_TRUE(started) << started.error().what();
  auto& [desktop, info] = *started;
  {
    auto client = test::BridgeClient::connect(info);
    ASSERT_TRUE(client) << client.error().what();
    const std::string cause = "Memory could not start (the vector search library " + library + " could not be loaded)";
    const std::string mend = ". Mend the cause (Tavrin's log says more), then restart Tavrin.";
    for (const auto& [command, args, what] :
         {std::tuple{"start_recall_capture", nlohmann::json::object(), "start the Time machine"},
          std::tuple{"memory_read_page", nlohmann::json{{"vault", "default"}, {"slug", "a"}}, "read the page"},
          std::tuple{"radar_status", nlohmann::json::object(), "run Radar"},
          std::tuple{"radar_get_thread", nlohmann::json{{"threadId", "t1"}}, "run Radar"},
          std::tuple{"radar_list_threads", nlohmann::json::object(), "run Radar"},
          std::tuple{"radar_list_events", nlohmann::json::object(), "run Radar"}}) {
      auto answer = (*client)->call(command, args);
      ASSERT_TRUE(answer) << answer.error().what();
      EXPECT_EQ((*answer)["ok"], false) << answer->dump();
      const std::string error = answer->value("error", "");
      EXPECT_EQ(error, cause + ", so Tavrin can't " + std::string(what) + mend);
    }
  }
  EXPECT_EQ(quit_through_tray(desktop.child, info), "");
  (void)desktop.drain();
}

TEST(DesktopProgram, AKillDuringTheMemoryStartUpQuitsCleanly) {
  (void)random_bytes(1);
  Folders folders;
  ASSERT_NO_FATAL_FAILURE(sign_in_saved(folders, "u1"));
  auto child = start_desktop({}, {{"TAVRIN_ROUTING_PORT", std::to_string(test::free_loopback_port())}});
  ASSERT_TRUE(child) << child.error().what();
  Desktop desktop{std::move(*child), {}};
  // The kill follows the scan's line in the log at once.
  const fs::path log_file = folders.data_root() / "profiles" / "u1" / "logs" / "tavrin.log";
  ASSERT_TRUE(test::eventually([&] {
    return read_file(log_file).value_or("").find("memory::scan_vault indexed") != std::string::npos;
  }));
  ASSERT_EQ(::kill(desktop.child.pid(), SIGTERM), 0);
  auto status = desktop.child.wait_for(std::chrono::seconds(120));
  std::string err = desktop.drain();
  ASSERT_TRUE(status) << "still running 120 seconds after the kill\n" << err;
  EXPECT_EQ(*status, 0) << err;
  EXPECT_NE(err.find("[platform] SIGTERM received: quitting"), std::string::npos) << err;
}

// Without a Google account: the Radar status is all zeros, the cache reads empty, a bad thread cursor is
// refused, and a manual pass reports that nothing is connected, announced and finished once.
TEST(DesktopProgram, RadarCommandsAnswerOverTheBridge) {
  (void)random_bytes(1);
  Folders folders;
  ASSERT_NO_FATAL_FAILURE(sign_in_saved(folders, "u1"));
  const fs::path vault = folders.data_root() / "profiles" / "u1" / "memory" / "default";
  auto started = start_with_bridge({}, {{"TAVRIN_ROUTING_PORT", std::to_string(test::free_loopback_port())}});
  ASSERT_TRUE(started) << started.error().what();
  auto& [desktop, info] = *started;
  {
    auto client = test::BridgeClient::connect(info);
    ASSERT_TRUE(client) << client.error().what();
    auto answer = [&](const char* command, nlohmann::json args = nlohmann::json::object()) {
      auto reply = (*client)->call(command, args, std::chrono::seconds(60));
      return reply ? *reply : nlohmann::json{{"call", reply.error().what()}};
    };
    ASSERT_TRUE(test::eventually([&] { return answer("radar_status").contains("result"); }));
    nlohmann::json status = answer("radar_status")["result"];
    EXPECT_EQ(status["services"]["gmail"], nlohmann::json::parse(
        R"({"connected":false,"email":null,"backfillDone":false,"lastSyncAt":null,"lastError":null,"baselineAt":null})"));
    EXPECT_EQ(status["counts"], nlohmann::json::parse(R"({"messages":0,"threads":0,"events":0,"changes24h":0})"));
    EXPECT_EQ(status["windowDays"], 14);
    EXPECT_EQ(status["syncing"], false);
    EXPECT_EQ(status["enabledSources"], nlohmann::json::parse(R"(["gmail","calendar"])"));
    {
      // Calendar switched off in the workspace: the list names Gmail alone.
      nlohmann::json loaded = answer("radar_workspace_load")["result"];
      nlohmann::json config = loaded["config"];
      config["sources"]["google:calendar"] = {{"enabled", false}};
      const nlohmann::json saved =
          answer("radar_workspace_save", {{"config", config}, {"expectedRevision", loaded["config"]["revision"]}});
      ASSERT_TRUE(saved.contains("result")) << saved.dump();
      const nlohmann::json narrowed = answer("radar_status")["result"];
      EXPECT_EQ(narrowed["enabledSources"], nlohmann::json::parse(R"(["gmail"])"));
      EXPECT_EQ(narrowed["todos"]["pendingSources"], 0);
    }
    EXPECT_EQ(answer("radar_list_events", {{"query", "  "}})["result"], nlohmann::json::parse(R"({"events":[]})"));
    EXPECT_EQ(answer("radar_get_thread", {{"threadId", "t1"}})["result"],
              nlohmann::json::parse(R"({"threadId":"t1","messages":[]})"));
    EXPECT_EQ(answer("radar_list_threads", {{"before", "nope"}})["error"], "invalid Radar page cursor");
    EXPECT_EQ(answer("radar_list_threads")["result"], nlohmann::json::parse(R"({"threads":[],"nextCursor":null})"));
    // A member the text gives twice refuses the call before its body, though the parsed value keeps one.
    ASSERT_TRUE((*client)->send_text(R"({"id":"twice","cmd":"radar_todos_correct_feedback","args":{"correction":)"
                                     R"({"id":1,"id":2,"revision":1,"feedback":"accept","gmailEpoch":0,"calendarEpoch":0}}})"));
    auto twice = (*client)->receive_answer();
    ASSERT_TRUE(twice) << twice.error().what();
    EXPECT_EQ(twice->value("error", ""),
              "invalid args `correction` for command `radar_todos_correct_feedback`: duplicate field `id`");
    // Members sent as null count as not given; an all-blank query (an ideographic space here) is no filter.
    EXPECT_EQ(answer("radar_list_threads", {{"limit", nullptr}, {"before", nullptr}, {"unreadOnly", nullptr},
                                            {"hideListMail", nullptr}, {"query", "\u3000 "}})["result"],
              nlohmann::json::parse(R"({"threads":[],"nextCursor":null})"));

    // A pass that ran and failed is a failed request; its report still goes out as the event.
    const nlohmann::json refused = answer("radar_sync_now");
    EXPECT_EQ(refused.value("ok", true), false) << refused.dump();
    EXPECT_EQ(refused.value("error", ""), "Radar could not sync: No Google service connected. Connect Gmail or Calendar "
                                          "first (connect_google '{\"service\":\"gmail\"}'), then sync again.");
    auto begun = (*client)->next_event("radar:sync-started");
    ASSERT_TRUE(begun) << begun.error().what();
    auto finished = (*client)->next_event("radar:sync-finished");
    ASSERT_TRUE(finished) << finished.error().what();
    const nlohmann::json report = *finished;
    EXPECT_EQ(report["trigger"], "manual") << report.dump();
    EXPECT_EQ(report["ok"], false);
    EXPECT_EQ(report["error"], "No Google service connected");
    EXPECT_EQ(report["services"], nlohmann::json::array());
    EXPECT_EQ((*begun)["runId"], report["runId"]);
    EXPECT_EQ(answer("radar_status")["result"]["lastSyncOk"], false);
  }
  quit_through_tray(desktop.child, info);
}

// A stored Google token of `account`'s profile, written as the token store writes it.
Status store_google_token(const std::string& account, const char* service, const std::string& email) {
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  integrations::google::GoogleToken token{.refresh_token = "1//r", .access_token = "ya29.radar", .expires_at = now + 3600,
                                          .email = email, .client_id = "c", .client_secret = "s",
                                          .granted_scopes = std::nullopt};
  (void)random_bytes(1);
  Status stored = [&]() -> Status {
    TAVRIN_RETURN_IF_ERROR(database::engine::initialize_engine());
    TAVRIN_ASSIGN_OR_RETURN(auto profile, platform::profile_dir_for_user(account));
    TAVRIN_ASSIGN_OR_RETURN(auto db, run_current_thread(database::app::open_app_database_connection(
                                         profile / "data" / "app.sqlite")));
    database::app::AppSecretStore store(db);
    TAVRIN_ASSIGN_OR_RETURN(std::string text, integrations::google::write_google_token_json(token));
    Status written = run_current_thread(store.set_secret("auth.google." + std::string(service), text));
    Status closed = db.connection().close();
    TAVRIN_RETURN_IF_ERROR(written);
    return closed;
  }();
  return stored;
}

// A browser for the Google sign-in: once the opener has recorded the consent page, it comes back to the
// page's redirect with `code` and the page's state, as Google would.
std::thread google_browser(fs::path opened, std::string code) {
  return std::thread([opened = std::move(opened), code = std::move(code)] {
    std::string url;
    for (int i = 0; i < 2400 && url.empty(); ++i) {
      std::ifstream(opened) >> url;
      if (url.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto value = [&](std::string_view name) {
      const std::string key = "&" + std::string(name) + "=";
      auto at = url.find(key);
      if (at == std::string::npos) return std::string();
      at += key.size();
      return form_decode(std::string_view(url).substr(at, url.find('&', at) - at)).value_or("");
    };
    const std::string redirect = value("redirect_uri");
    if (redirect.empty()) return;
    const auto port = static_cast<std::uint16_t>(std::stoi(redirect.substr(redirect.rfind(':') + 1)));
    auto client = HttpClient::create({.fixed_addresses = {{"localhost", port, "127.0.0.1"}}});
    if (client)
      (void)run_current_thread(
          client->send(HttpClientRequest("GET", redirect + "/?code=" + code + "&state=" + form_encode(value("state")))));
  });
}

// The platform opener of a program under test: it writes the address it is asked to open to `opened`.
fs::path write_opener(const Folders& folders, const fs::path& opened) {
  const fs::path opener = folders.root() / "opener.sh";
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" << opened.string() << "'\n";
  fs::permissions(opener, fs::perms::owner_all);
  return opener;
}

// From now on every GET of `path` gets `reply`, whatever was scripted for it before.
void always(test::FakeHttpServer& server, const std::string& path, test::FakeReply reply) {
  server.on("GET", path, [reply = std::move(reply)](const test::RecordedRequest&) { return reply; });
}

// Radar's launch pass kept out of a drive that runs its own passes.
constexpr const char* kNoRadarLaunchPass = R"({"memory_radar_start_delay_ms":3600000})";

// The installed-app client of a program that signs in to the Google fake.
constexpr const char* kGoogleClientConfig =
    R"({"installed":{"client_id":"cid.apps.example","client_secret":"GOCSPX-s",)"
    R"("auth_uri":"https://accounts.google.com/o/oauth2/auth","token_uri":"https://oauth2.googleapis.com/token"}})";

// Both Google services connected to the Google fake: a manual pass fills the cache with the mailbox's
// three messages (one batch request) and the primary calendar's two events, as a baseline.
TEST(DesktopProgram, RadarSyncsTheGoogleFakeOverTheBridge) {
  (void)random_bytes(1);
  Folders folders;
  ASSERT_NO_FATAL_FAILURE(sign_in_saved(folders, "u1"));
  for (const char* service : {"gmail", "calendar"}) {
    Status stored = store_google_token("u1", service, "alice@example.com");
    ASSERT_TRUE(stored) << stored.error().what();
  }
  test::FakeGoogle google;
  const std::string recent = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count() -
                                            3'600'000);
  std::vector<test::FakeMailMessage> mailbox = {
      {.id = "m1", .from = "\"Doe, Jane\" <Jane@Example.COM>", .subject = "Plans", .internal_date = recent, .labels = {"INBOX"}},
      {.id = "m2", .from = "Bob <bob@example.com>", .subject = "Lunch?", .internal_date = recent, .labels = {"INBOX", "UNREAD"}},
      {.id = "m3", .from = "carol@example.com", .subject = "Notes", .internal_date = recent, .labels = {"INBOX"}}};
  google.server().on("GET", "/gmail/v1/users/me/profile",
                     {.body = R"({"emailAddress":"alice@example.com","historyId":"1000"})"});
  google.server().on("GET", "/calendar/v3/calendars/primary/events",
                     {.body = nlohmann::json{{"items", nlohmann::json::array(
                                                           {{{"id", "e1"}, {"summary", "Standup"},
                                                             {"start", {{"dateTime", "2030-01-15T09:00:00Z"}}},
                                                             {"end", {{"dateTime", "2030-01-15T09:15:00Z"}}}},
                                                            {{"id", "e2"}, {"summary", "Holiday"},
                                                             {"start", {{"date", "2030-01-16"}}},
                                                             {"end", {{"date", "2030-01-17"}}}}})}}
                                  .dump()});
  test::serve_fake_mailbox(google.server(), mailbox);
  test::serve_fake_gmail_batch(google.server(), mailbox);
  const fs::path ca = folders.root() / "google-ca.pem";
  std::ofstream(ca) << google.server().certificate_pem();
  const fs::path opened = folders.root() / "opened.txt";
  const fs::path opener = write_opener(folders, opened);
  auto started = start_with_bridge({}, {{"TAVRIN_ROUTING_PORT", std::to_string(test::free_loopback_port())},
                                        {"TAVRIN_RESOLVE", google.resolve_entries()},
                                        {"TAVRIN_EXTRA_CA_FILE", ca.string()},
                                        {"TAVRIN_GOOGLE_CLIENT_CONFIG", kGoogleClientConfig},
                                        {"TAVRIN_OPENER", opener.string()},
                                        {"TAVRIN_TIMINGS", kNoRadarLaunchPass}});
  ASSERT_TRUE(started) << started.error().what();
  auto& [desktop, info] = *started;
  {
    auto client = test::BridgeClient::connect(info);
    ASSERT_TRUE(client) << client.error().what();
    auto answer = [&](const char* command, nlohmann::json args = nlohmann::json::object()) {
      auto reply = (*client)->call(command, args, std::chrono::seconds(120));
      return reply ? *reply : nlohmann::json{{"call", reply.error().what()}};
    };
    ASSERT_TRUE(test::eventually([&] { return answer("radar_status").contains("result"); }));
    nlohmann::json report = answer("radar_sync_now")["result"];
    ASSERT_EQ(report["ok"], true) << report.dump();
    EXPECT_EQ(report["services"], nlohmann::json::parse(R"([
      {"service":"gmail","ok":true,"error":null,"added":3,"updated":0,"removed":0,"remaining":0,"baseline":true},
      {"service":"calendar","ok":true,"error":null,"added":2,"updated":0,"removed":0,"remaining":0,"baseline":true}])"));
    auto finished = (*client)->next_event("radar:sync-finished");
    ASSERT_TRUE(finished) << finished.error().what();
    EXPECT_EQ(*finished, report);

    std::vector<std::string> targets;
    std::string batch_body;
    for (const auto& request : google.server().requests()) {
      targets.push_back(request.target);
      if (request.path == "/batch/gmail/v1") batch_body = request.body;
    }
    EXPECT_NE(std::ranges::find(targets, "/gmail/v1/users/me/messages?maxResults=500&q=newer_than%3A14d+-in%3Aspam+"
                                         "-in%3Atrash+-in%3Adrafts"),
              targets.end())
        << nlohmann::json(targets).dump();
    EXPECT_EQ(batch_body, integrations::google::build_gmail_batch_body({"m1", "m2", "m3"}, "batch_radar", "full"));
    EXPECT_TRUE(std::ranges::any_of(targets, [](const std::string& t) {
      return t.starts_with("/calendar/v3/calendars/primary/events?maxResults=250&orderBy=startTime&singleEvents=true&");
    })) << nlohmann::json(targets).dump();

    nlohmann::json thread = answer("radar_get_thread", {{"threadId", "t-m1"}})["result"];
    EXPECT_EQ(thread["messages"][0]["from"], nlohmann::json::parse(R"({"name":"Doe, Jane","email":"jane@example.com"})"));
    // The agenda answers each event with its members in the record's own order.
    auto agenda = (*client)->call_ordered("radar_list_events", {{"from", 1'893'456'000'000}, {"to", 1'896'134'400'000}},
                                          std::chrono::seconds(120));
    ASSERT_TRUE(agenda) << agenda.error().what();
    ASSERT_EQ((*agenda)["result"]["events"].size(), 2u) << agenda->dump();
    std::vector<std::string> members;
    for (const auto& member : (*agenda)["result"]["events"][0].items()) members.push_back(member.key());
    EXPECT_EQ(members, (std::vector<std::string>{"id", "calendarId", "account", "summary", "description", "start", "end",
                                                 "allDay", "organizer", "attendees", "myResponse", "location",
                                                 "hangoutLink", "htmlLink", "status", "googleUpdatedAt", "firstSeenAt",
                                                 "lastSeenAt"}));
    // A query of white space alone (a no-break and an ideographic space) is no text filter.
    EXPECT_EQ(answer("radar_list_events", {{"from", 1'893'456'000'000}, {"to", 1'896'134'400'000},
                                           {"query", "\u00a0\u3000"}})["result"]["events"].size(), 2u);
    nlohmann::json status = answer("radar_status")["result"];
    EXPECT_EQ(status["services"]["gmail"]["connected"], true);
    EXPECT_EQ(status["counts"]["messages"], 3);
    EXPECT_EQ(status["counts"]["events"], 2);
    EXPECT_EQ(answer("radar_list_threads", {{"limit", 2}})["result"]["threads"].size(), 2u);

    // Next pass: Gmail's history from the stored point; m1 went to the trash.
    always(google.server(), "/gmail/v1/users/me/history",
           {.body = R"({"historyId":"1001","history":[{"labelsAdded":[{"message":{"id":"m1"},"labelIds":["TRASH"]}]}]})"});
    nlohmann::json trashed = answer("radar_sync_now")["result"];
    ASSERT_EQ(trashed["ok"], true) << trashed.dump();
    EXPECT_EQ(trashed["services"][0]["removed"], 1) << trashed.dump();
    EXPECT_EQ(trashed["services"][0]["baseline"], false);
    auto history_targets = [&] {
      std::vector<std::string> seen;
      for (const auto& request : google.server().requests())
        if (request.path == "/gmail/v1/users/me/history") seen.push_back(request.target);
      return seen;
    };
    EXPECT_EQ(history_targets(), std::vector<std::string>{
                                     "/gmail/v1/users/me/history?historyTypes=messageAdded&historyTypes=messageDeleted"
                                     "&historyTypes=labelAdded&historyTypes=labelRemoved&maxResults=500&startHistoryId=1000"});
    EXPECT_EQ(answer("radar_get_thread", {{"threadId", "t-m1"}})["result"]["messages"], nlohmann::json::array());

    // Google no longer knows the stored point: the pass lists the mailbox again and refreshes the cached
    // messages' labels (m2 has gone to the trash since), one by one once the batch endpoint fails.
    always(google.server(), "/gmail/v1/users/me/history",
           {.status = 404, .body = R"({"error":{"code":404,"message":"Requested entity was not found."}})"});
    std::vector<test::FakeMailMessage> later = {mailbox[1], mailbox[2]};
    later[0].labels = {"TRASH"};
    test::serve_fake_mailbox(google.server(), later);
    google.server().on("POST", "/batch/gmail/v1",
                       [](const test::RecordedRequest&) { return test::FakeReply{.status = 500, .body = "oops"}; });
    always(google.server(), "/gmail/v1/users/me/profile", {.body = R"({"emailAddress":"alice@example.com","historyId":"1002"})"});
    nlohmann::json rebuilt = answer("radar_sync_now")["result"];
    ASSERT_EQ(rebuilt["ok"], true) << rebuilt.dump();
    EXPECT_EQ(rebuilt["services"][0]["removed"], 1) << rebuilt.dump();
    EXPECT_EQ(rebuilt["services"][0]["added"], 0) << rebuilt.dump();
    std::string refresh_body;
    for (const auto& request : google.server().requests())
      if (request.path == "/batch/gmail/v1") refresh_body = request.body;
    EXPECT_EQ(refresh_body, integrations::google::build_gmail_batch_body({"m2", "m3"}, "batch_radar", "minimal"));
    std::vector<std::string> singles;
    for (const auto& request : google.server().requests())
      if (request.target.find("format=minimal") != std::string::npos && request.method == "GET") singles.push_back(request.path);
    EXPECT_EQ(singles, (std::vector<std::string>{"/gmail/v1/users/me/messages/m2", "/gmail/v1/users/me/messages/m3"}));
    EXPECT_EQ(answer("radar_status")["result"]["counts"]["messages"], 1);

    // Gmail signed in again as another account: its cache is emptied, the calendar's kept.
    google.server().on("POST", "/token", {.body = R"({"access_token":"ya29.bob","refresh_token":"1//b","expires_in":3599,)"
                                                  R"("scope":"https://www.googleapis.com/auth/gmail.modify openid email"})"});
    google.server().on("GET", "/oauth2/v2/userinfo", {.body = R"({"email":"bob@example.com"})"});
    std::thread browser = google_browser(opened, "4%2F0bob");
    nlohmann::json reconnected = answer("connect_google", {{"service", "gmail"}});
    browser.join();
    EXPECT_EQ(reconnected["result"]["email"], "bob@example.com") << reconnected.dump();
    auto changed = (*client)->next_event("radar:accounts-changed");
    ASSERT_TRUE(changed) << changed.error().what();
    EXPECT_EQ(*changed, nlohmann::json::parse(R"({"service":"gmail"})"));
    nlohmann::json after = answer("radar_status")["result"];
    EXPECT_EQ(after["counts"]["messages"], 0) << after.dump();
    EXPECT_EQ(after["counts"]["events"], 2);
  }
  const std::string quit = quit_through_tray(desktop.child, info);
  const std::string err = desktop.drain();
  EXPECT_EQ(quit, "") << err;
  EXPECT_NE(err.find("radar gmail batch failed, falling back: gmail batch HTTP 500: oops"), std::string::npos) << err;
}

// A pass killed while Google holds its batch answer loses nothing: after the restart the cache and the
// stored history point are as before, and the next pass asks history from that point again, fetches only
// the message still missing and ends ok.
TEST(DesktopProgram, ARadarPassKilledMidBatchResumesFromTheStoredHistoryPoint) {
  (void)random_bytes(1);
  Folders folders;
  ASSERT_NO_FATAL_FAILURE(sign_in_saved(folders, "u1"));
  for (const char* service : {"gmail", "calendar"}) {
    Status stored = store_google_token("u1", service, "alice@example.com");
    ASSERT_TRUE(stored) << stored.error().what();
  }
  test::FakeGoogle google;
  const std::string recent = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count() -
                                            3'600'000);
  std::vector<test::FakeMailMessage> listed = {
      {.id = "m1", .from = "ann@example.com", .subject = "One", .internal_date = recent, .labels = {"INBOX"}},
      {.id = "m2", .from = "bob@example.com", .subject = "Two", .internal_date = recent, .labels = {"INBOX"}}};
  std::vector<test::FakeMailMessage> all = listed;
  // Received after the first pass's baseline, so that the pass that stores it counts it as added.
  const std::string later = std::to_string(std::stoll(recent) + 3'660'000);
  all.push_back({.id = "m4", .from = "dan@example.com", .subject = "Four", .internal_date = later, .labels = {"INBOX"}});
  google.server().on("GET", "/gmail/v1/users/me/profile",
                     {.body = R"({"emailAddress":"alice@example.com","historyId":"1000"})"});
  google.server().on("GET", "/gmail/v1/users/me/history",
                     {.body = R"({"historyId":"1001","history":[{"messagesAdded":[{"message":{"id":"m4"}}]}]})"});
  google.server().on("GET", "/calendar/v3/calendars/primary/events",
                     {.body = R"({"items":[{"id":"e1","summary":"Standup","start":{"dateTime":"2030-01-15T09:00:00Z"},)"
                              R"("end":{"dateTime":"2030-01-15T09:15:00Z"}}]})"});
  test::serve_fake_mailbox(google.server(), listed);
  auto hold = std::make_shared<std::atomic<bool>>(false);
  test::serve_fake_gmail_batch(google.server(), all, {.hold = hold});
  const fs::path ca = folders.root() / "google-ca.pem";
  std::ofstream(ca) << google.server().certificate_pem();
  const std::map<std::string, std::string> env = {{"TAVRIN_RESOLVE", google.resolve_entries()},
                                                  {"TAVRIN_EXTRA_CA_FILE", ca.string()}};
  auto batches = [&] {
    std::vector<std::string> bodies;
    for (const auto& request : google.server().requests())
      if (request.path == "/batch/gmail/v1") bodies.push_back(request.body);
    return bodies;
  };
  auto history_targets = [&] {
    std::vector<std::string> targets;
    for (const auto& request : google.server().requests())
      if (request.path == "/gmail/v1/users/me/history") targets.push_back(request.target);
    return targets;
  };
  {
    auto started = start_with_bridge({}, env);
    ASSERT_TRUE(started) << started.error().what();
    auto& [desktop, info] = *started;
    auto client = test::BridgeClient::connect(info);
    ASSERT_TRUE(client) << client.error().what();
    ASSERT_TRUE(test::eventually([&] { return (*client)->call("radar_status", nlohmann::json::object()).has_value(); }));
    auto first = (*client)->call("radar_sync_now", nlohmann::json::object(), std::chrono::seconds(120));
    ASSERT_TRUE(first && (*first)["result"]["ok"] == true) << (first ? first->dump() : first.error().what());
    // The second pass finds m4 in the history; its batch answer is held and the program killed.
    hold->store(true);
    std::thread pass([&] { (void)(*client)->call("radar_sync_now", nlohmann::json::object(), std::chrono::seconds(30)); });
    EXPECT_TRUE(test::eventually([&] { return batches().size() == 2; })) << [&] {
      std::string seen;
      for (const auto& request : google.server().requests()) seen += request.method + " " + request.target + "\n";
      return seen;
    }();
    ::kill(desktop.child.pid(), SIGKILL);
    (void)desktop.child.wait_for(std::chrono::seconds(60));
    pass.join();
  }
  hold->store(false);
  ASSERT_EQ(history_targets().size(), 1u);
  // The killed program left its bridge file behind.
  if (auto bridge_file = platform::framework::bridge_file_path()) fs::remove(*bridge_file);
  auto started = start_with_bridge({}, env);
  ASSERT_TRUE(started) << started.error().what();
  auto& [desktop, info] = *started;
  {
    auto client = test::BridgeClient::connect(info);
    ASSERT_TRUE(client) << client.error().what();
    auto answer = [&](const char* command) {
      auto reply = (*client)->call(command, nlohmann::json::object(), std::chrono::seconds(120));
      return reply ? *reply : nlohmann::json{{"call", reply.error().what()}};
    };
    ASSERT_TRUE(test::eventually([&] { return answer("radar_status").contains("result"); }));
    nlohmann::json status = answer("radar_status")["result"];
    EXPECT_EQ(status["counts"]["messages"], 2) << status.dump();
    EXPECT_EQ(status["counts"]["events"], 1);
    nlohmann::json report = answer("radar_sync_now")["result"];
    EXPECT_EQ(report["ok"], true) << report.dump();
    EXPECT_EQ(report["services"][0]["added"], 1) << report.dump();
    const auto targets = history_targets();
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0], targets[1]);  // from the same stored point
    EXPECT_NE(targets[1].find("startHistoryId=1000"), std::string::npos) << targets[1];
    const auto bodies = batches();
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_EQ(bodies[2], integrations::google::build_gmail_batch_body({"m4"}, "batch_radar", "full"));
    EXPECT_EQ(answer("radar_status")["result"]["counts"]["messages"], 3);
  }
  quit_through_tray(desktop.child, info);
}

TEST(DesktopProgram, AttachmentsAreSavedReadExtractedAndRemovedOverTheBridge) {
  (void)random_bytes(1);
  Folders folders;
  ASSERT_NO_FATAL_FAILURE(sign_in_saved(folders, "u1"));
  auto started = start_with_bridge({}, {{"TAVRIN_ROUTING_PORT", std::to_string(test::free_loopback_port())}});
  ASSERT_TRUE(started) << started.error().what();
  auto& [desktop, info] = *started;
  {
    auto client = test::BridgeClient::connect(info);
    ASSERT_TRUE(client) << client.error().what();
    const std::string body = "id,name\n1,Ada\n";
    const nlohmann::json request = {
        {"headers", {{"thread-id", "chat-1"}, {"id", "a1"}, {"filename", "people.csv"}}},
        {"body", base64_encode(ByteView(reinterpret_cast<const uint8_t*>(body.data()), body.size()))}};
    auto saved = (*client)->call("save_attachment", {{"__request", request}});
    ASSERT_TRUE(saved) << saved.error().what();
    ASSERT_EQ((*saved)["ok"], true) << saved->dump();
    const fs::path path = (*saved)["result"].get<std::string>();
    EXPECT_EQ(path, folders.data_root() / "profiles" / "u1" / "chats" / "chat-1" / "attachments" / "a1.csv");

    auto read = (*client)->call("read_file", {{"path", path.string()}});
    ASSERT_TRUE(read) << read.error().what();
    EXPECT_EQ((*read)["result"]["__raw"], base64_encode(ByteView(reinterpret_cast<const uint8_t*>(body.data()), body.size())))
        << read->dump();

    // The document's text comes from the program's own Office worker.
    nlohmann::json docx = nlohmann::json::array();
    std::ifstream fixture(fs::path(std::getenv("TAVRIN_SOURCE_DIR") ? std::getenv("TAVRIN_SOURCE_DIR") : ".") / "tests" /
                              "chat" / "fixtures" / "hello.docx",
                          std::ios::binary);
    for (char c; fixture.get(c);) docx.push_back(static_cast<unsigned char>(c));
    auto text = (*client)->call("extract_attachment_text", {{"filename", "hello.docx"}, {"bytes", docx}});
    ASSERT_TRUE(text) << text.error().what();
    EXPECT_EQ((*text)["result"], "Hello world") << text->dump();
    // A PDF that does not parse has no text; why goes to the log, not to the terminal at each file.
    auto broken = (*client)->call("extract_attachment_text", {{"filename", "broken.pdf"}, {"bytes", {37, 80, 68, 70}}});
    ASSERT_TRUE(broken) << broken.error().what();
    EXPECT_EQ((*broken)["result"], nullptr) << broken->dump();

    auto removed = (*client)->call("delete_thread_attachments", {{"threadId", "chat-1"}});
    ASSERT_TRUE(removed) << removed.error().what();
    EXPECT_EQ((*removed)["ok"], true) << removed->dump();
    EXPECT_FALSE(fs::exists(path.parent_path().parent_path()));
  }
  EXPECT_EQ(quit_through_tray(desktop.child, info), "");
  const std::string err = desktop.drain();
  EXPECT_EQ(err.find("PDF attachment extraction failed"), std::string::npos) << err;
  const fs::path log_file = folders.data_root() / "profiles" / "u1" / "logs" / "tavrin.log";
  EXPECT_NE(read_file(log_file).value_or("").find("PDF attachment extraction failed; keeping file payload: "),
            std::string::npos);
}

TEST(DesktopProgram, GoogleServicesConnectAndDisconnectOverTheBridge) {
  (void)random_bytes(1);
  Folders folders;
  ASSERT_NO_FATAL_FAILURE(sign_in_saved(folders, "u1"));
  test::FakeHttpServer google({.tls = true});
  google.on("POST", "/token", {.status = 400, .body = R"({"error":"invalid_grant","error_description":"Bad Request"})"});
  const fs::path ca = folders.root() / "google-ca.pem";
  std::ofstream(ca) << google.certificate_pem();
  const fs::path opened = folders.root() / "opened.txt";
  const fs::path opener = write_opener(folders, opened);
  const std::string client_config = R"({"installed":{"client_id":"cid.apps.example","client_secret":"GOCSPX-s",)"
                                    R"("auth_uri":"https://accounts.google.com/o/oauth2/auth","token_uri":")" +
                                    google.url("/token") + R"("}})";
  auto started = start_with_bridge({}, {{"TAVRIN_GOOGLE_CLIENT_CONFIG", client_config},
                                        {"TAVRIN_EXTRA_CA_FILE", ca.string()},
                                        {"TAVRIN_OPENER", opener.string()}});
  ASSERT_TRUE(started) << started.error().what();
  auto& [desktop, info] = *started;
  {
    auto client = test::BridgeClient::connect(info);
    ASSERT_TRUE(client) << client.error().what();
    auto unknown = (*client)->call("connect_google", {{"service", "Gmail"}});
    ASSERT_TRUE(unknown);
    EXPECT_EQ((*unknown)["error"], "unknown Google service: Gmail") << unknown->dump();

    std::thread browser = google_browser(opened, "4%2F0bad");
    auto refused = (*client)->call("connect_google", {{"service", "gmail"}}, std::chrono::seconds(60));
    browser.join();
    ASSERT_TRUE(refused) << refused.error().what();
    // The Part's text, then what to do.
    EXPECT_TRUE((*refused)["error"].get<std::string>().starts_with("Token exchange error: invalid_grant. Connect again"))
        << refused->dump();
    auto connecting = (*client)->next_event("google-service-status");
    ASSERT_TRUE(connecting) << connecting.error().what();
    EXPECT_EQ((*connecting)["status"], "connecting");
    EXPECT_EQ((*connecting)["message"], "Opening Google sign-in...");
    auto error = (*client)->next_event("google-service-status");
    ASSERT_TRUE(error) << error.error().what();
    EXPECT_EQ((*error)["status"], "error");
    // The same words as the command's failure, what to do included.
    EXPECT_EQ((*error)["message"], (*refused)["error"]);
    ASSERT_EQ(google.requests().size(), 1u);
    EXPECT_NE(google.requests()[0].body.find("grant_type=authorization_code&code_verifier="), std::string::npos);

    auto disconnected = (*client)->call("disconnect_google", {{"service", "calendar"}});
    ASSERT_TRUE(disconnected);
    EXPECT_EQ((*disconnected)["ok"], true) << disconnected->dump();
    EXPECT_TRUE((*disconnected)["result"].is_null());
    auto event = (*client)->next_event("google-service-status");
    ASSERT_TRUE(event) << event.error().what();
    EXPECT_EQ(*event, nlohmann::json::parse(R"({"service":"calendar","status":"disconnected","email":null,"message":null})"));

    // Nothing stored: the status commands judge locally, and the agent's Google tools answer on the
    // interface's road too.
    auto all = (*client)->call("check_all_google_status", {{"refresh", true}});
    ASSERT_TRUE(all) << all.error().what();
    for (const char* service : {"gmail", "calendar", "drive"})
      EXPECT_EQ((*all)["result"][service]["status"], "disconnected") << all->dump();
    auto unknown_status = (*client)->call("check_google_service_status", {{"service", "Drive"}});
    ASSERT_TRUE(unknown_status);
    EXPECT_EQ((*unknown_status)["error"], "unknown Google service: Drive") << unknown_status->dump();
    auto granted = (*client)->call("grant_artifact_capability",
                                   {{"artifactKey", "thread-1::artifact-1"}, {"method", "gmail.+read"}});
    ASSERT_TRUE(granted);
    ASSERT_EQ((*granted)["ok"], true) << granted->dump();
    auto helper = (*client)->call("invoke_tool", {{"name", "tavrin.execute"},
                                                  {"arguments", {{"method", "gmail.+read"}}},
                                                  {"artifactKey", "thread-1::artifact-1"}});
    ASSERT_TRUE(helper);
    EXPECT_EQ((*helper)["error"], "Missing required parameter: message_id") << helper->dump();
    EXPECT_EQ(google.requests().size(), 1u) << "no probe and no API request";
  }
  std::string quit = quit_through_tray(desktop.child, info);
  EXPECT_TRUE(quit.empty()) << quit << "\n" << desktop.drain();
}

// The Google tools on the interface's road: the program signs in to the loopback Google (each service
// through the browser and the consent page's redirect), then `invoke_tool` runs `tavrin.list_tools`,
// `tavrin.schema`, Discovery methods and the ten named operations through the API executor.
TEST(DesktopProgram, GoogleToolsRunThroughTheApiExecutorOnceSignedInOverTheBridge) {
  (void)random_bytes(1);
  Folders folders;
  ASSERT_NO_FATAL_FAILURE(sign_in_saved(folders, "u1"));
  test::FakeGoogle google;
  // The three sign-ins in turn, each granting its service's permissions.
  for (auto service : {integrations::google::GoogleService::gmail, integrations::google::GoogleService::calendar,
                       integrations::google::GoogleService::drive}) {
    google.server().on("POST", "/token",
                       {.body = nlohmann::json{{"access_token", "ya29.desk"}, {"refresh_token", "1//r"}, {"expires_in", 3599},
                                               {"scope", std::string(integrations::google::google_bundle_scope(service)) +
                                                             " openid email"}}
                                    .dump()});
  }
  google.server().on("GET", "/oauth2/v2/userinfo", {.body = R"({"email":"alice@example.com"})"});
  test::serve_fake_mailbox(google.server(), {{.id = "m1", .from = "Ann <ann@example.com>", .subject = "Plans"},
                                             {.id = "m2", .from = "Bob <bob@example.com>", .subject = "Lunch?"}});
  test::serve_fake_calendar(google.server());
  test::serve_fake_drive(google.server());
  const fs::path ca = folders.root() / "google-ca.pem";
  std::ofstream(ca) << google.server().certificate_pem();
  const fs::path opened = folders.root() / "opened.txt";
  const fs::path opener = write_opener(folders, opened);
  const fs::path pdf = folders.root() / "report.pdf";
  std::ofstream(pdf) << "%PDF-1.4\n1 0 obj\n<<>>\nendobj\ntrailer\n<<>>\n%%EOF\n";
  auto started = start_with_bridge({}, {{"TAVRIN_GOOGLE_CLIENT_CONFIG", kGoogleClientConfig},
                                        {"TAVRIN_RESOLVE", google.resolve_entries()},
                                        {"TAVRIN_EXTRA_CA_FILE", ca.string()},
                                        {"TAVRIN_OPENER", opener.string()},
                                        {"TAVRIN_TIMINGS", kNoRadarLaunchPass}});
  ASSERT_TRUE(started) << started.error().what();
  auto& [desktop, info] = *started;
  {
    auto client = test::BridgeClient::connect(info);
    ASSERT_TRUE(client) << client.error().what();
    for (const char* service : {"gmail", "calendar", "drive"}) {
      fs::remove(opened);
      std::thread browser = google_browser(opened, "4%2F0code");
      auto connected = (*client)->call("connect_google", {{"service", service}}, std::chrono::seconds(60));
      browser.join();
      ASSERT_TRUE(connected) << connected.error().what();
      EXPECT_EQ((*connected)["result"],
                nlohmann::json({{"email", "alice@example.com"}, {"service", service}, {"status", "connected"}}))
          << connected->dump();
      auto connecting = (*client)->next_event("google-service-status");
      ASSERT_TRUE(connecting) << connecting.error().what();
      EXPECT_EQ((*connecting)["message"], "Opening Google sign-in...");
      auto done = (*client)->next_event("google-service-status");
      ASSERT_TRUE(done) << done.error().what();
      EXPECT_EQ((*done)["status"], "connected");
      if (std::string_view(service) == "gmail") {
        std::string url;
        std::ifstream(opened) >> url;
        EXPECT_NE(url.find("&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fgmail.modify+openid+email"
                           "&access_type=offline&prompt=consent&code_challenge="),
                  std::string::npos) << url;
        EXPECT_NE(url.find("&code_challenge_method=S256&"), std::string::npos) << url;
        const std::string challenge = url.substr(url.find("code_challenge=") + 15, 43);
        const auto exchange = google.server().requests();
        auto token = std::ranges::find_if(exchange, [](const auto& r) { return r.path == "/token"; });
        ASSERT_NE(token, exchange.end());
        const std::string body = "&" + token->body;
        const auto at = body.find("&code_verifier=") + 15;
        const std::string verifier = body.substr(at, body.find('&', at) - at);
        const Sha256Digest digest = sha256(byte_view(verifier));
        EXPECT_EQ(base64url_encode(ByteView(digest.data(), digest.size()), false), challenge);
      }
    }

    const std::string key = "thread-1::artifact-1";
    auto tool = [&](const char* name, nlohmann::json arguments) {
      auto reply = (*client)->call("invoke_tool", {{"name", name}, {"arguments", std::move(arguments)}, {"artifactKey", key}},
                                   std::chrono::seconds(60));
      return reply ? *reply : nlohmann::json{{"call", reply.error().what()}};
    };
    auto execute = [&](const char* method, nlohmann::json args) {
      return tool("tavrin.execute", {{"method", method}, {"args", std::move(args)}});
    };
    // A write needs the user's grant for this artifact first; every named operation and the schema count as writes.
    EXPECT_EQ(execute("gmail.+send", {{"to", "bob@example.com"}, {"subject", "Hi"}, {"body", "Hello"}})["error"],
              "approval_required:write:gmail.+send");
    for (const char* method : {"tavrin.schema", "gmail.+triage", "gmail.+read", "gmail.+send", "gmail.+reply",
                               "gmail.+reply-all", "gmail.+forward", "gmail.+watch", "calendar.+agenda",
                               "calendar.+insert", "drive.+upload", "gmail.users.messages.insert"}) {
      auto granted = (*client)->call("grant_artifact_capability", {{"artifactKey", key}, {"method", method}});
      ASSERT_TRUE(granted && (*granted)["ok"] == true) << method;
    }
    nlohmann::json listed = tool("tavrin.list_tools", nlohmann::json::object());
    ASSERT_EQ(listed["ok"], true) << listed.dump();
    std::vector<std::string> services;
    for (const auto& service : listed["result"]["services"]) services.push_back(service["name"].get<std::string>() + ":" +
                                                                                 service["status"].get<std::string>());
    EXPECT_EQ(services, (std::vector<std::string>{"drive:connected", "gmail:connected", "calendar:connected"})) << listed.dump();
    nlohmann::json schema = tool("tavrin.schema", {{"method", "gmail.users.messages.list"}});
    EXPECT_EQ(schema["result"]["id"], "gmail.users.messages.list") << schema.dump();
    EXPECT_EQ(schema["result"]["parameters"]["pageToken"]["location"], "query") << schema.dump();

    nlohmann::json page = tool("tavrin.execute", {{"method", "gmail.users.messages.list"}, {"params", {{"userId", "me"}}}});
    EXPECT_EQ(page["result"]["messages"][1]["id"], "m2") << page.dump();
    EXPECT_EQ(tool("tavrin.execute", {{"method", "gmail.users.messages.list"}, {"params", nlohmann::json::array()}})["error"],
              "'params' must be a JSON object");
    EXPECT_EQ(tool("tavrin.execute", {{"method", "gmail.users.messages.get"}, {"params", {{"userId", "me"}, {"id", "nope"}}}})["error"],
              "Google API error 404: Requested entity was not found.");
    EXPECT_EQ(tool("tavrin.execute", {{"method", "gmail.users.messages.insert"}, {"params", {{"userId", "me"}}}})["error"],
              "Method 'users.messages.insert' requires scopes outside the current 'gmail' auth bundle");

    nlohmann::json triage = execute("gmail.+triage", nlohmann::json::object());
    EXPECT_EQ(triage["result"]["count"], 2) << triage.dump();
    EXPECT_EQ(triage["result"]["messages"][0]["from"], "Ann <ann@example.com>");
    nlohmann::json read = execute("gmail.+read", {{"message_id", "m2"}});
    EXPECT_EQ(read["result"]["subject"], "Lunch?") << read.dump();
    EXPECT_EQ(execute("gmail.+send", {{"to", "bob@example.com"}, {"subject", "Hi"}, {"body", "Hello"}})["result"]["id"],
              "sent-1");
    nlohmann::json reply = execute("gmail.+reply", {{"message_id", "m2"}, {"body", "Yes"}});
    EXPECT_EQ(reply["result"]["threadId"], "t-m2") << reply.dump();
    nlohmann::json reply_all = execute("gmail.+reply-all", {{"message_id", "m2"}, {"body", "All"}});
    EXPECT_EQ(reply_all["result"]["threadId"], "t-m2") << reply_all.dump();
    nlohmann::json forward = execute("gmail.+forward", {{"message_id", "m1"}, {"to", "carol@example.com"}});
    EXPECT_EQ(forward["ok"], true) << forward.dump();
    nlohmann::json agenda = execute("calendar.+agenda", nlohmann::json::object());
    EXPECT_EQ(agenda["result"]["count"], 2) << agenda.dump();
    nlohmann::json insert = execute("calendar.+insert", nlohmann::json::parse(R"({"summary":"Sync",
        "start":"2025-03-04T10:00:00Z","end":"2025-03-04T11:00:00Z","attendees":["b@example.com","a@example.com"],"meet":true})"));
    EXPECT_EQ(insert["result"]["conferenceData"]["createRequest"]["requestId"], "5393a8d3946ad3c89b84ca7ac20a3300")
        << insert.dump();
    nlohmann::json upload = execute("drive.+upload", {{"file_path", pdf.string()}});
    EXPECT_EQ(upload["result"], nlohmann::json({{"id", "F1"}, {"mimeType", "application/pdf"}, {"name", "report.pdf"}}))
        << upload.dump();
    // The watch polls on the program's own clock; one that cannot list the mailbox ends at once.
    always(google.server(), "/gmail/v1/users/me/messages",
           {.status = 503, .body = R"({"error":{"code":503,"message":"Backend Error"}})"});
    EXPECT_EQ(execute("gmail.+watch", {{"poll_interval_secs", 1}, {"timeout_secs", 1}})["error"],
              "Google API error 503: Backend Error");

    std::string raw;
    std::size_t sends = 0;
    for (const auto& request : google.server().requests()) {
      if (request.path.starts_with("/gmail/v1/") || request.path.starts_with("/calendar/v3/") ||
          request.path.starts_with("/upload/drive/v3/")) {
        EXPECT_EQ(request.header("Authorization"), "Bearer ya29.desk") << request.target;
      }
      if (request.path == "/gmail/v1/users/me/messages/send" && sends++ == 0) raw = request.body;
      if (request.path == "/upload/drive/v3/files") {
        EXPECT_TRUE(request.header("Content-Type").value_or("").starts_with("multipart/form-data; boundary="));
      }
    }
    EXPECT_EQ(sends, 4u);
    EXPECT_EQ(raw, R"({"raw":"VG86IGJvYkBleGFtcGxlLmNvbQ0KU3ViamVjdDogSGkNCkNvbnRlbnQtVHlwZTogdGV4dC9wbGFpbjsgY2hhcnNldD11dGYtOA0KDQpIZWxsbw=="})");
    EXPECT_EQ(read_file(folders.root() / "home" / ".tavrin" / "integrations" / "google" / "discovery-cache" / "gmail_v1.json")
                  .value_or(""),
              test::FakeGoogle::discovery_document("gmail"));

    // The status of the three signed-in services, probed once for two checks in a row.
    always(google.server(), "/gmail/v1/users/me/profile", {.status = 401, .body = "{}"});
    always(google.server(), "/calendar/v3/users/me/calendarList", {.status = 429});
    always(google.server(), "/drive/v3/about", {.body = R"({"kind":"drive#about"})"});
    // Radar's own passes read the Gmail profile too: the probes are counted on the other two services.
    auto probes = [&] {
      std::size_t n = 0;
      for (const auto& request : google.server().requests())
        n += request.path == "/calendar/v3/users/me/calendarList" || request.path == "/drive/v3/about";
      return n;
    };
    const std::size_t before = probes();
    auto all = (*client)->call("check_all_google_status", {{"refresh", true}}, std::chrono::seconds(60));
    ASSERT_TRUE(all) << all.error().what();
    EXPECT_EQ((*all)["result"]["gmail"]["status"], "error") << all->dump();
    EXPECT_EQ((*all)["result"]["gmail"]["error"],
              "Google gmail rejected access with HTTP 401 Unauthorized. Reconnect this service and select the "
              "requested permissions on Google's consent screen.");
    EXPECT_EQ((*all)["result"]["calendar"]["status"], "connected");
    EXPECT_EQ((*all)["result"]["calendar"]["error"], "Google calendar endpoint returned HTTP 429 Too Many Requests");
    EXPECT_EQ((*all)["result"]["drive"]["status"], "connected");
    auto again = (*client)->call("check_all_google_status", nlohmann::json::object(), std::chrono::seconds(60));
    ASSERT_TRUE(again) << again.error().what();
    EXPECT_EQ((*again)["result"], (*all)["result"]);
    EXPECT_EQ(probes(), before + 2) << "one probe per service";
  }
  std::string quit = quit_through_tray(desktop.child, info);
  EXPECT_TRUE(quit.empty()) << quit << "\n" << desktop.drain();
}

TEST(DesktopProgram, CloudCommandsOfASignedOutUser) {
  Folders folders;
  write_current_user(folders, R"({"user_id":null})");
  auto started = start_with_bridge();
  ASSERT_TRUE(started) << started.error().what();
  auto& [desktop, info] = *started;
  {
    auto client = test::BridgeClient::connect(info);
    ASSERT_TRUE(client) << client.error().what();
    // The catalogue cannot be had without an account: the listing goes out without it.
    auto listed = (*client)->call("list_providers", {{"includeManagedCatalog", true}, {"pickerOpened", true}});
    ASSERT_TRUE(listed) << listed.error().what();
    ASSERT_EQ((*listed)["ok"], true) << listed->dump();
    const auto& cloud = (*listed)["result"].at(1);
    EXPECT_EQ(cloud["id"], "tavrin");
    EXPECT_EQ(cloud["models"], nlohmann::json::array({"auto"})) << listed->dump();
    EXPECT_FALSE(cloud.contains("managed_catalog"));
    auto sent = (*client)->call("feedback_submit", feedback_args());
    ASSERT_TRUE(sent) << sent.error().what();
    EXPECT_EQ((*sent)["error"], "feedback_auth_required") << sent->dump();
    // Without the account's agent runtime the harness diagnostics still answer that logging is off.
    auto logging = (*client)->call("get_harness_debug_logging", nlohmann::json::object());
    ASSERT_TRUE(logging) << logging.error().what();
    EXPECT_EQ((*logging)["ok"], true) << logging->dump();
    EXPECT_EQ((*logging)["result"], false) << logging->dump();
  }
  EXPECT_EQ(quit_through_tray(desktop.child, info), "");
  (void)desktop.drain();
}

TEST(DesktopProgram, FramesThePreviewOriginInTheWindowPolicy) {
  const std::string without = content_security_policy(std::nullopt);
  const std::string with = content_security_policy("http://127.0.0.1:41234");
  EXPECT_TRUE(without.ends_with("; frame-src 'self' blob:")) << without;
  EXPECT_EQ(with, without + " http://127.0.0.1:41234");
}

TEST(DesktopProgram, TheWindowPolicyReachesTheMakersHttpsOrigins) {
  const std::string policy = content_security_policy(std::nullopt, {"https://api.example.test"});
  EXPECT_NE(policy.find("http://localhost:* https://api.example.test; img-src"), std::string::npos) << policy;
  // Plain HTTP is none of the maker's origins; the path is no part of an origin.
  EXPECT_EQ(https_origins_of({"https://api.example.test:8443/v1/", "http://web.example.test",
                              "https://api.example.test:8443", "https://bad host.test"}),
            std::vector<std::string>{"https://api.example.test:8443"});
}

TEST(DesktopProgram, WithoutAnAccountLogsToTheAnonymousFolder) {
  Folders folders;
  // An account whose sign-out did not finish is not signed in again.
  write_current_user(folders, R"({"user_id":"u2"})");
  fs::create_directories(folders.data_root() / "pending-personal-clear");
  std::ofstream(folders.data_root() / "pending-personal-clear" / "u2") << "";
  auto run = run_until_tray_quit({"/tmp/Shared.TAVRINWORKFLOW", "notes.txt"});
  ASSERT_TRUE(run) << run.error().what();
  const std::string& err = *run;
  EXPECT_TRUE(fs::exists(folders.data_root() / "control" / "anonymous" / "logs" / "tavrin.log")) << err;
  EXPECT_EQ(*read_file(folders.data_root() / "current-user.json"), R"({"user_id":null})");
  EXPECT_FALSE(fs::exists(folders.data_root() / "profiles")) << "no profile without an account";
  // The unfinished sign-out is finished by the program: an account without a database only loses its marker.
  EXPECT_FALSE(fs::exists(folders.data_root() / "pending-personal-clear" / "u2")) << "the sign-out was finished";
  EXPECT_EQ(err.find("codex::state"), std::string::npos) << "account steps are skipped: " << err;
  EXPECT_NE(err.find("cua: could not import /tmp/Shared.TAVRINWORKFLOW: "), std::string::npos) << err;
  EXPECT_EQ(err.find("notes.txt"), std::string::npos) << err;
  EXPECT_EQ(err.find("[auth] signed out"), std::string::npos) << "a finished sign-out is no lost session: " << err;
}

// How many times `needle` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

TEST(DesktopProgram, AnAccountWithoutASavedSessionStartsSignedOutAndSaysWhy) {
  Folders folders;
  write_current_user(folders, R"({"user_id":"u7"})");
  auto run = run_until_tray_quit();
  ASSERT_TRUE(run) << run.error().what();
  const std::string& err = *run;
  EXPECT_EQ(*read_file(folders.data_root() / "current-user.json"), R"({"user_id":null})");

  const std::string why = "[auth] signed out: no saved session for account u7; sign in with start_oauth";
  EXPECT_EQ(occurrences(err, why + "\n"), 1u) << err;
  auto log = read_file(folders.data_root() / "control" / "anonymous" / "logs" / "tavrin.log");
  ASSERT_TRUE(log) << log.error().what() << "\n" << err;
  EXPECT_EQ(occurrences(*log, "[WARN] " + why + "\n"), 1u) << *log;

  // Computer use waits for an account instead of reporting its profile's files as failures; that is
  // start-up detail, kept in the log.
  EXPECT_EQ(occurrences(*log, "[computer-use] waiting for an account: sign in to enable computer use\n"), 1u) << *log;
  EXPECT_EQ(err.find("[computer-use]"), std::string::npos) << err;
  EXPECT_FALSE(std::regex_search(err, std::regex(R"(\[computer-use\][^\n]*failed)"))) << err;
}

TEST(DesktopProgram, ASecondProcessWithoutTheOwnerLockLeavesTheAccountAlone) {
  Folders folders;
  write_current_user(folders, R"({"user_id":"u1"})");
  auto held = platform::FileLock::acquire(folders.data_root() / "personal-cloud-owner.lock");
  ASSERT_TRUE(held) << held.error().what();

  // The lock stays held, so the start gives up at once instead of after the usual wait.
  auto run = run_until_tray_quit({}, {{"TAVRIN_TIMINGS", R"({"credential_owner_wait_ms":0})"}});
  ASSERT_TRUE(run) << run.error().what();
  const std::string& err = *run;
  EXPECT_NE(err.find("[accounts] Another Tavrin process owns personal cloud access"), std::string::npos) << err;
  EXPECT_EQ(err.find("routing cold start"), std::string::npos) << err;
  EXPECT_EQ(err.find("automation scheduler"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(folders.data_root() / "profiles" / "u1" / "data" / "app.sqlite"))
      << "the owner's database is not touched";
}

// Standard error names only the overrides no part of the program takes: the managed integrations' own are
// taken (they shorten its operations), so they are not called ignored.
TEST(DesktopProgram, OnlyTimingOverridesNoPartTakesAreToldAsIgnored) {
  Folders folders;
  auto run = run_until_tray_quit(
      {}, {{"TAVRIN_TIMINGS", R"({"managed_operation_ms":120000,"managed_connect_ms":45000,"no_such_wait_ms":5})"}});
  ASSERT_TRUE(run) << run.error().what();
  const std::string& err = *run;
  EXPECT_NE(err.find("[timings] TAVRIN_TIMINGS: ignored member no_such_wait_ms"), std::string::npos) << err;
  EXPECT_EQ(err.find("ignored member managed_"), std::string::npos) << err;
}

// Reads the program's standard error until `needle` shows or `wait` passes; answers what was read.
std::string read_until(Desktop& desktop, std::string_view needle, std::chrono::milliseconds wait) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  char buffer[4096];
  while (out.find(needle) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd entry{desktop.child.stderr_pipe().get(), POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::read(entry.fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(DesktopProgram, ASecondStartHandsItsArgumentsToTheRunningOneAndExits) {
  Folders folders;
  auto started = start_with_bridge();
  ASSERT_TRUE(started) << started.error().what();
  auto& [desktop, info] = *started;
  const fs::path bridge = *platform::framework::bridge_file_path();
  const std::string bridge_before = *read_file(bridge);

  // A later start in another folder, naming one bundle relative to that folder and one absolute, and
  // without the runtime folder variable (a start from a bare environment): it shares the data, so it
  // hands over too instead of running beside the first.
  const fs::path elsewhere = folders.root() / "elsewhere";
  fs::create_directories(elsewhere);
  platform::ProcessOptions later;
  later.program = test::built_program("Tavrin");
  later.args = {"Shared.tavrinworkflow", "/nonexistent/Other.TAVRINWORKFLOW", "notes.txt"};
  later.cwd = elsewhere;
  later.env = test::process_environment();
  later.env->erase("XDG_RUNTIME_DIR");
  later.stdout_mode = platform::Stdio::null;
  later.stderr_mode = platform::Stdio::null;
  auto second = platform::spawn_process(later);
  ASSERT_TRUE(second) << second.error().what();
  auto handed_over = second->wait_for(std::chrono::seconds(120));
  ASSERT_TRUE(handed_over) << "the second start is still running";  // and is killed with its handle
  EXPECT_EQ(*handed_over, 0u);
  EXPECT_EQ(*read_file(bridge), bridge_before) << "the running program keeps its bridge";

  // From a terminal, the start that ends at once says why and what to use instead.
  int terminal = -1, side = -1;
  ASSERT_EQ(::openpty(&terminal, &side, nullptr, nullptr, nullptr), 0);
  platform::UniqueFd terminal_end(terminal);
  platform::ProcessOptions typed;
  typed.program = test::built_program("Tavrin");
  typed.stdin_mode = platform::Stdio::null;
  typed.stdout_mode = platform::Stdio::null;
  typed.stderr_mode = platform::Stdio::fd;
  typed.stdio_fds[2] = side;
  auto third = platform::spawn_process(typed);
  ::close(side);
  ASSERT_TRUE(third) << third.error().what();
  ASSERT_EQ(third->wait_for(std::chrono::seconds(120)), std::optional<uint32_t>(0u));
  std::string typed_said;
  char buffer[1024];
  for (ssize_t n; (n = ::read(terminal, buffer, sizeof buffer)) > 0;) typed_said.append(buffer, static_cast<std::size_t>(n));
  EXPECT_EQ(typed_said,
            "Tavrin is already running: this start was handed to it. tavrin-bridge drives it (tavrin-bridge --ui "
            "tray-menu quit quits it).\r\n");

  const std::string absolute = "cua: could not import /nonexistent/Other.TAVRINWORKFLOW: ";
  std::string err = read_until(desktop, absolute, std::chrono::seconds(120));
  EXPECT_NE(err.find("cua: could not import " + (elsewhere / "Shared.tavrinworkflow").string() + ": "), std::string::npos)
      << err;
  EXPECT_NE(err.find(absolute), std::string::npos) << err;

  // Another copy of the program is not trusted with the hand-over and says so.
  const fs::path copy = folders.root() / "copy" / "Tavrin";
  fs::create_directories(copy.parent_path());
  std::error_code linked;
  fs::create_hard_link(test::built_program("Tavrin"), copy, linked);  // another path is all it takes
  if (linked) fs::copy_file(test::built_program("Tavrin"), copy);
  auto refused = test::run_program(copy, {});
  EXPECT_EQ(refused.status, 1u) << refused.err;
  EXPECT_NE(refused.err.find("Tavrin startup error: Tavrin could not start.\n\nAnother Tavrin executable or an instance "
                             "running with different permissions owns activation."),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("Details: Untrusted Tavrin activation peer"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("Details: Untrusted Tavrin activation peer"),
            refused.err.rfind("Details: Untrusted Tavrin activation peer"))
      << "said once: " << refused.err;
  EXPECT_EQ(refused.err.find("\\u000a"), std::string::npos) << "its paragraphs stay lines: " << refused.err;
  EXPECT_EQ(*read_file(bridge), bridge_before);

  EXPECT_EQ(quit_through_tray(desktop.child, info), "");
  err += desktop.drain();
  EXPECT_EQ(err.find("notes.txt"), std::string::npos) << err;
  EXPECT_NE(err.find("[single-instance] activation rejected: Untrusted Tavrin activation peer"), std::string::npos)
      << "the running program refuses the copy too: " << err;
}

}  // namespace
}  // namespace tavrin::app
