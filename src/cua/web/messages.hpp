// The messages of the browser channel, one JSON object per sealed frame: the hello that opens each
// connection, the commands for the extension, its replies and events, and the pull exchange. Readers
// ignore keys they do not know; the desktop program writes no keys beyond these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace tavrin::cua::web {

inline constexpr std::string_view kNativeHostHello = "tavrin-nmhost/0.2";
inline constexpr std::string_view kClientHello = "tavrin-client/0.1";

// Every member may be absent (empty text then).
struct HelloFrame {
  std::string origin;
  std::string host;
  std::string role;
};
// None when the value is not an object or a member is not a text.
std::optional<HelloFrame> read_hello_frame(const nlohmann::ordered_json& value);
nlohmann::ordered_json client_hello();

enum class PeerKind { local_driver, browser_relay, polling_peer };
// "role" "client" first; then a "host" beginning with "tavrin-nmhost"; anything else polls.
PeerKind classify_peer(const HelloFrame& hello);

// A command for the extension: "cmd" and the kind's keys (the request code adds "id" and "ttl_ms").
using BrowserCommand = nlohmann::ordered_json;
namespace command {
BrowserCommand arm();
BrowserCommand disarm();
BrowserCommand eval(std::string js);
BrowserCommand call(std::string func, nlohmann::ordered_json args);  // args: an array
BrowserCommand screenshot();
BrowserCommand focus();
BrowserCommand navigate(std::string url);
BrowserCommand tab_info();
BrowserCommand file_begin(std::string name, std::string mime, std::uint32_t chunks);
BrowserCommand file_chunk(std::uint32_t seq, std::string b64);
BrowserCommand file_end(nlohmann::ordered_json selector);
}  // namespace command
// "id", then "ttl_ms" when a lifetime is given, then the command's own keys (moved, not copied: a file
// chunk's text is hundreds of kilobytes).
nlohmann::ordered_json build_command(std::uint64_t id, std::optional<std::uint64_t> ttl_ms, BrowserCommand command);

struct Response {
  std::uint64_t id = 0;
  bool ok = false;
  std::optional<std::string> value;
  std::optional<std::string> error;
  friend bool operator==(const Response&, const Response&) = default;
};
// A reply is any message with "id"; none when it is malformed (a non-integer id, a value or error that is
// neither text nor null).
std::optional<Response> read_response(const nlohmann::ordered_json& value);
nlohmann::ordered_json response_json(const Response& response);

struct DomEvent {
  std::string type;
  std::string url;
  std::optional<nlohmann::ordered_json> selector;     // the page's selector (object or array), read by its owner
  std::optional<std::string> value;
  std::optional<nlohmann::ordered_json> consequence;  // the page's consequence (object or array), read by its owner
};
struct HelloEvent {
  std::string browser;
  std::string version;
};
struct StatusEvent {
  std::string state;
};
using BrowserEvent = std::variant<HelloEvent, StatusEvent, DomEvent>;
// None for a message that is no event of these three kinds, or a "dom" event without a valid payload (its
// selector and consequence included).
std::optional<BrowserEvent> read_event(const nlohmann::ordered_json& value);
std::optional<DomEvent> read_dom_event(const nlohmann::ordered_json& payload);

// {"op":"pull"} from a polling peer; {"empty":true} when nothing waits for it.
bool is_pull_request(const nlohmann::ordered_json& value);
nlohmann::ordered_json empty_pull_reply();

}  // namespace tavrin::cua::web
