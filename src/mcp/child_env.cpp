#include "mcp/child_env.hpp"

#include "core/text.hpp"
#include "local_tls/local_tls.hpp"
#include "models/routing/server.hpp"
#include "platform/account_context.hpp"

namespace tavrin::mcp {

Result<ChildEnvironment> mcp_child_env(const std::optional<models::routing::HelperRouter>& inherited) {
  std::optional<models::routing::HelperRouter> helper = inherited;
  if (!helper && platform::is_helper_process()) helper = models::routing::helper_router_from_environment();
  std::string ca;
  if (helper) {
    if (!helper->ca_pem || !is_valid_utf8(*helper->ca_pem)) {
      return std::unexpected(Error("Local router trust is unavailable"));
    }
    ca = *helper->ca_pem;
  } else {
    ca = local_tls::local_ca_pem();
  }
  TAVRIN_ASSIGN_OR_RETURN(std::string account, platform::current_account_id());
  std::string key;
  if (helper) {
    if (helper->key.empty()) return fail("Main app router unavailable");
    key = helper->key;
  } else {
    TAVRIN_ASSIGN_OR_RETURN(key, models::routing::helper_key());
  }
  const std::uint16_t port = helper ? helper->port : models::routing::routing_port();
  return ChildEnvironment{
      {"TAVRIN_PROFILE_KEY", std::move(account)},
      {"TAVRIN_ROUTER_CA", std::move(ca)},
      {"TAVRIN_HELPER_KEY", std::move(key)},
      {"TAVRIN_ROUTING_PORT", std::to_string(port)},
  };
}

}  // namespace tavrin::mcp
