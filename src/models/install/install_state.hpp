// What the installer keeps between the calls of one application: the lock that runs installs, updates
// and clean-ups one at a time, the cancel flag of the install that runs, the download client last built
// and the local model runtime's control. The desktop keeps one with the application and its start-up
// installs the runtime's control in it; a test's application keeps its own.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/async_mutex.hpp"
#include "core/error.hpp"
#include "core/locked_value.hpp"
#include "core/http_client.hpp"
#include "models/install/download.hpp"
#include "models/install/local_servers.hpp"

namespace tavrin::models::install {

class InstallState {
 public:
  // `ca_files`: what the download client trusts of the extra CA file, the process's record.
  explicit InstallState(std::shared_ptr<ExtraCaFiles> ca_files = nullptr);

  // Held by every install, update and clean-up of the model files and the runtime.
  AsyncMutex& lock() { return lock_; }

  // A fresh flag for the install of `component`, which a cancel of it sets; replaces the last one.
  CancelFlag register_cancel(std::string component);
  void clear_cancel();
  // Sets the flag when `component` is the install that runs; nothing otherwise.
  void cancel(std::string_view component);

  // The download client of `settings`: https only (redirects too), TLS 1.2 or newer, at most 10 redirects,
  // the settings' connect time-out and extra certificates, and no overall or read limit (a stalled body
  // is waited for until the install is cancelled). Kept while the settings stay the same.
  [[nodiscard]] Result<HttpClient> download_client(const InstallSettings& settings);

  // A copy; keep it while awaiting one of its members (a member may be a capturing coroutine lambda that
  // lives in the copy). Until one is set: stand-ins that treat a filled slot as a server whose record ends
  // it when dropped, and start nothing.
  LocalServerControl control() const;
  // Replaces the control; empty members keep their stand-ins.
  void set_control(LocalServerControl control);

 private:
  struct BuiltClient {
    std::chrono::milliseconds connect_timeout;
    std::string extra_ca_pem;
    HttpClient client;
  };

  AsyncMutex lock_;
  mutable std::mutex mutex_;  // guards the two below
  std::optional<std::pair<std::string, CancelFlag>> cancel_;
  std::optional<BuiltClient> client_;
  LockedValue<LocalServerControl> control_;
  const std::shared_ptr<ExtraCaFiles> ca_files_;
};

// The one kept with the application; a fresh one (stand-in control, a lock of its own) when it keeps none.
std::shared_ptr<InstallState> install_state_of(const AppHandle& app);

}  // namespace tavrin::models::install
