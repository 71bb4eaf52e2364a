// The running desktop's integration bridge from outside, as any local program could reach it: the
// descriptor from the test hooks file, curl for the guard's and the routes' refusals and for a sealed
// `integrations.list` and its replay; then `Tavrin mcp` through the official MCP SDK, with the desktop
// running and after it quit.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "e2e/desktop_program.hpp"
#include "integrations/bridge_protocol.hpp"
#include "support/mcp_sdk.hpp"
#include "support/run_program.hpp"

namespace tavrin::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

fs::path hooks_path() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return fs::temp_directory_path() /
         ("tavrin-hooks-" + std::to_string(::getpid()) + "-" + std::string(test->name()) + ".json");
}

class IntegrationBridgeFromOutside : public SignedInDesktopTest {
 protected:
  IntegrationBridgeFromOutside()
      : SignedInDesktopTest("integration-bridge-e2e", {{"TAVRIN_TEST_HOOKS_FILE", hooks_path().string()}}),
        hooks_(hooks_path()) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SignedInDesktopTest::SetUp());
    // The bridge starts during set-up, after the program's own bridge answers at the earliest.
    for (int i = 0; i < 600 && !descriptor_; ++i) {
      if (auto text = read_file(hooks_); text && json::accept(*text)) {
        json hooks = json::parse(*text);
        if (hooks.contains("integrations_bridge")) {
          descriptor_ = integrations::parse_bridge_descriptor(hooks["integrations_bridge"].dump());
        }
      }
      if (!descriptor_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(descriptor_) << "no integrations_bridge in " << hooks_;
    ca_ = root_ / "bridge-ca.pem";
    ASSERT_TRUE(atomic_write_file(ca_, descriptor_->ca_certificate));
  }
  void TearDown() override {
    SignedInDesktopTest::TearDown();
    std::error_code ec;
    fs::remove(hooks_, ec);
    fs::remove(fs::path(hooks_.string() + ".lock"), ec);
  }

  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(descriptor_->port) + std::string(path);
  }

  struct Answer {
    int status = 0;
    std::string body;
  };
  // One request by curl, trusting only the bridge's authority and no proxy.
  Answer curl(const std::string& method, std::string_view path, const std::string& body,
              const std::vector<std::string>& headers = {}) {
    const fs::path sent = root_ / "curl-body";
    const fs::path received = root_ / "curl-answer";
    EXPECT_TRUE(atomic_write_file(sent, body));
    std::vector<std::string> args = {"-s", "-o", received.string(), "-w", "%{http_code}", "--cacert", ca_.string(),
                                     "--noproxy", "*", "-X", method, "-H", "Content-Type: application/json"};
    for (const std::string& header : headers) {
      args.push_back("-H");
      args.push_back(header);
    }
    if (method == "POST") {
      args.push_back("--data-binary");
      args.push_back("@" + sent.string());
    }
    args.push_back(url(path));
    const test::ProgramRun run = test::run_program(*test::find_on_path("curl"), args);
    EXPECT_EQ(run.status, 0u) << run.err;
    return Answer{std::atoi(run.out.c_str()), read_file(received).value_or("")};
  }

  fs::path hooks_;
  fs::path ca_;
  std::optional<integrations::IntegrationBridgeDescriptor> descriptor_;
};

TEST_F(IntegrationBridgeFromOutside, RefusesStrangersAnswersASealedListOnceAndReachesTheMcpMode) {
  ASSERT_TRUE(test::find_on_path("curl"));
  const std::string aaaa = R"({"nonce":[0,0,0,0,0,0,0,0,0,0,0,0],"ciphertext":"AAAA"})";
  struct Case {
    const char* what;
    std::string method;
    std::string path;
    std::string body;
    std::vector<std::string> headers;
    int status;
  };
  const Case cases[] = {
      {"Origin null", "POST", "/v2/tools", aaaa, {"Origin: null"}, 403},
      {"Host localhost", "POST", "/v2/tools", aaaa, {"Host: localhost:" + std::to_string(descriptor_->port)}, 403},
      {"GET", "GET", "/v2/tools", "", {}, 405},
      {"another path", "POST", "/v2/x", aaaa, {}, 404},
      {"ciphertext AAAA", "POST", "/v2/tools", aaaa, {}, 401},
      {"1,398,381 bytes", "POST", "/v2/tools", std::string(1'398'381, ' '), {}, 413},
  };
  for (const Case& c : cases) EXPECT_EQ(curl(c.method, c.path, c.body, c.headers).status, c.status) << c.what;

  ordered_json request;
  request["request_id"] = *integrations::random_hex_id();
  request["name"] = "integrations.list";
  request["arguments"] = ordered_json::object();
  auto sealed = integrations::seal_bridge_request(*descriptor_, integrations::kBridgeToolsPath, request,
                                                  integrations::kBridgeRequestLimit);
  ASSERT_TRUE(sealed) << sealed.error().what();
  const Answer listed = curl("POST", "/v2/tools", envelope_to_json(*sealed));
  ASSERT_EQ(listed.status, 200);
  auto reply = envelope_from_json(listed.body);
  ASSERT_TRUE(reply) << listed.body;
  auto opened = integrations::open_bridge_message(*descriptor_, integrations::kBridgeToolsPath, sealed->nonce, *reply,
                                                  integrations::kBridgeReplyLimit);
  ASSERT_TRUE(opened) << opened.error().what();
  EXPECT_EQ(opened->as_string_view(),
            R"({"status":"success","data":{"connections":[],"scope":"Tavrin owner connections shared across harnesses"}})");
  EXPECT_EQ(curl("POST", "/v2/tools", envelope_to_json(*sealed)).status, 409) << "the same envelope again";

  // An answer with no approval waiting for it, as a second click on a used request gets.
  const json late = bridge({"respond_to_integration_action", R"({"requestId":"managed:0123456789abcdef0123456789abcdef","decision":"accept"})"});
  EXPECT_EQ(late["error"], "This Rerod approval has already been used. Do not repeat the operation.") << late.dump();

  const auto sdk = test::find_mcp_sdk();
  if (!sdk) TAVRIN_PEER_MISSING(sdk.error());
  std::map<std::string, std::optional<std::string>> env(env_.begin(), env_.end());
  env["TAVRIN_PROFILE_KEY"] = kAccount;
  const test::ProgramRun running = sdk->drive("tests/e2e/integrations_list_sdk_client.mjs", env);
  ASSERT_EQ(running.status, 0u) << running.err << running.out;
  const json through_mcp = json::parse(running.out);
  EXPECT_EQ(through_mcp["isError"], false) << through_mcp.dump();
  EXPECT_EQ(json::parse(through_mcp["text"].get<std::string>()),
            json::parse(R"({"scope":"Tavrin owner connections shared across harnesses","connections":[]})"));

  quit_desktop_program(root_, desktop_, std::chrono::seconds(120));
  const test::ProgramRun stopped = sdk->drive("tests/e2e/integrations_list_sdk_client.mjs", env);
  ASSERT_EQ(stopped.status, 0u) << stopped.err << stopped.out;
  EXPECT_EQ(json::parse(stopped.out),
            json::parse(R"({"isError":true,"text":"Error: Integration bridge is unavailable. Open or restart Tavrin; check the provider before retrying an action."})"));
}

}  // namespace
}  // namespace tavrin::e2e
