#include "e2e/chat_harness.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "codex/app_server/client.hpp"
#include "codex/app_server/launch.hpp"
#include "codex/app_server/process.hpp"
#include "codex/config.hpp"
#include "codex/deep_check.hpp"
#include "codex/turn/pending_approvals.hpp"
#include "codex/codex_test_support.hpp"
#include "core/crypto.hpp"
#include "core/global_runtime.hpp"
#include "core/runtime.hpp"
#include "database/app/db.hpp"
#include "database/init.hpp"
#include "local_tls/local_tls.hpp"
#include "models/providers/registry.hpp"
#include "models/routing/local_runtime.hpp"
#include "models/routing/mod.hpp"
#include "models/routing/server.hpp"
#include "models/routing/usage.hpp"
#include "platform/account_context.hpp"
#include "support/eventually.hpp"
#include "support/run_program.hpp"

namespace tavrin::e2e {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kAccount = "e2e";

ChatWorld*& world_slot() {
  static ChatWorld* world = nullptr;
  return world;
}

// The variables the world sets for itself and what they held before, given back when it ends.
constexpr const char* kWorldVariables[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                                           "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy",
                                           "all_proxy", "NO_PROXY", "no_proxy", "CODEX_CA_CERTIFICATE",
                                           "SSL_CERT_FILE", "TAVRIN_CODEX_APP_SERVER"};

// Whether a world was tried since the last one ended, why it could not be made, and the environment from
// before it.
struct WorldMaking {
  bool tried = false;
  std::string failure;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_environment;
};
WorldMaking& world_making() {
  static WorldMaking making;
  return making;
}

// Stops the world's gateway, removes its folders and gives the environment back; the next test that
// needs a world makes a new one.
void end_world() {
  if (ChatWorld* world = std::exchange(world_slot(), nullptr)) {
    world->tear_down();
    delete world;
  }
  // The gateway ran on the process-wide runtime: its threads end before the environment changes.
  stop_global_runtime();
  WorldMaking& making = world_making();
  for (const auto& [name, value] : making.saved_environment) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  making = {};
}

// The world ends with the suite that made it, so that its database threads and gateway never run beside
// the program's later suites, which set their own folders as they start (a test program run whole).
class ChatWorldPerSuite : public ::testing::EmptyTestEventListener {
 public:
  void OnTestSuiteEnd(const ::testing::TestSuite&) override { end_world(); }
};

// And with the program, for a world made outside a suite.
class ChatWorldCleanup : public ::testing::Environment {
 public:
  void TearDown() override { end_world(); }
};
[[maybe_unused]] ::testing::Environment* const g_chat_world_cleanup =
    ::testing::AddGlobalTestEnvironment(new ChatWorldCleanup);

// Unique across the processes that share a world (a helper desktop and its test).
std::string next_thread_id() {
  static int counter = 0;
  return "chat-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

Status run_sql(const database::app::AppDatabase& db, const std::string& sql) {
  return run_current_thread(db.call([sql](database::Connection& c) { return c.exec(sql); }));
}

}  // namespace

bool process_alive(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const auto close = text.rfind(')');
  return !text.empty() && close != std::string::npos && text.size() > close + 2 && text[close + 2] != 'Z';
}

fs::path ChatWorld::profile() const { return root_ / "data" / "Tavrin" / "profiles" / kAccount; }

ChatWorld* ChatWorld::get(std::string& why_not) {
  WorldMaking& making = world_making();
  std::string& failure = making.failure;
  if (!making.tried) {
    making.tried = true;
    // Added once, after the test program's own listener: the end of a suite reaches it first, so the
    // world has ended before the program looks for what a suite left running.
    static const bool listening = [] {
      ::testing::UnitTest::GetInstance()->listeners().Append(new ChatWorldPerSuite);
      return true;
    }();
    (void)listening;
    for (const char* name : kWorldVariables) {
      const char* value = std::getenv(name);
      making.saved_environment.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
    auto package = codex::test_support::pinned_runtime_package();
    if (!package) {
      failure = package.error().what();
    } else {
      auto* world = new ChatWorld();
      world->package_ = *package;
      if (const char* shared = std::getenv(kSharedRootVariable)) {
        // A helper process of a test works in that test's world, which the test removes.
        world->root_ = shared;
        world->owns_root_ = false;
      } else {
        char pattern[] = "/tmp/tavrin-e2e-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot make the end-to-end test folder");
        world->root_ = pattern;
      }
      world_slot() = world;
      fs::create_directories(world->root_ / "home");
      ::setenv("HOME", (world->root_ / "home").c_str(), 1);
      ::setenv("XDG_DATA_HOME", (world->root_ / "data").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (world->root_ / "config").c_str(), 1);
      ::setenv("XDG_CACHE_HOME", (world->root_ / "cache").c_str(), 1);
      // Whatever the runtime tries to reach beyond this machine goes to a closed loopback port; only
      // our gateway on loopback is reached directly.
      for (const char* proxy : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"}) {
        ::setenv(proxy, "http://127.0.0.1:9", 1);
      }
      ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
      ::setenv("no_proxy", "127.0.0.1,localhost", 1);
      ::unsetenv("CODEX_CA_CERTIFICATE");
      ::unsetenv("SSL_CERT_FILE");
      ::unsetenv("TAVRIN_CODEX_APP_SERVER");
      (void)random_bytes(1);  // the crypto library starts on the main thread
      if (auto ready = database::initialize_sqlite(); !ready) {
        failure = "the database engine: " + ready.error().what();
      } else if (auto account = platform::set_account_context(kAccount);
                 !account && platform::current_account_id().value_or("") != kAccount) {  // an earlier world's
        failure = "the account context: " + account.error().what();
      } else if (auto opened = run_current_thread(
                     database::app::open_app_database_connection(world->profile() / "data" / "app.sqlite"));
                 !opened) {
        failure = "the app database: " + opened.error().what();
      } else {
        world->database_ = *opened;
        world->providers_ = std::make_shared<models::providers::ProviderStore>(
            models::providers::provider_store_opener(database::app::app_database_source(*opened)));
        world->model_ = std::make_unique<test::ScriptedResponses>();
        Status saved = world->register_provider();
        auto routing =
            models::routing::new_routing_state({}, {}, Runtime::global().executor(), world->providers_);
        {
          auto locked = routing->lock_blocking();
          locked->port = 0;
          locked->database = *opened;
        }
        Status started = saved ? run_current_thread(models::routing::start_routing_server(routing)) : saved;
        if (!saved) {
          failure = "the provider: " + saved.error().what();
        } else if (!started) {
          failure = "the gateway: " + started.error().what();
        } else {
          world->gateway_port_ = routing->lock_blocking()->port;
          world->routing_ = routing;
        }
      }
    }
  }
  if (!failure.empty()) {
    why_not = failure;
    return nullptr;
  }
  return world_slot();
}

Status ChatWorld::register_provider() {
  models::providers::Provider provider{.id = kProviderId,
                                       .kind = models::providers::ProviderKind::open_ai_compatible,
                                       .display_name = "Acme",
                                       .base_url = model_->base_url(),
                                       .api_key = std::string("sk-acme-test"),
                                       .builtin = false,
                                       .models = {kProviderModel}};
  return run_current_thread(providers_->upsert(provider));
}

void ChatWorld::tear_down() {
  // The gateway stops as the program stops it, and the world waits for its usage writer to let go of the
  // database: a writer still storing its last rows holds the database's thread past the suite's end.
  if (routing_) {
    auto routing = std::static_pointer_cast<models::routing::SharedRoutingState::element_type>(routing_);
    const std::weak_ptr<models::routing::UsageWriter> writer = routing->lock_blocking()->usage_writer;
    EXPECT_TRUE(run_current_thread(models::routing::shutdown_routing(routing)));
    EXPECT_TRUE(test::eventually([&] { return writer.expired(); })) << "the usage writer still holds the database";
  }
  model_.reset();
  providers_.reset();
  database_.reset();
  std::error_code ec;
  if (owns_root_) fs::remove_all(root_, ec);
}

ChatRuntime::ChatRuntime(ChatWorld& world, std::string approval_mode, ChatRuntimeOptions options)
    : world_(world), approval_mode_(std::move(approval_mode)), thread_id_(next_thread_id()) {
  workspace_ = world.root() / "workspaces" / thread_id_;
  fs::create_directories(workspace_);
  const json model_choice = {{"kind", "model"}, {"providerId", kProviderId}, {"modelId", kProviderModel}};
  Status inserted = run_sql(world.database(),
                            "INSERT INTO threads (id, agent_id, title, model_json, created_at, last_message_at, "
                            "approval_mode_id) VALUES ('" + thread_id_ + "', 'default', 'End to end', '" +
                            model_choice.dump() + "', 1, 1, '" + approval_mode_ + "')");
  if (!inserted) ADD_FAILURE() << "the chat thread: " << inserted.error().what();

  const fs::path home = world.profile() / "codex";
  auto layout = codex::codex_runtime_root();
  if (!layout) ADD_FAILURE() << layout.error().what();
  // The runtime's home is the account's managed home; installed packages stay in the shared folder.
  const codex::CodexRuntimeLayout launch_layout{home, layout ? layout->package_root : fs::path()};
  state_ = codex::new_harness_state(launch_layout, home, models::routing::router_key());
  state_->pending_approvals = std::make_shared<codex::PendingApprovalRegistry>();
  state_->launch.executable = codex::test_support::pinned_runtime_executable(world.package());
  state_->launch.path_folder = world.package() / "codex-path";
  state_->launch.managed = false;
  state_->launch.account_context = false;
  state_->services.router_ca_pem = [] { return local_tls::local_ca_pem(); };
  state_->services.guard_program = test::built_program("Tavrin");
  // The turns run on the calling thread, one at a time; the app-server stays on the process's runtime.
  state_->services.executor = Runtime::global().executor();
  const std::string base_url = "https://127.0.0.1:" + std::to_string(world.gateway_port()) + "/v1";
  // Without a tool server of ours the runtime's tool calls are only what the scripted model asks.
  std::string mcp_command = "/bin/true";
  if (options.own_tools_env) {
    mcp_command = test::built_program("Tavrin").string();
    own_tools_ = true;
    state_->launch.account_context = true;
    state_->services.mcp_child_env = [pairs = *options.own_tools_env]() {
      return Result<std::vector<std::pair<std::string, std::string>>>(pairs);
    };
  }
  state_->services.prepare = [home, base_url, mcp_command]() -> Task<Status> {
    codex::ManagedConfigInput input{.base_url = base_url, .mcp_command = mcp_command, .model = std::string("strategy:auto")};
    co_return codex::prepare_managed_home(home, input);
  };
}

ChatRuntime::~ChatRuntime() {
  if (!stopped_) {
    Status stopped = stop();
    if (!stopped) ADD_FAILURE() << "the runtime did not stop: " << stopped.error().what();
  }
  (void)run_sql(world_.database(), "DELETE FROM threads WHERE id='" + thread_id_ +
                                       "'; DELETE FROM thread_messages WHERE thread_id='" + thread_id_ +
                                       "'; DELETE FROM codex_threads WHERE thread_id='" + thread_id_ + "'");
  std::error_code ec;
  fs::remove_all(workspace_, ec);
}

std::optional<std::string> ChatRuntime::generation() const {
  auto slot = state_->app_server.lock_blocking();
  if (!slot->has_value()) return std::nullopt;
  return (*slot)->generation;
}

Status ChatRuntime::stop() {
  stopped_ = true;
  return run_current_thread(codex::stop_codex_runtime(state_));
}

codex::CodexThreadSettings ChatRuntime::settings() const {
  codex::CodexThreadSettings settings;
  settings.cwd = workspace_.string();
  settings.routing_target = std::string(kProviderId) + ":" + kProviderModel;
  if (auto applied = codex::apply_approval_mode(approval_mode_, settings); !applied) {
    ADD_FAILURE() << applied.error().what();
  }
  return settings;
}

Result<std::shared_ptr<codex::AppServerClient>> ChatRuntime::client() {
  return run_current_thread(codex::codex_runtime_client(state_));
}

Result<codex::ResolvedThread> ChatRuntime::start_thread() {
  TAVRIN_ASSIGN_OR_RETURN(auto connection, client());
  const codex::CodexThreadSettings thread_settings = settings();
  json params = json(codex::thread_start_params(thread_settings, thread_id_));
  auto reply = run_current_thread(codex::app_server_request(*connection, "thread/start", std::move(params)));
  if (!reply) return fail("could not start a Codex thread: " + codex::call_error_text(reply.error()));
  TAVRIN_RETURN_IF_ERROR(codex::check_applied_approval_settings(thread_settings, *reply));
  auto id = codex::started_thread_id(*reply);
  if (!id) return fail("thread/start returned no thread id");
  return codex::ResolvedThread{*id, codex::effective_thread_model(thread_settings, *reply), true};
}

Result<codex::turn::TurnOutcome> ChatRuntime::run_text_turn(std::string text) {
  TAVRIN_ASSIGN_OR_RETURN(codex::ResolvedThread thread, start_thread());
  TAVRIN_ASSIGN_OR_RETURN(auto connection, client());
  if (own_tools_) {
    // A model calls only the tools its request offers; the scripted one calls ours whatever it is offered,
    // so the turn starts once the runtime lists our tool server's tools (it starts the server on its own
    // time, and on a loaded machine after the first request otherwise).
    std::string listing = "no answer";
    const bool listed = test::eventually([&] {
      auto reply = run_current_thread(
          codex::app_server_request(*connection, "mcpServerStatus/list", json{{"detail", "toolsAndAuthOnly"}}));
      listing = reply ? reply->dump() : codex::call_error_text(reply.error());
      const auto count = reply ? codex::own_mcp_server_tool_count(*reply) : std::nullopt;
      return count && *count > 0;
    });
    if (!listed) return fail("the runtime never listed the tools of our tool server: " + listing);
  }
  codex::turn::TurnContext context;
  context.run_key = thread_id_;
  context.approvals = state_->pending_approvals.get();
  context.client = connection;
  QuietChunkSink sink;
  std::vector<codex::turn::InputItem> input{codex::turn::InputItem::make_text(std::move(text))};
  return run_current_thread(
      codex::turn::start_and_follow_turn(context, {thread.thread_id, thread.model}, std::move(input), sink, 0));
}

Result<codex::ResolvedThread> ChatRuntime::resume_thread(const std::string& codex_thread_id) {
  TAVRIN_ASSIGN_OR_RETURN(auto connection, client());
  const codex::CodexThreadSettings thread_settings = settings();
  json params = json(codex::thread_start_params(thread_settings, thread_id_));
  params["threadId"] = codex_thread_id;
  auto reply = run_current_thread(codex::app_server_request(*connection, "thread/resume", std::move(params)));
  if (!reply) return fail("could not resume the Codex thread: " + codex::call_error_text(reply.error()));
  return codex::ResolvedThread{codex_thread_id, codex::effective_thread_model(thread_settings, *reply), false};
}

}  // namespace tavrin::e2e
