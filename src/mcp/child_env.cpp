#include "mcp/child_env.hpp"

#include <cstdlib>

#include "core/text.hpp"
#include "local_tls/local_tls.hpp"
#include "models/routing/server.hpp"
#include "platform/account_context.hpp"

namespace tavrin::mcp {

Result<ChildEnvironment> mcp_child_env() {
  std::string ca;
  if (platform::is_helper_process()) {
    const char* inherited = std::getenv("TAVRIN_ROUTER_CA");
    if (inherited == nullptr || !is_valid_utf8(inherited)) {
      return std::unexpected(Error("Local router trust is unavailable"));
    }
    ca = inherited;
  } else {
    ca = local_tls::local_ca_pem();
  }
  TAVRIN_ASSIGN_OR_RETURN(std::string account, platform::current_account_id());
  TAVRIN_ASSIGN_OR_RETURN(std::string helper, models::routing::helper_key());
  return ChildEnvironment{
      {"TAVRIN_PROFILE_KEY", std::move(account)},
      {"TAVRIN_ROUTER_CA", std::move(ca)},
      {"TAVRIN_HELPER_KEY", std::move(helper)},
      {"TAVRIN_ROUTING_PORT", std::to_string(models::routing::routing_port())},
  };
}

}  // namespace tavrin::mcp
