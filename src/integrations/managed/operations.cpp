// The operations on a running connection: a tool listing or a tool call, each under the connection's
// operation lock and within its limit, on a provider session opened on demand.
#include "integrations/managed/service.hpp"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/signal_race.hpp"

namespace tavrin::integrations::managed {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using namespace boost::asio::experimental::awaitable_operators;

constexpr std::string_view kWaitTimedOut =
    "Integration request timed out while waiting. No action was submitted; retry is safe.";
constexpr std::string_view kDiscoveryTimedOut = "Integration tool discovery timed out. Retry is safe.";
constexpr std::string_view kCallNotSentTimedOut =
    "Integration request timed out before a tool call was submitted. Retry is safe.";
constexpr std::string_view kCallSentTimedOut =
    "Integration request timed out. A submitted action may have completed; check before retrying.";
constexpr std::string_view kRerodNeedsApproval =
    "This Rerod tool requires manual approval. Use rerod_call in a new Tavrin chat to continue.";
constexpr auto kToolCacheAge = std::chrono::seconds(59);
constexpr std::string_view kMondayTokensUnavailable =
    "monday.com personal tokens require an internal Tavrin build. Use browser OAuth in public builds.";

// A call refused as a rate limit is: the connection itself is fine, so its status stays.
ManagedIntegrationFailure refused_call(std::string text) {
  return ManagedIntegrationFailure{.kind = ManagedIntegrationFailure::Kind::rate_limited, .text = std::move(text), .rpc_error = {}};
}

ManagedIntegrationFailure changed_failure() { return service_message_error(std::string(kConnectionChangedText)); }

// A listing, fresh or the minute-old one, shows the connection answering again after a failure.
void record_listing(ConnectionEntry& current, std::size_t tool_count) {
  current.status = ConnectionStatus::ready;
  current.message.reset();
  current.tool_count = tool_count;
}

}  // namespace

void ManagedIntegrationService::record_failure(ManagedConnection& entry, std::uint64_t start,
                                               const std::string& text) const {
  if (entry.generation.current() != start) return;
  entry.with_state([&](ConnectionEntry& state, auto&) {
    if (state.status == ConnectionStatus::disconnected) return;
    state.status = text == kAuthorizationRequiredText ? ConnectionStatus::needs_auth : ConnectionStatus::unavailable;
    state.tool_count = 0;
    state.message = truncate_status_text(text);
  });
}

Task<Result<json>> ManagedIntegrationService::run_connection_operation(std::string connection_id,
                                                                       ConnectionOperation operation,
                                                                       std::chrono::milliseconds limit,
                                                                       ProtectedSendGate gate) {
  TAVRIN_CO_RETURN_IF_ERROR(co_await ensure_started());
  TAVRIN_CO_ASSIGN_OR_RETURN(std::shared_ptr<ManagedConnection> entry, lookup_connection(connection_id));
  const GenerationSignal::Watch watch = entry->generation.watch();
  const MonotonicTime deadline = services_.clock->monotonic_now() + limit;
  if (watch.changed.fired()) co_return fail(std::string(kConnectionChangedText));
  auto locking = entry->operation_lock.lock();
  auto changed = watch.changed.wait();
  auto expired = services_.operation_timer(limit);
  auto winner = co_await on_own_strand_when_bare(std::move(locking) || std::move(changed) || std::move(expired));
  if (watch.changed.fired()) co_return fail(std::string(kConnectionChangedText));
  if (winner.index() != 0) co_return fail(std::string(kWaitTimedOut));
  AsyncMutex::Lock held = std::move(std::get<0>(winner));
  const bool call = std::holds_alternative<CallToolOperation>(operation);
  auto running = run_locked(entry, watch, deadline, std::move(operation), std::move(gate));
  OperationOutcome outcome = co_await std::move(running);
  if (outcome) co_return std::move(*outcome);
  const std::string text = outcome.error().error_text();
  const bool rate_limited_call = call && outcome.error().kind == ManagedIntegrationFailure::Kind::rate_limited;
  if (text != kConnectionChangedText && !rate_limited_call) record_failure(*entry, watch.start, text);
  co_return fail(text);
}

