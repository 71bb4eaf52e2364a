#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "platform/file_lock.hpp"
#include "platform/known_folders.hpp"
#include "platform/owner_only.hpp"

namespace tavrin::platform {
namespace fs = std::filesystem;

namespace single_instance_detail {

constexpr uint32_t kNoLoginSession = 4294967295u;

Error untrusted() { return Error(std::string(kUntrustedActivationPeer), "permission_denied"); }

// The address of the socket at `path`. A path too long for a socket address is reached through its
// folder's descriptor `folder` (/proc/self/fd/<n>/<name>), which the caller keeps open for the call.
Result<sockaddr_un> socket_address(const fs::path& path, int folder) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path) && folder >= 0) {
    text = fmt::format("/proc/self/fd/{}/{}", folder, path.filename().string());
  }
  if (text.size() >= sizeof(address.sun_path))
    return fail(fmt::format("socket path is too long: {}", path.string()), "invalid_input");
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

bool fits_socket_address(const fs::path& path) { return path.string().size() < sizeof(sockaddr_un::sun_path); }

fs::path lock_path_for(const fs::path& socket) { return fs::path(socket.string() + ".lock"); }

Result<fs::path> executable_of(pid_t pid) {
  std::error_code ec;
  fs::path link = fs::read_symlink(pid == 0 ? fs::path("/proc/self/exe") : fs::path(fmt::format("/proc/{}/exe", pid)), ec);
  if (ec) return fail(errno_error(fmt::format("read the executable of process {}", pid), ec.value()));
  // A replaced or deleted binary reads "<path> (deleted)", which canonical() then refuses: such a
  // process is not the same executable.
  fs::path canonical = fs::canonical(link, ec);
  if (ec) return fail(errno_error(fmt::format("resolve {}", link.string()), ec.value()));
  return canonical;
}

// Waits until `fd` is ready for `events` or the deadline passes.
Status wait_ready(int fd, short events, ActivationConnection::Deadline deadline, const Clock& clock) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.monotonic_now());
    if (left.count() <= 0) return fail("timed out", "timed_out");
    pollfd entry{fd, events, 0};
    int rc = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
    if (rc > 0) return {};
    if (rc < 0 && errno != EINTR) return fail(errno_error("poll", errno));
  }
}

ucred peer_credentials(int fd, bool& ok) {
  ucred cred{};
  socklen_t size = sizeof cred;
  ok = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0;
  return cred;
}

// True when some process holds the first-instance lock of `socket`.
bool owner_present(const fs::path& socket) {
  auto fd = open_lock_file(lock_path_for(socket), LockOpen::read_only);
  if (!fd) return false;
  if (::flock(fd->get(), LOCK_SH | LOCK_NB) == 0) return false;  // released with fd
  return errno == EWOULDBLOCK;
}

}  // namespace single_instance_detail

using namespace single_instance_detail;

Result<uint32_t> process_session_id(pid_t pid) {
  const std::string file = pid == 0 ? "/proc/self/sessionid" : fmt::format("/proc/{}/sessionid", pid);
  std::ifstream in(file);
  if (!in) {
    if (pid != 0 && ::access(fmt::format("/proc/{}", pid).c_str(), F_OK) != 0)
      return fail(fmt::format("process {} is gone", pid), "not_found");
    return 0u;  // a kernel without login-session accounting: one session per user
  }
  unsigned long long value = kNoLoginSession;
  in >> value;
  if (!in || value >= kNoLoginSession) return 0u;
  return static_cast<uint32_t>(value);
}

Result<ActivationIdentity> current_activation_identity() {
  ActivationIdentity identity;
  identity.user_sid = current_user_sid();
  TAVRIN_ASSIGN_OR_RETURN(identity.executable_path, executable_of(0));
  TAVRIN_ASSIGN_OR_RETURN(identity.session_id, process_session_id(0));
  return identity;
}

Result<fs::path> activation_socket_path(std::string_view instance_key) {
  // In the data folder, not in XDG_RUNTIME_DIR: two starts that share the data must meet here even when
  // only one of them was given that variable (a start from a bare environment ran beside the first).
  TAVRIN_ASSIGN_OR_RETURN(fs::path root, app_data_root());
  const fs::path dir = root / "runtime";
  TAVRIN_RETURN_IF_ERROR(make_private_dir(dir), "prepare the runtime folder");
  return dir / fmt::format("activation-{}.sock", instance_key.substr(0, 32));
}

