// tavrin-nmhost: started by Chrome or Edge for the companion extension's native port. It reads the hub's
// port and secret from the rendezvous file, runs the sealed handshake, says hello as the browser relay and
// then relays native messages (stdin/stdout, u32 little-endian lengths) to and from sealed hub frames on
// three threads: the main thread waits for the first relay to stop, then wakes the other (which may be
// blocked reading standard input for good: a signal ends that read) and joins both before it exits.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/wire/sealed_envelope.hpp"
#include "core/wire/browser_frames.hpp"
#include "core/wire/rendezvous_file.hpp"

namespace fs = std::filesystem;
namespace wire = tavrin::wire;

namespace {

// How long the handshake may wait on the hub. TAVRIN_NMHOST_HANDSHAKE_MS (1 to 60000) shortens or
// lengthens it, so that a silent hub can be met without waiting the full time.
struct NmhostTimings {
  std::chrono::milliseconds handshake{5000};
};

constexpr std::size_t kNativeMessageCap = 16u * 1024 * 1024;
// Chromium closes the port on a host message over 1 MiB, so such a frame is dropped, not relayed.
constexpr std::size_t kBrowserMessageCap = 1024u * 1024;
constexpr std::uintmax_t kLogRotateBytes = 1024u * 1024;

std::string errno_text(int errnum = errno) { return std::strerror(errnum); }

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { extra = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { extra = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { extra = 3; cp = c & 0x07; }
    else return false;
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (next & 0x3F);
    }
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] == '\0' || !valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// The profile folder: $HOME, else the password database entry.
std::optional<fs::path> profile_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return fs::path(home);
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return fs::path(found->pw_dir);
}

void nmhost_log(const std::string& message) {
  const std::string console = "[nmhost] " + message + "\n";
  (void)!::write(STDERR_FILENO, console.data(), console.size());
  const auto profile = profile_dir();
  if (!profile) return;
  const fs::path folder = *profile / ".tavrin";
  std::error_code ignored;
  fs::create_directories(*profile, ignored);
  ::mkdir(folder.c_str(), 0700);
  const fs::path log = folder / "nmhost.log";
  struct stat info{};
  if (::lstat(log.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
      static_cast<std::uintmax_t>(info.st_size) >= kLogRotateBytes) {
    const fs::path old = folder / "nmhost.log.old";
    ::rename(log.c_str(), old.c_str());
  }
  // A FIFO in the log's place must not hold the host: it is left unwritten.
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return;
  }
  const std::string line = std::to_string(::getpid()) + " " + message + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

[[noreturn]] void exit_with(const std::string& error) {
  nmhost_log("exit: " + error);
  std::_Exit(1);
}

enum class ReadEnd { ok, clean_end, failed };

// Waits until `fd` is ready for `events` or `stop` (an eventfd, -1 for none) is signalled: false once
// stopped. A relay waits here rather than in read or write, so that the main thread can end it.
bool ready_unless_stopped(int fd, short events, int stop) {
  if (stop < 0) return true;
  std::array<pollfd, 2> waits{pollfd{fd, events, 0}, pollfd{stop, POLLIN, 0}};
  while (::poll(waits.data(), waits.size(), -1) < 0) {
    if (errno != EINTR) return false;
  }
  // A hung-up or failed file is left to the read or write that follows, which says what went wrong.
  return waits[1].revents == 0;
}

// Reads exactly `size` bytes; a clean end is one before the first byte. A signalled `stop` ends the
// read as a clean end.
ReadEnd read_exact(int fd, void* data, std::size_t size, std::string* error = nullptr, int stop = -1) {
  auto* at = static_cast<std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < size) {
    if (!ready_unless_stopped(fd, POLLIN, stop)) {
      if (error) *error = "stopped";
      return done == 0 ? ReadEnd::clean_end : ReadEnd::failed;
    }
    const ssize_t got = ::read(fd, at + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Only the handshake reads under a socket time-out.
      if (error) *error = errno == EAGAIN || errno == EWOULDBLOCK ? "timed out waiting for the hub" : errno_text();
      return ReadEnd::failed;
    }
    if (got == 0) {
      if (error) *error = "unexpected end of stream";
      return done == 0 ? ReadEnd::clean_end : ReadEnd::failed;
    }
    done += static_cast<std::size_t>(got);
  }
  return ReadEnd::ok;
}