Task<ManagedIntegrationService::OperationOutcome> ManagedIntegrationService::run_locked(
    std::shared_ptr<ManagedConnection> entry, GenerationSignal::Watch watch, MonotonicTime deadline,
    ConnectionOperation operation, ProtectedSendGate gate) {
  const bool listing = std::holds_alternative<ListToolsOperation>(operation);
  auto sent = std::make_shared<bool>(false);
  auto expiry_text = [&] {
    return std::string(listing ? kDiscoveryTimedOut : *sent ? kCallSentTimedOut : kCallNotSentTimedOut);
  };
  if (watch.changed.fired()) co_return std::unexpected(changed_failure());
  const auto remaining = deadline - services_.clock->monotonic_now();
  if (remaining <= std::chrono::steady_clock::duration::zero()) co_return std::unexpected(service_message_error(expiry_text()));
  auto body = run_operation_body(entry, watch.start, std::move(operation), std::move(gate), sent);
  auto changed = watch.changed.wait();
  auto expired = services_.operation_timer(remaining);
  auto winner = co_await on_own_strand_when_bare(std::move(body) || std::move(changed) || std::move(expired));
  if (watch.changed.fired() || winner.index() != 0) {
    // The abandoned call has told its provider (its guard's notice); the session stays for the next
    // operation, which replaces it only once it is no longer usable.
    if (watch.changed.fired()) co_return std::unexpected(changed_failure());
    co_return std::unexpected(service_message_error(expiry_text()));
  }
  co_return std::move(std::get<0>(winner));
}

Task<std::expected<ConnectionEntry, ManagedIntegrationFailure>> ManagedIntegrationService::open_session(
    std::shared_ptr<ManagedConnection> entry) {
  if (entry->running && !entry->running->usable()) {
    // A failed shutdown keeps the old client in the slot, so the connection stays unusable until a restart.
    auto closing = entry->running->close();
    Status closed = co_await std::move(closing);
    if (!closed) co_return std::unexpected(service_message_error(closed.error().what()));
    entry->running.reset();
  }
  ConnectionEntry state = entry->state();
  // The same refusal as at a start: a saved personal token never reaches monday.com from this build.
  if (state.record.provider_id == "monday" && state.record.auth_method == AuthMethod::ApiKey) {
    co_return std::unexpected(service_message_error(std::string(kMondayTokensUnavailable)));
  }
  const bool active = entry->with_state([](auto&, auto& flags) { return flags.session_active; });
  // A disconnect drops the credential too; a connection loaded without one says where to get it back.
  if (!active) co_return std::unexpected(service_message_error("Connection is disconnected"));
  if (!state.credential) co_return std::unexpected(service_message_error("Connection is disconnected. Reconnect in Settings."));
  const auto& record = state.record;
  if (!entry->running) {
    auto endpoint = services_.catalogue->resolve_provider_endpoint(record.provider_id, record.auth_method,
                                                                   record.access_mode, record.region);
    if (!endpoint) co_return std::unexpected(service_message_error(endpoint.error().what()));
    auto self = shared_from_this();
    ProviderTarget target{.endpoint = std::move(*endpoint),
                          .credential = *state.credential,
                          .persist = [self, id = record.id](Credential renewed) {
                            return self->persist_credential(id, std::move(renewed));
                          },
                          .saved = SavedGrant{.load = [self, id = record.id]() { return self->saved_grant(id); },
                                              .refresh_lock = entry->refresh_lock}};
    auto connecting = services_.connect(std::move(target));
    auto connected = co_await std::move(connecting);
    if (!connected) co_return std::unexpected(service_message_error(connected.error().what()));
    entry->running = std::move(*connected);
  }
  co_return state;
}

