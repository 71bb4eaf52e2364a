// The desktop program's routing gateway driven by the official OpenAI Node SDK: a provider is configured
// with upsert_provider over tavrin-bridge in front of a loopback fake provider, and the SDK's streamed
// requests meet a provider error, a provider that goes silent (under a short idle limit) and events paced
// one at a time, then many short streamed answers while the program's resident memory is sampled.
// TAVRIN_SDK_STREAMED_REQUESTS sets how many (a manual memory drive asks for 10000).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "e2e/desktop_program.hpp"
#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/loopback_port.hpp"
#include "support/peer.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "support/stored_session.hpp"


namespace tavrin::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kSdkVersion = "7.74.1";  // as scripts/setup pins it
constexpr const char* kSdkAccount = "u1";
constexpr int kIdleLimitMs = 300;

class OpenAiSdkGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    // The latency run is by hand only: without its switch it starts nothing.
    const std::string_view name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    if (name == "AddedLatencyBesideADirectCallByHand" && !latency_run()) GTEST_SKIP() << "run by hand with TAVRIN_SDK_LATENCY_RUN=1";
    node_ = test::find_on_path(test::kNode.name);
    if (!node_) TAVRIN_PEER_MISSING(test::program_missing(test::kNode));
    const char* source = std::getenv("TAVRIN_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    source_ = source;
    sdk_ = source_ / ".deps" / (std::string("openai-sdk-") + kSdkVersion);
    TAVRIN_NEED_PEER(fs::exists(sdk_ / "node_modules" / "openai" / "package.json"), "the OpenAI SDK in " + sdk_.string(),
                     test::setup_step::npm(std::string("openai@") + kSdkVersion));
    for (const char* dir : {"home", "data/Tavrin", "config", "cache", "run"}) fs::create_directories(root_ / dir);
    fs::permissions(root_ / "run", fs::perms::owner_all);
    ASSERT_NO_FATAL_FAILURE(test::sign_in_saved_account(root_, kSdkAccount));

    env_ = test::process_environment();
    env_.erase("TAVRIN_TIMINGS");
    env_["HOME"] = (root_ / "home").string();
    env_["XDG_DATA_HOME"] = (root_ / "data").string();
    env_["XDG_CONFIG_HOME"] = (root_ / "config").string();
    env_["XDG_CACHE_HOME"] = (root_ / "cache").string();
    env_["XDG_RUNTIME_DIR"] = (root_ / "run").string();
    env_["TAVRIN_ROUTING_PORT"] = std::to_string(test::free_loopback_port());
    env_["TAVRIN_TEST_HOOKS_FILE"] = (root_ / "hooks.json").string();
    env_["TAVRIN_TIMINGS"] = json{{"cloud_stream_later_piece_ms", kIdleLimitMs}}.dump();
    // A proxy the program must not take for the loopback provider: the exempt upstream stays on the fast path.
    // A by-hand latency run may leave the variables out (TAVRIN_SDK_LATENCY_NO_PROXY=1), to set the two beside
    // each other.
    if (!latency_run() || !without_proxy_variables()) {
      for (const char* proxy : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"}) {
        env_[proxy] = "http://127.0.0.1:9";
      }
      env_["NO_PROXY"] = env_["no_proxy"] = "127.0.0.1,localhost";
    } else {
      for (const char* proxy : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy",
                                "NO_PROXY", "no_proxy"}) {
        env_.erase(proxy);
      }
    }

    // A by-hand latency run: the provider serves TLS from a certificate of this run's own authority, which the
    // program trusts; TAVRIN_SDK_LATENCY_PROGRAM may name another build of the program (a release one).
    fs::path program = test::built_program("Tavrin");
    if (latency_run()) {
      ASSERT_NO_FATAL_FAILURE(make_provider_certificate());
      env_["TAVRIN_EXTRA_CA_FILE"] = (root_ / "provider-ca.pem").string();
      if (const char* other = std::getenv("TAVRIN_SDK_LATENCY_PROGRAM"); other != nullptr && *other != '\0') {
        program = fs::absolute(other);
      }
    }
    auto child = test::spawn_logging_to({.program = program, .env = env_}, root_ / "desktop.err");
    ASSERT_TRUE(child) << child.error().what();
    desktop_.emplace(std::move(*child));
    // Up once its bridge answers and its gateway wrote the keys and authority an outside client needs.
    ASSERT_TRUE(test::eventually([&] {
      return (fs::exists(root_ / "hooks.json") && bridge({"codex_approval_modes"}).value("ok", false)) ||
             desktop_->try_wait().has_value();
    }));
    ASSERT_FALSE(desktop_->try_wait().has_value()) << "the program ended at start:\n" << stderr_text();
  }

  void TearDown() override {
    if (desktop_) {
      (void)bridge({"--ui", "tray-menu", "quit"});
      if (!desktop_->wait_for(test::kEventuallyLimit)) (void)desktop_->kill(SIGKILL);
      desktop_.reset();
    }
  }

  json bridge(const std::vector<std::string>& args) const { return bridge_answer(root_, args); }

  // A script's environment: `vars`, and no proxy, so that its requests stay on loopback.
  static std::map<std::string, std::optional<std::string>> node_env(std::map<std::string, std::optional<std::string>> vars) {
    for (const char* proxy : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
      vars[proxy] = std::nullopt;
    }
    return vars;
  }

  static bool latency_run() {
    const char* asked = std::getenv("TAVRIN_SDK_LATENCY_RUN");
    return asked != nullptr && *asked != '\0';
  }
  static bool without_proxy_variables() {
    const char* asked = std::getenv("TAVRIN_SDK_LATENCY_NO_PROXY");
    return asked != nullptr && std::string_view(asked) == "1";
  }

  // provider-ca.pem, provider.pem and provider.key under the run's folder, for 127.0.0.1.
  void make_provider_certificate() const {
    const auto openssl = test::find_on_path("openssl");
    ASSERT_TRUE(openssl) << "openssl is needed for the provider's certificate";
    const std::string dir = root_.string() + "/";
    std::ofstream(root_ / "provider.ext") << "subjectAltName=IP:127.0.0.1\n";
    const std::vector<std::vector<std::string>> steps = {
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", dir + "ca.key",
         "-out", dir + "provider-ca.pem", "-days", "1", "-subj", "/CN=tavrin-sdk-bench-ca"},
        {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", dir + "provider.key",
         "-out", dir + "provider.csr", "-subj", "/CN=127.0.0.1"},
        {"x509", "-req", "-in", dir + "provider.csr", "-CA", dir + "provider-ca.pem", "-CAkey", dir + "ca.key",
         "-CAcreateserial", "-days", "1", "-extfile", dir + "provider.ext", "-out", dir + "provider.pem"}};
    for (const auto& args : steps) {
      const test::ProgramRun run = test::run_program(*openssl, args, {});
      ASSERT_EQ(run.status, 0u) << run.err;
    }
  }

  std::string stderr_text() const { return read_file(root_ / "desktop.err").value_or(""); }

  test::TempDir temp_{"tavrin-sdk-gateway"};
  fs::path root_ = temp_.path();
  fs::path source_, sdk_;
  std::optional<fs::path> node_;
  std::map<std::string, std::string> env_;
  std::optional<platform::ChildProcess> desktop_;
};

