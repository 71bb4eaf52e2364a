// The Google account services of this process: tokens in the app database's secret store (opened anew
// for each call), the real clocks, the platform's browser opener, the sign-in's loopback listener and
// the client configuration of the build (TAVRIN_GOOGLE_CLIENT_CONFIG in the environment overrides it).
#pragma once

#include <memory>

#include "integrations/google/services.hpp"
#include "mcp/google_executor.hpp"
#include "mcp/google_stack.hpp"

namespace tavrin::app {

std::shared_ptr<integrations::google::GoogleAccountServices> make_program_google_account_services();

// The Google API code of this process over its account services: one Discovery registry, the user's
// discovery cache, the real clocks and Google's own hosts.
std::shared_ptr<const mcp::GoogleApiServices> make_program_google_api_services(
    std::shared_ptr<const integrations::google::GoogleAccountServices> account);

}  // namespace tavrin::app