Task<std::expected<std::vector<json>, ManagedIntegrationFailure>> ManagedIntegrationService::list_tools_now(
    std::shared_ptr<ManagedConnection> entry, std::uint64_t start, const database::app::IntegrationConnectionRecord& record) {
  auto listing = entry->running->list_tools();
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(provider_error_to_service_error(listed.error()));
  std::vector<json> tools;
  for (json& tool : *listed) {
    if (services_.catalogue->tool_within_access(record.provider_id, record.access_mode, tool)) tools.push_back(std::move(tool));
  }
  const MonotonicTime now = services_.clock->monotonic_now();
  // The generation is read under the state's lock, which an invalidation takes after advancing it: a
  // disconnect that overtakes the listing is never overwritten by its "ready".
  const bool recorded = entry->with_state([&](ConnectionEntry& current, ManagedConnection::Flags& flags) {
    if (entry->generation.current() != start) return false;
    record_listing(current, tools.size());
    flags.cache = ManagedConnection::ToolCache{.tools = tools, .generation = start, .fetched_at = now};
    return true;
  });
  if (!recorded) co_return std::unexpected(changed_failure());
  co_return tools;
}

Task<ManagedIntegrationService::OperationOutcome> ManagedIntegrationService::call_listed_tool(
    std::shared_ptr<ManagedConnection> entry, std::uint64_t start, const database::app::IntegrationConnectionRecord& record,
    CallToolOperation call, ProtectedSendGate gate, std::shared_ptr<bool> sent) {
  const bool rerod = record.provider_id == "rerod";
  auto is_called = [&](const json& tool) { return tool.is_object() && tool.value("name", json()) == call.tool; };
  // A plain call takes the listing of the last minute when it names the tool; otherwise, and always on
  // the approval path and for Rerod, the tools are listed now. Either way only tools within the
  // connection's access can be called.
  std::optional<std::vector<json>> tools;
  if (!gate && !rerod) {
    const MonotonicTime now = services_.clock->monotonic_now();
    tools = entry->with_state([&](ConnectionEntry& current, ManagedConnection::Flags& flags) -> std::optional<std::vector<json>> {
      if (!flags.cache || flags.cache->generation != start) return std::nullopt;
      if (std::chrono::floor<std::chrono::seconds>(now - flags.cache->fetched_at) > kToolCacheAge) return std::nullopt;
      if (std::none_of(flags.cache->tools.begin(), flags.cache->tools.end(), is_called)) return std::nullopt;
      if (entry->generation.current() != start) return std::nullopt;
      record_listing(current, flags.cache->tools.size());
      return flags.cache->tools;
    });
  }
  if (!tools) {
    auto listing = list_tools_now(entry, start, record);
    auto listed = co_await std::move(listing);
    if (!listed) co_return std::unexpected(std::move(listed).error());
    tools = std::move(*listed);
  }
  auto found = std::find_if(tools->begin(), tools->end(), is_called);
  if (gate) {
    auto checking = gate(*tools, entry->generation.current());
    Status allowed = co_await std::move(checking);
    if (!allowed) co_return std::unexpected(refused_call(allowed.error().what()));
  } else if (rerod) {
    if (found == tools->end() || !tool_is_read_only(*found)) {
      co_return std::unexpected(refused_call(services_.translate ? services_.translate(kRerodNeedsApproval) : std::string(kRerodNeedsApproval)));
    }
  } else if (found == tools->end()) {
    co_return std::unexpected(refused_call("Tool is unavailable on this connection"));
  }
  if (!call.arguments.is_object()) {
    *sent = true;
    co_return std::unexpected(refused_call("Tool arguments must be an object."));
  }
  auto calling = entry->running->call_tool(call.tool, std::move(call.arguments), [sent] { *sent = true; });
  auto expired = services_.operation_timer(services_.timings.client.call);
  auto within = co_await on_own_strand_when_bare(std::move(calling) || std::move(expired));
  if (within.index() != 0) {
    // No answer within the call's own limit: the abandoned request tells its provider, and what it did is
    // unknown.
    co_return std::unexpected(provider_error_to_service_error(
        request_timed_out_error()));
  }
  auto answer = std::move(std::get<0>(within));
  if (!answer) {
    // The provider answered the call, with an error: that answer is the tool's result for the agent.
    if (answer.error().kind == RequestErrorKind::provider) co_return provider_error_tool_result(answer.error().rpc_error);
    co_return std::unexpected(provider_error_to_service_error(answer.error()));
  }
  if (!answer->is_object()) {
    co_return std::unexpected(refused_call("This integration requested an unsupported interactive tool response."));
  }
  co_return std::move(*answer);
}

