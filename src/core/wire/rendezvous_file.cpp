#include "core/wire/rendezvous_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

namespace tavrin::wire {

Result<std::string> read_rendezvous_text(const std::filesystem::path& path) {
  // Without waiting: a FIFO in the file's place must be refused, not read until some writer appears.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) return fail("a symbolic link is not followed");
    return fail(std::strerror(err));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return fail(std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  // Another account's file (or one any account may rewrite) would hand the browser to their endpoint.
  if (st.st_uid != ::geteuid()) return fail("owned by another account");
  if ((st.st_mode & S_IWOTH) != 0) return fail("writable by every account");
  if (static_cast<std::uintmax_t>(st.st_size) > kRendezvousFileCap) return fail(std::strerror(EFBIG));
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    if (got == 0) break;
    // A file that grows while read is held to the cap too.
    if (text.size() + static_cast<std::size_t>(got) > kRendezvousFileCap) return fail(std::strerror(EFBIG));
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

std::string without_quoted_token(std::string_view parser_message) {
  constexpr std::string_view kLastRead = "; last read: '";
  const std::size_t at = parser_message.find(kLastRead);
  if (at == std::string_view::npos) return std::string(parser_message);
  std::string out(parser_message.substr(0, at));
  // What the parser expected instead is its own token name, kept.
  constexpr std::string_view kExpected = "'; expected ";
  if (const std::size_t expected = parser_message.rfind(kExpected);
      expected != std::string_view::npos && expected >= at + kLastRead.size()) {
    out += parser_message.substr(expected + 1);
  }
  return out;
}

Result<RendezvousRecord> parse_rendezvous_text(std::string_view text) {
  // The library's reader keeps its own stack, and the text is small: nesting costs no recursion here.
  nlohmann::json rendezvous;
  try {
    rendezvous = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return fail("parse rendezvous: " + without_quoted_token(e.what()));
  }
  auto member = [&](const char* name) -> const nlohmann::json* {
    if (!rendezvous.is_object()) return nullptr;
    auto found = rendezvous.find(name);
    return found == rendezvous.end() ? nullptr : &*found;
  };
  const nlohmann::json* version = member("v");
  if (version == nullptr || !version->is_number_unsigned() || version->get<std::uint64_t>() != 2) {
    return fail("Unsupported hub protocol; restart Tavrin");
  }
  const nlohmann::json* port = member("port");
  if (port == nullptr || !port->is_number_unsigned()) return fail("rendezvous missing port");
  const nlohmann::json* secret = member("secret");
  if (secret == nullptr || !secret->is_string()) return fail("rendezvous missing secret");
  const std::uint64_t number = port->get<std::uint64_t>();
  if (number < 1 || number > 65535) return fail("Invalid hub port");
  return RendezvousRecord{static_cast<std::uint16_t>(number), secret->get<std::string>()};
}

}  // namespace tavrin::wire
