// A folder of one fuzz target in this process alone (under /dev/shm when there is one), removed with
// everything in it when the process ends. A destructor rather than an atexit handler: a handler that
// a function-local static registers while it is being built runs after that static is destroyed.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tavrin::fuzz {

class ScratchFolder {
 public:
  explicit ScratchFolder(std::string_view name) {
    namespace fs = std::filesystem;
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    path_ = base / ("tavrin-fuzz-" + std::string(name) + "-" + std::to_string(::getpid()));
    fs::create_directories(path_);
  }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tavrin::fuzz
