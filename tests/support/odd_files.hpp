// What may sit where the program expects one of its own files: a FIFO (opening it waits for a writer),
// a symbolic link, a folder and a sparse file far over any cap. Readers must answer at once for each.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavrin::test {

enum class OddFile { fifo, link, folder, large };

inline std::string odd_file_name(OddFile kind) {
  switch (kind) {
    case OddFile::fifo: return "fifo";
    case OddFile::link: return "link";
    case OddFile::folder: return "folder";
    case OddFile::large: return "large";
  }
  return "?";
}

inline const std::vector<OddFile>& odd_files() {
  static const std::vector<OddFile> all = {OddFile::fifo, OddFile::link, OddFile::folder, OddFile::large};
  return all;
}

// Puts `kind` at `path` (replacing what is there). The link points at a regular file beside it holding
// `link_target_text`, so a reader that follows links would find something to read.
inline void make_odd_file(const std::filesystem::path& path, OddFile kind, const std::string& link_target_text = "") {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  fs::remove_all(path, ec);
  switch (kind) {
    case OddFile::fifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
      break;
    case OddFile::link: {
      const fs::path target = path.parent_path() / (path.filename().string() + ".link-target");
      std::ofstream(target, std::ios::binary) << link_target_text;
      fs::create_symlink(target, path);
      break;
    }
    case OddFile::folder:
      fs::create_directory(path);
      break;
    case OddFile::large:
      std::ofstream(path, std::ios::binary) << link_target_text;
      fs::resize_file(path, std::uintmax_t{1} << 30);  // sparse: no disk space used
      break;
  }
}

}  // namespace tavrin::test