TEST_F(OpenAiSdkGateway, ProviderErrorsAndSilenceRaiseInTheSdkAndEventsArriveOneByOne) {
  const std::uint16_t provider_port = test::free_loopback_port();
  const json upserted =
      bridge({"upsert_provider", acme_provider("http://127.0.0.1:" + std::to_string(provider_port) + "/v1",
                                               {"quick", "fail-500", "stall", "paced"})
                                     .dump()});
  ASSERT_EQ(upserted.value("ok", false), true) << upserted.dump();

  auto hooks_text = read_file(root_ / "hooks.json");
  ASSERT_TRUE(hooks_text) << hooks_text.error().what();
  const json hooks = json::parse(*hooks_text);
  const fs::path ca = root_ / "gateway-ca.pem";
  std::ofstream(ca) << hooks["router_ca_pem"].get<std::string>();

  const char* asked = std::getenv("TAVRIN_SDK_STREAMED_REQUESTS");
  const std::string streamed = asked != nullptr && *asked != '\0' ? asked : "200";
  const test::ProgramRun run = test::run_program(
      *node_, {(source_ / "tests" / "e2e" / "openai_sdk_gateway.mjs").string()},
      node_env({{"OPENAI_SDK_ROOT", sdk_.string()},
       {"GATEWAY_URL", "https://127.0.0.1:" + env_["TAVRIN_ROUTING_PORT"]},
       {"ROUTER_KEY", hooks["router_key"].get<std::string>()},
       {"NODE_EXTRA_CA_CERTS", ca.string()},
       {"PROVIDER_PORT", std::to_string(provider_port)},
       {"TAVRIN_PID", std::to_string(desktop_->pid())},
       {"STREAMED_REQUESTS", streamed}}));
  ASSERT_EQ(run.status, 0u) << run.err << run.out << "\nprogram:\n" << stderr_text();
  const json summary = json::parse(run.out);
  EXPECT_EQ(summary["authorizations"], json::array({"Bearer sk-acme-test"})) << "the provider saw only its own key";
  // The memory figures are for a reader of the log (a manual drive of 10000 answers judges them).
  std::cout << "[sdk] " << summary["rss"].dump() << "\n";
  std::cout << "[sdk] kept connections: " << summary["kept_connections"].dump() << "\n";
}

