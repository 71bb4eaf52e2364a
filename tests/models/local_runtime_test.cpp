#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

#include "core/http_client.hpp"
#include "core/task_handle.hpp"
#include "local_tls/local_tls.hpp"
#include "models/asr/client.hpp"
#include "models/asr/config.hpp"
#include "models/install/catalog.hpp"
#include "models/local_runtime_support.hpp"
#include "models/routing/local_servers.hpp"
#include "platform/process_tree.hpp"

namespace tavrin::models::routing::policy_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

unsigned mode_of(const fs::path& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

std::string read_text(const fs::path& path) {
  auto text = read_file(path);
  return text ? *text : std::string("<missing>");
}

class LocalServers : public LocalRuntimeProfile {
 protected:
  // Model files of all three servers; the chat model's projector only when asked.
  void install_models(bool chat_projector = true) const {
    const LocalModelSpec spec = active_chat_model();
    touch(*install::local_model_file_path(spec));
    if (chat_projector) touch(*chat_mmproj_path(spec));
    touch(*embed_model_path());
    touch(*asr::asr_model_path());
    touch(*asr::asr_mmproj_path());
  }

  Result<HttpClientResponse> send(LocalServerRole role, const std::string& path, bool with_key) const {
    const std::string origin = local_server_origin(role);
    HttpClientRequest request("POST", origin + path);
    request.body = R"({"input":"hello"})";
    request.set_header("Content-Type", "application/json");
    if (with_key) {
      auto key = local_server_api_key(origin);
      EXPECT_TRUE(key);
      if (key) request.set_header("Authorization", "Bearer " + *key, HeaderValue::sensitive);
    }
    return local_http_client().send_blocking(std::move(request), runtime_.executor());
  }
};

TEST_F(LocalServers, LaunchesEachServerWithItsExactCommandLineEnvironmentAndFiles) {
  install_runtime();
  install_models();
  set_local_chat(true);
  ASSERT_TRUE(asr::save_asr_config({.enabled = true}));
  for (const auto& [name, value] : {std::pair{"LD_TAVRIN_PROBE", "1"}, std::pair{"ORT_DYLIB_PATH", "/tmp/ort"},
                                    std::pair{"LLAMA_API_KEY", "leak"}, std::pair{"LLAMA_ARG_API_KEY_FILE", "/tmp/leak"}}) {
    set_server_environment(name, value);
  }

  EXPECT_TRUE(run_current_thread(start_embed_server(state_)));
  EXPECT_TRUE(run_current_thread(start_chat_server(state_)));
  EXPECT_TRUE(run_current_thread(restart_asr_server(state_)));

  const fs::path ipc = profile_ / "ipc";
  const std::vector<std::string> credentials = {"--api-key-file", (ipc / "llama-api-key").string(),
                                                "--ssl-key-file", (ipc / "llama-tls-key.pem").string(),
                                                "--ssl-cert-file", (ipc / "llama-tls-cert.pem").string()};
  const LocalModelSpec spec = active_chat_model();
  auto with = [&](std::vector<std::string> args, std::vector<std::string> tail) {
    args.insert(args.end(), credentials.begin(), credentials.end());
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
  };
  struct Launch {
    std::string role;
    std::uint16_t port;
    std::vector<std::string> args;
  };
  const Launch launches[] = {
      {"chat", ports_[0],
       with({"--model", install::local_model_file_path(spec)->string(), "--host", "127.0.0.1", "--port", std::to_string(ports_[0]),
             "--ctx-size", "32768", "--n-gpu-layers", "-1", "--mmproj", chat_mmproj_path(spec)->string()},
            {"--cache-ram", "0", "--sleep-idle-seconds", "300"})},
      {"embed", ports_[1],
       with({"--model", embed_model_path()->string(), "--host", "127.0.0.1", "--port", std::to_string(ports_[1]),
             "--ctx-size", "2048", "--n-gpu-layers", "-1", "--embedding"},
            {"--cache-ram", "0"})},
      {"asr", ports_[2],
       with({"--model", asr::asr_model_path()->string(), "--mmproj", asr::asr_mmproj_path()->string(), "--host",
             "127.0.0.1", "--port", std::to_string(ports_[2]), "--ctx-size", "4096", "--n-gpu-layers", "-1",
             "--parallel", "1"},
            {"--cache-ram", "0"})},
  };
  for (const Launch& launch : launches) {
    SCOPED_TRACE(launch.role);
    json record = launch_record(launch.port);
    ASSERT_TRUE(record.is_object());
    std::vector<std::string> argv = record["argv"].get<std::vector<std::string>>();
    ASSERT_FALSE(argv.empty());
    // The runtime here is a link to the fake server: the launch runs what the link names, so that
    // swapping the link afterwards changes nothing that already started.
    EXPECT_EQ(argv.front(), std::filesystem::canonical(runtime_path()).string());
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()), launch.args);
    EXPECT_EQ(record["cwd"], profile_.string());
    const json& env = record["env"];
    EXPECT_EQ(env.value("LLAMA_ARG_CACHE_RAM", ""), "0");
    for (const char* removed : {"LLAMA_API_KEY", "LLAMA_ARG_API_KEY_FILE", "LD_TAVRIN_PROBE", "ORT_DYLIB_PATH"}) {
      EXPECT_FALSE(env.contains(removed)) << removed;
    }
    const std::string log = read_text(profile_ / "logs" / ("llama-" + launch.role + ".log"));
    EXPECT_EQ(log.rfind("\n=== llama-" + launch.role + " started at ", 0), 0u) << log;
  }
  EXPECT_EQ(mode_of(ipc), 0700u);
  for (const char* file : {"llama-api-key", "llama-tls-key.pem", "llama-tls-cert.pem"}) EXPECT_EQ(mode_of(ipc / file), 0600u) << file;
  EXPECT_EQ(read_text(ipc / "llama-api-key"), local_api_key());
  // One PEM block each, base64 lines of 64 characters, every line ended by CR LF.
  const local_tls::LocalCertificate& leaf = local_tls::local_tls_material().model_server;
  const std::pair<const char*, std::string> pems[] = {{"llama-tls-key.pem", leaf.private_key_pem},
                                                      {"llama-tls-cert.pem", leaf.certificate_pem}};
  for (const auto& [file, plain] : pems) {
    const std::string written = read_text(ipc / file);
    std::string expected;
    for (char c : plain) {
      if (c == '\n') expected += '\r';
      expected += c;
    }
    EXPECT_EQ(written, expected) << file;
    EXPECT_NE(written.find("-----\r\n"), std::string::npos) << file;
  }

  // The servers answer over TLS signed by the local authority, and only with the key.
  EXPECT_TRUE(eventually([&] { return run_current_thread(asr::probe_local_health(ports_[1], std::chrono::seconds(3))) == asr::LocalServerState::up; }));
  auto authorized = send(LocalServerRole::embed, "/v1/embeddings", true);
  ASSERT_TRUE(authorized) << authorized.error().what();
  EXPECT_EQ(authorized->status, 200);
  auto refused = send(LocalServerRole::embed, "/v1/embeddings", false);
  ASSERT_TRUE(refused) << refused.error().what();
  EXPECT_EQ(refused->status, 401);

  // A recording reaches the speech server with the key and comes back cleaned of its language prefix.
  EXPECT_TRUE(run_current_thread(asr::wait_for_asr_ready(true, timings())));
  auto transcript = run_current_thread(asr::transcribe_wav(*speech_, "RIFF0000WAVE", true, "auto"));
  ASSERT_TRUE(transcript) << transcript.error().what();
  EXPECT_EQ(*transcript, "Hello from the fake.");

  EXPECT_TRUE(eventually([&] {
    json status = run_current_thread(routing_status(state_));
    return status["chat_state"] == "up" && status["embed_state"] == "up";
  }));
  {
    auto routing = state_->lock_blocking();
    EXPECT_FALSE(routing->last_chat_error);
    EXPECT_FALSE(routing->last_embed_error);
    EXPECT_FALSE(routing->last_asr_error);
    EXPECT_TRUE(routing->chat_server && routing->embed_server && routing->asr_server);
  }
  EXPECT_TRUE(run_current_thread(shutdown_routing(state_)));
  EXPECT_EQ(run_current_thread(asr::probe_local_health(ports_[0], std::chrono::seconds(3))), asr::LocalServerState::down);
}

