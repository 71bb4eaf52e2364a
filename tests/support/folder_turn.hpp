// Holding a workflow's `.tavrin` folder as another writer does (an exclusive flock on the folder), and
// telling when a thread or process waits for it: a test then changes the files "meanwhile" and releases.
//
//   HeldFolderTurn held(data);
//   std::thread edit([&] { ... });
//   EXPECT_TRUE(eventually([&] { return held.waited_for(); }));
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/unique_fd.hpp"

namespace tavrin::test {

class HeldFolderTurn {
 public:
  explicit HeldFolderTurn(const std::filesystem::path& folder)
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    struct stat st {};
    held_ = fd_ && ::flock(fd_.get(), LOCK_EX) == 0 && ::fstat(fd_.get(), &st) == 0;
    ino_ = st.st_ino;
  }
  bool held() const { return held_; }
  // Whether someone waits for a flock on the folder.
  bool waited_for() const {
    std::ifstream locks("/proc/locks");
    const std::string inode = ":" + std::to_string(ino_) + " ";
    for (std::string line; std::getline(locks, line);) {
      if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos) return true;
    }
    return false;
  }
  void release() { fd_.reset(); }

 private:
  platform::UniqueFd fd_;
  ino_t ino_ = 0;
  bool held_ = false;
};

}  // namespace tavrin::test
