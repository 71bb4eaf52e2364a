// An owned file descriptor: closed when the owner goes away, movable, never copied.
// Every descriptor the platform layer hands out travels in one of these.
#pragma once

#include <utility>

namespace tavrin::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  // Gives up ownership without closing.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the current descriptor (if any) and takes `fd`.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// Marks every descriptor from `first` up close-on-exec, so an exec passes on the three standard streams
// (and any other below `first`) alone, whichever thread or library opened the others without the flag.
// Async-signal-safe: a forked child may call it.
void close_descriptors_on_exec(unsigned first = 3) noexcept;

}  // namespace tavrin::platform
