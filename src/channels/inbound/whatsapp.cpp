#include "channels/inbound/whatsapp.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <stop_token>

#include <fmt/format.h>

#include "channels/conversations/admission.hpp"
#include "channels/inbound/whatsapp_filter.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::channels::inbound {
namespace {

using std::chrono::steady_clock;

std::optional<std::string> normal_address(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  auto address = parse_whatsapp_address(value.get<std::string>());
  if (!address) return std::nullopt;
  return address->bare_user() + "@" + address->server;
}

std::string string_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The sidecar writes null for a value it could not read (a time that is not a number): a member of its
// lines and answers that is null or of another type reads as not given, rather than throwing out of the
// handler and losing what it was handling.
bool sidecar_flag(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::int64_t sidecar_number(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<std::int64_t>() : 0;
}

// Where a run's handlers are counted, so that the run can wait until none is left.
struct HandlerTracker {
  std::mutex mutex;
  int running = 0;      // guarded by mutex
  bool closed = false;  // guarded by mutex
  AsyncEvent idle;

  bool enter() {
    std::lock_guard lock(mutex);
    if (closed) return false;
    ++running;
    return true;
  }
  void leave() {
    bool now_idle = false;
    {
      std::lock_guard lock(mutex);
      now_idle = --running == 0;
    }
    if (now_idle) idle.set();
  }
  void close() {
    std::lock_guard lock(mutex);
    closed = true;
  }
  int count() {
    std::lock_guard lock(mutex);
    return running;
  }
};

struct RunContext {
  WhatsAppAdapterServices* services = nullptr;
  WhatsAppPairing* pairing = nullptr;
  CancelToken adapter_stop;
  CancelToken handler_stop;
  HandlerTracker tracker;
  std::atomic<bool> linked{false};
  std::atomic<bool> logged_out{false};
  std::atomic<bool> client_ended{false};
  AsyncEvent wake;
  std::mutex failure_mutex;
  std::optional<std::string> last_failure;  // guarded by failure_mutex
  WhatsAppRegistrationSlot slot;
  std::shared_ptr<WhatsAppClient> client;
  std::shared_ptr<WhatsAppSessionStore> store;
  Executor executor;

  void diagnostic(std::string_view line) const {
    if (services->diagnostics) {
      services->diagnostics(line);
    } else {
      print_stderr_line(line);
    }
  }
  void set_failure(std::optional<std::string> text) {
    std::lock_guard lock(failure_mutex);
    last_failure = std::move(text);
  }
  std::optional<std::string> failure() {
    std::lock_guard lock(failure_mutex);
    return last_failure;
  }
  void heartbeat() const {
    if (services->record_heartbeat) services->record_heartbeat();
  }
};

// The adapter's lines carry their own "[whatsapp] " tag: the terminal shows them as they are, and the log
// files them under the adapter's target. Through the log alone the terminal would show both.
void log_to(const std::function<void(std::string_view)>& sink, LogLevel level, std::string_view line) {
  if (sink) {
    sink(line);
    return;
  }
  if (log_enabled(level)) print_stderr_line(redact_known_patterns(line));
  log_line(level, fmt::format("{}: ", kWhatsAppLogTarget), line, LogReach::log_only);
}

// Runs `operation` until it gives a value, backing off 1, 2, 4 ... 30 s between attempts; none once a
// guard holds (the handler stop, the registration's stop, the client's connection).
template <class T, class Op>
Task<std::optional<T>> retry_until_stopped(RunContext& ctx, const CancelToken* registration_stop, bool need_connected,
                                           Op operation) {
  auto delay = ctx.services->timings.retry_first;
  for (;;) {
    if (ctx.handler_stop.cancelled()) co_return std::nullopt;
    if (registration_stop && registration_stop->cancelled()) co_return std::nullopt;
    if (need_connected && !ctx.client->connected()) co_return std::nullopt;
    Result<T> value = co_await operation();
    if (value) co_return std::move(*value);
    if (co_await sleep_unless_stopped(ctx.handler_stop, delay) == SleepEnd::stopped) co_return std::nullopt;
    delay = std::min(delay * 2, ctx.services->timings.retry_cap);
  }
}

std::shared_ptr<ChannelTransport> make_transport(RunContext& ctx, ChannelIdentity identity, bool self_chat) {
  WhatsAppTransportServices services{ctx.services->load_env, ctx.services->recent, ctx.services->media,
                                     ctx.services->timings.send_limit, ctx.services->clock};
  return std::make_shared<WhatsAppTransport>(std::move(identity), ctx.client, self_chat, std::move(services));
}

// `self_chat` is the mode a new transport is built for; a mode that could not be read fails the
// registration with the settings' own text.
Task<Result<AdapterHandlePtr>> register_transport(RunContext& ctx, Result<bool> self_chat) {
  WhatsAppLink link;
  link.connected = ctx.client->connected();
  link.own_phone_address = ctx.client->own_phone();
  link.self_chat_mode = [self_chat = std::move(self_chat)]() -> Result<bool> { return self_chat; };
  link.make_transport = [&ctx](ChannelIdentity identity, bool chat) { return make_transport(ctx, std::move(identity), chat); };
  if (!ctx.services->register_adapter) co_return fail("WhatsApp conversation service unavailable");
  auto registering = ctx.services->register_adapter(std::move(link), ctx.slot);
  co_return co_await std::move(registering);
}

struct ChatIdentity {
  std::string key;
  std::optional<std::string> alias;
};

// Ok(none) means unresolved.
Task<Result<std::optional<ChatIdentity>>> resolve_chat(RunContext& ctx, const WhatsAppMessageFacts& facts) {
  if (whatsapp_is_own_chat(facts)) {
    if (!facts.own_phone) co_return fail("WhatsApp has no verified phone identity");
    co_return ChatIdentity{*facts.own_phone, facts.own_lid};
  }
  auto chat = parse_whatsapp_address(facts.chat);
  if (chat && (chat->server == kLidServer || chat->server == kPhoneServer)) {
    const bool lid = chat->server == kLidServer;
    nlohmann::json ask = {{"op", lid ? "pn_for_lid" : "lid_for_pn"}, {"jid", chat->bare_user() + "@" + chat->server}};
    auto asking = ctx.client->request(std::move(ask));
    TAVRIN_CO_ASSIGN_OR_RETURN(nlohmann::json reply, co_await std::move(asking));
    if (!sidecar_flag(reply, "ok")) co_return fail(string_member(reply, "error"));
    auto mapped = normal_address(reply.value("jid", nlohmann::json()));
    if (lid && mapped) co_return ChatIdentity{*mapped, chat->bare_user() + "@" + chat->server};
    if (!lid) {
      const std::string key = chat->bare_user() + "@" + std::string(kPhoneServer);
      co_return ChatIdentity{key, mapped};
    }
  }
  if (facts.sender_alt) {
    auto alt = parse_whatsapp_address(*facts.sender_alt);
    if (alt && alt->server == kPhoneServer) {
      co_return ChatIdentity{alt->bare_user() + "@" + std::string(kPhoneServer), facts.chat};
    }
  }
  co_return std::optional<ChatIdentity>{};
}

Task<void> handle_whatsapp_message(RunContext& ctx, nlohmann::json entry) {
  if (ctx.handler_stop.cancelled()) co_return;
  ctx.heartbeat();
  auto& services = *ctx.services;

  auto load_mode = [&]() -> Task<Result<WhatsAppMode>> {
    auto loading = services.load_env();
    TAVRIN_CO_ASSIGN_OR_RETURN(ChannelEnv env, co_await std::move(loading));
    co_return whatsapp_mode_from_env(env);
  };
  auto mode = co_await retry_until_stopped<WhatsAppMode>(ctx, nullptr, true, load_mode);
  if (!mode) co_return;
  const bool self_chat = *mode == WhatsAppMode::self_chat;

  auto registering = [&]() { return register_transport(ctx, self_chat); };
  auto handle = co_await retry_until_stopped<AdapterHandlePtr>(ctx, nullptr, true, registering);
  if (!handle || !*handle) co_return;
  const auto& registration = (*handle)->registration();

  WhatsAppMessageFacts facts;
  facts.chat = string_member(entry, "chat");
  facts.sender = string_member(entry, "sender");
  if (auto alt = entry.find("senderAlt"); alt != entry.end() && alt->is_string()) facts.sender_alt = alt->get<std::string>();
  facts.from_me = sidecar_flag(entry, "fromMe");
  auto chat_address = parse_whatsapp_address(facts.chat);
  facts.is_group = chat_address && chat_address->server == kGroupServer;
  facts.id = string_member(entry, "id");
  const auto given = entry.find("message");
  const nlohmann::json message = given != entry.end() ? *given : nlohmann::json::object();
  facts.body = whatsapp_message_text(message);
  facts.own_phone = ctx.client->own_phone();
  facts.own_lid = ctx.client->own_lid();
  if (!whatsapp_message_acceptable(facts, self_chat, *services.recent)) co_return;

  if (!self_chat) {
    auto allowed_check = [&]() -> Task<Result<bool>> {
      auto loading = services.load_env();
      TAVRIN_CO_ASSIGN_OR_RETURN(ChannelEnv env, co_await std::move(loading));
      co_return whatsapp_sender_allowed(facts.sender, facts.sender_alt, whatsapp_allowed_entries(env));
    };
    auto allowed = co_await retry_until_stopped<bool>(ctx, nullptr, true, allowed_check);
    if (!allowed || !*allowed) co_return;
  }

  auto content = filter_whatsapp_message(message, facts.id, [&](std::string_view line) {
    log_to(services.log_warn ? services.log_warn : std::function<void(std::string_view)>{}, LogLevel::info, line);
  });
  if (!content) co_return;

  auto resolving = [&]() { return resolve_chat(ctx, facts); };
  auto resolved = co_await retry_until_stopped<std::optional<ChatIdentity>>(ctx, &registration->cancellation, true, resolving);
  if (!resolved) co_return;
  if (!*resolved) {
    log_to(services.log_warn, LogLevel::warn, "[whatsapp] skipped a message whose chat identity is unresolved");
    co_return;
  }

  RemoteMessage remote;
  remote.conversation_key = (*resolved)->key;
  if (self_chat) {
    remote.display_name = registration->identity.self_address + " (you)";
  } else {
    const std::string push = string_member(entry, "pushName");
    remote.display_name = trim_unicode_space(push).empty() ? remote.conversation_key : push;
  }
  remote.sender_id = facts.sender;
  remote.source_message_id = facts.id;
  remote.source_timestamp = sidecar_number(entry, "timestamp") * 1000;
  remote.text = content->text;
  remote.is_self_chat = self_chat;
  if ((*resolved)->alias) remote.verified_aliases.push_back(*(*resolved)->alias);
  remote.source_metadata = nlohmann::json{
      {"senderAlt", facts.sender_alt ? nlohmann::json(*facts.sender_alt) : nlohmann::json(nullptr)},
      {"mediaIndex", content->album_position ? nlohmann::json(*content->album_position) : nlohmann::json(nullptr)}};
  if (self_chat) remote.legacy_thread_id = "chan-whatsapp-" + facts.chat;
  remote.attachments = content->attachments;
  remote.media_group = content->media_group;
  remote.refusal = content->refusal;

  // Admission: every failure is offered again with the back-off, until the message is stored, the handler
  // stops or the registration is retired; a message is never dropped for a failure that may pass.
  if (!services.admit) co_return;
  auto admitting = [&]() -> Task<Result<bool>> {
    auto admission = services.admit(*handle, remote);
    Result<void> admitted = co_await std::move(admission);
    if (!admitted) co_return std::unexpected(std::move(admitted).error());
    co_return true;
  };
  // Nothing comes back when the loop gave up: the handler stopped or the registration was retired, and the
  // message is offered again by the next session's delivery.
  (void)co_await retry_until_stopped<bool>(ctx, &registration->cancellation, false, admitting);
}

Task<void> on_whatsapp_connected(RunContext& ctx) {
  ctx.linked = true;
  ctx.pairing->mark_connected();
  // Settings that cannot be read build no transport (one of a guessed mode would refuse every message of
  // the other until the next run); the next inbound message registers it, once the mode is known.
  Result<bool> self_chat = fail("WhatsApp settings are unavailable");
  if (ctx.services->load_env) {
    auto loading = ctx.services->load_env();
    Result<ChannelEnv> env = co_await std::move(loading);
    if (env) {
      self_chat = whatsapp_mode_from_env(*env) == WhatsAppMode::self_chat;
    } else {
      self_chat = std::unexpected(std::move(env).error());
    }
  }
  auto registered = co_await register_transport(ctx, std::move(self_chat));
  if (!registered) {
    log_to(ctx.services->log_error, LogLevel::error,
           "[whatsapp] conversation transport unavailable: " + registered.error().what());
  }
}

void on_whatsapp_logged_out(RunContext& ctx, const nlohmann::json& event) {
  if (sidecar_number(event, "code") == 1) {
    ctx.logged_out = true;
    ctx.wake.set();
    ctx.pairing->mark_disconnected(std::nullopt, true);
    return;
  }
  std::vector<std::optional<std::string>> details;
  if (auto it = event.find("details"); it != event.end() && it->is_array()) {
    for (const auto& d : *it) details.push_back(d.is_string() ? std::optional<std::string>(d.get<std::string>()) : std::nullopt);
  }
  const std::string sentence = describe_whatsapp_logout(string_member(event, "reason"), details);
  ctx.diagnostic("[whatsapp] logout stanza: " + event.dump());
  ctx.diagnostic("[whatsapp] " + sentence);
  ctx.set_failure(sentence);
  ctx.pairing->mark_disconnected(sentence, false);
}

// The guard every handler runs under: a tracker token for its whole run; nothing once stopped.
template <class F>
void run_handler(const std::shared_ptr<RunContext>& ctx, F body, const char* name) {
  if (ctx->handler_stop.cancelled() || !ctx->tracker.enter()) return;
  auto task = [](std::shared_ptr<RunContext> ctx, F body) -> Task<void> {
    struct Leave {
      RunContext* ctx;
      ~Leave() { ctx->tracker.leave(); }
    } leave{ctx.get()};
    if (ctx->handler_stop.cancelled()) co_return;
    co_await body(*ctx);
  };
  spawn(ctx->executor, task(ctx, std::move(body)), name);
}

void dispatch_event(const std::shared_ptr<RunContext>& ctx, const nlohmann::json& event) {
  const std::string kind = string_member(event, "event");
  if (kind == "identity") {
    ctx->client->set_identity(event);
  } else if (kind == "connected") {
    ctx->client->set_identity(event);
    ctx->client->set_connected(true);
    // The session's failure text follows the events in the order they came, not the order in which their
    // tasks happen to run on the pool.
    ctx->set_failure(std::nullopt);
    run_handler(ctx, [](RunContext& c) { return on_whatsapp_connected(c); }, "whatsapp connected");
  } else if (kind == "disconnected") {
    ctx->client->set_connected(false);
  } else if (kind == "qr") {
    const std::string code = string_member(event, "qr");
    run_handler(ctx, [code](RunContext& c) -> Task<void> {
      c.pairing->set_qr_svg(render_pairing_qr_svg(code));
      co_return;
    }, "whatsapp pairing code");
  } else if (kind == "client_event") {
    std::optional<std::string> sentence = describe_whatsapp_client_event(event);
    if (!sentence) return;
    ctx->diagnostic("[whatsapp] " + *sentence);
    ctx->set_failure(*sentence);
    run_handler(ctx, [sentence = std::move(*sentence)](RunContext& c) -> Task<void> {
      c.pairing->set_unpaired(sentence);
      co_return;
    }, "whatsapp client event");
  } else if (kind == "logged_out") {
    ctx->client->set_connected(false);
    run_handler(ctx, [event](RunContext& c) -> Task<void> {
      on_whatsapp_logged_out(c, event);
      co_return;
    }, "whatsapp logged out");
  } else if (kind == "ended") {
    ctx->client_ended = true;
    ctx->wake.set();
  } else if (kind == "messages") {
    auto list = event.value("messages", nlohmann::json::array());
    run_handler(ctx, [list](RunContext& c) -> Task<void> {
      for (const auto& entry : list) {
        if (c.handler_stop.cancelled()) break;
        co_await handle_whatsapp_message(c, entry);
      }
    }, "whatsapp messages");
  }
}

Task<nlohmann::json> serve_auth(std::shared_ptr<WhatsAppSessionStore> store, nlohmann::json request) {
  const std::string op = string_member(request, "auth");
  if (op == "get") {
    std::vector<std::string> ids;
    for (const auto& id : request.value("ids", nlohmann::json::array())) {
      if (id.is_string()) ids.push_back(id.get<std::string>());
    }
    auto reading = store->get(string_member(request, "type"), std::move(ids));
    auto values = co_await std::move(reading);
    if (!values) co_return nlohmann::json{{"ok", false}, {"error", values.error().what()}};
    co_return nlohmann::json{{"ok", true}, {"values", *values}};
  }
  if (op == "set") {
    auto writing = store->set(request.value("data", nlohmann::json::object()));
    Status written = co_await std::move(writing);
    if (!written) co_return nlohmann::json{{"ok", false}, {"error", written.error().what()}};
    co_return nlohmann::json{{"ok", true}};
  }
  co_return nlohmann::json{{"ok", false}, {"error", "unknown auth request"}};
}

// Fires the handler stop, closes the tracker and waits (within the cleanup limit) until no handler runs.
Task<void> drain_whatsapp_handlers(RunContext& ctx) {
  ctx.handler_stop.cancel();
  ctx.tracker.close();
  const tavrin::Clock& clock = *ctx.services->clock;
  const auto deadline = clock.monotonic_now() + ctx.services->timings.cleanup_limit;
  while (ctx.tracker.count() > 0) {
    const auto left = deadline - clock.monotonic_now();
    if (left <= steady_clock::duration::zero()) {
      ctx.diagnostic("[channels] adapter cleanup failed: timed out");
      co_return;
    }
    auto wait = ctx.tracker.idle.wait();
    (void)co_await with_timeout(std::move(wait), left);
  }
}

// Ends what a session started, in this order: its handlers, its conversation registration, the sidecar
// (asked to stop, then ended) with its reader, then the handlers its last lines started; its QR code goes.
Task<void> end_whatsapp_session(RunContext& ctx) {
  co_await drain_whatsapp_handlers(ctx);
  AdapterHandlePtr registration;
  {
    auto slot = co_await ctx.slot.handle.lock();
    registration = std::move(*slot);
    *slot = nullptr;
  }
  if (registration && ctx.services->retire) co_await ctx.services->retire(std::move(registration));
  registration.reset();
  if (ctx.client->sidecar().running()) {
    auto stopping = ctx.client->request({{"op", "stop"}}, std::chrono::seconds(5));
    (void)co_await std::move(stopping);
  }
  ctx.client->sidecar().kill();
  {
    // The reader has seen the end of the output before the run lets its client go.
    auto ended = ctx.client->sidecar().ended();
    (void)co_await with_timeout(std::move(ended), ctx.services->timings.cleanup_limit);
  }
  co_await drain_whatsapp_handlers(ctx);
  ctx.pairing->set_qr_svg(std::nullopt);
}

Task<WhatsAppRunOutcome> run_whatsapp_session(WhatsAppAdapterServices& services, WhatsAppPairing& pairing,
                                              CancelToken stop) {
  auto ctx = std::make_shared<RunContext>();
  ctx->services = &services;
  ctx->pairing = &pairing;
  ctx->adapter_stop = stop;
  ctx->executor = co_await boost::asio::this_coro::executor;
  std::stop_callback forward(stop.stop_token(), [ctx] {
    ctx->handler_stop.cancel();
    ctx->wake.set();
  });

  WhatsAppRunOutcome outcome;
  auto opening = services.open_store ? services.open_store() : open_whatsapp_session_store();
  auto store = co_await std::move(opening);
  if (!store) {
    outcome.error = store.error().what();
    // A store that was there but would not open may still hold the linked account.
    outcome.identity = store.error().code() != kWhatsAppStorePathUnavailable;
    outcome.end = WhatsAppRunEnd::exited;
    co_return outcome;
  }
  ctx->store = *store;

  WhatsAppSidecarHandlers handlers;
  std::weak_ptr<RunContext> weak = ctx;
  handlers.on_event = [weak](const nlohmann::json& event) {
    if (auto c = weak.lock()) dispatch_event(c, event);
  };
  // Through the run, not a copy of the store: a transport still held after the run keeps the client, and the
  // store must close with the run, before a logout discards its files (a late close would delete the log
  // file of the next session's store by its name).
  handlers.on_auth = [weak](nlohmann::json request) -> Task<nlohmann::json> {
    std::shared_ptr<WhatsAppSessionStore> open;
    if (auto c = weak.lock()) open = c->store;
    if (!open) co_return nlohmann::json{{"ok", false}, {"error", "auth state unavailable"}};
    auto serving = serve_auth(std::move(open), std::move(request));
    co_return co_await std::move(serving);
  };
  // A failed connection is the pairing state's error as well as a log line: the user sees why WhatsApp is
  // not connected while the sidecar keeps retrying.
  handlers.on_diagnostic = [weak](std::string_view line) {
    auto c = weak.lock();
    if (!c) return;
    if (std::optional<std::string> sentence = describe_whatsapp_connection_failure(line)) {
      // The sentence is said once until it changes, on the terminal and in the log; each retry's own line
      // goes to the log alone, so a sidecar retrying for hours adds no line to the terminal.
      if (c->failure() != sentence) log_to(c->services->log_error, LogLevel::warn, "[whatsapp] " + *sentence);
      c->set_failure(*sentence);
      c->pairing->set_unpaired(*sentence);
      if (c->services->log_error) {
        c->services->log_error(line);
      } else {
        log_line(LogLevel::info, fmt::format("{}: ", kWhatsAppLogTarget), line, LogReach::log_only);
      }
      return;
    }
    c->diagnostic(line);
  };
  handlers.on_end = [weak] {
    if (auto c = weak.lock()) {
      c->client_ended = true;
      c->wake.set();
    }
  };
  auto sidecar = WhatsAppSidecar::start(ctx->executor, services.sidecar, std::move(handlers));
  if (!sidecar) {
    outcome.error = "could not start WhatsApp: " + sidecar.error().what();
    outcome.identity = true;
    co_return outcome;
  }
  ctx->client = std::make_shared<WhatsAppClient>(*sidecar);
  // A run abandoned where it stands (its task aborted at exit) ends the sidecar as it unwinds, also while a
  // transport still holds the client.
  struct EndAtScopeEnd {
    std::shared_ptr<WhatsAppSidecar> sidecar;
    ~EndAtScopeEnd() { sidecar->kill(); }
  } const end_sidecar{*sidecar};
  auto identity = co_await ctx->store->identity();
  const bool present = identity && (identity->phone || identity->lid);
  pairing.set_session_present(present, services.status_changed);
  ctx->heartbeat();

  auto starting = ctx->client->request({{"op", "start"}});
  auto started = co_await std::move(starting);
  // The own addresses come only from the sidecar's identity events, in the order it learnt them.
  if (!started || !sidecar_flag(*started, "ok")) {
    outcome.error = "could not start WhatsApp: " + (started ? string_member(*started, "error") : started.error().what());
    outcome.identity = present;
    // What the sidecar said before it failed may have started handlers and a registration: they end with it.
    co_await end_whatsapp_session(*ctx);
    co_return outcome;
  }

  for (;;) {
    if (stop.cancelled()) {
      outcome.end = WhatsAppRunEnd::stopped;
      break;
    }
    if (ctx->logged_out) {
      outcome.end = WhatsAppRunEnd::logged_out;
      break;
    }
    if (ctx->client_ended) {
      outcome.end = ctx->logged_out ? WhatsAppRunEnd::logged_out : WhatsAppRunEnd::exited;
      break;
    }
    auto wait = ctx->wake.wait();
    Status woke = co_await with_timeout(std::move(wait), services.timings.heartbeat);
    if (!woke && woke.error().code() == "timeout") ctx->heartbeat();
  }

  co_await end_whatsapp_session(*ctx);

  outcome.error = ctx->failure();
  outcome.unresponsive = ctx->client->sidecar().stopped_reading();
  outcome.linked = ctx->linked;
  outcome.identity = ctx->client->own_phone() || ctx->client->own_lid();
  co_return outcome;
}

}  // namespace

// A client whose sidecar has ended (or is being ended) is not connected, whatever its last event said: a
// send to it goes nowhere.
bool WhatsAppClient::connected() const { return connected_.get() && (!sidecar_ || sidecar_->reachable()); }
void WhatsAppClient::set_connected(bool connected) { connected_.set(connected); }

std::optional<std::string> WhatsAppClient::own_phone() const {
  return own_.with([](const OwnAddresses& own) { return own.phone; });
}

std::optional<std::string> WhatsAppClient::own_lid() const {
  return own_.with([](const OwnAddresses& own) { return own.lid; });
}

void WhatsAppClient::set_identity(const nlohmann::json& event) {
  own_.set({.phone = normal_address(event.value("phone", nlohmann::json())),
            .lid = normal_address(event.value("lid", nlohmann::json()))});
}

Task<Result<nlohmann::json>> WhatsAppClient::request(nlohmann::json request, std::chrono::steady_clock::duration limit) {
  auto asking = sidecar_->request(std::move(request), limit);
  co_return co_await std::move(asking);
}

std::string whatsapp_message_id(int64_t seconds, const std::optional<std::string>& own_address) {
  Bytes data(8 + 20 + 16, 0);
  const uint64_t s = static_cast<uint64_t>(std::max<int64_t>(0, seconds));
  for (int i = 0; i < 8; ++i) data[static_cast<std::size_t>(i)] = static_cast<uint8_t>(s >> (56 - 8 * i));
  if (own_address) {
    if (auto address = parse_whatsapp_address(*own_address)) {
      std::string user = address->bare_user() + "@c.us";
      for (std::size_t i = 0; i < user.size() && 8 + i < 28; ++i) data[8 + i] = static_cast<uint8_t>(user[i]);
    }
  }
  auto random = random_bytes(16);
  if (random) std::copy(random->begin(), random->end(), data.begin() + 28);
  std::string hex = sha256_hex(data);
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "3EB0" + hex.substr(0, 18);
}

std::optional<std::string> WhatsAppTransport::next_wire_id() {
  const auto now = static_cast<std::int64_t>(unix_seconds(services_.clock->system_now()));
  return whatsapp_message_id(now, client_->own_phone());
}

std::optional<std::string> WhatsAppTransport::owner_address() const {
  auto phone = client_->own_phone();
  if (!phone) return std::nullopt;
  auto address = parse_whatsapp_address(*phone);
  if (!address) return std::nullopt;
  return address->bare_user() + "@" + address->server;
}

Task<InboundCheck> WhatsAppTransport::check_inbound(RemoteMessage message) {
  auto loading = services_.load_env();
  auto env = co_await std::move(loading);
  if (!env) co_return InboundUnavailable{"WhatsApp settings are temporarily unavailable."};
  const bool self_chat = whatsapp_mode_from_env(*env) == WhatsAppMode::self_chat;
  if (!whatsapp_enabled_in_env(*env) || self_chat != self_chat_) co_return InboundRefused{"WhatsApp configuration changed."};
  auto owner = owner_address();
  if (!owner) co_return InboundUnavailable{"The linked WhatsApp account is temporarily unavailable."};
  if (*owner != identity_.account_id) co_return InboundRefused{"The WhatsApp account changed."};
  if (self_chat) {
    if (message.conversation_key == *owner && message.is_self_chat) co_return InboundAllowed{};
    co_return InboundRefused{"WhatsApp self-chat can only address the linked owner."};
  }
  constexpr const char* kNotAllowed = "The WhatsApp sender or destination is no longer allowed.";
  if (message.is_self_chat) co_return InboundRefused{kNotAllowed};
  const auto entries = whatsapp_allowed_entries(*env);
  auto alt = whatsapp_sender_alt(message.source_metadata ? &*message.source_metadata : nullptr);
  if (whatsapp_sender_allowed(message.conversation_key, alt, entries) && whatsapp_sender_allowed(message.sender_id, alt, entries)) {
    co_return InboundAllowed{};
  }
  co_return InboundRefused{kNotAllowed};
}

Task<std::optional<std::string>> WhatsAppTransport::check_chat_authorization(std::string chat) {
  constexpr const char* kChanged = "WhatsApp configuration changed";
  auto first = services_.load_env();
  auto env = co_await std::move(first);
  if (!env || !whatsapp_enabled_in_env(*env)) co_return std::string(kChanged);
  auto second = services_.load_env();
  auto again = co_await std::move(second);
  if (!again) co_return again.error().what();
  const bool self_chat = whatsapp_mode_from_env(*again) == WhatsAppMode::self_chat;
  if (self_chat != self_chat_) co_return std::string(kChanged);
  auto owner = owner_address();
  if (!owner || *owner != identity_.account_id) co_return std::string("The WhatsApp account changed");
  if (self_chat) {
    if (chat == *owner) co_return std::nullopt;
    co_return std::string("WhatsApp self-chat can only address the linked owner");
  }
  auto third = services_.load_env();
  auto list = co_await std::move(third);
  const auto entries = list ? whatsapp_allowed_entries(*list) : std::vector<std::string>{};
  if (whatsapp_number_matches(chat, entries)) co_return std::nullopt;
  co_return std::string("The WhatsApp destination is no longer allowed");
}

Task<ChannelSendResult> WhatsAppTransport::send(OutboundChannelMessage message) {
  if (!client_->connected()) co_return SendNotDispatched{"WhatsApp is reconnecting"};
  if (!message.wire_id) co_return SendRejected{false, "WhatsApp delivery has no persisted message ID", std::nullopt};
  auto to = parse_whatsapp_address(message.external_id);
  if (!to) co_return SendRejected{false, "Invalid WhatsApp destination", std::nullopt};
  nlohmann::json request = {{"op", "send"}, {"to", to->text()}, {"text", message.payload}, {"messageId", *message.wire_id}};
  auto sending = client_->request(std::move(request), services_.send_limit);
  auto reply = co_await std::move(sending);
  if (!reply) {
    if (reply.error().code() == "timeout") co_return SendUnknown{"WhatsApp send timed out after possible dispatch"};
    co_return SendUnknown{reply.error().what()};
  }
  if (sidecar_flag(*reply, "ok")) {
    std::string id = string_member(*reply, "messageId");
    if (id.empty()) id = *message.wire_id;
    if (services_.recent) services_.recent->remember(id);
    co_return SendAccepted{id, std::string("local_recorded")};
  }
  const std::string kind = string_member(*reply, "kind");
  if (kind == "not_logged_in") co_return SendRejected{false, "WhatsApp must be linked again before sending", std::nullopt};
  if (kind == "invalid") co_return SendRejected{false, string_member(*reply, "error"), std::nullopt};
  co_return SendUnknown{string_member(*reply, "error")};
}

Task<AttachmentFetch> WhatsAppTransport::fetch_attachment(RemoteMessage message, chat::RemoteAttachment attachment,
                                                          std::filesystem::path destination, CancelToken cancel) {
  using Kind = AttachmentFetchFailure::Kind;
  auto checking = check_inbound(message);
  InboundCheck check = co_await std::move(checking);
  if (auto* refused = std::get_if<InboundRefused>(&check)) co_return std::unexpected(AttachmentFetchFailure{Kind::Permanent, refused->reason});
  // What cannot be reached now (the settings, the account, the network) is tried again later, the
  // attempt costing nothing: no wait of its own and no time from the attachment's budget.
  if (auto* unavailable = std::get_if<InboundUnavailable>(&check)) {
    co_return std::unexpected(AttachmentFetchFailure{Kind::Unreachable, unavailable->message});
  }
  if (!client_->connected()) co_return std::unexpected(AttachmentFetchFailure{Kind::Unreachable, "WhatsApp is reconnecting."});
  nlohmann::json source = attachment.source;
  auto downloading = download_whatsapp_media(std::move(destination), std::move(source), cancel, services_.media);
  WhatsAppMediaOutcome out = co_await std::move(downloading);
  switch (out.kind) {
    case MediaFetchKind::stored: co_return AttachmentFetch{};
    case MediaFetchKind::wait: co_return std::unexpected(AttachmentFetchFailure{Kind::Unreachable, out.text});
    case MediaFetchKind::retry: co_return std::unexpected(AttachmentFetchFailure{Kind::Transient, out.text});
    case MediaFetchKind::permanent: co_return std::unexpected(AttachmentFetchFailure{Kind::Permanent, out.text});
    case MediaFetchKind::too_large: co_return std::unexpected(AttachmentFetchFailure{Kind::TooLarge, ""});
    case MediaFetchKind::stop: co_return std::unexpected(AttachmentFetchFailure{Kind::Cancelled, ""});
  }
  co_return std::unexpected(AttachmentFetchFailure{Kind::Permanent, out.text});
}

Task<void> whatsapp_adapter_task(WhatsAppAdapterServices services, CancelToken stop) {
  WhatsAppPairing& pairing = *services.pairing;
  pairing.begin_connection_attempt();
  bool already_discarded = false;
  // A sidecar ended for not reading gets a new one, a few times in a row at most.
  constexpr int kUnresponsiveRestarts = 3;
  int unresponsive_runs = 0;
  for (;;) {
    if (stop.cancelled()) co_return;
    WhatsAppRunOutcome outcome = co_await run_whatsapp_session(services, pairing, stop);
    if (outcome.linked) already_discarded = false;
    if (outcome.end == WhatsAppRunEnd::stopped) co_return;
    unresponsive_runs = outcome.unresponsive ? unresponsive_runs + 1 : 0;
    if (outcome.end == WhatsAppRunEnd::exited && outcome.unresponsive && unresponsive_runs <= kUnresponsiveRestarts) {
      pairing.diagnostic("[channels] WhatsApp: starting a new sidecar");
      if (co_await sleep_unless_stopped(stop, services.timings.retry_first) == SleepEnd::stopped) co_return;
      continue;
    }
    if (outcome.end == WhatsAppRunEnd::exited) {
      pairing.mark_gave_up(outcome);
      co_return;
    }
    pairing.mark_relinking();
    if (already_discarded) {
      pairing.mark_gave_up(outcome);
      co_return;
    }
    if (co_await sleep_unless_stopped(stop, services.timings.logout_wait) == SleepEnd::stopped) co_return;
    auto discarding = services.discard_session ? services.discard_session() : discard_whatsapp_session();
    Status discarded = co_await std::move(discarding);
    if (!discarded) {
      outcome.error = "could not discard the unlinked session: " + discarded.error().what();
      pairing.mark_gave_up(outcome);
      co_return;
    }
    already_discarded = true;
    pairing.mark_unlinked();
  }
}

WhatsAppAdapterServices production_whatsapp_services(platform::framework::AppHandle app,
                                                     std::function<void()> record_heartbeat) {
  WhatsAppAdapterServices services;
  services.pairing = app.state<WhatsAppPairing>();
  // The ids outlive an adapter task: a restarted adapter still knows the replies the last one sent, so
  // their echoes in self-chat mode are not taken for prompts.
  services.recent = app.state_or_make<RecentOutgoingIds>();
  services.load_env = [settings = app.state<ChannelSettings>()] { return load_channels_env(settings); };
  services.register_adapter = [app](WhatsAppLink link, WhatsAppRegistrationSlot& slot) {
    return register_whatsapp_adapter(app, std::move(link), slot);
  };
  services.admit = [app](AdapterHandlePtr handle, RemoteMessage message) -> Task<Result<void>> {
    auto admitting = admit_inbound_message(app, std::move(handle), std::move(message));
    auto admitted = co_await std::move(admitting);
    if (!admitted) co_return std::unexpected(std::move(admitted).error());
    co_return Result<void>{};
  };
  services.retire = [](AdapterHandlePtr handle) { return close_adapter_registration(std::move(handle)); };
  services.record_heartbeat = std::move(record_heartbeat);
  services.status_changed = [app] {
    ignore_error(app.emit("channel-status-changed", nlohmann::ordered_json::object()), "no listener is no fault");
  };
  return services;
}

}  // namespace tavrin::channels::inbound