// Where a write goes. The hub's socket is written blocking, since shutting it down ends the wait, and
// without the broken-pipe signal, so that a hub gone away ends the relay with its line. Standard output is
// written first without waiting; only a full pipe is waited on, with the stop signal.
enum class Sink { hub, browser };

// Whether a browser write may be tried without waiting (false once the pipe refuses the flag).
struct BrowserOutput {
  bool without_waiting = true;
};

ssize_t put_some(int fd, iovec* parts, int count, Sink sink, BrowserOutput* output, int stop) {
  if (sink == Sink::hub) {
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<std::size_t>(count);
    return ::sendmsg(fd, &message, MSG_NOSIGNAL);
  }
  if (output != nullptr && output->without_waiting) {
    const ssize_t put = ::pwritev2(fd, parts, count, -1, RWF_NOWAIT);
    if (put >= 0 || errno != EOPNOTSUPP) return put;
    output->without_waiting = false;
  }
  if (!ready_unless_stopped(fd, POLLOUT, stop)) {
    errno = ECANCELED;
    return -1;
  }
  return ::writev(fd, parts, count);
}

// Writes every byte of the two pieces, in order, with as few system calls as the file takes.
bool write_all(int fd, std::string_view head, std::string_view rest, std::string* error = nullptr, int stop = -1,
               Sink sink = Sink::hub, BrowserOutput* output = nullptr) {
  std::array<iovec, 2> parts{};
  std::size_t count = 0;
  for (std::string_view piece : {head, rest}) {
    if (!piece.empty()) parts[count++] = iovec{const_cast<char*>(piece.data()), piece.size()};
  }
  std::size_t first = 0;
  while (first < count) {
    const ssize_t put = put_some(fd, parts.data() + first, static_cast<int>(count - first), sink, output, stop);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && sink == Sink::browser) {
      // The pipe is full: wait for room (or the stop), then try again.
      if (!ready_unless_stopped(fd, POLLOUT, stop)) {
        if (error) *error = "stopped";
        return false;
      }
      continue;
    }
    if (put <= 0) {
      if (error) *error = errno == ECANCELED ? "stopped" : errno_text();
      return false;
    }
    auto left = static_cast<std::size_t>(put);
    while (first < count && left >= parts[first].iov_len) left -= parts[first++].iov_len;
    if (first < count) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
  return true;
}

// One length-prefixed frame, hub or native: nothing at a clean end, an error text otherwise. Only the
// handshake reads this way, a frame exactly, so that nothing the hub sends after it is read here.
struct Frame {
  ReadEnd end = ReadEnd::ok;
  std::string payload;
  std::string error;
};

Frame read_frame(int fd, std::size_t cap) {
  Frame frame;
  wire::FrameHeader header{};
  frame.end = read_exact(fd, header.data(), header.size(), &frame.error);
  if (frame.end != ReadEnd::ok) return frame;
  const std::uint32_t length = wire::frame_length(header);
  if (length > cap) {
    frame.end = ReadEnd::failed;
    frame.error = "frame too large";
    return frame;
  }
  frame.payload.resize(length);
  if (length > 0 && read_exact(fd, frame.payload.data(), length, &frame.error) != ReadEnd::ok) {
    frame.end = ReadEnd::failed;
    if (frame.error.empty()) frame.error = "unexpected end of stream";
  }
  return frame;
}

// The length and the payload in one write.
bool write_frame(int fd, std::string_view payload, std::string* error = nullptr, int stop = -1, Sink sink = Sink::hub,
                 BrowserOutput* output = nullptr) {
  const wire::FrameHeader header = wire::frame_header(static_cast<std::uint32_t>(payload.size()));
  const std::string_view length(reinterpret_cast<const char*>(header.data()), header.size());
  return write_all(fd, length, payload, error, stop, sink, output);
}

// Where a relay's frames come from, and how it waits for them.
enum class Source {
  // Standard input: read blocking; the main thread ends the read with a signal (EINTR) once stopping.
  browser,
  // The hub socket: read blocking, since shutting the socket down ends the wait.
  hub,
};

// Storage past this is given back once its frame is gone: one large message must not pin its buffer.
constexpr std::size_t kKeptCapacity = 1024u * 1024;
constexpr std::size_t kReadRoom = 64u * 1024;

