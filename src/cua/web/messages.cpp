#include "cua/web/messages.hpp"

#include "cua/recording_draft/recorded_action.hpp"
#include "cua/web/dom_consequence.hpp"

namespace tavrin::cua::web {

namespace {

// A text member: its value, "" when absent, none when present but not a text.
std::optional<std::string> text_or_empty(const nlohmann::ordered_json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) return std::string();
  if (!found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// A text-or-null member: none when absent or null; `bad` when of another type.
bool optional_text(const nlohmann::ordered_json& member, std::optional<std::string>& out) {
  if (member.is_null()) return true;
  if (!member.is_string()) return false;
  out = member.get<std::string>();
  return true;
}

std::optional<std::uint64_t> unsigned_id(const nlohmann::ordered_json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

BrowserCommand named(std::string_view cmd) {
  BrowserCommand out = BrowserCommand::object();
  out["cmd"] = cmd;
  return out;
}

// A command that carries one member beside its name.
BrowserCommand named_with(std::string_view cmd, std::string_view key, nlohmann::ordered_json value) {
  BrowserCommand out = named(cmd);
  out[key] = std::move(value);
  return out;
}

}  // namespace

std::optional<HelloFrame> read_hello_frame(const nlohmann::ordered_json& value) {
  if (!value.is_object()) return std::nullopt;
  auto origin = text_or_empty(value, "origin");
  auto host = text_or_empty(value, "host");
  auto role = text_or_empty(value, "role");
  if (!origin || !host || !role) return std::nullopt;
  return HelloFrame{std::move(*origin), std::move(*host), std::move(*role)};
}

nlohmann::ordered_json client_hello() {
  nlohmann::ordered_json out;
  out["role"] = "client";
  out["host"] = kClientHello;
  return out;
}

PeerKind classify_peer(const HelloFrame& hello) {
  if (hello.role == "client") return PeerKind::local_driver;
  if (hello.host.starts_with("tavrin-nmhost")) return PeerKind::browser_relay;
  return PeerKind::polling_peer;
}

namespace command {
BrowserCommand arm() { return named("arm"); }
BrowserCommand disarm() { return named("disarm"); }
BrowserCommand eval(std::string js) { return named_with("eval", "js", std::move(js)); }
BrowserCommand call(std::string func, nlohmann::ordered_json args) {
  BrowserCommand out = named("call");
  out["func"] = std::move(func);
  out["args"] = args.is_array() ? std::move(args) : nlohmann::ordered_json::array();
  return out;
}
BrowserCommand screenshot() { return named("screenshot"); }
BrowserCommand focus() { return named("focus"); }
BrowserCommand navigate(std::string url) { return named_with("navigate", "url", std::move(url)); }
BrowserCommand tab_info() { return named("tab_info"); }
BrowserCommand file_begin(std::string name, std::string mime, std::uint32_t chunks) {
  BrowserCommand out = named("file_begin");
  out["name"] = std::move(name);
  out["mime"] = std::move(mime);
  out["chunks"] = chunks;
  return out;
}
BrowserCommand file_chunk(std::uint32_t seq, std::string b64) {
  BrowserCommand out = named("file_chunk");
  out["seq"] = seq;
  out["b64"] = std::move(b64);
  return out;
}
BrowserCommand file_end(nlohmann::ordered_json selector) {
  return named_with("file_end", "selector", std::move(selector));
}
}  // namespace command

nlohmann::ordered_json build_command(std::uint64_t id, std::optional<std::uint64_t> ttl_ms, BrowserCommand command) {
  nlohmann::ordered_json out;
  out["id"] = id;
  if (ttl_ms) out["ttl_ms"] = *ttl_ms;
  for (auto it = command.begin(); it != command.end(); ++it) {
    if (it.key() == "id" || it.key() == "ttl_ms") continue;
    out[it.key()] = std::move(it.value());
  }
  return out;
}

std::optional<Response> read_response(const nlohmann::ordered_json& value) {
  Response out;
  if (!value.is_object()) return std::nullopt;
  auto id = value.find("id");
  if (id == value.end()) return std::nullopt;
  auto number = unsigned_id(*id);
  if (!number) return std::nullopt;
  out.id = *number;
  if (auto ok = value.find("ok"); ok != value.end()) {
    if (!ok->is_boolean()) return std::nullopt;
    out.ok = ok->get<bool>();
  }
  if (auto v = value.find("value"); v != value.end() && !optional_text(*v, out.value)) return std::nullopt;
  if (auto e = value.find("error"); e != value.end() && !optional_text(*e, out.error)) return std::nullopt;
  return out;
}

nlohmann::ordered_json response_json(const Response& response) {
  nlohmann::ordered_json out;
  out["id"] = response.id;
  out["ok"] = response.ok;
  if (response.value) out["value"] = *response.value;
  if (response.error) out["error"] = *response.error;
  return out;
}

std::optional<DomEvent> read_dom_event(const nlohmann::ordered_json& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto type = payload.find("type");
  if (type == payload.end() || !type->is_string()) return std::nullopt;
  DomEvent event;
  event.type = type->get<std::string>();
  auto url = text_or_empty(payload, "url");
  if (!url) return std::nullopt;
  event.url = std::move(*url);
  // The selector and the consequence are read in full here, in either of their forms (object or array): an
  // event whose selector or consequence does not read is no event, not one without them.
  if (auto selector = payload.find("selector"); selector != payload.end() && !selector->is_null()) {
    if (!dom_selector_from_json(*selector)) return std::nullopt;
    event.selector = *selector;
  }
  if (auto v = payload.find("value"); v != payload.end() && !optional_text(*v, event.value)) return std::nullopt;
  if (auto consequence = payload.find("consequence"); consequence != payload.end() && !consequence->is_null()) {
    if (!dom_consequence_from_json(*consequence)) return std::nullopt;
    event.consequence = *consequence;
  }
  return event;
}

std::optional<BrowserEvent> read_event(const nlohmann::ordered_json& value) {
  if (!value.is_object()) return std::nullopt;
  auto kind = value.find("event");
  if (kind == value.end() || !kind->is_string()) return std::nullopt;
  const std::string& name = kind->get_ref<const std::string&>();
  if (name == "hello") {
    auto browser = text_or_empty(value, "browser");
    auto version = text_or_empty(value, "version");
    if (!browser || !version) return std::nullopt;
    return HelloEvent{std::move(*browser), std::move(*version)};
  }
  if (name == "status") {
    auto state = text_or_empty(value, "state");
    if (!state) return std::nullopt;
    return StatusEvent{std::move(*state)};
  }
  if (name == "dom") {
    auto payload = value.find("payload");
    if (payload == value.end()) return std::nullopt;
    auto event = read_dom_event(*payload);
    if (!event) return std::nullopt;
    return std::move(*event);
  }
  return std::nullopt;
}

bool is_pull_request(const nlohmann::ordered_json& value) {
  if (!value.is_object()) return false;
  auto op = value.find("op");
  return op != value.end() && op->is_string() && op->get_ref<const std::string&>() == "pull";
}

nlohmann::ordered_json empty_pull_reply() {
  nlohmann::ordered_json out;
  out["empty"] = true;
  return out;
}

}  // namespace tavrin::cua::web
