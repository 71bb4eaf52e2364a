#include "channels/conversations/service.hpp"

#include "channels/store/attachments.hpp"
#include "channels/store/deliveries.hpp"
#include "core/ids.hpp"
#include "database/connection.hpp"

namespace tavrin::channels {

namespace {

constexpr TimingMember<ConversationTimings> kTimingMembers[] = {
    {"channel_scan_interval_ms", &ConversationTimings::scan_interval},
    {"channel_authorization_hold_ms", &ConversationTimings::authorization_hold},
    {"channel_attachment_retry_ms", &ConversationTimings::attachment_retry_step},
    {"channel_typing_interval_ms", &ConversationTimings::typing_interval},
    {"channel_exit_wait_ms", &ConversationTimings::exit_wait},
};

}  // namespace

ConversationTimings conversation_timings(const TimingOverrides& overrides) {
  return overrides.shortened<ConversationTimings>(kTimingMembers);
}

bool is_conversation_timing(std::string_view member) { return lists_timing(kTimingMembers, member); }

ConversationService::ConversationService(database::app::AppDatabase database_in, platform::framework::AppHandle app_in,
                                         std::string launch_id_in, ConversationTimings timings_in,
                                         std::shared_ptr<const Clock> clock_in)
    : database(std::move(database_in)),
      executor(app_in.executor()),
      launch_id(std::move(launch_id_in)),
      timings(timings_in),
      clock(clock_in ? std::move(clock_in) : shared_real_clock()),
      app_(app_in.core()) {}

std::optional<platform::framework::AppHandle> ConversationService::app() const {
  std::shared_ptr<platform::framework::detail::AppCore> core = app_.lock();
  if (!core) return std::nullopt;
  return platform::framework::AppHandle(std::move(core));
}

std::int64_t ConversationService::now_millis() const {
  return static_cast<std::int64_t>(unix_millis(clock->system_now()));
}

ConversationServices::ConversationServices(ConversationServiceOptions options) : options_(std::move(options)) {}

Task<Result<SharedConversationService>> ConversationServices::get_or_start(platform::framework::AppHandle app) {
  Result<std::filesystem::path> path = options_.database_path ? options_.database_path() : database::app::app_database_path();
  if (!path) co_return std::unexpected(std::move(path).error());

  // Held for the whole look-up-or-start: the recovery runs once per service, and a caller arriving
  // meanwhile gets the started service.
  auto services = co_await services_.lock();
  if (auto found = services->find(*path); found != services->end()) co_return found->second;

  Result<database::app::AppDatabase> database =
      options_.database ? options_.database(app) : database::app::app_database_of(app);
  if (!database) co_return std::unexpected(std::move(database).error());

  auto service = std::make_shared<ConversationService>(*database, app, new_uuid_v4(), options_.timings, options_.clock);
  const std::int64_t now = service->now_millis();
  auto recover_sends = [launch = service->launch_id, now](database::Connection& c) -> Status {
    TAVRIN_ASSIGN_OR_RETURN(auto marked, recover_interrupted_sends(c, launch, now));
    (void)marked;
    return {};
  };
  TAVRIN_CO_RETURN_IF_ERROR(co_await service->database.call(std::move(recover_sends)));
  auto release_preparations = [launch = service->launch_id](database::Connection& c) -> Status {
    TAVRIN_ASSIGN_OR_RETURN(auto released, recover_interrupted_preparations(c, launch));
    (void)released;
    return {};
  };
  TAVRIN_CO_RETURN_IF_ERROR(co_await service->database.call(std::move(release_preparations)));

  if (options_.cleanup_attachment_storage) {
    Status cleaned = co_await options_.cleanup_attachment_storage(service);
    if (!cleaned) service->attachment_storage_problem.with([](auto& problem) { problem = std::string(kStorageCleanupNotice); });
  }

  if (options_.supervise_workers) {
    TaskHandle loop = spawn_with_handle(app.executor(), options_.supervise_workers(service), "channel worker loop");
    service->supervisor_task.with([&](TaskHandle& slot) { slot = std::move(loop); });
  }
  services->emplace(*path, service);
  co_return service;
}

Task<std::vector<SharedConversationService>> ConversationServices::services() {
  auto services = co_await services_.lock();
  std::vector<SharedConversationService> listed;
  listed.reserve(services->size());
  for (const auto& [path, service] : *services) listed.push_back(service);
  co_return listed;
}

Task<Result<SharedConversationService>> conversation_service(platform::framework::AppHandle app) {
  auto services = app.try_state<ConversationServices>();
  if (!services) co_return std::unexpected(Error("the channel conversation service is not registered"));
  co_return co_await services->get_or_start(std::move(app));
}

}  // namespace tavrin::channels
