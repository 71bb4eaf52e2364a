#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/http_client.hpp"
#include "fakes/fake_http_server.hpp"
#include "models/asr/config.hpp"
#include "models/install/catalog.hpp"
#include "models/local_runtime_support.hpp"
#include "platform/framework/app.hpp"
#include "platform/process_tree.hpp"
#include "support/log_capture.hpp"
#include "support/own_process.hpp"

namespace tavrin::models::routing::policy_test {
namespace {

namespace fs = std::filesystem;
namespace fw = platform::framework;
using nlohmann::json;

TEST(LocalEndpoints, PortsFromTheEnvironmentUntilAServerIsRecorded) {
  test_support::forget_local_endpoints();
  test::ScopedEnv chat("TAVRIN_CHAT_PORT", std::nullopt), embed("TAVRIN_EMBED_PORT", std::nullopt),
      asr_port("TAVRIN_ASR_PORT", std::nullopt);
  EXPECT_EQ(local_server_port_number(LocalServerRole::chat), 41101);
  EXPECT_EQ(local_server_port_number(LocalServerRole::embed), 41102);
  EXPECT_EQ(local_server_port_number(LocalServerRole::asr), 41104);

  struct Case {
    const char* value;
    std::uint16_t port;
    bool warned;
  };
  for (const Case& c : {Case{" 42001 ", 42001, false}, Case{"+42001", 42001, false}, Case{"0", 0, false}, Case{"42001x", 41101, true},
                        Case{"-1", 41101, true}, Case{"", 41101, true}, Case{"70000", 41101, true}}) {
    SCOPED_TRACE(c.value);
    test::ScopedEnv value("TAVRIN_CHAT_PORT", std::string(c.value));
    testing::internal::CaptureStderr();
    EXPECT_EQ(local_server_port_number(LocalServerRole::chat), c.port);
    const std::string warning = testing::internal::GetCapturedStderr();
    EXPECT_EQ(warning, c.warned ? "[sre] TAVRIN_CHAT_PORT=\"" + std::string(c.value) +
                                      "\" is not a valid port number; falling back to 41101\n"
                                : "");
  }

  // The key goes only to the exact origin of a recorded server.
  EXPECT_FALSE(local_server_api_key("https://127.0.0.1:41101"));
  record_local_endpoint(LocalServerRole::chat, 41101);
  {
    test::ScopedEnv moved("TAVRIN_CHAT_PORT", "42001");
    EXPECT_EQ(local_server_port_number(LocalServerRole::chat), 41101);
  }
  EXPECT_EQ(local_server_api_key("https://127.0.0.1:41101"), local_api_key());
  for (const char* other : {"https://127.0.0.1:41101/", "https://localhost:41101", "HTTPS://127.0.0.1:41101",
                            "http://127.0.0.1:41101", "https://127.0.0.1:41102"}) {
    EXPECT_FALSE(local_server_api_key(other)) << other;
  }
  const std::string& key = local_api_key();
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(&key, &local_api_key());
  test_support::forget_local_endpoints();
}

// What the local servers' client did wrong with TAVRIN_EXTRA_CA_FILE naming the authority of a server on a
// local port, or nothing. The variable is set before the client is made and kept, so this runs alone in a
// process of its own.
std::string local_client_under_an_extra_ca_file() {
  test::TempDir folder("tavrin-local-ca");
  const fs::path ca_file = folder / "stand-in-ca.pem";
  test::FakeHttpServer stranger({.tls = true});
  std::ofstream(ca_file) << stranger.certificate_pem();
  test::ScopedEnv extra_ca("TAVRIN_EXTRA_CA_FILE", ca_file.string());
  extra_ca.keep();
  std::string wrong;
  HttpClientRequest request("GET", stranger.url("/health"));
  if (auto answer = run_current_thread(local_http_client().send(std::move(request)))) {
    wrong += "a server the local authority did not sign answered " + std::to_string(answer->status) + "\n";
  }
  if (!stranger.requests().empty()) wrong += "a request reached a server the local authority did not sign\n";
  return wrong;
}

TEST(LocalEndpointsDeathTest, TheClientTrustsTheLocalAuthorityAloneWhateverTheExtraCaFileSays) {
  test::expect_nothing_wrong_in_own_process(local_client_under_an_extra_ca_file);
}

class LocalModels : public LocalRuntimeProfile {};

TEST_F(LocalModels, RuntimeReceiptDecidesWhetherTheManagedRuntimeMayStart) {
  const std::string digest = runtime_digest();
  const fs::path dir = root_ / "receipts";
  fs::create_directories(dir);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::optional<std::string> receipt;
    bool matches;
  };
  for (const Case& c : {Case{digest, true}, Case{digest + "\r\n", true}, Case{std::nullopt, false},
                        Case{digest.substr(1), false}, Case{digest + "0", false}}) {
    fs::remove(dir / std::string(kRuntimeReceiptFileName));
    if (c.receipt) std::ofstream(dir / std::string(kRuntimeReceiptFileName)) << *c.receipt;
    EXPECT_EQ(runtime_receipt_matches(dir, digest), c.matches) << c.receipt.value_or("<none>");
  }
  std::ofstream(dir / std::string(kRuntimeReceiptFileName)) << "abc";
  EXPECT_FALSE(runtime_receipt_matches(dir, "ABC"));

