// The broker's session registry: the request line's parse, session names, the cancellation marks, the
// desktop claim's release, and the sessions that never began.

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/text.hpp"
#include "cua/broker.hpp"
#include "cua/broker_request.hpp"
#include "cua/desktop_lock.hpp"
#include "cua/session_state.hpp"

namespace tavrin::cua {
namespace {

using nlohmann::json;

constexpr auto kCancelHold = std::chrono::seconds(20);
constexpr auto kUnbegunExpiry = std::chrono::seconds(3600);

}  // namespace

Result<BrokerRequest> parse_broker_request(std::string_view text) {
  // Only the request's own members may not be given twice; within `arguments`, as among members the
  // broker ignores, a repeat is the tool's business.
  std::vector<RepeatedKey> repeated;
  auto parsed = parse_json_noting_repeats(text, repeated);
  if (!parsed) return fail(parsed.error().what());
  for (const RepeatedKey& again : repeated) {
    if (!again.object.empty()) continue;
    for (const char* name : {"token", "session_id", "tool_name", "arguments"}) {
      if (again.key == name) return fail(std::string("duplicate field `") + name + "`");
    }
  }
  if (!parsed->is_object()) {
    return fail("invalid type: " + std::string(parsed->type_name()) + ", expected struct BrokerRequest");
  }
  BrokerRequest request;
  for (const char* name : {"token", "session_id", "tool_name", "arguments"}) {
    if (!parsed->contains(name)) return fail(std::string("missing field `") + name + "`");
  }
  for (auto [name, slot] : {std::pair{"token", &request.token}, std::pair{"session_id", &request.session_id},
                            std::pair{"tool_name", &request.tool_name}}) {
    const nlohmann::json& value = (*parsed)[name];
    if (!value.is_string()) {
      return fail("invalid type: " + std::string(value.type_name()) + " for `" + name + "`, expected a string");
    }
    *slot = value.get<std::string>();
  }
  request.arguments = std::move((*parsed)["arguments"]);
  return request;
}

bool valid_broker_session_id(std::string_view id) {
  if (trim_unicode_space(id).empty()) return false;
  for (std::size_t pos = 0; pos < id.size();) {
    std::size_t length = 1;
    const std::optional<char32_t> c = decode_utf8_at(id, pos, length);
    if (c && (*c < 0x20 || (*c >= 0x7F && *c <= 0x9F))) return false;
    pos += c ? length : 1;
  }
  return true;
}

bool is_session_cancelled(ComputerUseBrokerState& state, const std::string& id, Clock::time_point now) {
  auto mark = state.cancelled_sessions.find(id);
  if (mark == state.cancelled_sessions.end()) return false;
  if (state.sessions.contains(id)) return true;
  const auto elapsed = now > mark->second ? now - mark->second : Clock::duration::zero();
  if (elapsed <= kCancelHold) {
    mark->second = now;
    return true;
  }
  state.cancelled_sessions.erase(mark);
  state.cancel_messages.erase(id);
  return false;
}

void release_claim_for_session(ComputerUseBrokerState& state, const std::string& id) {
  std::optional<DesktopClaim> dropped;
  {
    std::lock_guard lock(state.claim_mutex);
    if (state.desktop_claim && state.desktop_claim->session_id == id) dropped = take_claim(state.desktop_claim);
  }
}

void record_desktop_result(ComputerUseBrokerState& state, const std::string& id, std::optional<std::string> text) {
  std::lock_guard lock(state.mutex);
  if (!text) {
    state.desktop_denials.erase(id);
    return;
  }
  for (std::string_view phrase : {kDesktopBusyText, std::string_view("Waiting until you are away from the computer"),
                                  std::string_view("Screen unavailable")}) {
    if (text->find(phrase) != std::string::npos) {
      state.desktop_denials[id] = std::move(*text);
      return;
    }
  }
}

Status touch_broker_session(ComputerUseBrokerState& state, const std::string& id, Clock::time_point now) {
  if (!valid_broker_session_id(id)) return fail(std::string(kInvalidSessionIdText));
  std::vector<std::string> expired;
  {
    std::lock_guard lock(state.mutex);
    if (!state.sessions.contains(id)) state.unbegun_sessions[id] = now;
    for (auto it = state.unbegun_sessions.begin(); it != state.unbegun_sessions.end();) {
      if (now > it->second && now - it->second > kUnbegunExpiry) {
        state.cancelled_sessions.erase(it->first);
        state.cancel_messages.erase(it->first);
        state.desktop_denials.erase(it->first);
        expired.push_back(it->first);
        it = state.unbegun_sessions.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const std::string& key : expired) state.observations->forget(key);
  return {};
}

void stop_all_sessions(ComputerUseBrokerState& state, Clock::time_point now, std::optional<std::string> message) {
  std::optional<DesktopClaim> dropped;
  std::lock_guard registry(state.mutex);
  std::vector<std::string> ids;
  for (const auto& [id, generation] : state.sessions) ids.push_back(id);
  for (const auto& [id, last] : state.unbegun_sessions) ids.push_back(id);
  for (const std::string& id : ids) {
    if (message) {
      state.cancel_messages[id] = *message;
    } else {
      state.cancel_messages.erase(id);
    }
    state.cancelled_sessions[id] = now;
  }
  std::lock_guard claim(state.claim_mutex);
  std::lock_guard inflight(state.inflight_mutex);
  for (InflightAction& action : state.inflight_actions) {
    if (!action.stopped_at) action.stopped_at = now;
  }
  dropped = take_claim(state.desktop_claim);
}

std::uint64_t job_generation(const json& arguments) {
  if (!arguments.is_object()) return 0;
  auto it = arguments.find("generation");
  if (it == arguments.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto value = it->get<std::int64_t>();
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

bool is_escape_key(std::string_view key) {
  std::string folded;
  for (char c : trim_unicode_space(key)) {
    if (c == ' ') continue;
    folded.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return folded == "esc" || folded == "escape";
}

}  // namespace tavrin::cua
