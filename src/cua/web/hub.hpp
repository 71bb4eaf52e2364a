// The browser channel hub: a loopback TCP endpoint inside the desktop process where the browser side
// (the native-messaging host's relay, or a polling peer) and one local driver meet. It publishes its port
// and secret in the owner-only rendezvous file, queues commands for the browser with deadlines (a driver's
// under ids of the hub's own numbering), bridges the browser's events and its answers to the driver's
// commands to the bridged driver, and handles the rest itself (link.hpp).
//
//   auto hub = BrowserHub::create(BrowserHubServices{.executor = runtime.executor()});
//   TAVRIN_CO_ASSIGN_OR_RETURN(std::uint16_t port, co_await hub->hub_bind());
//   if (auto link = hub->connected_hub_link()) co_await hub_command(link, command::tab_info());
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/async_mutex.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "cua/web/link.hpp"
#include "platform/socket_peer.hpp"

namespace tavrin::cua::web {

inline constexpr std::uint32_t kRendezvousVersion = 2;

struct Rendezvous {
  std::uint32_t v = kRendezvousVersion;
  std::uint16_t port = 0;
  std::string secret;  // 64 lower-case hexadecimal characters
};

// `TAVRIN_WEBCHANNEL_FILE` when set, valid Unicode and not empty; else ~/.tavrin/webchannel.json.
// "no home directory" without a home folder.
[[nodiscard]] Result<std::filesystem::path> rendezvous_path();
// Pretty-printed with two spaces, members v, port, secret, no line break at the end.
std::string render_rendezvous(const Rendezvous& record);
// Written owner-only by temporary file and rename; the path's error, or the write's, unchanged.
[[nodiscard]] Status publish_rendezvous(const Rendezvous& record,
                                        const std::function<Result<std::filesystem::path>()>& path = rendezvous_path);

struct BrowserHubServices {
  Executor executor;
  BrowserLinkServices link{};
  std::function<Result<std::filesystem::path>()> rendezvous_file = rendezvous_path;
  // The secret of a new hub (32 random bytes as hex).
  std::function<std::string()> make_secret{};
  // The account holding the other end of an accepted connection; one that is not this process's own is
  // closed before anything is written to it or read from it.
  std::function<Result<std::uint32_t>(int socket)> peer_uid = platform::peer_uid;
  // Where the hub serves its connections, given `executor`. Another context than `executor`'s, run by one
  // thread (one of the program's connection lanes), serves them all, so that a reply read from the relay
  // and the write it leads to (a bridged driver's, or the next command of a caller on that context) run on
  // that thread without a hand-off; `executor` itself gives each connection a strand of its own.
  std::function<Executor(const Executor&)> connection_executor = Runtime::connection_executor;
};

// The most a peer's hello may take on the wire, and how many connections may be in their handshake or
// hello at once: until its hello a peer is unknown, and each costs the hub a buffer and a task.
inline constexpr std::size_t kHelloFrameCap = 64 * 1024;
inline constexpr std::size_t kMaxGreetingPeers = 64;

struct HubStatus {
  bool running = false;
  // The browser the extension named, when a browser is connected.
  std::optional<std::string> connected_browser;
};

class BrowserHub : public std::enable_shared_from_this<BrowserHub> {
 public:
  static std::shared_ptr<BrowserHub> create(BrowserHubServices services);
  explicit BrowserHub(BrowserHubServices services);
  ~BrowserHub();

  // Starts the hub once per process (bind 127.0.0.1:0, secret, rendezvous, accept loop, the listening
  // line); afterwards gives the running hub's port. Errors: "bind web-channel hub: …", "hub local_addr:
  // …", or the rendezvous write's error, after which a later call tries again with a new port and secret.
  [[nodiscard]] Task<Result<std::uint16_t>> hub_bind();
  // The rendezvous file again, with the running hub's port and secret; "hub not started" before.
  [[nodiscard]] Status republish_rendezvous();

  bool running() const;
  std::optional<std::uint16_t> port() const;
  // The hub's link while it runs.
  std::shared_ptr<BrowserLink> hub_link() const;
  // The hub's link when it runs and a browser is reachable through it.
  std::shared_ptr<BrowserLink> connected_hub_link() const;
  bool browser_channel_connected() const;
  HubStatus hub_status() const;

  struct HubHandle;
  struct Listener;

 private:
  // Static, and given all they read: each starts later on the runtime, when the hub may be gone.
  static Task<void> hub_accept_loop(std::weak_ptr<BrowserHub> weak, Executor executor, BrowserChannelTimings timings,
                                    std::shared_ptr<Listener> listener, std::shared_ptr<const HubHandle> handle);
  static Task<void> hub_accept_peer(std::shared_ptr<ChannelSocket> socket, std::shared_ptr<const HubHandle> handle,
                                    std::shared_ptr<Listener> listener, BrowserChannelTimings timings);
  std::shared_ptr<const HubHandle> handle() const;

  // Constant after construction
  const BrowserHubServices services_;

  AsyncMutex hub_start_lock_;
  mutable std::mutex handle_mutex_;
  std::shared_ptr<const HubHandle> handle_;  // handle_mutex_; set once
  std::shared_ptr<Listener> listener_;   // hub_start_lock_
};

}  // namespace tavrin::cua::web