Result<pid_t> ActivationConnection::peer_pid() const {
  bool ok = false;
  ucred cred = peer_credentials(fd_.get(), ok);
  if (!ok) return fail(errno_error("read the activation peer", errno));
  return cred.pid;
}

Result<uid_t> ActivationConnection::peer_uid() const {
  bool ok = false;
  ucred cred = peer_credentials(fd_.get(), ok);
  if (!ok) return fail(errno_error("read the activation peer", errno));
  return cred.uid;
}

Result<size_t> ActivationConnection::read_some(std::byte* data, size_t size, Deadline deadline) {
  for (;;) {
    ssize_t n = ::recv(fd_.get(), data, size, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(errno_error("read", errno));
    TAVRIN_RETURN_IF_ERROR(wait_ready(fd_.get(), POLLIN, deadline, *clock_));
  }
}

Status ActivationConnection::read_exact(std::byte* data, size_t size, Deadline deadline) {
  size_t done = 0;
  while (done < size) {
    TAVRIN_ASSIGN_OR_RETURN(size_t n, read_some(data + done, size - done, deadline));
    if (n == 0) return fail("unexpected end of file", "unexpected_eof");
    done += n;
  }
  return {};
}

Status ActivationConnection::write_all(const std::byte* data, size_t size, Deadline deadline) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::send(fd_.get(), data + done, size - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return fail("failed to write whole buffer", "write_zero");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(errno_error("write", errno));
    TAVRIN_RETURN_IF_ERROR(wait_ready(fd_.get(), POLLOUT, deadline, *clock_));
  }
  return {};
}

Result<std::optional<ActivationConnection>> ActivationServer::accept(std::chrono::milliseconds timeout) {
  auto deadline = clock_->monotonic_now() + timeout;
  for (;;) {
    int fd = ::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return std::optional<ActivationConnection>(ActivationConnection(UniqueFd(fd), clock_));
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(errno_error("accept", errno));
    auto ready = wait_ready(listen_fd_.get(), POLLIN, deadline, *clock_);
    if (!ready) {
      if (ready.error().code() == "timed_out") return std::optional<ActivationConnection>();
      return fail(ready.error());
    }
  }
}

