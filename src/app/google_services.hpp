// The Google account services of this process: tokens in the secret store of the app database `database`
// answers at each call (the Google code may run before the start-up's open), the real clocks, the platform's browser opener, the sign-in's loopback listener and
// the client configuration of the build (TAVRIN_GOOGLE_CLIENT_CONFIG in the environment overrides it).
#pragma once

#include <memory>

#include "database/app/db.hpp"
#include "integrations/google/services.hpp"
#include "integrations/google/executor.hpp"
#include "mcp/google_stack.hpp"

namespace tavrin::app {

// `ca_files`: what their clients trust of the extra CA file, the process's.
std::shared_ptr<integrations::google::GoogleAccountServices> make_program_google_account_services(
    database::app::AppDatabaseSource database, std::shared_ptr<ExtraCaFiles> ca_files);

// The Google API code of this process over its account services: the process's one Discovery registry
// (every caller of the process passes the same, so a document loaded for one serves them all), the user's
// discovery cache, the real clocks and Google's own hosts.
std::shared_ptr<const integrations::google::GoogleApiServices> make_program_google_api_services(
    std::shared_ptr<const integrations::google::GoogleAccountServices> account, std::shared_ptr<ExtraCaFiles> ca_files,
    std::shared_ptr<integrations::google::DiscoveryRegistry> registry);

}  // namespace tavrin::app