void release_if_large(std::string& buffer) {
  if (buffer.capacity() > kKeptCapacity) std::string().swap(buffer);
}

// The frames of one relay's source, read ahead into storage kept from frame to frame: a frame comes with
// its length in one read, and several that came together are handed out without reading again.
class FrameReader {
 public:
  FrameReader(int fd, Source source, std::size_t cap, int stop, const std::atomic<bool>* stopping = nullptr)
      : fd_(fd), source_(source), cap_(cap), stop_(stop), stopping_(stopping) {}

  // The next payload, a view good until the next call; nothing at a clean end (which `end` tells apart
  // from a failure).
  std::optional<std::string_view> next(ReadEnd& end) {
    if (start_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (buffer_.size() > kKeptCapacity && end_ <= kReadRoom) {
      std::string kept(buffer_.data(), end_);
      buffer_.swap(kept);
    }
    end = fill(sizeof(wire::FrameHeader), true);
    if (end != ReadEnd::ok) return std::nullopt;
    wire::FrameHeader header{};
    std::memcpy(header.data(), buffer_.data(), header.size());
    const std::uint32_t length = wire::frame_length(header);
    if (length > cap_) {
      end = ReadEnd::failed;
      return std::nullopt;
    }
    const std::size_t whole = header.size() + length;
    end = fill(whole, false);
    if (end != ReadEnd::ok) return std::nullopt;
    start_ = whole;
    return std::string_view(buffer_).substr(header.size(), length);
  }

 private:
  // Reads until `wanted` bytes are held. A clean end before the first byte of a frame is one only when
  // `end_allowed`; a signalled stop ends the read as such an end.
  ReadEnd fill(std::size_t wanted, bool end_allowed) {
    while (end_ < wanted) {
      // Room for the whole frame once its length is known (the cap bounds it), and a step past it, so
      // that the next frame's start comes in the same read.
      if (buffer_.size() < std::max(wanted, end_ + kReadRoom)) buffer_.resize(std::max(wanted, end_ + kReadRoom));
      const ssize_t got = read_some(wanted);
      if (got < 0 && errno == EINTR) {
        if (stopping_ != nullptr && stopping_->load()) return ended(end_allowed);
        continue;
      }
      // Input the browser left non-blocking is waited on with the stop signal.
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!ready_unless_stopped(fd_, POLLIN, stop_)) return ended(end_allowed);
        continue;
      }
      if (got < 0) return ReadEnd::failed;
      if (got == 0) return ended(end_allowed);
      end_ += static_cast<std::size_t>(got);
    }
    return ReadEnd::ok;
  }

  // An end before the first byte of a frame is a clean one where one is allowed; else it fails.
  ReadEnd ended(bool end_allowed) const {
    return end_ == 0 && end_allowed ? ReadEnd::clean_end : ReadEnd::failed;
  }

  // One blocking read, without a wait before it. The rest of a hub frame whose length is known comes in
  // one wait.
  ssize_t read_some(std::size_t wanted) {
    char* into = buffer_.data() + end_;
    const std::size_t room = buffer_.size() - end_;
    if (source_ == Source::hub) {
      const bool rest_of_frame = end_ >= sizeof(wire::FrameHeader);
      return ::recv(fd_, into, rest_of_frame ? wanted - end_ : room, rest_of_frame ? MSG_WAITALL : 0);
    }
    return ::read(fd_, into, room);
  }

  int fd_;
  Source source_;
  std::size_t cap_;
  int stop_;
  const std::atomic<bool>* stopping_;
  std::string buffer_;     // read into up to its size; the bytes held are [start_, end_)
  std::size_t start_ = 0;  // the first byte not yet handed over
  std::size_t end_ = 0;
};

// The first reason a relay gives; "channel closed" once both relays are gone without one.
class ShutdownChannel {
 public:
  explicit ShutdownChannel(int senders) : senders_(senders) {}
  void send(std::string reason) {
    std::lock_guard lock(mutex_);
    if (!reason_) reason_ = std::move(reason);
    changed_.notify_all();
  }
  void sender_gone() {
    std::lock_guard lock(mutex_);
    --senders_;
    changed_.notify_all();
  }
  // True once both relays are gone, false after `limit` without.
  bool wait_gone(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return senders_ == 0; });
  }
  std::string wait_first() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return reason_.has_value() || senders_ == 0; });
    return reason_.value_or("channel closed");
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> reason_;  // mutex_
  int senders_;                   // mutex_
};