Task<Status> ActivationServer::wait_for_client() const {
  namespace asio = boost::asio;
  // A duplicate for the reactor, so closing the watcher never closes the listening socket.
  int watched = ::fcntl(listen_fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (watched < 0) co_return fail(errno_error("watch the activation socket", errno));
  asio::posix::stream_descriptor watcher(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  watcher.assign(watched, ec);
  if (ec) {
    ::close(watched);
    co_return fail(fmt::format("watch the activation socket: {}", ec.message()));
  }
  auto [waited] = co_await watcher.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
  if (waited == asio::error::operation_aborted) throw boost::system::system_error(waited);
  if (waited) co_return fail(fmt::format("wait for an activation client: {}", waited.message()));
  co_return Status{};
}

Result<std::optional<ActivationServer>> acquire_activation_socket(const fs::path& path,
                                                                  std::shared_ptr<const Clock> clock) {
  // The folder is what keeps other users away from the socket: it must be ours and closed to others.
  fs::path folder = path.parent_path();
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return fail(errno_error(folder.string(), errno));
  TAVRIN_RETURN_IF_ERROR(check_private(dir.get(), PathKind::directory), folder.string());
  TAVRIN_ASSIGN_OR_RETURN(sockaddr_un address, socket_address(path, dir.get()));

  // An owner that ends removes the lock file while it still holds the lock, so a lock taken on a file
  // that is no longer at the path counts for nothing: take the one that is there now.
  UniqueFd lock;
  for (int attempt = 0;; ++attempt) {
    TAVRIN_ASSIGN_OR_RETURN(lock, open_lock_file(lock_path_for(path), LockOpen::create));
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return std::optional<ActivationServer>();
      return fail(errno_error("lock the activation socket", errno));
    }
    struct stat held {};
    struct stat at_path {};
    if (::fstat(lock.get(), &held) != 0) return fail(errno_error("lock the activation socket", errno));
    if (::lstat(lock_path_for(path).c_str(), &at_path) == 0 && held.st_dev == at_path.st_dev &&
        held.st_ino == at_path.st_ino) {
      break;
    }
    if (attempt == 8) return fail("lock the activation socket: the lock file keeps changing", "busy");
  }
  // Holding the lock, any socket file left here belongs to an owner that has ended.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(errno_error(path.string(), errno));
  UniqueFd listen_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listen_fd) return fail(errno_error("create the activation socket", errno));
  if (::bind(listen_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return fail(errno_error(fmt::format("bind {}", path.string()), errno));
  if (::chmod(path.c_str(), 0600) != 0) return fail(errno_error(path.string(), errno));
  if (::listen(listen_fd.get(), 8) != 0) return fail(errno_error("listen", errno));
  return std::optional<ActivationServer>(ActivationServer(std::move(lock), std::move(listen_fd), path, std::move(clock)));
}

ActivationServer& ActivationServer::operator=(ActivationServer&& other) noexcept {
  if (this != &other) {
    remove_files();
    lock_fd_ = std::move(other.lock_fd_);
    listen_fd_ = std::move(other.listen_fd_);
    path_ = std::move(other.path_);
    clock_ = std::move(other.clock_);
  }
  return *this;
}

ActivationServer::~ActivationServer() { remove_files(); }

void ActivationServer::remove_files() noexcept {
  if (!lock_fd_) return;  // moved from
  // The socket first, so that a start that finds no socket finds no lock either once it looks again;
  // both while the lock is held, so no new owner's files are touched.
  listen_fd_.reset();
  (void)::unlink(path_.c_str());
  (void)::unlink(lock_path_for(path_).c_str());
  lock_fd_.reset();
}

Result<ActivationConnection> connect_activation_socket(const fs::path& path, std::chrono::milliseconds timeout,
                                                       std::shared_ptr<const Clock> clock) {
  UniqueFd folder;
  if (!fits_socket_address(path)) {
    folder = UniqueFd(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) {
      const int err = errno;
      Error error = errno_error(fmt::format("connect {}", path.string()), err);
      if (err == ENOENT) error.set_code("not_found");
      return fail(std::move(error));
    }
  }
  TAVRIN_ASSIGN_OR_RETURN(sockaddr_un address, socket_address(path, folder ? folder.get() : -1));
  auto deadline = clock->monotonic_now() + timeout;
  for (;;) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail(errno_error("create socket", errno));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      int flags = ::fcntl(fd.get(), F_GETFL);
      ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
      return ActivationConnection(std::move(fd), std::move(clock));
    }
    int err = errno;
    if (err == EINTR) continue;
    bool starting_owner = (err == ENOENT || err == ECONNREFUSED) && owner_present(path);
    if (!starting_owner && err != EAGAIN) {
      Error error = errno_error(fmt::format("connect {}", path.string()), err);
      if (err == ENOENT || err == ECONNREFUSED) error.set_code("not_found");
      return fail(std::move(error));
    }
    if (clock->monotonic_now() + std::chrono::milliseconds(20) > deadline)
      return fail("Tavrin activation timed out", "timed_out");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Status verify_activation_peer(const ActivationConnection& connection, const ActivationIdentity& self) {
  bool ok = false;
  ucred cred = peer_credentials(connection.fd(), ok);
  if (!ok) return fail(errno_error("read the activation peer", errno));
  // The user first: /proc of another user's process may not even be readable.
  if (fmt::format("uid:{}", cred.uid) != self.user_sid) return fail(untrusted());
  auto executable = executable_of(cred.pid);
  if (!executable || *executable != self.executable_path) return fail(untrusted());
  TAVRIN_ASSIGN_OR_RETURN(uint32_t session, process_session_id(cred.pid));
  if (session != self.session_id) return fail(untrusted());
  TAVRIN_ASSIGN_OR_RETURN(std::string sid, process_user_sid(cred.pid));
  if (sid != self.user_sid) return fail(untrusted());
  return {};
}

}  // namespace tavrin::platform