TEST_F(LocalServers, ChatProjectorOnlyWhenItsFileExistsAndCredentialsAreWrittenOncePerProcess) {
  install_runtime();
  install_models(false);
  set_local_chat(true);
  ASSERT_TRUE(run_current_thread(start_chat_server(state_)));
  json first = launch_record(ports_[0]);
  std::vector<std::string> argv = first["argv"].get<std::vector<std::string>>();
  auto gpu = std::find(argv.begin(), argv.end(), "--n-gpu-layers");
  ASSERT_NE(gpu, argv.end());
  EXPECT_EQ(*(gpu + 1), "-1");
  EXPECT_EQ(*(gpu + 2), "--api-key-file");
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "--mmproj"), argv.end());

  // A second launch reuses the files (as a tampered key file shows) yet passes the arguments again.
  std::ofstream(profile_ / "ipc" / "llama-api-key") << "tampered";
  fs::remove(records_ / ("launch-" + std::to_string(ports_[1]) + ".json"));
  touch(*embed_model_path());
  ASSERT_TRUE(run_current_thread(start_embed_server(state_)));
  json second = launch_record(ports_[1]);
  EXPECT_NE(second["argv"].dump().find("--api-key-file"), std::string::npos);
  EXPECT_EQ(read_text(profile_ / "ipc" / "llama-api-key"), "tampered");
}

