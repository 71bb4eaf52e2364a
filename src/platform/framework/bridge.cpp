#include "platform/framework/bridge.hpp"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <optional>
#include <tuple>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "core/channels.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/http_server.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/websocket.hpp"
#include "platform/framework/app_core.hpp"
#include "platform/framework/bridge_server.hpp"
#include "platform/framework/interface_channel.hpp"
#include "platform/framework/plugins.hpp"
#include "platform/heap_return.hpp"
#include "platform/known_folders.hpp"
#include "platform/socket_peer.hpp"

namespace tavrin::platform::framework {

namespace bridge_impl {

using nlohmann::json;

constexpr std::size_t kBridgeFileLimit = 64 * 1024;
// How long a stopping bridge lets queued answers drain before it closes the connections.
constexpr auto kDrainLimit = std::chrono::milliseconds(1000);

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// An error text past this quotes outside input of its caller's (a command name or a path of megabytes): it goes
// out as its beginning and its length, so a refusal never echoes the input back whole. The length's note
// fits in the room left below the limit.
constexpr std::size_t kErrorTextLimit = 1024;
constexpr std::size_t kErrorLengthNoteRoom = 32;
// A failed turn's text is the run's own record as a JSON object (its cause, its failure, the requests it made),
// which the caller reads by its members: cut at 1 KB it would no longer parse. Only one past this is cut.
constexpr std::size_t kErrorRecordLimit = 64 * 1024;

std::size_t error_text_limit(const std::string& text) {
  if (text.size() <= kErrorTextLimit || text.size() > kErrorRecordLimit || !text.starts_with('{')) return kErrorTextLimit;
  return json::accept(text) ? kErrorRecordLimit : kErrorTextLimit;
}

// The value goes out with its members in the order the command gave them.
std::string answer(const json& id, bool ok, const nlohmann::ordered_json& value) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = id;
  out["ok"] = ok;
  if (!ok && value.is_string() &&
      value.get_ref<const std::string&>().size() > error_text_limit(value.get_ref<const std::string&>())) {
    out["error"] = short_excerpt(value.get_ref<const std::string&>(), kErrorTextLimit - kErrorLengthNoteRoom);
  } else {
    out[ok ? "result" : "error"] = value;
  }
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string error_answer(const json& id, std::string_view text) {
  return answer(id, false, nlohmann::ordered_json(std::string(text)));
}

nlohmann::ordered_json catalog_json(const std::vector<CommandListing>& commands) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& command : commands) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["name"] = command.name;
    entry["built"] = command.built;
    entry["args"] = command.args;
    out.push_back(std::move(entry));
  }
  return out;
}

// The id to answer a refused message under. Well-formed text nested past the limit still names its
// caller's id, read from the text with the too-deep parts left out; an id that is itself a container may
// have lost some of them, so only a plain value counts.
// `text` with every lone surrogate escape ("\ud800" not followed by a low half, or a low half alone)
// written as U+FFFD's escape, which has the same length, so that the rest of the message still reads.
std::string without_lone_surrogates(std::string_view text) {
  std::string out(text);
  auto hex_at = [&](std::size_t at) -> std::optional<unsigned> {
    if (at + 6 > out.size() || out[at] != '\\' || out[at + 1] != 'u') return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
      const char c = out[i];
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    return value;
  };
  bool in_string = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '"') {
      in_string = !in_string;
    } else if (in_string && out[i] == '\\') {
      const std::optional<unsigned> unit = hex_at(i);
      if (!unit) {
        ++i;  // a two-character escape
        continue;
      }
      const bool high = *unit >= 0xD800 && *unit <= 0xDBFF;
      const bool low = *unit >= 0xDC00 && *unit <= 0xDFFF;
      const std::optional<unsigned> next = high ? hex_at(i + 6) : std::nullopt;
      if (high && next && *next >= 0xDC00 && *next <= 0xDFFF) {
        i += 11;  // a whole pair
      } else {
        if (high || low) out.replace(i, 6, "\\ufffd");
        i += 5;
      }
    }
  }
  return out;
}

