#include "codex/memory_job.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "codex/chat_turn.hpp"
#include "codex/config.hpp"
#include "codex/state.hpp"
#include "codex/workspace.hpp"
#include "database/app/db.hpp"
#include "models/routing/server.hpp"

namespace tavrin::codex {
namespace {

// Nothing of a job turn reaches the interface.
class JobSink final : public turn::RunChunkSink {
 public:
  void push_chunk(turn::UiChunk /*chunk*/) override {}
  void turn_started(std::string /*turn_id*/) override {}
};

constexpr std::string_view kMemorySkillName = "tavrin-memory";
constexpr std::string_view kMemorySkillFile = "tavrin/tavrin-memory/SKILL.md";

}  // namespace

Task<Status> run_memory_agent_turn(platform::framework::AppHandle app, std::string prompt, std::string job_key) {
  std::shared_ptr<CodexRuntimeState> runtime = app.try_state<CodexRuntimeState>();
  if (!runtime) co_return fail("the Codex runtime is unavailable");
  Result<database::app::AppDatabase> db = database::app::app_database_of(app);
  if (!db) co_return fail(db.error());
  Result<ManagedHome> home = managed_codex_home();
  if (!home) co_return fail(home.error());
  // The skill is rewritten before every job, so a job never runs on an edited or missing copy.
  if (Status written = write_builtin_skills(home->home); !written) co_return written;
  const std::filesystem::path skill = home->home / "skills" / std::filesystem::path(kMemorySkillFile);
  Result<std::filesystem::path> workspace = resolve_run_workspace(job_key, std::nullopt);
  if (!workspace) co_return fail(workspace.error());

  ChatTurnRequest request;
  request.thread_id = job_key;
  request.messages = nlohmann::json::array({{{"role", "user"}, {"content", prompt}}});
  request.settings.cwd = workspace->string();
  request.settings.no_workspace = true;
  request.settings.auto_reviewer = false;
  request.settings.sandbox = SandboxMode::workspace_write;
  request.settings.approval_policy = {.kind = ApprovalPolicy::Kind::granular,
                                      .granular = {.sandbox_approval = true,
                                                   .rules = true,
                                                   .skill_approval = true,
                                                   .request_permissions = true,
                                                   .mcp_elicitations = true}};
  request.unattended = false;
  request.skill = SkillReference{std::string(kMemorySkillName), skill.string()};

  const auto start_time = static_cast<std::int64_t>(unix_seconds(db->clock()->system_now()));
  Result<ThreadRunGuard> run = begin_thread_run(runtime->runs, job_key);
  if (!run) co_return fail(run.error());

  auto ensure_routing_server = [app]() -> Task<Status> {
    auto routing = app.try_state<models::routing::SharedRoutingState::element_type>();
    if (!routing) co_return Status{};
    Task<Status> starting = models::routing::start_routing_server(std::move(routing));
    co_return co_await std::move(starting);
  };
  JobSink sink;
  Task<ChatTurnResult> turning = run_chat_turn(
      std::move(request), runtime_chat_turn_services(runtime, ensure_routing_server, *db), sink, *run, start_time,
      nullptr);
  ChatTurnResult outcome = co_await std::move(turning);
  if (!outcome) co_return fail(outcome.error());
  if (outcome->failure) co_return fail(*outcome->failure);
  if (outcome->status != turn::TurnStatus::completed) co_return fail("The Codex job did not complete");
  co_return Status{};
}

}  // namespace tavrin::codex