TEST_F(LocalServers, StartsThatHaveNothingToDoAndStartsThatFail) {
  // Chat switched off, or its model missing: no process and no error.
  install_runtime();
  ASSERT_TRUE(run_current_thread(start_chat_server(state_)));
  set_local_chat(true);
  ASSERT_TRUE(run_current_thread(start_chat_server(state_)));
  ASSERT_TRUE(run_current_thread(start_embed_server(state_)));
  // A speech source other than the dedicated model never starts the speech server, forced or not.
  touch(*asr::asr_model_path());
  touch(*asr::asr_mmproj_path());
  ASSERT_TRUE(run_current_thread(start_asr_server(state_, {.enabled = true, .model = asr::AsrModel::chat_model}, true)));
  // The speech server is wanted by a dictation even with Voice Input off, but needs its projector.
  fs::remove(*asr::asr_mmproj_path());
  speech_->dictation_sessions() = 1;
  ASSERT_TRUE(run_current_thread(start_asr_server(state_, {}, false)));
  speech_->dictation_sessions() = 0;
  {
    auto routing = state_->lock_blocking();
    EXPECT_FALSE(routing->chat_server || routing->embed_server || routing->asr_server);
    EXPECT_FALSE(routing->last_chat_error);
  }

  install_models();
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"runtime missing", [&] { fs::remove(runtime_path()); },
       "llama not found at " + runtime_path().string() + " \u2014 install hasn't completed"},
      {"receipt missing", [&] { install_runtime(false); }, std::string(kRuntimeReinstallMessage)},
      {"spawns blocked", [&] {
         install_runtime();
         ASSERT_TRUE(platform::begin_spawn_breakaway());
       },
       "app restart or update is in progress; sidecar spawn blocked"},
      // The system's reason follows the log's path once, not the open's own repeat of it.
      {"log folder is a file", [&] {
         fs::remove_all(profile_ / "logs");
         std::ofstream(profile_ / "logs") << "x";
       },
       "open llama log " + (profile_ / "logs" / "llama-chat.log").string() + ": Not a directory"},
      {"log is a folder", [&] {
         fs::remove(profile_ / "logs");
         fs::create_directories(profile_ / "logs" / "llama-chat.log");
       },
       "open llama log " + (profile_ / "logs" / "llama-chat.log").string() + ": not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    Status started = run_current_thread(start_chat_server(state_));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().what(), c.error);
    auto routing = state_->lock_blocking();
    EXPECT_EQ(routing->last_chat_error, c.error);
    EXPECT_FALSE(routing->chat_server);
  }
  ASSERT_TRUE(platform::end_spawn_breakaway());
  EXPECT_FALSE(local_server_api_key(local_server_origin(LocalServerRole::chat))) << "recorded without a spawn";
}

TEST_F(LocalServers, ADeadChatServerIsFoundByTheNextStartAndReplaced) {
  install_runtime();
  install_models();
  set_local_chat(true);
  {
    set_server_mode("crash");
    ASSERT_TRUE(run_current_thread(start_chat_server(state_)));
    pid_t first = 0;
    {
      auto routing = state_->lock_blocking();
      ASSERT_TRUE(routing->chat_server);
      first = routing->chat_server->pid();
    }
    // The crashed server's supervisor exits on its own; the liveness test then drops the slot.
    EXPECT_TRUE(eventually([&] {
      auto routing = state_->lock_blocking();
      return !slot_is_live(routing->chat_server);
    }));
    EXPECT_NE(first, 0);
  }
  set_server_mode(std::nullopt);
  fs::remove(records_ / ("launch-" + std::to_string(ports_[0]) + ".json"));
  ASSERT_TRUE(run_current_thread(start_chat_server(state_)));
  EXPECT_TRUE(launch_record(ports_[0]).is_object());
  // A second start while it runs starts nothing.
  fs::remove(records_ / ("launch-" + std::to_string(ports_[0]) + ".json"));
  pid_t running = state_->lock_blocking()->chat_server->pid();
  ASSERT_TRUE(run_current_thread(start_chat_server(state_)));
  EXPECT_EQ(state_->lock_blocking()->chat_server->pid(), running);
}