json refused_message_id(std::string_view text, const Error& refusal) {
  if (refusal.code() != "json_too_deep" && refusal.code() != "json_syntax") return nullptr;
  // Only a message that fails for its depth or for a lone surrogate escape is read again.
  const std::string mended = refusal.code() == "json_syntax" ? without_lone_surrogates(text) : std::string(text);
  if (refusal.code() == "json_syntax" && mended == text) return nullptr;
  Result<json> pruned = parse_json_pruned(mended);
  if (!pruned || !pruned->is_object()) return nullptr;
  const auto id = pruned->find("id");
  if (id == pruned->end() || id->is_structured()) return nullptr;
  // An id that held the lone escape itself is not the caller's any more.
  if (mended != text && id->is_string() && id->get_ref<const std::string&>().find("\xEF\xBF\xBD") != std::string::npos) {
    return nullptr;
  }
  return *id;
}

const char* theme_name(Theme theme) { return theme == Theme::Dark ? "dark" : "light"; }

json menu_json(const std::vector<MenuItem>& items) {
  json out = json::array();
  for (const auto& item : items) {
    json entry;
    switch (item.kind) {
      case MenuItem::Kind::Item: entry = {{"kind", "item"}, {"id", item.id}, {"text", item.text}, {"enabled", item.enabled}}; break;
      case MenuItem::Kind::Check:
        entry = {{"kind", "check"}, {"id", item.id}, {"text", item.text}, {"enabled", item.enabled}, {"checked", item.checked}};
        break;
      case MenuItem::Kind::Separator: entry = {{"kind", "separator"}}; break;
      case MenuItem::Kind::Submenu:
        entry = {{"kind", "submenu"}, {"text", item.text}, {"enabled", item.enabled}, {"items", menu_json(item.items)}};
        break;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// What a person would see of the program: windows, tray icons and what the plugins did.
json inspect(const AppHandle& app) {
  json out;
  out["windows"] = json::array();
  for (const auto& window : app.windows()) {
    auto w = window.snapshot();
    if (!w) continue;
    json entry{{"label", w->label},     {"title", w->title},         {"width", w->size.width},
               {"height", w->size.height}, {"x", w->position.x},     {"y", w->position.y},
               {"visible", w->visible}, {"focused", w->focused},     {"minimized", w->minimized},
               {"zoom", w->zoom},       {"scale_factor", w->scale_factor}, {"theme", theme_name(w->theme)}};
    if (w->min_size) entry["min_size"] = {w->min_size->width, w->min_size->height};
    out["windows"].push_back(std::move(entry));
  }
  out["trays"] = json::array();
  for (const auto& tray : app.trays()) {
    auto t = tray.snapshot();
    if (!t) continue;
    out["trays"].push_back(
        {{"id", t->id}, {"tooltip", t->tooltip}, {"icon", t->icon.has_value()}, {"menu", menu_json(t->menu.items)}});
  }
  if (auto notifications = app.try_state<Notifications>()) {
    out["notifications"] = json::array();
    for (const auto& n : notifications->shown()) out["notifications"].push_back({{"title", n.title}, {"body", n.body}});
  }
  if (auto dialogs = app.try_state<Dialogs>()) {
    out["dialogs"] = json::array();
    for (const auto& d : dialogs->history()) {
      out["dialogs"].push_back({{"type", d.request.type == DialogRequest::Type::Confirm ? "confirm" : "message"},
                                {"title", d.request.title},
                                {"text", d.request.text},
                                {"answer", d.answer}});
    }
  }
  if (auto shortcuts = app.try_state<GlobalShortcuts>()) {
    out["shortcuts"] = json::array();
    for (const auto& s : shortcuts->registered()) out["shortcuts"].push_back(s.to_string());
  }
  if (auto opener = app.try_state<Opener>()) out["opened"] = opener->opened();
  if (auto links = app.try_state<DeepLinks>()) out["deep_links"] = links->received();
  return out;
}

std::string text_field(const json& msg, const char* key, std::string fallback = {}) {
  auto it = msg.find(key);
  return it != msg.end() && it->is_string() ? it->get<std::string>() : fallback;
}

Result<json> window_action(const AppHandle& app, const json& msg) {
  std::string op = text_field(msg, "op");
  std::string label = text_field(msg, "label", "main");
  if (op == "theme") {
    std::string value = text_field(msg, "value");
    if (value != "light" && value != "dark") return fail("theme must be light or dark", "invalid_input");
    app.set_theme(value == "dark" ? Theme::Dark : Theme::Light);
    return json(nullptr);
  }
  auto window = app.get_window(label);
  if (!window) return fail("window not found: " + label);
  // The window ops that take no value.
  struct PlainOp {
    std::string_view name;
    Status (Window::*run)() const;
  };
  static constexpr PlainOp kPlainOps[] = {
      {"close", &Window::close},           {"focus", &Window::set_focus}, {"minimize", &Window::minimize},
      {"unminimize", &Window::unminimize}, {"show", &Window::show},       {"hide", &Window::hide},
  };
  const auto* plain = std::ranges::find(kPlainOps, std::string_view(op), &PlainOp::name);
  Status status;
  if (plain != std::end(kPlainOps)) {
    status = std::invoke(plain->run, *window);
  } else if (op == "scale") {
    auto it = msg.find("value");
    if (it == msg.end() || !it->is_number()) return fail("scale needs a number", "invalid_input");
    status = window->set_scale_factor(it->get<double>());
  } else {
    return fail("unknown window op: " + short_excerpt(op, kQuotedInputBytes) +
                    " (valid: close, focus, hide, minimize, scale <number>, show, theme light|dark, unminimize)",
                "invalid_input");
  }
  if (!status) return fail(status.error());
  return json(nullptr);
}

// One user action, on the main thread.
Result<json> user_action(detail::AppCore& core, const json& msg) {
  AppHandle app(core.shared_from_this());
  std::string kind = text_field(msg, "ui");
  Status status;
  if (kind == "tray-menu") {
    std::string item = text_field(msg, "item");
    if (item.empty()) return fail("tray-menu needs an item", "invalid_input");
    status = detail::click_tray_menu(core, text_field(msg, "tray"), item);
  } else if (kind == "tray-icon") {
    std::string button = text_field(msg, "button", "left");
    MouseButton which = MouseButton::Left;
    if (button == "right") {
      which = MouseButton::Right;
    } else if (button == "middle") {
      which = MouseButton::Middle;
    } else if (button != "left") {
      return fail("unknown mouse button: " + short_excerpt(button, kQuotedInputBytes) + " (valid: left, middle, right)",
                  "invalid_input");
    }
    auto dbl = msg.find("double");
    status = detail::click_tray_icon(core, text_field(msg, "tray"), which, dbl != msg.end() && dbl->is_boolean() && dbl->get<bool>());
  } else if (kind == "window") {
    return window_action(app, msg);
  } else if (kind == "shortcut") {
    auto shortcuts = app.try_state<GlobalShortcuts>();
    if (!shortcuts) return fail("global shortcuts are not available");
    status = shortcuts->press(text_field(msg, "keys"));
  } else if (kind == "deep-link") {
    auto links = app.try_state<DeepLinks>();
    if (!links) return fail("deep links are not available");
    status = links->open_urls({text_field(msg, "url")});
  } else if (kind == "inspect") {
    return inspect(app);
  } else {
    return fail("unknown user action: " + short_excerpt(kind, kQuotedInputBytes) +
                    " (valid: deep-link <url>, inspect, shortcut <keys>, tray-icon <button>, tray-menu <item>, "
                    "window <op>)",
                "invalid_input");
  }
  if (!status) return fail(status.error());
  return json(nullptr);
}

}  // namespace bridge_impl

// ---------------------------------------------------------------------------------------------------------------
// The bridge file.

Result<std::filesystem::path> bridge_file_path() {
  TAVRIN_ASSIGN_OR_RETURN(auto dir, runtime_dir());
  return dir / kBridgeFileName;
}

Result<BridgeInfo> read_bridge_file(const std::filesystem::path& path) {
  auto text = read_state_file(path, bridge_impl::kBridgeFileLimit);
  if (!text) {
    Error error = std::move(text).error();
    if (is_not_found(error)) error.set_code("not_found");
    return fail(std::move(error));
  }
  auto invalid = [&] { return fail("invalid bridge file " + path.string(), "invalid_input"); };
  auto parsed = parse_json(*text);
  if (!parsed || !parsed->is_object()) return invalid();
  const nlohmann::json& doc = *parsed;
  if (auto restarting = doc.find("restarting"); restarting != doc.end() && *restarting == true) {
    return fail("the desktop program is restarting", "restarting");
  }
  auto port = doc.find("port");
  auto token = doc.find("token");
  if (port == doc.end() || !port->is_number_unsigned() || token == doc.end() || !token->is_string()) return invalid();
  auto port_value = port->get<std::uint64_t>();
  const auto& token_text = token->get_ref<const std::string&>();
  if (port_value == 0 || port_value > 65535 || token_text.size() != 64 || !hex_decode(token_text)) return invalid();
  return BridgeInfo{static_cast<std::uint16_t>(port_value), token_text};
}

// ---------------------------------------------------------------------------------------------------------------
// The server.

namespace detail {

struct BridgeClientSlot {
  // Finishing closes the outbox: what is queued is still written, then the connection ends.
  AsyncQueue<std::string> outbox;

  void send(std::string text) { outbox.push(std::move(text)); }
  void finish() { outbox.close(); }
};

struct BridgeState {
  std::weak_ptr<AppCore> core;
  BridgeInfo info;
  BridgeLimits limits;
  std::filesystem::path file;

  mutable std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  std::vector<std::shared_ptr<BridgeClientSlot>> clients;
  std::size_t unauthenticated = 0;  // upgraded connections waiting for their token
  // Those connections, oldest first: each one's number and the event that tells it to give its place up.
  std::deque<std::pair<std::uint64_t, AsyncEvent>> waiting;
  std::uint64_t next_waiting = 0;

  // Counts a connection that has not shown the token yet; when the places are all taken, the oldest holder is
  // told to give its place up.
  std::pair<std::uint64_t, AsyncEvent> admit_unauthenticated() {
    std::pair<std::uint64_t, AsyncEvent> place{0, AsyncEvent()};
    std::optional<AsyncEvent> evicted;
    {
      std::lock_guard lock(mutex);
      if (!waiting.empty() && unauthenticated >= limits.max_unauthenticated) {
        evicted = waiting.front().second;
        waiting.pop_front();
        --unauthenticated;
      }
      place.first = next_waiting++;
      waiting.push_back(place);
      ++unauthenticated;
    }
    if (evicted) evicted->set();
    return place;
  }
  void release_unauthenticated(std::uint64_t number) {
    std::lock_guard lock(mutex);
    auto it = std::find_if(waiting.begin(), waiting.end(), [&](const auto& entry) { return entry.first == number; });
    if (it == waiting.end()) return;  // already given up to a newcomer
    waiting.erase(it);
    --unauthenticated;
  }

  bool authenticates(const std::string& text) const {
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) return false;
    const nlohmann::json& msg = *parsed;
    auto token = msg.find("token");
    if (token == msg.end() || !token->is_string()) return false;
    return constant_time_equal(byte_view(token->get_ref<const std::string&>()), byte_view(info.token));
  }

  bool add(const std::shared_ptr<BridgeClientSlot>& client) {
    std::lock_guard lock(mutex);
    if (stopping) return false;
    clients.push_back(client);
    return true;
  }

  void remove(const std::shared_ptr<BridgeClientSlot>& client) {
    {
      std::lock_guard lock(mutex);
      std::erase(clients, client);
    }
    changed.notify_all();
  }

  void handle(const std::shared_ptr<BridgeClientSlot>& client, const std::string& text) {
    using bridge_impl::json;
    // Attachment bytes arrive as arrays of integers; they are read straight into bytes (all of them: a
    // command taking a value as it is gets them back as sent, and an upload refuses by their count).
    std::vector<RepeatedKey> repeated;
    auto parsed = parse_json_with_byte_arrays(text, "bytes", &repeated);
    if (!parsed) {
      client->send(bridge_impl::error_answer(bridge_impl::refused_message_id(text, parsed.error()),
                                             "malformed message: " + parsed.error().what()));
      return;
    }
    json msg = std::move(*parsed);
    if (!msg.is_object()) {
      client->send(bridge_impl::error_answer(nullptr, "malformed message"));
      return;
    }
    json id = msg.contains("id") ? msg["id"] : json(nullptr);
    auto app = core.lock();
    if (!app) {
      client->send(bridge_impl::error_answer(id, "the program is exiting"));
      return;
    }
    if (msg.contains("cmd")) {
      if (!msg["cmd"].is_string()) {
        client->send(bridge_impl::error_answer(id, "cmd must be a string"));
        return;
      }
      json args = msg.value("args", json::object());
      if (args.is_null()) args = json::object();
      if (!args.is_object()) {
        client->send(bridge_impl::error_answer(id, "args must be an object"));
        return;
      }
      // Channels the caller opened reach this connection until the command answers.
      std::weak_ptr<BridgeClientSlot> weak_client = client;
      std::shared_ptr<ChannelRoutes> routes = app->channel_routes;
      std::string route = routes->add(
          [weak_client](std::int64_t channel, const nlohmann::ordered_json& message) {
            auto target = weak_client.lock();
            if (!target) return false;
            nlohmann::ordered_json posted = nlohmann::ordered_json::object();
            posted["channel"] = channel;
            posted["message"] = message;
            target->send(posted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
            return true;
          });
      if (!attach_channel_route(args, route)) {
        routes->remove(route);
        route.clear();
      }
      auto shared_args = std::make_shared<const json>(std::move(args));
      // The arguments' repeated keys, for the commands whose records refuse them; the parsed value keeps the last.
      std::shared_ptr<std::vector<RepeatedKey>> args_repeated;
      for (RepeatedKey& key : repeated) {
        // "args" given again: what was noted so far belongs to the value it replaces.
        if (key.object.empty() && key.key == "args") args_repeated.reset();
        if (key.object.empty() || key.object.front() != "args") continue;
        if (!args_repeated) args_repeated = std::make_shared<std::vector<RepeatedKey>>();
        key.object.erase(key.object.begin());
        args_repeated->push_back(std::move(key));
      }
      auto posted = app->post([app, client, id, cmd = msg["cmd"].get<std::string>(), shared_args, routes,
                               route, args_repeated]() mutable {
        app->dispatch_command(std::move(cmd), std::move(shared_args), std::move(args_repeated),
                              [client, id, routes, route](bool ok, const nlohmann::ordered_json& value) {
                                if (!route.empty()) routes->remove(route);
                                client->send(bridge_impl::answer(id, ok, value));
                              });
      });
      if (!posted && !route.empty()) routes->remove(route);
      if (!posted) client->send(bridge_impl::error_answer(id, "the program is exiting"));
    } else if (msg.contains("ui")) {
      auto posted = app->post([app, client, msg = std::move(msg), id] {
        auto result = bridge_impl::user_action(*app, msg);
        if (id.is_null()) return;
        client->send(result ? bridge_impl::answer(id, true, nlohmann::ordered_json(*result))
                            : bridge_impl::error_answer(id, result.error().what()));
      });
      if (!posted && !id.is_null()) client->send(bridge_impl::error_answer(id, "the program is exiting"));
    } else if (msg.contains("list")) {
      auto posted = app->post([app, client, id, what = msg["list"]] {
        if (what != "commands") {
          client->send(bridge_impl::error_answer(id, "unknown list: " + bridge_impl::dump(what)));
        } else if (!app->command_catalog) {
          client->send(bridge_impl::error_answer(id, "this program keeps no command list"));
        } else {
          client->send(bridge_impl::answer(id, true, bridge_impl::catalog_json(app->command_catalog())));
        }
      });
      if (!posted) client->send(bridge_impl::error_answer(id, "the program is exiting"));
    } else {
      client->send(bridge_impl::error_answer(id, "unknown message"));
    }
  }
};

namespace {

Task<void> bridge_read_loop(std::shared_ptr<BridgeState> state, std::shared_ptr<BridgeClientSlot> client,
                            WebSocketConnection& ws) {
  while (true) {
    auto text = co_await ws.receive_text();
    if (!text) co_return;
    state->handle(client, *text);
  }
}

// A reply past this size came from large work (a page of megabytes parsed, a graph of a million links): once
// it is out, the heap that work grew is handed back at once rather than kept at its peak.
constexpr std::size_t kTrimAfterReplyBytes = std::size_t{1} << 20;

Task<void> bridge_write_loop(std::shared_ptr<BridgeClientSlot> client, WebSocketConnection& ws) {
  while (auto next = co_await client->outbox.pop()) {
    const bool large = next->size() > kTrimAfterReplyBytes;
    if (!co_await ws.send_text(std::move(*next))) co_return;
    if (large) (void)platform::trim_heap();
  }
}

// Holds one of the places for connections that have not shown the token.
class UnauthenticatedPlace {
 public:
  explicit UnauthenticatedPlace(std::shared_ptr<BridgeState> state) : state_(std::move(state)) {
    std::tie(number_, evicted_) = state_->admit_unauthenticated();
  }
  UnauthenticatedPlace(const UnauthenticatedPlace&) = delete;
  UnauthenticatedPlace& operator=(const UnauthenticatedPlace&) = delete;
  ~UnauthenticatedPlace() { release(); }
  // Set when a newcomer has taken the place.
  const AsyncEvent& evicted() const { return evicted_; }
  void release() {
    if (state_) state_->release_unauthenticated(number_);
    state_.reset();
  }

 private:
  std::shared_ptr<BridgeState> state_;
  std::uint64_t number_ = 0;
  AsyncEvent evicted_;
};

Task<void> serve_bridge_connection(std::shared_ptr<BridgeState> state, WebSocketConnection& ws) {
  UnauthenticatedPlace place(state);
  using namespace boost::asio::experimental::awaitable_operators;
  auto token_or_evicted =
      co_await (with_timeout(ws.receive_text(), state->limits.token_deadline) || place.evicted().wait());
  // Given up to a newcomer: dropped at once, so the place is free at once.
  if (token_or_evicted.index() == 1) {
    ws.drop();
    co_return;
  }
  auto first = std::get<0>(std::move(token_or_evicted));
  if (!first) {
    if (first.error().code() == "timeout") {
      ignore_error(co_await ws.close(1008, "no token in time"), "the connection ends here either way");
    }
    co_return;
  }
  place.release();
  if (!state->authenticates(*first)) {
    ignore_error(co_await ws.close(1008, "unauthorized"), "the connection ends here either way");
    co_return;
  }
  // Shown the token: a full server keeps this connection.
  ws.mark_trusted();
  auto client = std::make_shared<BridgeClientSlot>();
  if (!state->add(client)) {
    ignore_error(co_await ws.close(1001, "going away"), "the connection ends here either way");
    co_return;
  }
  co_await (bridge_read_loop(state, client, ws) || bridge_write_loop(client, ws));
  state->remove(client);
}

}  // namespace

Result<std::shared_ptr<BridgeServer>> BridgeServer::start(const std::shared_ptr<AppCore>& core) {
  std::shared_ptr<BridgeServer> server(new BridgeServer());
  server->state_ = std::make_shared<BridgeState>();
  BridgeState& state = *server->state_;
  state.core = core;
  state.limits = core->bridge_limits;
  TAVRIN_ASSIGN_OR_RETURN(Bytes token, random_bytes(32), "make bridge token");
  state.info.token = hex_encode(token);

  HttpServerOptions options;
  options.address = "127.0.0.1";
  options.port = 0;
  options.idle_timeout = state.limits.request_deadline;
  options.max_connections = state.limits.max_connections;
  options.peer_uid = platform::peer_uid;
  server->server_ = std::make_unique<HttpServer>(core->executor, options);
  server->server_->websocket(kBridgePath, [shared = server->state_](WebSocketConnection& ws) {
    return serve_bridge_connection(shared, ws);
  });
  TAVRIN_RETURN_IF_ERROR(server->server_->start());
  state.info.port = server->server_->port();

  TAVRIN_ASSIGN_OR_RETURN(auto dir, ensure_runtime_dir());
  state.file = dir / kBridgeFileName;
  nlohmann::json doc{{"port", state.info.port}, {"token", state.info.token}, {"pid", ::getpid()}};
  TAVRIN_RETURN_IF_ERROR(atomic_write_file(state.file, doc.dump(), AtomicWriteOptions{.mode = 0600}), "write bridge file");
  return server;
}

BridgeServer::~BridgeServer() { stop(); }

BridgeInfo BridgeServer::info() const { return state_->info; }

std::size_t BridgeServer::clients() const {
  std::lock_guard lock(state_->mutex);
  return state_->clients.size();
}

std::size_t BridgeServer::waiting_for_token() const {
  std::lock_guard lock(state_->mutex);
  return state_->unauthenticated;
}

void BridgeServer::broadcast_event(std::string_view event, const nlohmann::ordered_json& payload) {
  // The payload keeps the member order its sender gave.
  nlohmann::ordered_json message = nlohmann::ordered_json::object();
  message["event"] = event;
  message["payload"] = payload;
  std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::vector<std::shared_ptr<BridgeClientSlot>> targets;
  {
    std::lock_guard lock(state_->mutex);
    targets = state_->clients;
  }
  for (auto& client : targets) client->send(text);
}

void BridgeServer::stop(bool restarting) {
  if (!state_ || !server_) return;
  std::vector<std::shared_ptr<BridgeClientSlot>> clients;
  {
    std::unique_lock lock(state_->mutex);
    if (state_->stopping) return;
    state_->stopping = true;
    clients = state_->clients;
  }
  // Only our own file: a newer program may have replaced it.
  const auto ours = [&] {
    if (state_->file.empty()) return false;
    auto current = read_bridge_file(state_->file);
    return current && current->token == state_->info.token;
  };
  // The restarted program keeps this process id and writes the file anew once it listens; meanwhile a
  // client reads that it is restarting rather than that nothing runs. Marked before the listener goes, so
  // no client finds a port that refuses it.
  bool marked = false;
  if (restarting && ours()) {
    const nlohmann::json doc{{"pid", ::getpid()}, {"restarting", true}};
    marked = static_cast<bool>(atomic_write_file(state_->file, doc.dump(), AtomicWriteOptions{.mode = 0600}));
  }
  for (auto& client : clients) client->finish();
  {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, bridge_impl::kDrainLimit, [&] { return state_->clients.empty(); });
  }
  server_->stop_blocking(std::chrono::milliseconds(200));
  if (!marked && ours()) ::unlink(state_->file.c_str());
}

}  // namespace detail

}  // namespace tavrin::platform::framework
