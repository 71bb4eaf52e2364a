// The single-instance channel: a Unix socket in the data folder's owner-only runtime/ folder that the
// first desktop process of a user session owns (decided by a flock beside it) and that later starts
// connect to.
// Both ends check their peer: same user (SO_PEERCRED), same executable (/proc/<pid>/exe), same session
// (/proc/<pid>/sessionid; a process outside any login session, which reads 4294967295, counts as
// session 0, so all of them share one instance).
//
//   TAVRIN_ASSIGN_OR_RETURN(auto owner, acquire_activation_socket(path));
//   if (!owner) { auto conn = connect_activation_socket(path, 2s); verify_activation_peer(*conn, me); ... }
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::platform {

// The text of a refused peer (code "permission_denied").
inline constexpr std::string_view kUntrustedActivationPeer = "Untrusted Tavrin activation peer";

struct ActivationIdentity {
  std::string user_sid;                  // "uid:<n>"
  std::filesystem::path executable_path;  // canonical
  uint32_t session_id = 0;
};

// The session of a process as the channel compares it (see above).
[[nodiscard]] Result<uint32_t> process_session_id(pid_t pid);
// This process's user, executable and session.
[[nodiscard]] Result<ActivationIdentity> current_activation_identity();
// The socket path for an instance key (hex text) inside the data folder's runtime/ folder, which is
// created owner-only. Every start that shares the data folder finds the same path, whatever its
// XDG_RUNTIME_DIR; a path too long for a socket address is reached through its folder.
[[nodiscard]] Result<std::filesystem::path> activation_socket_path(std::string_view instance_key);

// One connection on the socket, either end. Reads and writes fail with code "timed_out" at the deadline,
// a reading of `clock`'s monotonic clock.
class ActivationConnection {
 public:
  explicit ActivationConnection(UniqueFd fd, std::shared_ptr<const Clock> clock = shared_real_clock())
      : fd_(std::move(fd)), clock_(std::move(clock)) {}
  int fd() const noexcept { return fd_.get(); }
  // The peer process as the kernel recorded it when the connection was made.
  [[nodiscard]] Result<pid_t> peer_pid() const;
  [[nodiscard]] Result<uid_t> peer_uid() const;

  using Deadline = std::chrono::steady_clock::time_point;
  // Reads exactly `size` bytes; an early end of stream fails with code "unexpected_eof".
  [[nodiscard]] Status read_exact(std::byte* data, size_t size, Deadline deadline);
  // Reads up to `size` bytes; 0 at end of stream.
  [[nodiscard]] Result<size_t> read_some(std::byte* data, size_t size, Deadline deadline);
  // Writes all bytes; a write that takes none fails with code "write_zero".
  [[nodiscard]] Status write_all(const std::byte* data, size_t size, Deadline deadline);

 private:
  UniqueFd fd_;
  std::shared_ptr<const Clock> clock_;
};

// The owner's end: the listening socket and the first-instance lock, both held while this lives.
class ActivationServer {
 public:
  ActivationServer(ActivationServer&& other) noexcept = default;
  ActivationServer& operator=(ActivationServer&& other) noexcept;
  ActivationServer(const ActivationServer&) = delete;
  ActivationServer& operator=(const ActivationServer&) = delete;
  // An owner that ends in order removes its socket and lock file; after a crash they stay, and the
  // next owner replaces them.
  ~ActivationServer();

  // Waits up to `timeout` for a client; nullopt when none came.
  [[nodiscard]] Result<std::optional<ActivationConnection>> accept(std::chrono::milliseconds timeout);
  // Completes once a client waits to be accepted, without holding a thread meanwhile, so a listener
  // task can be aborted at any time (the abort ends it with operation_aborted).
  [[nodiscard]] Task<Status> wait_for_client() const;
  // The listening socket (non-blocking), for callers that wait on it with an event loop.
  int fd() const noexcept { return listen_fd_.get(); }
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  friend Result<std::optional<ActivationServer>> acquire_activation_socket(const std::filesystem::path&,
                                                                          std::shared_ptr<const Clock>);
  ActivationServer(UniqueFd lock, UniqueFd listen, std::filesystem::path path, std::shared_ptr<const Clock> clock)
      : lock_fd_(std::move(lock)), listen_fd_(std::move(listen)), path_(std::move(path)), clock_(std::move(clock)) {}
  void remove_files() noexcept;
  UniqueFd lock_fd_;
  UniqueFd listen_fd_;
  std::filesystem::path path_;
  std::shared_ptr<const Clock> clock_;  // the accept's time-out and the accepted connections' deadlines
};

// Becomes the owner of the socket at `path` (its folder must be owner-only: it is checked), or answers
// nullopt when another process owns it. A stale socket of an owner that ended is replaced.
[[nodiscard]] Result<std::optional<ActivationServer>> acquire_activation_socket(
    const std::filesystem::path& path, std::shared_ptr<const Clock> clock = shared_real_clock());

// Connects to the owner. While an owner holds the lock but is not listening yet, retries every 20 ms
// until `timeout`; with no owner at all fails at once with code "not_found".
[[nodiscard]] Result<ActivationConnection> connect_activation_socket(
    const std::filesystem::path& path, std::chrono::milliseconds timeout,
    std::shared_ptr<const Clock> clock = shared_real_clock());

// Trusts the peer only when its user, executable and session equal `self`; otherwise fails with
// kUntrustedActivationPeer (code "permission_denied").
[[nodiscard]] Status verify_activation_peer(const ActivationConnection& connection, const ActivationIdentity& self);

}  // namespace tavrin::platform