// Two chat servers on one port would leave the slot holding the one that could not bind.
TEST_F(LocalServers, ConcurrentChatStartsLaunchOneServer) {
  install_runtime();
  install_models();
  set_local_chat(true);
  Status outcomes[2];
  TaskHandle starts[2];
  for (int i = 0; i < 2; ++i) {
    starts[i] = spawn_with_handle(runtime_.executor(), [](SharedRoutingState state, Status* out) -> Task<void> {
      *out = co_await start_chat_server(std::move(state));
    }(state_, &outcomes[i]), "chat start");
  }
  for (const TaskHandle& start : starts) start.join_blocking();
  for (const Status& outcome : outcomes) EXPECT_TRUE(outcome) << outcome.error().what();
  const std::string log = read_text(profile_ / "logs" / "llama-chat.log");
  std::size_t banners = 0;
  for (std::size_t at = log.find("=== llama-chat started at "); at != std::string::npos;
       at = log.find("=== llama-chat started at ", at + 1)) {
    ++banners;
  }
  EXPECT_EQ(banners, 1u) << log;
  EXPECT_TRUE(state_->lock_blocking()->chat_server);
}

// Overlapping routing starts both find the embedding slot empty; a second server could not bind the port.
TEST_F(LocalServers, ConcurrentEmbedStartsLaunchOneServer) {
  install_runtime();
  install_models();
  Status outcomes[2];
  TaskHandle starts[2];
  for (int i = 0; i < 2; ++i) {
    starts[i] = spawn_with_handle(runtime_.executor(), [](SharedRoutingState state, Status* out) -> Task<void> {
      *out = co_await start_embed_server(std::move(state));
    }(state_, &outcomes[i]), "embed start");
  }
  for (const TaskHandle& start : starts) start.join_blocking();
  for (const Status& outcome : outcomes) EXPECT_TRUE(outcome) << outcome.error().what();
  const std::string log = read_text(profile_ / "logs" / "llama-embed.log");
  std::size_t banners = 0;
  for (std::size_t at = log.find("=== llama-embed started at "); at != std::string::npos;
       at = log.find("=== llama-embed started at ", at + 1)) {
    ++banners;
  }
  EXPECT_EQ(banners, 1u) << log;
  auto routing = state_->lock_blocking();
  EXPECT_TRUE(routing->embed_server);
  EXPECT_FALSE(routing->last_embed_error);
}

TEST_F(LocalServers, LaunchRefusesAnUnknownRoleAfterItsBanner) {
  install_runtime();
  const LocalLaunchOptions launch = state_->lock_blocking()->launch;
  auto launched = launch_llama_server({}, runtime_path(), "whisper", "llama", launch);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().what(), "Unknown managed model role");
  EXPECT_NE(read_text(profile_ / "logs" / "llama-whisper.log").find("=== llama-whisper started at "), std::string::npos);
  // The servers' logs hold what they were asked: their folder is the user's alone.
  EXPECT_EQ(mode_of(profile_ / "logs"), 0700u);
  // "serve" is the chat role under its own log name.
  EXPECT_EQ(managed_role("serve"), LocalServerRole::chat);
}

TEST(LaunchBanner, FractionOnlyWhenNotWhole) {
  EXPECT_EQ(launch_banner("llama", "chat", 1'700'000'000'125'000'000), "\n=== llama-chat started at 2023-11-14T22:13:20.125+00:00 ===\n");
  EXPECT_EQ(launch_banner("llama", "asr", 1'700'000'000'000'000'000), "\n=== llama-asr started at 2023-11-14T22:13:20+00:00 ===\n");
  EXPECT_EQ(launch_banner("llama", "embed", 1'700'000'000'000'001'000), "\n=== llama-embed started at 2023-11-14T22:13:20.000001+00:00 ===\n");
}

}  // namespace
}  // namespace tavrin::models::routing::policy_test