void set_socket_timeouts(int fd, std::chrono::milliseconds limit) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(limit.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) != 0) {
    exit_with(errno_text());
  }
}

// A relay's reason names only its side: a frame that fails its seal, an oversized message, a read or a write
// that fails all end the connection the same way, and the host's one line says which relay stopped first.
void relay_browser_to_hub(ShutdownChannel& channel, wire::SealedHalf writer, int hub, int stop,
                          const std::atomic<bool>& stopping) {
  FrameReader browser(STDIN_FILENO, Source::browser, kNativeMessageCap, stop, &stopping);
  std::string sealed;
  ReadEnd end = ReadEnd::ok;
  while (const std::optional<std::string_view> message = browser.next(end)) {
    if (!writer.seal_frame(*message, sealed)) break;
    if (!write_all(hub, sealed, {}, nullptr)) break;
    release_if_large(sealed);
  }
  channel.send("browser closed");
  ::close(hub);
  channel.sender_gone();
}

void relay_hub_to_browser(ShutdownChannel& channel, wire::SealedHalf reader, int hub, int stop) {
  FrameReader from_hub(hub, Source::hub, wire::kSealedFrameCap, stop);
  BrowserOutput browser;
  // Opened into storage kept from frame to frame: a file chunk is hundreds of kilobytes.
  std::string plain;
  ReadEnd end = ReadEnd::ok;
  while (const std::optional<std::string_view> frame = from_hub.next(end)) {
    if (!reader.open_into(*frame, plain)) break;
    if (plain.size() > kBrowserMessageCap) {
      nmhost_log("dropping an oversized message for the browser (" + std::to_string(plain.size()) + " bytes)");
      continue;
    }
    if (!write_frame(STDOUT_FILENO, plain, nullptr, stop, Sink::browser, &browser)) break;
  }
  channel.send("hub closed");
  ::close(hub);
  channel.sender_gone();
}

std::shared_ptr<const tavrin::IpcKey> derive_key(const std::string& secret) {
  auto key = tavrin::parse_ipc_key(secret);
  if (!key) exit_with(key.error().message());
  return std::make_shared<const tavrin::IpcKey>(std::move(*key));
}

