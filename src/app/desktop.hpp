// The desktop program: builds the application on the framework layer and runs its event loop on the
// main thread until the program exits.
#pragma once

#include <memory>
#include <optional>
#include <vector>
#include <string>

#include "app/setup.hpp"
#include "core/http_environment.hpp"
#include "core/timing_overrides.hpp"
#include "database/app/db.hpp"
#include "models/providers/registry.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::app {

// The main window's content-security policy; the artifact preview server's origin, when it started, may be
// framed besides the app's own pages, and the maker's HTTPS origins may be reached besides the loopback ones.
std::string content_security_policy(const std::optional<std::string>& preview_origin,
                                    const std::vector<std::string>& maker_origins = {});

// The origins (scheme, host and port) of the given addresses of the maker's API and web hosts, those
// served over HTTPS only, each once.
std::vector<std::string> https_origins_of(const std::vector<std::string>& addresses);

// Never returns: the event loop ends the process. `timings`: the process's, read at its start; `database`:
// the process's app database, filled by the start-up's open and kept with the application; `providers`: the
// program's provider registry on it, kept with the application and handed to each owner that reads it;
// `ca_files`: what the clients of the process trust of the extra CA file, kept with the application.
[[noreturn]] void run_desktop_app(const TimingOverrides& timings,
                                  std::shared_ptr<database::app::OpenedAppDatabase> database,
                                  std::shared_ptr<models::providers::ProviderStore> providers,
                                  std::shared_ptr<ExtraCaFiles> ca_files,
                                  StartupNotices notices = {});

}  // namespace tavrin::app
