// Commands that end in a restart, and the personal cloud account's status: deleting the Time machine's
// data, and the account commands around the account transition.
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/credential_owner.hpp"
#include "accounts/personal_credential.hpp"
#include "app/account_transition.hpp"
#include "app/capture_pause.hpp"
#include "app/commands/bodies.hpp"
#include "app/timeline_deletion.hpp"
#include "app/timeline_export.hpp"
#include "auth/personal/logout.hpp"
#include "auth/personal/sessions.hpp"
#include "auth/personal_credential.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/secret_wipe.hpp"
#include "core/text.hpp"
#include "database/app/secret_store.hpp"
#include "platform/account_context.hpp"
#include "platform/known_folders.hpp"
#include "platform/process_tree.hpp"

namespace tavrin::app::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr std::string_view kOwnerText = "The main Tavrin app must be running for managed cloud access";

// A restart was asked for: the call is never answered, the process ends first.
Task<CommandReply> await_restart(AsyncEvent ended) {
  Task<Status> waiting = ended.wait();
  (void)co_await std::move(waiting);
  co_return command_failure("Tavrin is restarting.");
}

Task<ordered_json> enrolled_state(std::shared_ptr<const accounts::CredentialOwner> owner,
                                  Result<database::app::AppDatabase> database) {
  auto account = platform::current_account_id();
  if (!account) {
    // Not set up yet, or nobody signed in: not enrolled. Any other text is the context's error state
    // (profile locked, online verification needed, ...), in which nothing can be told.
    const std::string why = account.error().what();
    const bool no_account = why == "Account has not been initialized" || why == "Sign in before accessing personal data";
    co_return no_account ? ordered_json(false) : ordered_json(nullptr);
  }
  if (!accounts::personal_cloud_account(owner)) co_return false;
  if (!database) co_return nullptr;
  const database::app::AppSecretStore store(std::move(*database));
  Task<Result<std::optional<std::string>>> reading = store.read_secret(std::string(accounts::kPersonalCredentialSecret));
  auto secret = co_await std::move(reading);
  if (!secret) co_return nullptr;
  if (!*secret) co_return false;
  auto credential = auth::personal::parse_stored_credential(**secret);
  wipe_string(**secret);
  co_return credential && credential->cloud && !credential->cloud->key_lost;
}

}  // namespace

// ---- Time machine data deletion ---------------------------------------------------------------------------

Task<CommandReply> delete_timeline_data(CommandContext ctx, json /*args*/) {
  // Without the export state no export can run; with it, a running one holds its lock.
  const auto exports = ctx.app().try_state<TimelineExportState>();
  std::optional<AsyncMutex::Lock> held;
  if (exports) {
    held = exports->operation_lock().try_lock();
    if (!held) co_return command_failure("Cancel the Time Machine export before deleting data.");
  }
  if (Status relaxed = platform::begin_spawn_breakaway(); !relaxed) co_return command_failure(relaxed.error().what());

  // Nothing is captured while the request is written; the pause is not saved, the restart ends it.
  const std::shared_ptr<CapturePauseCell> pause = capture_pause_of(ctx.app());
  const CapturePauseState previous = pause->state();
  pause->set(true, std::nullopt, false);

  if (Status requested = request_timeline_deletion(); !requested) {
    pause->restore(previous);
    const Error& error = requested.error();
    log_warn("recall", "Time machine data deletion was not requested: {}", error.what());
    std::string text = error.context().empty() ? error.message() : error.context().back();
    co_return command_failure(with_containment_restore(std::move(text), platform::end_spawn_breakaway()));
  }
  close_timeline_exports(ctx.app());
  if (held) held->reset();
  const auto waits = ctx.app().try_state<RestartWaits>();
  AsyncEvent restarted = waits ? waits->begin() : AsyncEvent();
  ctx.app().restart();
  Task<CommandReply> restarting = await_restart(std::move(restarted));
  co_return co_await std::move(restarting);
}

AsyncEvent RestartWaits::begin() {
  AsyncEvent ended;
  std::lock_guard lock(mutex_);
  waits_.push_back(ended);
  return ended;
}

void RestartWaits::end_all() {
  std::vector<AsyncEvent> waits;
  {
    std::lock_guard lock(mutex_);
    waits.swap(waits_);
  }
  for (const AsyncEvent& wait : waits) wait.set();
}

// ---- Account commands -------------------------------------------------------------------------------------

std::shared_ptr<const accounts::CredentialOwner> credential_owner_of(const CommandContext& ctx) {
  return ctx.app().try_state<accounts::CredentialOwner>();
}

Task<CommandReply> personal_cloud_status(CommandContext ctx, json /*args*/) {
  const auto owner = credential_owner_of(ctx);
  if (!accounts::is_credential_owner(owner)) co_return command_failure(std::string(kOwnerText));
  Task<ordered_json> checking = enrolled_state(owner, database::app::app_database_of(ctx.app()));
  ordered_json enrolled = co_await std::move(checking);

  auto pending = auth::personal::has_pending_personal_sign_out();
  if (!pending) co_return command_failure(pending.error().what());
  auto unconfirmed = auth::personal::read_unconfirmed_sign_out();
  if (!unconfirmed) co_return command_failure(unconfirmed.error().what());

  ordered_json out;
  out["enrolled"] = std::move(enrolled);
  out["pendingLogout"] = *pending;
  out["unconfirmedLogout"] = *unconfirmed ? ordered_json(**unconfirmed) : ordered_json(nullptr);
  co_return out;
}

Task<CommandReply> list_personal_sessions(CommandContext /*ctx*/, json /*args*/) {
  Task<Result<std::string>> listing = auth::personal::list_personal_sessions();
  auto listed = co_await std::move(listing);
  if (!listed) co_return command_failure(listed.error().what());
  co_return ordered_json::parse(*listed);
}

Task<CommandReply> revoke_personal_session(CommandContext /*ctx*/, json args) {
  std::optional<auth::personal::Uuid> id;
  if (auto given = args.find("id"); given != args.end() && given->is_string()) {
    id = auth::personal::Uuid::parse(given->get_ref<const std::string&>());
    if (!id) co_return command_failure("invalid args `id` for command `revoke_personal_session`: not a UUID");
  }
  Task<Status> revoking = auth::personal::revoke_personal_session(id);
  Status revoked = co_await std::move(revoking);
  if (!revoked) co_return command_failure(revoked.error().what());
  co_return ordered_json(nullptr);
}

CommandReply acknowledge_unconfirmed_logout(const CommandContext& ctx, const json& args) {
  if (!accounts::is_credential_owner(credential_owner_of(ctx))) return command_failure(std::string(kOwnerText));
  // Only the notice the interface showed is cleared; a newer one stays.
  Status done = auth::personal::acknowledge_unconfirmed_sign_out(args.at("id").get_ref<const std::string&>(),
                                                                 auth::program_auth_services());
  if (!done) return command_failure(done.error().what());
  return ordered_json(nullptr);
}

Task<CommandReply> retry_account_restart(CommandContext ctx, json /*args*/) {
  Task<Status> transition = with_account_transition(ctx.app());
  Status done = co_await std::move(transition);
  if (!done) co_return command_failure(done.error().what());
  co_return ordered_json(nullptr);
}

}  // namespace tavrin::app::commands
