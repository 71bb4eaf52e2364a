// The running program's status report, asked for with tavrin-bridge as the interface would: seven
// groups of complete items in bounded time although curl hangs and a provider is dead, a provider's
// model list asked once per cache life, its refusal a warning first and an error when seen again, and
// the report pushed on its timer.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "e2e/desktop_program.hpp"
#include "fakes/fake_http_server.hpp"
#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/loopback_port.hpp"
#include "support/run_program.hpp"
#include "support/stored_session.hpp"


namespace tavrin::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class DesktopStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = make_private_root("status-e2e");
    ASSERT_TRUE(root) << root.error().what();
    root_ = *root;
    fs::create_directories(root_ / "bin");
    ASSERT_NO_FATAL_FAILURE(test::sign_in_saved_account(root_, "u1"));
    // A curl that never answers, first on the search path.
    const fs::path curl = root_ / "bin" / "curl";
    std::ofstream(curl) << "#!/bin/sh\necho $$ > " << (root_ / "curl.pid").string() << "\nexec sleep 600\n";
    fs::permissions(curl, fs::perms::owner_all);
    provider_.on("GET", "/v1/models", test::FakeReply{.status = 401, .body = R"({"error":"bad key"})"});
  }

  void TearDown() override {
    quit_desktop_program(root_, desktop_, std::chrono::seconds(60));
    if (HasFailure()) std::cerr << "desktop standard error:\n" << read_file(root_ / "desktop.err").value_or("") << "\n";
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  void start(const std::string& timings) {
    std::map<std::string, std::string> env = test::process_environment();
    // No display: the desktop rows say what is missing.
    for (const char* name : {"SSL_CERT_FILE", "TAVRIN_TEST_HOOKS_FILE", "DISPLAY"}) env.erase(name);
    env["HOME"] = (root_ / "home").string();
    env["XDG_DATA_HOME"] = (root_ / "data").string();
    env["XDG_CONFIG_HOME"] = (root_ / "config").string();
    env["XDG_CACHE_HOME"] = (root_ / "cache").string();
    env["XDG_RUNTIME_DIR"] = (root_ / "run").string();
    env["PATH"] = (root_ / "bin").string() + ":" + env["PATH"];
    env["TAVRIN_ROUTING_PORT"] = std::to_string(test::free_loopback_port());
    env["TAVRIN_TIMINGS"] = timings;
    for (const char* proxy : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"}) {
      env[proxy] = "http://127.0.0.1:9";
    }
    env["NO_PROXY"] = env["no_proxy"] = "127.0.0.1,localhost";
    // The cloud and the update feed are asked at a closed loopback port: nothing leaves the machine.
    env["TAVRIN_API_BASE_URL"] = "https://127.0.0.1:9";
    env["TAVRIN_UPDATE_BASE"] = "https://127.0.0.1:9";
    const fs::path err = root_ / "desktop.err";
    auto child = test::spawn_logging_to({.program = test::built_program("Tavrin"), .env = env}, err);
    ASSERT_TRUE(child) << child.error().what();
    desktop_.emplace(std::move(*child));
    ASSERT_TRUE(test::eventually([&] {
      return bridge({"request_cua_permission", R"({"permission":"apple-events"})"}).value("ok", false) ||
             desktop_->try_wait().has_value();
    }));
    ASSERT_FALSE(desktop_->try_wait().has_value()) << "the program ended at start:\n" << read_file(err).value_or("");
  }

  json bridge(const std::vector<std::string>& args) { return bridge_answer(root_, args); }

  void add_provider(const std::string& id, const std::string& base_url) {
    json provider = {{"provider",
                      {{"id", id},
                       {"kind", "open_ai_compatible"},
                       {"display_name", id},
                       {"base_url", base_url},
                       {"api_key", "sk-" + id + "-test"},
                       {"models", {"m"}}}}};
    ASSERT_EQ(bridge({"upsert_provider", provider.dump()}).value("ok", false), true);
    json thread = {{"id", "t-" + id},
                   {"agentId", "default"},
                   {"title", id},
                   {"createdAt", 0},
                   {"lastMessageAt", 0},
                   {"pinned", false},
                   {"model", {{"kind", "model"}, {"providerId", id}, {"modelId", "m"}}}};
    ASSERT_EQ(bridge({"chat_upsert_thread", thread.dump()}).value("ok", false), true);
  }

  static const json* find_item(const json& report, const std::string& id) {
    for (const auto& group : report.at("groups")) {
      for (const auto& item : group.at("items")) {
        if (item.at("id") == id) return &item;
      }
    }
    return nullptr;
  }

  // Seven groups in order, each holding at least the items every report has (those that depend on what is
  // installed or connected may come beside them), each item with all its members.
  static void expect_complete(const json& report) {
    ASSERT_TRUE(report.contains("checked_at_ms")) << report.dump();
    ASSERT_EQ(report.at("groups").size(), 7u);
    const std::vector<std::pair<std::string, std::vector<std::string>>> always = {
        {"core",
         {"local-runtime", "vulkan", "system-curl", "cloud-reachability", "update-feed", "account",
          "app-data-storage", "app-db", "autostart", "tray", "notifications", "job-object", "secrets-permissions"}},
        {"chat", {"tavrin-mcp", "router", "provider-registry", "harness-codex", "chat-model", "artifact-store"}},
        {"memory",
         {"embedding-model", "memory-bridge", "memory-vault-db", "memory-vault-watcher", "memory-source-watchers",
          "memory-digest-job", "memory-recap-job", "memory-activity-job", "memory-embedding-backfill-job",
          "memory-vault-layout"}},
        {"voice", {"asr-model"}},
        {"timeline",
         {"timeline-audio", "onnx-runtime", "recall-db", "timeline-frames",
          "timeline-ocr", "timeline-persistence", "timeline-loopback", "timeline-meeting-detector"}},
        {"workflows", {"x-display", "xtest", "atspi-bus", "workflow-corpus", "browser-channel"}},
        {"integrations", {}},
    };
    for (std::size_t i = 0; i < always.size(); ++i) {
      const json& group = report.at("groups").at(i);
      EXPECT_EQ(group.at("id"), always[i].first);
      std::vector<std::string> ids;
      for (const auto& item : group.at("items")) {
        EXPECT_EQ(item.size(), 12u) << item.dump();
        ids.push_back(item.at("id"));
      }
      for (const std::string& id : always[i].second) {
        EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << always[i].first << " lacks " << id;
      }
    }
  }

  fs::path root_;
  std::optional<platform::ChildProcess> desktop_;
  test::FakeHttpServer provider_;
};

