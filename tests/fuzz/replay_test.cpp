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

// One test per target, named after it, registered once every target has registered itself.
class KeptInputs : public ::testing::Test {
 public:
  KeptInputs(std::string name, TargetFn fn) : name_(std::move(name)), fn_(fn) {}
  void TestBody() override {
    EXPECT_TRUE(std::filesystem::is_directory(fuzz_dir() / "corpus" / name_)) << "no seed corpus";
    static const std::uint8_t empty = 0;
    EXPECT_EQ(fn_(&empty, 0), 0);
    for (const auto& file : kept_inputs(name_)) {
      SCOPED_TRACE(file.string());
      std::ifstream in(file, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(fn_(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
    }
  }

 private:
  std::string name_;
  TargetFn fn_;
};

}  // namespace

void register_replay_tests() {
  for (const auto& [name, fn] : registry()) {
    ::testing::RegisterTest("FuzzReplayTest", name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                            [name = name, fn = fn]() -> ::testing::Test* { return new KeptInputs(name, fn); });
  }
}

}  // namespace tavrin::fuzz

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  tavrin::fuzz::register_replay_tests();
  return RUN_ALL_TESTS();
}
