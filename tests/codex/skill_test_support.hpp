// Writing small skill trees for the skill library tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace tavrin::codex::test_files {

inline void write(const std::filesystem::path& file, const std::string& text = "---\nname: x\n---\n") {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

}  // namespace tavrin::codex::test_files
