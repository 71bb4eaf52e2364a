// The world an end-to-end chat test runs in: private data folders with one signed-in account and its app
// database, our model gateway on loopback with a provider whose Responses endpoint is a scripted fake,
// and the real pinned agent runtime started through our own launch code, offline (its proxies point at a
// closed loopback port, the managed home turns off every feature that would reach outside hosts).
//
//   auto world = ChatWorld::get();                         // once per process; skips without the runtime
//   ChatRuntime runtime(world, "ask-for-approval");         // a chat thread and a runtime of its own
//   world.model().push(ScriptedResponses::text("Hi"));
//   auto client = runtime.client();                         // the launched runtime's connection
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "codex/state.hpp"
#include "codex/turn/chunk_sink.hpp"
#include "codex/turn/turn.hpp"
#include "codex/thread.hpp"
#include "core/error.hpp"
#include "database/app/db.hpp"
#include "fakes/scripted_responses.hpp"
#include "support/eventually.hpp"

namespace tavrin::models::providers {
class ProviderStore;
}

namespace tavrin::codex {
class AppServerClient;
}

namespace tavrin::e2e {

// Set in a helper process to the root of the world it shares with the test that started it.
inline constexpr const char* kSharedRootVariable = "TAVRIN_E2E_SHARED_ROOT";

// The id of the provider the tests configure and the model it serves.
inline constexpr const char* kProviderId = "acme";
inline constexpr const char* kProviderModel = "up-model";

// Only stops a broken test from hanging; every wait is released by the awaited arrival.
inline constexpr std::chrono::seconds kArrivalLimit{120};
// Whether the process runs (a zombie does not).
bool process_alive(std::uint32_t pid);
using ::tavrin::test::eventually;

// Shared by the tests of a suite: the account context is set once per process, and the app database,
// the provider registry and the gateway live until the suite ends, when all of it is removed; a later
// suite makes its own. The
// world opens the app database as the desktop start-up does and hands it, with a provider registry on it,
// to its gateway.
class ChatWorld {
 public:
  // The world, made on first use; nothing (with why) when the pinned runtime is absent or the world
  // could not be made.
  static ChatWorld* get(std::string& why_not);

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path profile() const;
  std::filesystem::path package() const { return package_; }
  std::uint16_t gateway_port() const { return gateway_port_; }
  test::ScriptedResponses& model() { return *model_; }
  const database::app::AppDatabase& database() const { return *database_; }

  // (Re)points the test provider at this process's scripted endpoint (a helper process shares the store).
  Status register_provider();
  // Removes the folders and stops the gateway; called at the end of the suite that made the world.
  void tear_down();

  struct Parts;

 private:
  ChatWorld() = default;
  std::filesystem::path root_;
  bool owns_root_ = true;
  std::filesystem::path package_;
  std::uint16_t gateway_port_ = 0;
  std::unique_ptr<test::ScriptedResponses> model_;
  std::optional<database::app::AppDatabase> database_;
  std::shared_ptr<models::providers::ProviderStore> providers_;
  std::shared_ptr<void> routing_;
};

// What a runtime of a test serves its agent besides the model.
struct ChatRuntimeOptions {
  // The program's own tool server (the built `Tavrin mcp`), started by the runtime with these account
  // and routing variables; none: no tool server of ours.
  std::optional<std::vector<std::pair<std::string, std::string>>> own_tools_env = std::nullopt;
};

// One chat thread in the app database with its approval mode, and a runtime state of its own for the
// account's managed home. The destructor stops the runtime (confirming through the guard's receipts that
// no runtime process is left) and removes the thread's rows and folders.
class ChatRuntime {
 public:
  ChatRuntime(ChatWorld& world, std::string approval_mode, ChatRuntimeOptions options = {});
  ~ChatRuntime();
  ChatRuntime(const ChatRuntime&) = delete;
  ChatRuntime& operator=(const ChatRuntime&) = delete;

  const std::string& thread_id() const { return thread_id_; }
  const std::shared_ptr<codex::CodexRuntimeState>& state() const { return state_; }
  const std::filesystem::path& workspace() const { return workspace_; }
  // The settings of the thread's approval mode, routed to the test provider, working in `workspace`.
  codex::CodexThreadSettings settings() const;

  // The shared runtime connection, launched on first use through codex_runtime_client.
  Result<std::shared_ptr<codex::AppServerClient>> client();
  // Starts a runtime thread for the chat with `settings()` and answers its id.
  Result<codex::ResolvedThread> start_thread();
  // Resumes a runtime thread the runtime has stored, with `settings()`.
  Result<codex::ResolvedThread> resume_thread(const std::string& codex_thread_id);
  // The runtime generation in the slot, if one is running.
  std::optional<std::string> generation() const;
  // Stops the runtime now; the destructor then has nothing left to stop.
  Status stop();
  // A new runtime thread and one turn on it with that text, followed to its end; its chunks go nowhere.
  Result<codex::turn::TurnOutcome> run_text_turn(std::string text);

 private:
  ChatWorld& world_;
  std::string approval_mode_;
  std::string thread_id_;
  std::filesystem::path workspace_;
  std::shared_ptr<codex::CodexRuntimeState> state_;
  bool own_tools_ = false;
  bool stopped_ = false;
};

// A sink for a turn whose streamed chunks no test reads.
class QuietChunkSink final : public codex::turn::RunChunkSink {
 public:
  void push_chunk(codex::turn::UiChunk) override {}
  void turn_started(std::string) override {}
};

// The output the runtime sent back for a call, from the model request that followed it.
inline std::string function_call_output(const nlohmann::json& body, const std::string& call_id) {
  for (const auto& item : body.value("input", nlohmann::json::array())) {
    if (item.value("type", "") == "function_call_output" && item.value("call_id", "") == call_id)
      return item["output"].is_string() ? item["output"].get<std::string>() : item["output"].dump();
  }
  return "<no output for " + call_id + ">";
}

}  // namespace tavrin::e2e
