// Replays every kept fuzz input through its target in the ordinary build: the seed corpus and the inputs
// that once broke a target, so a mended fault stays mended without clang.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz/fuzz_target.hpp"

namespace tavrin::fuzz {

namespace {

std::map<std::string, TargetFn>& registry() {
  static std::map<std::string, TargetFn> targets;
  return targets;
}

std::filesystem::path fuzz_dir() {
  const char* source = std::getenv("TAVRIN_SOURCE_DIR");
  return std::filesystem::path(source ? source : ".") / "tests" / "fuzz";
}

std::vector<std::filesystem::path> kept_inputs(const std::string& target) {
  std::vector<std::filesystem::path> files;
  for (const char* kind : {"corpus", "regressions"}) {
    const auto dir = fuzz_dir() / kind / target;
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

bool register_target(const char* name, TargetFn fn) {
  registry().emplace(name, fn);
  return true;
}

namespace {

TEST(FuzzReplayTest, EveryTargetHasASeedCorpus) {
  ASSERT_FALSE(registry().empty());
  for (const auto& [name, fn] : registry()) {
    EXPECT_TRUE(std::filesystem::is_directory(fuzz_dir() / "corpus" / name)) << name;
  }
}

TEST(FuzzReplayTest, KeptInputsPassEveryTarget) {
  for (const auto& [name, fn] : registry()) {
    SCOPED_TRACE(name);
    static const std::uint8_t empty = 0;
    EXPECT_EQ(fn(&empty, 0), 0);
    for (const auto& file : kept_inputs(name)) {
      SCOPED_TRACE(file.string());
      std::ifstream in(file, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(fn(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
    }
  }
}

}  // namespace
}  // namespace tavrin::fuzz
