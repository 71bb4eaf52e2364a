// The sign-in flows in the running desktop program, driven with tavrin-bridge: the personal sign-in from
// `start_oauth` through a fake browser, the ai.tavrin link handed over by launching the program again
// (with the handler registration checked by xdg-mime), the completion against a fake maker cloud over
// HTTPS with its own certificate, the restart into the account, and the sign-out whose revocation is
// retried in the background until the cloud confirms, also after the program was killed mid-way.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/runtime.hpp"
#include "database/app/db.hpp"
#include "database/connection.hpp"
#include "database/engine/engine.hpp"
#include "database/storage/device_file_key.hpp"
#include "e2e/program_database.hpp"
#include "e2e/desktop_program.hpp"
#include "e2e/feedback_report.hpp"
#include "fakes/fake_http_server.hpp"
#include "fakes/fake_maker_api.hpp"
#include "fakes/fake_sign_in_cloud.hpp"
#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/loopback_port.hpp"
#include "support/run_program.hpp"
#include "support/stored_session.hpp"


namespace tavrin::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::eventually;

constexpr std::chrono::seconds kExitLimit{60};

class SignInDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tavrin-sign-in-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    for (const char* dir : {"home", "data/Tavrin", "config", "cache", "run"}) fs::create_directories(root_ / dir);
    fs::permissions(root_ / "run", fs::perms::owner_all);
    std::ofstream(root_ / "ca.pem") << api_.certificate_pem();
    // The browser: it only notes the URL it was asked to open.
    std::ofstream(root_ / "opener.sh") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (root_ / "opened.txt").string()
                                       << "'\n";
    fs::permissions(root_ / "opener.sh", fs::perms::owner_all);
    env_ = environment();
    ASSERT_NO_FATAL_FAILURE(start());
  }

  void TearDown() override {
    if (desktop_) {
      (void)bridge({"--ui", "tray-menu", "quit"});
      if (!desktop_->wait_for(kExitLimit)) (void)desktop_->kill(SIGKILL);
      desktop_.reset();
    }
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  std::map<std::string, std::string> environment() const {
    std::map<std::string, std::string> env = test::process_environment();
    env["HOME"] = (root_ / "home").string();
    env["XDG_DATA_HOME"] = (root_ / "data").string();
    env["XDG_CONFIG_HOME"] = (root_ / "config").string();
    env["XDG_CACHE_HOME"] = (root_ / "cache").string();
    env["XDG_RUNTIME_DIR"] = (root_ / "run").string();
    env["TAVRIN_ROUTING_PORT"] = std::to_string(test::free_loopback_port());
    env["TAVRIN_API_BASE_URL"] = api_.base_url();
    env["TAVRIN_EXTRA_CA_FILE"] = (root_ / "ca.pem").string();
    env["TAVRIN_OPENER"] = (root_ / "opener.sh").string();
    env["TAVRIN_TIMINGS"] = R"({"sign_in_maintenance_pause_ms":100})";
    for (const char* proxy : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"}) {
      env[proxy] = "http://127.0.0.1:9";
    }
    env["NO_PROXY"] = env["no_proxy"] = "127.0.0.1,localhost";
    return env;
  }

  platform::ChildProcess launch(const std::vector<std::string>& args, const std::string& err_name) {
    platform::ProcessOptions options{.program = test::built_program("Tavrin"), .args = args, .env = env_};
    options.stdout_mode = platform::Stdio::null;
    const fs::path err = root_ / err_name;
    int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    options.stderr_mode = platform::Stdio::fd;
    options.stdio_fds[2] = fd;
    auto child = platform::spawn_process(options);
    ::close(fd);
    if (!child) throw std::runtime_error(child.error().what());
    return std::move(*child);
  }

  void start() {
    desktop_.emplace(launch({}, "desktop.err"));
    ASSERT_TRUE(up()) << "the program did not come up:\n" << read_file(root_ / "desktop.err").value_or("");
  }
  // The program answers its bridge (again, after a restart).
  bool up() {
    return eventually([&] { return bridge({"has_oauth_callback"}).value("ok", false) || desktop_->try_wait().has_value(); }) &&
           !desktop_->try_wait().has_value();
  }

  json bridge(const std::vector<std::string>& args) { return bridge_answer(root_, args); }
  json result(const std::vector<std::string>& args) {
    json answer = bridge(args);
    EXPECT_TRUE(answer.value("ok", false)) << answer.dump();
    return answer.value("result", json());
  }

  std::vector<std::string> opened() const {
    std::vector<std::string> lines;
    std::ifstream in(root_ / "opened.txt");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // start_oauth, the browser, and the link handed to the running program by a second launch.
  std::string sign_in_link_delivered() {
    const std::string state = result({"start_oauth", R"({"provider":"google"})"}).get<std::string>();
    EXPECT_TRUE(eventually([&] { return !opened().empty(); }));
    const std::string link = cloud_.play_browser(opened().back());
    platform::ChildProcess second = launch({link}, "second.err");
    EXPECT_EQ(second.wait_for(kExitLimit), std::optional<std::uint32_t>(0u));
    EXPECT_TRUE(eventually([&] { return bridge({"has_oauth_callback"}).value("result", false); }));
    return state;
  }

  std::string xdg_default() {
    std::map<std::string, std::optional<std::string>> env{{"XDG_DATA_HOME", env_["XDG_DATA_HOME"]},
                                                          {"XDG_CONFIG_HOME", env_["XDG_CONFIG_HOME"]},
                                                          {"HOME", env_["HOME"]}};
    test::ProgramRun run = test::run_program("/usr/bin/xdg-mime", {"query", "default", "x-scheme-handler/ai.tavrin"}, env);
    return run.out;
  }

  fs::path data() const { return root_ / "data" / "Tavrin"; }
  bool empty_folder(const fs::path& dir) const {
    std::error_code ec;
    return !fs::exists(dir, ec) || fs::is_empty(dir, ec);
  }

  fs::path root_;
  test::FakeMakerApi api_;
  test::FakeSignInCloud cloud_{api_};
  std::map<std::string, std::string> env_;
  std::optional<platform::ChildProcess> desktop_;
};

TEST_F(SignInDesktop, APersonalSignInRunsFromTheBrowserToTheSignedInProgram) {
  EXPECT_EQ(result({"get_auth_session"}), json({{"status", "signedOut"}}));
  EXPECT_EQ(result({"take_oauth_callback"}), json());

  const std::string state = sign_in_link_delivered();
  EXPECT_EQ(xdg_default(), "tavrin-url-ai.tavrin.desktop\n");
  EXPECT_EQ(result({"take_oauth_callback"}), json({{"kind", "code"}, {"provider", "google"}, {"state", state}}));
  EXPECT_EQ(result({"has_oauth_callback"}), false);

  // The completion answers, then the program restarts into the account.
  const json session = complete_sign_in_into_session(root_, *desktop_, state);
  ASSERT_TRUE(session.is_object());
  EXPECT_EQ(session["user"]["id"], test::kSignInUserId);
  const std::string session_id = session["sessionId"];
  EXPECT_EQ(result({"get_auth_session"})["sessionId"], session_id);

  const auto exchanges = cloud_.exchanges();
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_TRUE(exchanges[0].pkce_ok);
  EXPECT_TRUE(exchanges[0].key_bound);
  EXPECT_TRUE(exchanges[0].proof.signature_valid);
  EXPECT_FALSE(fs::exists(data() / "oauth-pending.json"));
}

// The process that holds a record lock on `file`, 0 for none (seen from this process, which holds none).
pid_t lock_holder(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  pid_t holder = 0;
  if (::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) holder = probe.l_pid;
  ::close(fd);
  return holder;
}

// The status report checks the app database with a connection of its own beside the program's. The program
// keeps its hold on the file all the while: without it, a helper process closing its connection last would
// take the file for unused and delete the log the program still writes to.
TEST_F(SignInDesktop, TheStatusReportLeavesTheProgramItsHoldOnTheAppDatabase) {
  const std::string state = sign_in_link_delivered();
  (void)result({"take_oauth_callback"});
  ASSERT_TRUE(complete_sign_in_into_session(root_, *desktop_, state).is_object());
  const fs::path database = data() / "profiles" / test::kSignInUserId / "data" / "app.sqlite";
  ASSERT_EQ(lock_holder(database), desktop_->pid());
  EXPECT_TRUE(bridge({"get_system_status"}).value("ok", false));
  EXPECT_EQ(lock_holder(database), desktop_->pid());
}

TEST_F(SignInDesktop, RefusedAndCancelledSignInsLeaveTheProgramSignedOut) {
  cloud_.script_exchange({{.status = 403}});
  std::string state = sign_in_link_delivered();
  (void)result({"take_oauth_callback"});
  json refused = bridge({"complete_oauth_sign_in", json{{"state", state}, {"provider", "google"}}.dump()});
  EXPECT_EQ(refused.value("error", ""), "personal_access_denied: This account does not have permission for this cloud operation.");
  EXPECT_EQ(result({"get_auth_session"}), json({{"status", "signedOut"}}));

  // A cancel before the link arrives: the link is then ignored.
  state = result({"start_oauth", R"({"provider":"microsoft"})"}).get<std::string>();
  ASSERT_TRUE(eventually([&] { return opened().size() == 2; }));
  EXPECT_NE(opened().back().find("/auth/v2/microsoft/desktop?"), std::string::npos);
  EXPECT_EQ(result({"cancel_oauth", json{{"state", state}}.dump()}), json());
  platform::ChildProcess late = launch({cloud_.play_browser(opened().back())}, "second.err");
  EXPECT_EQ(late.wait_for(kExitLimit), std::optional<std::uint32_t>(0u));
  EXPECT_EQ(result({"take_oauth_callback"}), json());
  EXPECT_EQ(bridge({"complete_oauth_sign_in", json{{"state", state}, {"provider", "microsoft"}}.dump()}).value("error", ""),
            "No validated sign-in is ready to complete");
}

TEST_F(SignInDesktop, SignOutIsLocalAtOnceAndTheRevocationIsRetriedUntilConfirmedAcrossAKill) {
  const std::string state = sign_in_link_delivered();
  (void)result({"take_oauth_callback"});
  (void)bridge({"complete_oauth_sign_in", json{{"state", state}, {"provider", "google"}}.dump()});
  ASSERT_TRUE(up());
  ASSERT_TRUE(eventually([&] { return bridge({"get_auth_session"})["result"].value("status", "") == "authenticated"; }));

  // Killed outright right after a sign-out wrote its marker: the next start finishes it.
  (void)desktop_->kill(SIGKILL);
  (void)desktop_->wait_for(kExitLimit);
  desktop_.reset();
  fs::create_directories(data() / "pending-personal-clear");
  std::ofstream(data() / "pending-personal-clear" / test::kSignInUserId) << "logout";
  cloud_.script_logout({{.status = 500}, {.status = 200}, {.status = 204}});
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(result({"get_auth_session"}), json({{"status", "signedOut"}}));
  ASSERT_TRUE(eventually([&] { return empty_folder(data() / "pending-personal-clear"); }));
  ASSERT_TRUE(eventually([&] { return empty_folder(data() / "pending-personal-logout"); }));
  EXPECT_EQ(cloud_.logout_handles(), std::vector<std::string>(3, test::kSignInRevocationHandle));
  EXPECT_FALSE(fs::exists(data() / "unconfirmed-personal-logout"));

  // Signing in again and out with the command: local at once, the revocation sent in the background.
  const std::string again = sign_in_link_delivered();
  (void)result({"take_oauth_callback"});
  (void)bridge({"complete_oauth_sign_in", json{{"state", again}, {"provider", "google"}}.dump()});
  ASSERT_TRUE(up());
  ASSERT_TRUE(eventually([&] { return bridge({"get_auth_session"})["result"].value("status", "") == "authenticated"; }));
  (void)bridge({"clear_auth_token"});
  ASSERT_TRUE(up());
  ASSERT_TRUE(eventually([&] { return bridge({"get_auth_session"}).value("result", json()) == json({{"status", "signedOut"}}); }));
  EXPECT_EQ(*read_file(data() / "current-user.json"), R"({"user_id":null})");
  // The command's restart can cut the first sending short after the cloud took it; unconfirmed, it is
  // sent again by the next start, so the record is gone once one of them is confirmed.
  ASSERT_TRUE(eventually([&] { return empty_folder(data() / "pending-personal-logout"); }));
  const std::vector<std::string> handles = cloud_.logout_handles();
  EXPECT_GE(handles.size(), 4u);
  EXPECT_EQ(handles, std::vector<std::string>(handles.size(), test::kSignInRevocationHandle));
}

TEST_F(SignInDesktop, TheSessionSavedInTheProfileDecidesTheAccountAtStart) {
  struct Case {
    const char* name;
    std::optional<std::string> saved;  // the record in u1's profile, none for nothing saved
    std::string current_user;          // current-user.json after the start
    json answer;                       // get_auth_session: its result, or {"error": ...}
  };
  const std::string other = test::verified_session_record("xyz");
  const Case cases[] = {
      // Signed in: without a cloud session the interface is told the session needs a new sign-in.
      {"a verified session of u1", test::verified_session_record("u1"), R"({"user_id":"u1"})", {{"status", "expired"}}},
      {"another user's session", other, R"({"user_id":"u1"})",
       {{"error", "The saved session belongs to a different user directory"}}},
      {"an incomplete record", R"({"user":{"id":"u1","email":"","name":""}})", R"({"user_id":null})",
       {{"status", "signedOut"}}},
      {"nothing saved", std::nullopt, R"({"user_id":null})", {{"status", "signedOut"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)bridge({"--ui", "tray-menu", "quit"});
    ASSERT_TRUE(desktop_->wait_for(kExitLimit));
    desktop_.reset();
    std::ofstream(data() / "current-user.json", std::ios::trunc) << R"({"user_id":"u1"})";
    Status saved = test::store_session_record(env_, "u1", c.saved);
    ASSERT_TRUE(saved) << saved.error().what();
    fs::remove(root_ / "desktop.err");
    ASSERT_NO_FATAL_FAILURE(start());

    json answer = bridge({"get_auth_session"});
    EXPECT_EQ(answer.value("ok", false) ? answer["result"] : json({{"error", answer.value("error", "")}}), c.answer)
        << answer.dump();
    EXPECT_EQ(*read_file(data() / "current-user.json"), c.current_user);
    EXPECT_TRUE(fs::is_directory(data() / "profiles" / "u1")) << "the profile folder stays";
    const std::string err = read_file(root_ / "desktop.err").value_or("");
    EXPECT_EQ(err.find("[accounts] profile unavailable: The saved session belongs to a different user directory") !=
                  std::string::npos,
              c.saved == other)
        << err;
  }
}

TEST_F(SignInDesktop, EveryOtherSignInCommandAnswers) {
  EXPECT_EQ(bridge({"chatgpt_await_login"}).value("error", ""), "no ChatGPT sign-in in progress");
  // Signed out, the app database's own refusal.
  EXPECT_EQ(bridge({"reset_credential_storage"}).value("error", ""), "tavrin_home unavailable; can't open app db");
  EXPECT_EQ(bridge({"cancel_oauth", R"({"state":"desktop:tavrin:none"})"}).value("ok", false), true);
  EXPECT_EQ(bridge({"acknowledge_unconfirmed_logout", R"({"id":"x"})"}).value("ok", false), true);
}

}  // namespace
}  // namespace tavrin::e2e

namespace tavrin::e2e {
namespace {

// The ChatGPT sign-in in the running program: the listener on the fixed port 1455 gets the browser's
// redirect and the fake sign-in origin the code.
class ChatgptDesktopPort1455 : public SignInDesktop {
 protected:
  void SetUp() override {
    origin_.on("POST", "/oauth/token", {.status = 200, .body = R"({"access_token":"at","refresh_token":"rt","expires_in":60})"});
    SignInDesktop::SetUp();
  }
  std::map<std::string, std::string> chatgpt_environment() {
    auto env = environment();
    env["TAVRIN_CHATGPT_AUTH_ORIGIN"] = origin_.url();
    return env;
  }
  test::FakeHttpServer origin_;
};

// A GET to 127.0.0.1:1455 as the browser sends it; the status line of the answer.
std::string browser_get(const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(1455);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost:1455\r\n\r\n";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buffer[256];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return reply.substr(0, reply.find("\r\n"));
}

TEST_F(ChatgptDesktopPort1455, TheChatgptSignInCompletesThroughTheLoopbackListener) {
  // The program of the fixture runs without the origin; this one is started with it.
  (void)bridge({"--ui", "tray-menu", "quit"});
  ASSERT_TRUE(desktop_->wait_for(kExitLimit));
  desktop_.reset();
  ASSERT_NO_FATAL_FAILURE(test::sign_in_saved_account(root_, "u1"));
  env_ = chatgpt_environment();
  ASSERT_NO_FATAL_FAILURE(start());

  const std::string url = result({"chatgpt_start_login"}).value("auth_url", "");
  ASSERT_TRUE(url.starts_with(origin_.url("/oauth/authorize?"))) << url;
  const std::string state = url.substr(url.find("&state=") + 7);
  EXPECT_EQ(browser_get("/auth/callback?code=c1&state=wrong"), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(browser_get("/auth/callback?code=c1&state=" + state), "HTTP/1.1 200 OK");
  EXPECT_EQ(result({"chatgpt_await_login"}), json({{"status", "success"}, {"models", {"gpt-5.4", "gpt-5.4-codex"}}}));
  ASSERT_EQ(origin_.requests().size(), 1u);
  EXPECT_NE(origin_.requests()[0].body.find("code=c1"), std::string::npos);
  // The port is free again once the sign-in ended.
  EXPECT_EQ(browser_get("/auth/callback?code=c1&state=" + state), "connect failed");
}

}  // namespace
}  // namespace tavrin::e2e

namespace tavrin::e2e {
namespace {

TEST_F(SignInDesktop, LockedSavedCredentialsAreResetOnRequestOnly) {
  const std::string state = sign_in_link_delivered();
  (void)result({"take_oauth_callback"});
  (void)bridge({"complete_oauth_sign_in", json{{"state", state}, {"provider", "google"}}.dump()});
  ASSERT_TRUE(up());
  ASSERT_TRUE(eventually([&] { return bridge({"get_auth_session"})["result"].value("status", "") == "authenticated"; }));
  EXPECT_EQ(bridge({"reset_credential_storage"}).value("error", ""),
            "Saved credentials are readable; there is nothing to reset");

  // The key metadata of the saved credentials goes missing while the program is stopped.
  (void)bridge({"--ui", "tray-menu", "quit"});
  ASSERT_TRUE(desktop_->wait_for(kExitLimit));
  desktop_.reset();
  {
    database::storage::DeviceFileKey keys(program_key_location(root_));
    ASSERT_TRUE(database::engine::initialize_engine());
    auto db = run_current_thread(database::app::open_app_database_connection(
        data() / "profiles" / test::kSignInUserId / "data" / "app.sqlite", keys));
    ASSERT_TRUE(db) << db.error().what();
    auto dropped = run_current_thread(db->call([](database::Connection& c) { return c.exec("DELETE FROM secret_encryption"); }));
    ASSERT_TRUE(dropped) << dropped.error().what();
    (void)db->connection().close();
  }
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(result({"get_auth_session"}), json({{"status", "credentialsLocked"}}));
  (void)bridge({"reset_credential_storage"});
  ASSERT_TRUE(up());
  ASSERT_TRUE(eventually([&] { return bridge({"get_auth_session"}).value("result", json()) == json({{"status", "signedOut"}}); }));
}

}  // namespace
}  // namespace tavrin::e2e

namespace tavrin::e2e {
namespace {

// Feedback from the signed-in program reaches the loopback maker cloud, signed, and every answer comes back
// as the receipt or one bare code.
TEST_F(SignInDesktop, FeedbackReachesTheCloudAndEveryAnswerIsOneCode) {
  const std::string state = sign_in_link_delivered();
  (void)result({"take_oauth_callback"});
  ASSERT_TRUE(complete_sign_in_into_session(root_, *desktop_, state).is_object());
  const json args = {{"report", settings_feedback_report("It broke")}};
  api_.serve_feedback(test::FakeMakerApi::receipt_reply(202));
  EXPECT_EQ(result({"feedback_submit", args.dump()}),
            json({{"report_id", "9b2f6c1e-4d3a-4f5b-8c7d-1e2f3a4b5c6d"}, {"status", "received"}}));
  const auto sent = api_.requests_to("/v1/feedback");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0].body)["description"], "It broke");
  EXPECT_TRUE(sent[0].header("DPoP").has_value());
  for (const auto& [status, code] : std::vector<std::pair<int, std::string>>{
           {409, "feedback_conflict"}, {429, "feedback_rate_limited"}, {413, "feedback_too_large"}, {500, "feedback_unavailable"}}) {
    api_.serve_feedback({.status = status});
    EXPECT_EQ(bridge({"feedback_submit", args.dump()})["error"], code) << status;
  }
}

}  // namespace
}  // namespace tavrin::e2e