TEST_F(DesktopStatus, ReportsEveryGroupDespiteAHungCurlAndConfirmsAProviderRefusal) {
  // The confirmation window shortened to nothing: the second sighting already confirms. The probes keep
  // their own limits: a loaded machine needs them all for the provider checks.
  ASSERT_NO_FATAL_FAILURE(start(R"({"status_error_confirmation_ms":0})"));
  ASSERT_NO_FATAL_FAILURE(add_provider("acme", provider_.url("/v1")));
  ASSERT_NO_FATAL_FAILURE(add_provider("dead", "http://127.0.0.1:" + std::to_string(test::free_loopback_port()) + "/v1"));

  const json first = bridge({"get_system_status"});
  ASSERT_EQ(first.value("ok", false), true) << first.dump();
  ASSERT_NO_FATAL_FAILURE(expect_complete(first.at("result")));
  const json* active = find_item(first.at("result"), "active-provider");
  ASSERT_NE(active, nullptr);
  EXPECT_EQ(active->at("status"), "warning") << "a first sighting is not yet an error";
  EXPECT_EQ(active->at("detail_code"), "active_provider_auth_rejected");
  const std::string detail = active->at("detail");
  EXPECT_NE(detail.find("acme: credentials rejected"), std::string::npos) << detail;
  EXPECT_NE(detail.find("dead: unreachable"), std::string::npos) << detail;
  const json* curl = find_item(first.at("result"), "system-curl");
  ASSERT_NE(curl, nullptr);
  EXPECT_EQ(curl->at("status"), "warning") << curl->dump();
  // The memory jobs run with the memory runtime; the daily recap in its local mode needs the chat model this
  // desktop has not installed, and the activity summaries wait for the Time machine.
  for (const auto& [id, status] : std::vector<std::pair<std::string, std::string>>{
           {"memory-digest-job", "ok"}, {"memory-recap-job", "not_applicable"}, {"memory-embedding-backfill-job", "ok"},
           {"memory-activity-job", "not_applicable"}}) {
    const json* job = find_item(first.at("result"), id);
    ASSERT_NE(job, nullptr) << id;
    EXPECT_EQ(job->at("status"), status) << job->dump();
  }

  const json second = bridge({"get_system_status"});
  ASSERT_EQ(second.value("ok", false), true) << second.dump();
  ASSERT_NO_FATAL_FAILURE(expect_complete(second.at("result")));
  EXPECT_EQ(find_item(second.at("result"), "active-provider")->at("status"), "error");
  EXPECT_EQ(provider_.requests().size(), 1u) << "the model list is asked once per cache life";
  EXPECT_EQ(provider_.requests().at(0).header("authorization"), "Bearer sk-acme-test");

  // The recognizer's and the computer-use checks may take longer than a report waits on a loaded machine:
  // such a report has their time-out items, and the checks finish on their own and answer the reports
  // after them. Their items are read from the first report that has their answers.
  json settled;
  ASSERT_TRUE(test::eventually([&] {
    const json report = bridge({"get_system_status"});
    settled = report.value("result", json());
    if (!report.value("ok", false)) return false;
    for (const char* id : {"timeline-ocr", "x-display"}) {
      const json* item = find_item(settled, id);
      if (item == nullptr || item->at("detail_code") == "probe_timed_out" ||
          item->at("error").dump().find("already in progress") != std::string::npos) {
        return false;
      }
    }
    return true;
  })) << settled.dump();
  // The program runs without an X display here: the desktop rows say so and what to do, and no row
  // speaks of another platform.
  const json* display = find_item(settled, "x-display");
  ASSERT_NE(display, nullptr);
  EXPECT_EQ(display->at("detail_code"), "x_display_unavailable") << display->dump();
  const std::string all = settled.dump();
  for (const char* other : {"Windows", "macOS", "Visual C++", "elevation"}) {
    EXPECT_EQ(all.find(other), std::string::npos) << other;
  }
  // Items of a facility the platform provides say what this build does.
  for (const auto& [id, status, label, text] : std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
           {"job-object", "ok", "Child-process containment",
            "Child processes are contained by a child subreaper: every process that a child starts ends with it, also "
            "one that moved to a session or process group of its own."},
           {"secrets-permissions", "not_applicable", "Credential database permissions",
            "The credential database is protected by owner-only permissions (folders 0700, files 0600)."},
           {"timeline-ocr", "ok", "Time machine OCR", "Tesseract OCR is available for eng."},
           {"xtest", "not_applicable", "XTest input extension", "Checked once an X display can be opened."},
           {"timeline-audio", "not_applicable", "Time machine audio capture", "Time machine capture is off."}}) {
    const json* item = find_item(settled, id);
    ASSERT_NE(item, nullptr) << id;
    EXPECT_EQ(item->at("status"), status) << item->dump();
    EXPECT_EQ(item->at("label"), label) << item->dump();
    EXPECT_EQ(item->at("detail"), text) << item->dump();
  }

  // The hung curl was ended, not left behind.
  std::string pid;
  std::ifstream(root_ / "curl.pid") >> pid;
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(test::eventually([&] { return !fs::exists("/proc/" + pid); }));
}

TEST_F(DesktopStatus, PublishesTheReportOnItsTimer) {
  ASSERT_NO_FATAL_FAILURE(start(R"({"status_probe_ms":1000,"status_slow_probe_ms":1000,)"
                                R"("status_first_publication_ms":0,"status_publication_period_ms":200})"));
  platform::ProcessOptions options{.program = test::built_program("tavrin-bridge"), .args = {"--events"}};
  std::map<std::string, std::string> env = test::process_environment();
  env["XDG_RUNTIME_DIR"] = (root_ / "run").string();
  options.env = std::move(env);
  options.stdout_mode = platform::Stdio::pipe;
  auto events = platform::spawn_process(options);
  ASSERT_TRUE(events) << events.error().what();
  std::string pending;
  std::optional<json> report;
  while (!report) {
    auto line = test::read_line(events->stdout_pipe().get(), pending);
    ASSERT_TRUE(line) << line.error().what();
    json message = json::parse(*line, nullptr, false);
    if (message.is_object() && message.value("event", "") == "system-status:updated") report = message.at("payload");
  }
  expect_complete(*report);
  (void)events->kill_group(SIGKILL);
  (void)events->wait();
}

}  // namespace
}  // namespace tavrin::e2e