int nmhost_main(int argc, char** argv, const NmhostTimings& timings) {
  const std::string origin = argc > 1 ? argv[1] : "";
  nmhost_log("start (origin=" + origin + ")");

  fs::path path;
  if (auto from_env = env_value("TAVRIN_WEBCHANNEL_FILE")) {
    path = *from_env;
  } else if (auto profile = profile_dir()) {
    path = *profile / ".tavrin" / "webchannel.json";
  } else {
    exit_with("no home directory");
  }

  auto text = tavrin::wire::read_rendezvous_text(path);
  if (!text) exit_with("read " + path.string() + " (is Tavrin running?): " + text.error().message());
  auto rendezvous = tavrin::wire::parse_rendezvous_text(*text);
  if (!rendezvous) exit_with(rendezvous.error().message());
  const std::uint64_t port = rendezvous->port;
  const std::string secret = rendezvous->secret;
  (void)derive_key(secret);

  const int hub = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (hub < 0) exit_with("connect hub 127.0.0.1:" + std::to_string(port) + ": " + errno_text());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  while (::connect(hub, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno == EINTR) continue;
    exit_with("connect hub 127.0.0.1:" + std::to_string(port) + ": " + errno_text());
  }
  const int on = 1;
  (void)::setsockopt(hub, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  set_socket_timeouts(hub, timings.handshake);

  Frame challenge_frame = read_frame(hub, wire::kChallengeFrameCap);
  if (challenge_frame.end == ReadEnd::clean_end) exit_with("Missing hub challenge");
  if (challenge_frame.end == ReadEnd::failed) exit_with(challenge_frame.error);
  auto hub_challenge = wire::parse_challenge_frame(challenge_frame.payload);
  if (!hub_challenge) {
    exit_with(hub_challenge.error().fault == wire::ChallengeFault::wrong_length ? "Invalid hub challenge length"
                                                                                : "Invalid hub challenge");
  }
  auto host_challenge = wire::random_challenge();
  if (!host_challenge) exit_with(host_challenge.error().message());
  std::string write_error;
  if (!write_frame(hub, wire::challenge_frame_payload(*host_challenge), &write_error)) exit_with(write_error);

  wire::SealedHalf to_hub(derive_key(secret), *hub_challenge, *host_challenge, wire::kPeerDirection);
  wire::SealedHalf from_hub(derive_key(secret), *hub_challenge, *host_challenge, wire::kHubDirection);

  nlohmann::ordered_json hello;
  hello["origin"] = origin;
  hello["host"] = "tavrin-nmhost/0.2";
  // The browser passes an extension's origin; a caller's argument that is not UTF-8 cannot be said in JSON.
  std::string hello_text;
  try {
    hello_text = hello.dump();
  } catch (const nlohmann::json::exception&) {
    exit_with("the origin argument is not valid UTF-8");
  }
  auto sealed_hello = to_hub.seal(hello_text);
  if (!sealed_hello) exit_with(sealed_hello.error().message());
  if (!write_frame(hub, *sealed_hello, &write_error)) exit_with(write_error);
  set_socket_timeouts(hub, std::chrono::milliseconds(0));

  const int reading = ::dup(hub);
  if (reading < 0) exit_with(errno_text());
  const int writing = ::dup(hub);
  if (writing < 0) exit_with("clone hub writer: " + errno_text());

  // A message for the browser (up to 1 MiB) fits the pipe whole, so it leaves in one write rather than
  // in turns with the browser's reads. A pipe that keeps its size is no fault.
  (void)::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, static_cast<int>(kBrowserMessageCap));

  // Signalled once the first relay has stopped: it ends a wait for room on standard output, where the hub
  // socket's shutdown does not reach.
  const int stop = ::eventfd(0, EFD_CLOEXEC);
  if (stop < 0) exit_with("relay stop signal: " + errno_text());
  // Standard input is read without a wait before each read (one system call a message); a read blocked
  // there is ended by this signal, whose handler does nothing, so that the read fails with EINTR.
  struct sigaction interrupt{};
  interrupt.sa_handler = [](int) {};
  sigemptyset(&interrupt.sa_mask);
  if (::sigaction(SIGUSR1, &interrupt, nullptr) != 0) exit_with("relay stop signal: " + errno_text());
  std::atomic<bool> stopping{false};
  ShutdownChannel channel(2);
  std::thread browser_to_hub(relay_browser_to_hub, std::ref(channel), std::move(to_hub), writing, stop,
                             std::cref(stopping));
  std::thread hub_to_browser(relay_hub_to_browser, std::ref(channel), std::move(from_hub), reading, stop);

  const std::string reason = channel.wait_first();
  nmhost_log("shutting down (" + reason + ")");
  ::shutdown(hub, SHUT_RDWR);
  const std::uint64_t one = 1;
  (void)!::write(stop, &one, sizeof one);
  stopping.store(true);
  // A signal that lands just before the read begins is missed, so it goes again until both relays are gone.
  do {
    (void)::pthread_kill(browser_to_hub.native_handle(), SIGUSR1);
  } while (!channel.wait_gone(std::chrono::milliseconds(10)));
  browser_to_hub.join();
  hub_to_browser.join();
  ::close(hub);
  ::close(stop);
  nmhost_log("clean exit");
  return 0;
}

NmhostTimings timings_from_environment() {
  NmhostTimings timings;
  const std::optional<std::string> text = env_value("TAVRIN_NMHOST_HANDSHAKE_MS");
  if (!text || text->size() > 5 || text->find_first_not_of("0123456789") != std::string::npos) return timings;
  const int ms = std::stoi(*text);
  if (ms >= 1 && ms <= 60000) timings.handshake = std::chrono::milliseconds(ms);
  return timings;
}

}  // namespace

int main(int argc, char** argv) {
  // A browser gone from standard output must end the relay and the host with its last log lines and code 0,
  // as a hub gone mid-write does, rather than kill the host by signal.
  ::signal(SIGPIPE, SIG_IGN);
  return nmhost_main(argc, argv, timings_from_environment());
}
