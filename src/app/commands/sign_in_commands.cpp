// The sign-in commands: the personal sign-in through the browser (start, callback hand-off, completion,
// cancel), sign-out, the session status, the reset of unreadable saved credentials and the ChatGPT
// sign-in. Each failure is the one text the sign-in code gives.
#include <nlohmann/json.hpp>

#include "accounts/account_startup.hpp"
#include "accounts/credential_owner.hpp"
#include "analytics/analytics.hpp"
#include "analytics/consent.hpp"
#include "app/account_transition.hpp"
#include "app/commands/bodies.hpp"
#include "auth/codex_login.hpp"
#include "auth/oauth.hpp"
#include "auth/personal/logout.hpp"
#include "auth/personal/session.hpp"
#include "auth/session.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "database/app/db.hpp"
#include "database/app/secrets.hpp"

namespace tavrin::app::commands {

namespace sign_in_commands_impl {

using nlohmann::ordered_json;

auth::OAuthProvider provider_arg(const json& args) {
  return *auth::parse_provider(args.at("provider").get_ref<const std::string&>());
}

// Steps of the sign-out that run under the personal credential lock.
Task<Status> sign_out_locally(std::shared_ptr<const accounts::CredentialOwner> owner) {
  const auth::AuthServices& services = auth::program_auth_services();
  auto credential_lock = co_await services.session->credential_lock().lock();
  if (!accounts::is_credential_owner(owner)) co_return fail(std::string(auth::kOwnerRequiredText));
  TAVRIN_CO_ASSIGN_OR_RETURN(auto current, accounts::read_current_user());
  if (current) {
    TAVRIN_CO_RETURN_IF_ERROR(auth::personal::mark_local_sign_out(*current, services));
    // A clearing that fails here is finished by the pending sign-out completion.
    Task<Status> clearing = auth::personal::clear_local_account(*current, services);
    (void)co_await std::move(clearing);
  } else {
    services.session->invalidate_credentials();
    TAVRIN_CO_RETURN_IF_ERROR(accounts::write_current_user(std::nullopt));
  }
  Task<Status> cancelling = auth::cancel_personal_sign_in(services);
  TAVRIN_CO_RETURN_IF_ERROR(co_await std::move(cancelling));
  if (auto state = services.analytics->sign_in_state()) {
    co_await analytics::reset_identity_for_sign_out(state);
  }
  co_return Status{};
}

Task<Status> reset_saved_credentials(std::shared_ptr<const accounts::CredentialOwner> owner,
                                     Result<database::app::AppDatabase> db) {
  const auth::AuthServices& services = auth::program_auth_services();
  auto credential_lock = co_await services.session->credential_lock().lock();
  if (!db) co_return std::unexpected(std::move(db).error());
  if (!accounts::is_credential_owner(owner)) co_return fail(std::string(auth::kOwnerRequiredText));
  services.session->invalidate_credentials();
  auto key = db->secret_store()->credential_key();
  if (!key || key->kind != database::storage::CredentialKeyKind::Locked) {
    co_return fail("Saved credentials are readable; there is nothing to reset");
  }
  auto reset = [state = db->secret_store()](database::Connection& conn) -> Status {
    return database::app::reset_secret_storage(conn, *state);
  };
  auto done = co_await db->call(std::move(reset));
  if (!done) co_return fail("Could not reset saved credentials. Existing credentials have been preserved.");
  co_return Status{};
}

}  // namespace sign_in_commands_impl

using namespace sign_in_commands_impl;

Task<CommandReply> start_oauth(CommandContext /*ctx*/, json args) {
  Task<Result<std::string>> starting = auth::start_personal_sign_in(provider_arg(args));
  auto state = co_await std::move(starting);
  if (!state && state.error().what() == "Failed to open the browser for sign-in") {
    co_return command_failure(state.error().what() +
                              ". Set BROWSER to your web browser's command (or set a default browser for the "
                              "desktop), then start the sign-in again; Tavrin's log names what the opener said.");
  }
  if (!state) co_return command_failure(state.error().what());
  co_return ordered_json(std::move(*state));
}

Task<CommandReply> cancel_oauth(CommandContext /*ctx*/, json args) {
  auto path = auth::pending_sign_in_path();
  if (!path) co_return command_failure(path.error().what());
  auto guard = co_await auth::program_auth_services().sign_in->lock();
  co_return null_reply(auth::abandon_sign_in_attempt(*guard, *path, args.at("state").get_ref<const std::string&>(),
                                                     "cancelled"));
}

Task<CommandReply> has_oauth_callback(CommandContext /*ctx*/, json /*args*/) {
  auto guard = co_await auth::program_auth_services().sign_in->lock();
  auth::expire_sign_in_entries(*guard, auth::sign_in_now_secs());
  co_return ordered_json(guard->received.has_value());
}

Task<CommandReply> take_oauth_callback(CommandContext /*ctx*/, json /*args*/) {
  auto guard = co_await auth::program_auth_services().sign_in->lock();
  auto taken = auth::take_received_callback(*guard, auth::sign_in_now_secs());
  if (!taken) co_return ordered_json(nullptr);
  co_return std::move(*taken);
}

Task<CommandReply> complete_oauth_sign_in(CommandContext ctx, json args) {
  Task<Status> completing = auth::complete_personal_sign_in(args.at("state").get<std::string>(), provider_arg(args));
  Status completed = co_await std::move(completing);
  if (!completed) co_return command_failure(completed.error().what());
  co_return null_reply(co_await with_account_transition(ctx.app()));
}

Task<CommandReply> get_auth_session(CommandContext /*ctx*/, json /*args*/) {
  Task<Result<auth::AuthStatus>> reading = auth::get_auth_session();
  auto status = co_await std::move(reading);
  if (!status) co_return command_failure(status.error().what());
  co_return ordered_json::parse(auth::serialize_auth_status(*status));
}

Task<CommandReply> clear_auth_token(CommandContext ctx, json /*args*/) {
  Task<Status> signing_out = sign_out_locally(credential_owner_of(ctx));
  Status signed_out = co_await std::move(signing_out);
  if (!signed_out) co_return command_failure(signed_out.error().what());
  co_return null_reply(co_await with_account_transition(ctx.app()));
}

Task<CommandReply> reset_credential_storage(CommandContext ctx, json /*args*/) {
  Task<Status> resetting = reset_saved_credentials(credential_owner_of(ctx), database::app::app_database_of(ctx.app()));
  Status reset = co_await std::move(resetting);
  if (!reset) co_return command_failure(reset.error().what());
  co_return null_reply(co_await with_account_transition(ctx.app()));
}

namespace {

// What `step` of the program's ChatGPT sign-in answers.
Task<CommandReply> chatgpt_login_step(CommandContext ctx, Task<Result<ordered_json>> (auth::ChatgptLogin::*step)()) {
  auto login = ctx.app().try_state<auth::ChatgptLogin>();
  if (!login) co_return command_failure(std::string(auth::kChatgptLoginMissingText));
  Task<Result<ordered_json>> stepping = ((*login).*step)();
  co_return result_reply(co_await std::move(stepping));
}

}  // namespace

Task<CommandReply> chatgpt_start_login(CommandContext ctx, json /*args*/) {
  return chatgpt_login_step(std::move(ctx), &auth::ChatgptLogin::start);
}

Task<CommandReply> chatgpt_await_login(CommandContext ctx, json /*args*/) {
  return chatgpt_login_step(std::move(ctx), &auth::ChatgptLogin::await_outcome);
}

}  // namespace tavrin::app::commands
