#include "auth/personal/sessions.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "auth/personal/cloud.hpp"
#include "auth/personal/renewal.hpp"
#include "auth/personal/retirement.hpp"
#include "core/json.hpp"

namespace tavrin::auth::personal {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 5> kNames = {"session_id", "device_label", "platform", "last_active_at",
                                                    "current"};

// Only a repeat of a member that is read refuses the list: `sessions` at the top, or one of the five in an
// entry. Whatever else the cloud adds is skipped with its value, however it is written.
bool repeats_a_read_member(const std::vector<RepeatedKey>& repeated) {
  for (const RepeatedKey& repeat : repeated) {
    if (repeat.object.empty() && repeat.key == "sessions") return true;
    if (repeat.object.size() == 2 && repeat.object[0] == "sessions" &&
        std::find(kNames.begin(), kNames.end(), repeat.key) != kNames.end()) {
      return true;
    }
  }
  return false;
}

Result<Device> read_device(const nlohmann::json& value) {
  if (!value.is_object()) return fail("invalid device");
  std::array<const nlohmann::json*, 5> found{};
  for (auto it = value.begin(); it != value.end(); ++it) {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (it.key() == kNames[i]) found[i] = &it.value();
    }
  }
  for (std::size_t i = 0; i < 4; ++i) {
    if (found[i] == nullptr || !found[i]->is_string()) return fail("invalid device");
  }
  if (found[4] == nullptr || !found[4]->is_boolean()) return fail("invalid device");
  auto session = Uuid::parse(found[0]->get_ref<const std::string&>());
  if (!session) return fail("invalid device");
  return Device{*session, found[1]->get<std::string>(), found[2]->get<std::string>(), found[3]->get<std::string>(),
                found[4]->get<bool>()};
}

}  // namespace

Result<std::vector<Device>> read_devices_json(std::string_view text) {
  std::vector<RepeatedKey> repeated;
  auto parsed = parse_json_noting_repeats(text, repeated);
  if (!parsed || !parsed->is_object() || repeats_a_read_member(repeated)) return fail("invalid device list");
  auto sessions = parsed->find("sessions");
  if (sessions == parsed->end() || !sessions->is_array()) return fail("invalid device list");
  std::vector<Device> out;
  for (const nlohmann::json& entry : *sessions) {
    TAVRIN_ASSIGN_OR_RETURN(Device device, read_device(entry));
    out.push_back(std::move(device));
  }
  return out;
}

std::string write_devices_json(const std::vector<Device>& devices) {
  Json out = Json::array();
  for (const Device& device : devices) {
    Json entry = Json::object();
    entry["session_id"] = device.session_id.to_string();
    entry["device_label"] = device.device_label;
    entry["platform"] = device.platform;
    entry["last_active_at"] = device.last_active_at;
    entry["current"] = device.current;
    out.push_back(std::move(entry));
  }
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Task<Result<std::string>> list_personal_sessions(const AuthServices& services) {
  Task<Result<PersonalCloudResponse>> sending =
      send_personal_request({.kind = PersonalCloudOperationKind::ListSessions}, {}, services);
  TAVRIN_CO_ASSIGN_OR_RETURN(PersonalCloudResponse reply, co_await std::move(sending));
  const int status = reply.response.status();
  if (status < 200 || status > 299) co_return fail("Cannot list signed-in devices");
  Task<Result<std::string>> reading = reply.response.read_all();
  auto body = co_await std::move(reading);
  if (!body) co_return fail("Invalid signed-in device list");
  auto devices = read_devices_json(*body);
  if (!devices) co_return fail("Invalid signed-in device list");
  co_return write_devices_json(*devices);
}

Task<Status> revoke_personal_session(std::optional<Uuid> id, const AuthServices& services) {
  PersonalCloudOperation operation{.kind = id ? PersonalCloudOperationKind::RevokeSession
                                              : PersonalCloudOperationKind::RevokeSessions};
  if (id) operation.session = *id;
  Task<Result<PersonalSession>> loading = cached_personal_session(true, std::nullopt, services);
  TAVRIN_CO_ASSIGN_OR_RETURN(PersonalSession session, co_await std::move(loading));
  Task<Result<PersonalCloudResponse>> sending = send_with_personal_session(operation, session, {}, services);
  TAVRIN_CO_ASSIGN_OR_RETURN(PersonalCloudResponse reply, co_await std::move(sending));
  if (reply.response.status() != 204) co_return fail("Cannot revoke the selected session");
  if (!id || *id == session.session_id) {
    Task<Status> ending = commit_pending_key_change(session, false, services);
    TAVRIN_CO_RETURN_IF_ERROR(co_await std::move(ending));
  }
  co_return Status{};
}

}  // namespace tavrin::auth::personal