// Not a check: figures for a reader, from bench/gateway_openai_sdk.mjs, when asked for (TAVRIN_SDK_LATENCY_RUN).
TEST_F(OpenAiSdkGateway, AddedLatencyBesideADirectCallByHand) {
  const std::uint16_t provider_port = test::free_loopback_port();
  const json upserted =
      bridge({"upsert_provider", acme_provider("https://127.0.0.1:" + std::to_string(provider_port) + "/v1").dump()});
  ASSERT_EQ(upserted.value("ok", false), true) << upserted.dump();
  auto hooks_text = read_file(root_ / "hooks.json");
  ASSERT_TRUE(hooks_text) << hooks_text.error().what();
  const json hooks = json::parse(*hooks_text);
  auto provider_ca = read_file(root_ / "provider-ca.pem");
  ASSERT_TRUE(provider_ca) << provider_ca.error().what();
  const fs::path both = root_ / "both-ca.pem";
  std::ofstream(both) << *provider_ca << hooks["router_ca_pem"].get<std::string>();
  const char* requests = std::getenv("TAVRIN_SDK_LATENCY_REQUESTS");
  const test::ProgramRun run = test::run_program(
      *node_, {(source_ / "bench" / "gateway_openai_sdk.mjs").string()},
      node_env({{"OPENAI_SDK_ROOT", sdk_.string()},
       {"GATEWAY_URL", "https://127.0.0.1:" + env_["TAVRIN_ROUTING_PORT"]},
       {"GATEWAY_MODEL", "acme:up-model"},
       {"ROUTER_KEY", hooks["router_key"].get<std::string>()},
       {"NODE_EXTRA_CA_CERTS", both.string()},
       {"PROVIDER_PORT", std::to_string(provider_port)},
       {"PROVIDER_CERT", (root_ / "provider.pem").string()},
       {"PROVIDER_KEY", (root_ / "provider.key").string()},
       {"TAVRIN_PID", std::to_string(desktop_->pid())},
       {"REQUESTS", requests != nullptr ? std::optional<std::string>(requests) : std::nullopt}}));
  ASSERT_EQ(run.status, 0u) << run.err << run.out << "\nprogram:\n" << stderr_text();
  std::cout << run.out;
}

}  // namespace
}  // namespace tavrin::e2e