  EXPECT_FALSE(verify_runtime_binary(root_ / "elsewhere" / "llama-server.exe", digest));
  install_runtime(false);
  EXPECT_EQ(verify_runtime_binary(runtime_path(), digest), std::string(kRuntimeReinstallMessage));
  install_runtime(true);
  EXPECT_FALSE(verify_runtime_binary(runtime_path(), digest));
}

TEST_F(LocalModels, ActiveModelChoiceAndInstalledList) {
  struct Case {
    std::optional<std::string> stored;
    std::string id;
    bool fell_back;
  };
  for (const Case& c : {Case{std::nullopt, "gemma-4-e4b", false}, Case{"gemma-4-26b-a4b\n", "gemma-4-26b-a4b", false},
                        Case{"GEMMA-4-26B-A4B", "gemma-4-e4b", true}, Case{"", "gemma-4-e4b", true}}) {
    fs::remove(profile_ / "model.txt");
    if (c.stored) write_profile_file("model.txt", *c.stored);
    ActiveChatModel active = active_chat_model_choice();
    EXPECT_EQ(active.spec.id, c.id) << c.stored.value_or("<none>");
    EXPECT_EQ(active.fell_back, c.fell_back) << c.stored.value_or("<none>");
  }
  ASSERT_TRUE(save_active_chat_model("gemma-4-e4b"));
  EXPECT_EQ(read_profile_file("model.txt"), "gemma-4-e4b");

  // Only the large model's file present, under its own folder of the machine-wide models folder.
  const LocalModelSpec large = *builtin_chat_model("gemma-4-26b-a4b");
  EXPECT_EQ(install::local_model_file_path(large), data_root_ / "models" / "26B" / "gemma-4-26B-A4B-it-UD-Q4_K_M.gguf");
  touch(*install::local_model_file_path(large));
  auto installed = list_installed_chat_models();
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_FALSE(installed[0].active);
  ASSERT_TRUE(save_active_chat_model("gemma-4-26b-a4b"));
  EXPECT_TRUE(list_installed_chat_models()[0].active);
  EXPECT_FALSE(first_other_installed(installed, "gemma-4-26b-a4b"));

}

TEST_F(LocalModels, RuntimeStatusRecord) {
  nlohmann::ordered_json status = local_runtime_status(active_chat_model(), runtime_digest());
  EXPECT_EQ(status.dump(),
            R"({"installed":false,"runtime_present":false,"runtime_on_disk":false,"chat_model_present":false,)"
            R"("mmproj_present":false,"embed_model_present":false,"runtime_version":null,"chat_model_id":null,"embed_model_id":null})");
  install_runtime(false);
  touch(*install::local_model_file_path(active_chat_model()));
  status = local_runtime_status(active_chat_model(), runtime_digest());
  EXPECT_TRUE(status["runtime_on_disk"]);
  EXPECT_FALSE(status["installed"]);
  EXPECT_TRUE(status["chat_model_present"]);
  EXPECT_FALSE(status["mmproj_present"]);
  install_runtime(true);
  EXPECT_TRUE(local_runtime_status(active_chat_model(), runtime_digest())["runtime_present"]);
}

TEST_F(LocalModels, RoutingStatusBeforeAnyStart) {
  nlohmann::ordered_json status = run_current_thread(routing_status(state_));
  EXPECT_EQ(status.dump(), R"({"running":false,"port":)" + std::to_string(state_->lock_blocking()->port) +
                               R"(,"healthy":false,"last_router_start_error":null,"chat_llama":false,"chat_state":"down",)"
                               R"("embed_llama":false,"embed_state":"down","chat_model_served":null,"embed_model_served":null})");
  EXPECT_EQ(run_current_thread(asr::asr_status(state_)).dump(),
            R"({"enabled":false,"language":"auto","chat_model_available":false,"qwen3_asr_installed":false,)"
            R"("qwen3_asr_running":false,"qwen3_asr_state":"down","active_model":"qwen3-asr"})");
}

TEST_F(LocalModels, SpeechConfigurationReadsForgivinglyAndSavesInOrder) {
  EXPECT_EQ(asr::load_asr_config(), asr::AsrConfig{});
  struct Case {
    const char* text;
    asr::AsrConfig config;
  };
  for (const Case& c : {Case{R"({"enabled":true})", {.enabled = true}},
                        Case{R"({"language":"de","model":"chat-model","extra":1})", {.model = asr::AsrModel::chat_model, .language = "de"}},
                        Case{R"([true,"chat-model","fr"])", {true, asr::AsrModel::chat_model, "fr"}},
                        Case{R"({"enabled":true,"model":"whisper"})", {}}, Case{"not json", {}}}) {
    write_profile_file("asr.json", c.text);
    EXPECT_EQ(asr::load_asr_config(), c.config) << c.text;
  }
  ASSERT_TRUE(asr::save_asr_config({.enabled = true, .model = asr::AsrModel::qwen3_asr, .language = "en"}));
  EXPECT_EQ(read_profile_file("asr.json"), "{\n  \"enabled\": true,\n  \"model\": \"qwen3-asr\",\n  \"language\": \"en\"\n}");
  touch(*asr::asr_model_path());
  EXPECT_FALSE(asr::asr_model_present(asr::AsrModel::qwen3_asr));
  touch(*asr::asr_mmproj_path());
  EXPECT_TRUE(asr::asr_model_present(asr::AsrModel::qwen3_asr));
  EXPECT_TRUE(asr::speech_transcription_available());
}

class RoutingStart : public LocalRuntimeProfile {
 protected:
  void SetUp() override {
    LocalRuntimeProfile::SetUp();
    builder_.handle().manage(state_);
  }
  RoutingStartSteps steps(Status router) {
    return {
        .start_router = [this, router](SharedRoutingState) -> Task<Status> {
          calls_.push_back("router");
          co_return router;
        },
        .ensure_runtime = [this](fw::AppHandle, bool require_binary) -> Task<Status> {
          calls_.push_back(require_binary ? "runtime required" : "runtime");
          co_return fail("download failed");
        },
    };
  }
  fw::AppBuilder builder_{fw::AppConfig{}};
  std::vector<std::string> calls_;
};

TEST_F(RoutingStart, LogsEachFailureAndStillStartsTheServers) {
  install_runtime();
  touch(*embed_model_path());
  auto file = std::make_shared<test::LogCapture>();
  ASSERT_TRUE(init_logging({.console = false, .file = std::nullopt, .level = LogLevel::info, .writers = {file}}));
  testing::internal::CaptureStderr();
  Status started = run_current_thread(run_routing_start(builder_.handle(), true, steps(fail("port taken"))));
  const std::string logged = testing::internal::GetCapturedStderr();
  shutdown_logging();
  ASSERT_TRUE(started);
  EXPECT_EQ(calls_, (std::vector<std::string>{"router", "runtime"}));
  EXPECT_NE(logged.find("[routing] in-process router unavailable: port taken\n"), std::string::npos) << logged;
  EXPECT_NE(logged.find("[sre] local AI runtime upgrade failed: download failed\n"), std::string::npos) << logged;
  // The log file keeps them too.
  const std::vector<std::string> kept = file->lines();
  EXPECT_NE(std::find(kept.begin(), kept.end(), "[routing] in-process router unavailable: port taken"), kept.end());
  EXPECT_NE(std::find(kept.begin(), kept.end(), "[sre] local AI runtime upgrade failed: download failed"), kept.end());
  EXPECT_TRUE(launch_record(ports_[1]).is_object());

  // Everything running: a second start starts nothing and skips the upgrade when asked to.
  calls_.clear();
  fs::remove(records_ / ("launch-" + std::to_string(ports_[1]) + ".json"));
  ASSERT_TRUE(run_current_thread(run_routing_start(builder_.handle(), false, steps({}))));
  EXPECT_EQ(calls_, (std::vector<std::string>{"router"}));
  EXPECT_FALSE(fs::exists(records_ / ("launch-" + std::to_string(ports_[1]) + ".json")));
}

TEST_F(RoutingStart, ABlockedSpawnGateStartsNothing) {
  ASSERT_TRUE(platform::begin_spawn_breakaway());
  Status started = run_current_thread(run_routing_start(builder_.handle(), true, steps({})));
  ASSERT_TRUE(platform::end_spawn_breakaway());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().what(), "app restart or update is in progress; sidecar spawn blocked");
  EXPECT_TRUE(calls_.empty());
}

}  // namespace
}  // namespace tavrin::models::routing::policy_test
