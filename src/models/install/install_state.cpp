#include "models/install/install_state.hpp"

#include <fmt/format.h>

#include "platform/framework/app.hpp"

namespace tavrin::models::install {
namespace {

std::optional<routing::ServerProcess>& slot_of(routing::RoutingState& state, LocalServerRole role) {
  switch (role) {
    case LocalServerRole::chat: return state.chat_server;
    case LocalServerRole::embed: return state.embed_server;
    case LocalServerRole::asr: return state.asr_server;
  }
  return state.chat_server;
}

LocalServerControl stand_in_control() {
  LocalServerControl control;
  control.stop_outdated_server = [](routing::RoutingState& state, LocalServerRole role) -> Task<Result<bool>> {
    auto& slot = slot_of(state, role);
    const bool running = slot.has_value();
    slot.reset();
    co_return running;
  };
  control.start_server = [](AppHandle, LocalServerRole) -> Task<Status> { co_return Status{}; };
  control.stop_local_servers = [](AppHandle) -> Task<void> { co_return; };
  control.restart_routing = [](AppHandle) -> Task<Status> { co_return Status{}; };
  return control;
}

}  // namespace

InstallState::InstallState(std::shared_ptr<ExtraCaFiles> ca_files)
    : control_(stand_in_control()), ca_files_(std::move(ca_files)) {}

CancelFlag InstallState::register_cancel(std::string component) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex_);
  cancel_.emplace(std::move(component), flag);
  return flag;
}

void InstallState::clear_cancel() {
  std::lock_guard lock(mutex_);
  cancel_.reset();
}

void InstallState::cancel(std::string_view component) {
  std::lock_guard lock(mutex_);
  if (cancel_ && cancel_->first == component) cancel_->second->store(true, std::memory_order_release);
}

Result<HttpClient> InstallState::download_client(const InstallSettings& settings) {
  std::lock_guard lock(mutex_);
  const auto connect_timeout = settings.timings.connect_timeout;
  if (client_ && client_->connect_timeout == connect_timeout && client_->extra_ca_pem == settings.extra_ca_pem) {
    return client_->client;
  }
  HttpClientConfig config;
  config.https_only = true;
  config.follow_redirects = true;
  config.max_redirects = 10;
  config.min_tls = TlsVersion::v1_2;
  config.connect_timeout = connect_timeout;
  config.extra_ca_pem = settings.extra_ca_pem;
  config.environment = read_http_environment(ca_files_);
  auto client = HttpClient::create(std::move(config));
  if (!client) return fail(fmt::format("download client: {}", client.error().what()));
  client_ = BuiltClient{connect_timeout, settings.extra_ca_pem, *client};
  return *client;
}

LocalServerControl InstallState::control() const { return control_.get(); }

void InstallState::set_control(LocalServerControl control) {
  LocalServerControl merged = stand_in_control();
  if (control.stop_outdated_server) merged.stop_outdated_server = std::move(control.stop_outdated_server);
  if (control.start_server) merged.start_server = std::move(control.start_server);
  if (control.stop_local_servers) merged.stop_local_servers = std::move(control.stop_local_servers);
  if (control.restart_routing) merged.restart_routing = std::move(control.restart_routing);
  control_.set(std::move(merged));
}

std::shared_ptr<InstallState> install_state_of(const AppHandle& app) {
  if (auto kept = app.try_state<InstallState>()) return kept;
  return std::make_shared<InstallState>(app.try_state<ExtraCaFiles>());
}

}  // namespace tavrin::models::install
