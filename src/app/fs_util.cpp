#include "app/fs_util.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "core/crypto.hpp"
#include "platform/atomic_replace.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::app {

Status replace_file_via_temp(const std::filesystem::path& path, std::string_view text) {
  const std::filesystem::path dir = path.parent_path();
  std::filesystem::path temp;
  platform::UniqueFd fd;
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    TAVRIN_ASSIGN_OR_RETURN(std::string suffix, random_name(6), "name a temporary file beside " + path.string());
    temp = dir / (".tmp" + suffix);
    fd = platform::UniqueFd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd && errno != EEXIST) return fail(errno_error("create " + temp.string(), errno));
  }
  if (!fd) return fail("create " + temp.string() + ": no free temporary name");
  auto discard = [&temp] {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
  };
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      discard();
      return fail(errno_error("write " + temp.string(), err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (auto flushed = platform::flush_file(fd.get()); !flushed) {
    discard();
    return flushed;
  }
  fd.reset();
  if (auto replaced = platform::replace_file_atomically(temp, path); !replaced) {
    discard();
    return fail("failed to persist temporary file: " + replaced.error().what());
  }
  return {};
}

}  // namespace tavrin::app
