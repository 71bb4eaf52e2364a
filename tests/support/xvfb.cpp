#include "support/xvfb.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "support/peer.hpp"
#include "support/run_program.hpp"

extern char** environ;

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

// Whether an X server accepts connections on display `n`: at its socket file, or at the abstract socket of
// the same name, which a server in another network namespace does not share but one here may hold alone.
bool server_answers(int n) {
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
  for (bool abstract : {false, true}) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;  // cannot tell: not free
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t at = abstract ? 1 : 0;
    std::memcpy(address.sun_path + at, path.data(), path.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + path.size() + (abstract ? 0 : 1));
    const bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    ::close(fd);
    if (answered) return true;
  }
  return false;
}

// The process id the lock file open at `fd` names, or none when it names none.
std::optional<pid_t> lock_holder(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return std::nullopt;
  long pid = 0;
  if (std::sscanf(text, "%ld", &pid) != 1 || pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Whether `path` is still the file open at `fd`.
bool still_named(const fs::path& path, int fd) {
  struct stat named{}, open{};
  return ::stat(path.c_str(), &named) == 0 && ::fstat(fd, &open) == 0 && named.st_dev == open.st_dev &&
         named.st_ino == open.st_ino;
}

// A new lock for `lock`, beside it under a name of this thread's own: this process's id written whole, and
// flocked before anyone can see it; -1 when it cannot be made.
int new_lock_file(const fs::path& temporary) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0444);
    if (fd < 0) {
      if (errno != EEXIST) return -1;
      ::unlink(temporary.c_str());  // left by a thread of the same number in a process that is gone
      continue;
    }
    char text[16];
    const int length = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(::getpid()));
    if (::write(fd, text, static_cast<std::size_t>(length)) != length || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      ::unlink(temporary.c_str());
      return -1;
    }
    return fd;
  }
  return -1;
}

enum class Taken { yes, held, again };

// Puts the new lock at `fd` (named `temporary`) in place as `lock`: where there is none, or over one whose
// claim is over (no flock on it, its process gone).
Taken put_in_place(const fs::path& temporary, const fs::path& lock) {
  if (::link(temporary.c_str(), lock.c_str()) == 0) return Taken::yes;
  if (errno != EEXIST) return Taken::held;
  const int old = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (old < 0) return errno == ENOENT ? Taken::again : Taken::held;
  Taken taken = Taken::held;
  // A live claim keeps its flock; an X server keeps no flock but lives. Whoever gets the flock of a stale
  // lock is the one that replaces it; the others see it held.
  if (::flock(old, LOCK_EX | LOCK_NB) == 0) {
    const std::optional<pid_t> holder = lock_holder(old);
    if (!still_named(lock, old)) {
      taken = Taken::again;
    } else if (holder && !process_alive(*holder)) {
      taken = ::rename(temporary.c_str(), lock.c_str()) == 0 ? Taken::yes : Taken::held;
    }
  }
  ::close(old);
  return taken;
}

}  // namespace

std::optional<DisplayClaim> DisplayClaim::take(const Places& places) {
  for (int n = places.first; n < places.end; ++n) {
    if (server_answers(n)) continue;
    const fs::path lock = places.lock_dir / (".X" + std::to_string(n) + "-lock");
    const fs::path temporary = places.lock_dir / (".tavrin-X" + std::to_string(n) + "-lock." + std::to_string(::getpid()) +
                                                  "." + std::to_string(::gettid()));
    const int fd = new_lock_file(temporary);
    if (fd < 0) continue;
    Taken taken = Taken::again;
    for (int attempt = 0; attempt < 3 && taken == Taken::again; ++attempt) taken = put_in_place(temporary, lock);
    ::unlink(temporary.c_str());  // a link or a rename left the lock under its own name
    if (taken == Taken::yes) {
      DisplayClaim claim(n, lock, fd);
      // A server that keeps no lock may have come up meanwhile.
      if (!server_answers(n)) return claim;
      continue;
    }
    ::close(fd);
  }
  return std::nullopt;
}

DisplayClaim::~DisplayClaim() { release(); }

DisplayClaim::DisplayClaim(DisplayClaim&& other) noexcept
    : number_(other.number_), lock_(std::move(other.lock_)), fd_(std::exchange(other.fd_, -1)) {}

DisplayClaim& DisplayClaim::operator=(DisplayClaim&& other) noexcept {
  if (this != &other) {
    release();
    number_ = other.number_;
    lock_ = std::move(other.lock_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void DisplayClaim::release() {
  if (fd_ < 0) return;
  // Removed while still flocked, and only when the name is still this claim's lock.
  if (still_named(lock_, fd_)) ::unlink(lock_.c_str());
  ::close(fd_);
  fd_ = -1;
}

std::optional<std::string> Xvfb::missing() { return missing_program({{"Xvfb", "xvfb"}, {"xdotool", "xdotool"}}); }

Xvfb::Xvfb(const std::string& screen, const DisplayClaim::Places& places, const std::vector<std::string>& options) {
  DisplayClaim::Places from = places;
  // A display another server took between the claim and the start (one that keeps no lock) makes Xvfb
  // stop at once; the next free display is tried then.
  for (int attempt = 0; attempt < 8 && display_.empty(); ++attempt) {
    std::optional<DisplayClaim> claim = DisplayClaim::take(from);
    if (!claim) return;
    from.first = claim->number() + 1;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Xvfb writes the display number to descriptor 3 once it accepts clients. The lock is the claim's: Xvfb
    // would take this process's lock for another server's.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // -noreset: by default the server resets whenever its last client leaves, dropping the connections
    // being made then; another run's look for a free display (a connection opened and closed at once) is
    // such a last client while this test's own programs are still connecting.
    std::vector<std::string> args{"Xvfb", ":" + std::to_string(claim->number()), "-nolock", "-noreset", "-displayfd",
                                  "3", "-nolisten", "tcp", "-screen", "0", screen};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::optional<std::string> line;
    if (pid > 0) {
      std::string pending;
      if (auto read = read_line(fds[0], pending)) line = *read;
    }
    ::close(fds[0]);
    if (pid <= 0) return;
    if (!line) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
      continue;
    }
    pid_ = pid;
    display_ = ":" + *line;
    claim_ = std::move(claim);
  }
}

Xvfb::~Xvfb() { stop(SIGTERM); }

void Xvfb::kill() { stop(SIGKILL); }

std::optional<std::string> Xvfb::ended() {
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
  pid_ = -1;
  claim_.reset();
  if (WIFSIGNALED(status)) return "Xvfb ended by signal " + std::to_string(WTERMSIG(status));
  return "Xvfb ended with status " + std::to_string(WEXITSTATUS(status));
}

void Xvfb::stop(int signal) {
  if (pid_ <= 0) return;
  ::kill(pid_, signal);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  // The claim goes after the server: the display is free only once nothing answers on it.
  claim_.reset();
}

bool Xvfb::key(const std::string& keys) const {
  return run_program("/usr/bin/env", {"xdotool", "key", keys}, {{"DISPLAY", display_}}).status == 0;
}

}  // namespace tavrin::test