Task<ManagedIntegrationService::OperationOutcome> ManagedIntegrationService::run_operation_body(
    std::shared_ptr<ManagedConnection> entry, std::uint64_t start, ConnectionOperation operation,
    ProtectedSendGate gate, std::shared_ptr<bool> sent) {
  auto opening = open_session(entry);
  auto state = co_await std::move(opening);
  if (!state) co_return std::unexpected(std::move(state).error());
  if (const auto* discovery = std::get_if<ListToolsOperation>(&operation)) {
    std::optional<std::vector<json>> tools;
    if (discovery->reuse_recent) {
      const MonotonicTime now = services_.clock->monotonic_now();
      tools = entry->with_state([&](ConnectionEntry& current, ManagedConnection::Flags& flags) -> std::optional<std::vector<json>> {
        if (!flags.cache || flags.cache->generation != start) return std::nullopt;
        if (std::chrono::floor<std::chrono::seconds>(now - flags.cache->fetched_at) > kToolCacheAge) return std::nullopt;
        if (entry->generation.current() != start) return std::nullopt;
        record_listing(current, flags.cache->tools.size());
        return flags.cache->tools;
      });
    }
    if (!tools) {
      auto listing = list_tools_now(entry, start, state->record);
      auto listed = co_await std::move(listing);
      if (!listed) co_return std::unexpected(std::move(listed).error());
      tools = std::move(*listed);
    }
    json out = json::array();
    for (json& tool : *tools) out.push_back(std::move(tool));
    co_return out;
  }
  auto calling = call_listed_tool(entry, start, state->record, std::move(std::get<CallToolOperation>(operation)),
                                  std::move(gate), std::move(sent));
  co_return co_await std::move(calling);
}

Task<Result<std::vector<json>>> ManagedIntegrationService::list_connection_tools(std::string connection_id) {
  TAVRIN_CO_RETURN_IF_ERROR(co_await ensure_started());
  // A cached listing is still an operation of the connection: it waits its turn, and a client that has
  // ended is replaced first.
  auto listing = run_connection_operation(std::move(connection_id), ListToolsOperation{.reuse_recent = true},
                                          operation_limit());
  TAVRIN_CO_ASSIGN_OR_RETURN(json listed, co_await std::move(listing));
  if (!listed.is_array()) co_return fail("Invalid tool list");
  std::vector<json> tools;
  for (json& tool : listed) tools.push_back(std::move(tool));
  co_return tools;
}

Task<Result<ordered_json>> ManagedIntegrationService::inspect_tools(std::string connection_id) {
  TAVRIN_CO_RETURN_IF_ERROR(co_await ensure_started());
  TAVRIN_CO_ASSIGN_OR_RETURN(std::shared_ptr<ManagedConnection> entry, lookup_connection(connection_id));
  entry->with_state([](auto&, ManagedConnection::Flags& flags) { flags.cache.reset(); });
  auto listing = list_connection_tools(std::move(connection_id));
  TAVRIN_CO_ASSIGN_OR_RETURN(std::vector<json> tools, co_await std::move(listing));
  ordered_json out = ordered_json::array();
  for (const json& tool : tools) {
    ordered_json info;
    info["name"] = tool.contains("name") && tool["name"].is_string() ? tool["name"].get<std::string>() : std::string();
    info["description"] = tool.contains("description") && tool["description"].is_string()
                              ? ordered_json(tool["description"].get<std::string>())
                              : ordered_json();
    info["input_schema"] = tool.contains("inputSchema") ? ordered_json::parse(tool["inputSchema"].dump()) : ordered_json();
    out.push_back(std::move(info));
  }
  co_return out;
}

}  // namespace tavrin::integrations::managed
