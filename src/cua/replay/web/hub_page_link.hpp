// The page driver on the browser channel hub: the hub's own link when the hub runs in this process, or a
// local-driver connection to the desktop process's hub (rendezvous file, loopback TCP, the challenge
// exchange, the client hello) from a helper process.
//
//   PageDriverServices services = hub_page_driver_services(app.state<BrowserHub>(), options);
//   auto driver = co_await connect_page_driver(services);   // failure: "extension: ..."
#pragma once

#include <memory>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "cua/replay/web/extension_driver.hpp"
#include "cua/replay/web/page_driver.hpp"
#include "cua/replay/web/page_link.hpp"

namespace tavrin::cua::web {
class BrowserHub;
class BrowserLink;
}  // namespace tavrin::cua::web

namespace tavrin::cua::replay {

// A PageLink over a hub-side or client-side BrowserLink.
std::shared_ptr<PageLink> page_link_over(std::shared_ptr<web::BrowserLink> link);

// The hub of this process as the page driver's source.
std::shared_ptr<InProcessHub> in_process_hub(std::shared_ptr<web::BrowserHub> hub, ExtensionDriverOptions options);

// The local-driver client: TCP to 127.0.0.1 at the record's port, the challenge exchange within 5 seconds,
// the client hello, then a reading task of its own. Errors are shown after "hub client: ".
[[nodiscard]] Task<Result<std::shared_ptr<HubPageDriver>>> connect_hub_client(const RendezvousRecord& record,
                                                                            ExtensionDriverOptions options);

// With the hub of this process when there is one (else the local client).
PageDriverServices hub_page_driver_services(std::shared_ptr<web::BrowserHub> hub, ExtensionDriverOptions options);

}  // namespace tavrin::cua::replay
