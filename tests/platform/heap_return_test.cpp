#include "platform/heap_return.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/manual_clock.hpp"

namespace tavrin::platform {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t MiB = std::size_t{1} << 20;

// One look of the owner: the wall time since the last look, the CPU the process used in it and its
// resident memory then; `after_trim` is what a trim leaves when this look asks for one.
struct Look {
  std::chrono::milliseconds wall;
  std::chrono::milliseconds cpu;
  std::size_t resident_mib;
  std::size_t after_trim_mib = 0;
};

struct Case {
  std::string name;
  std::vector<Look> looks;  // the first look only takes its readings
  std::vector<bool> trims;  // the answer of each look after the first
};

TEST(HeapReturnPolicy, TrimsOnceWhenGrowthFromABurstHasCalmedDown) {
  // Calm under 10 % of one core (500 ms of CPU in a 5 s stretch); a trim once 8 MiB were added.
  const std::vector<Case> cases = {
      {"an idle program never trims", {{0ms, 0ms, 20}, {5s, 10ms, 21}, {5s, 0ms, 20}, {5s, 100ms, 22}}, {false, false, false}},
      {"growth is given back once calm, and once",
       {{0ms, 0ms, 20}, {5s, 20ms, 40, 24}, {5s, 20ms, 24}, {5s, 20ms, 25}},
       {true, false, false}},
      {"steady load waits for its end",
       {{0ms, 0ms, 20}, {5s, 4s, 60}, {5s, 4s, 70}, {5s, 4s, 70}, {5s, 0ms, 70, 25}},
       {false, false, false, true}},
      {"the load at the threshold is not calm", {{0ms, 0ms, 20}, {5s, 500ms, 40}, {5s, 499ms, 40, 22}}, {false, true}},
      {"growth under the minimum is left", {{0ms, 0ms, 20}, {5s, 0ms, 27}, {5s, 0ms, 27}}, {false, false}},
      {"memory a trim could not give back asks for no second trim",
       {{0ms, 0ms, 20}, {5s, 0ms, 40, 39}, {5s, 0ms, 40}, {5s, 0ms, 46}, {5s, 0ms, 47, 30}},
       {true, false, false, true}},
      {"memory given back by itself lowers the mark",
       {{0ms, 0ms, 30}, {5s, 0ms, 22}, {5s, 0ms, 31, 22}},
       {false, true}},
      // A late look spreads the same CPU over more wall time: it is the share of a core that counts.
      {"a late look weighs its CPU by the time it covers", {{0ms, 0ms, 20}, {50s, 3s, 40, 21}}, {true}},
      {"two looks at once say nothing", {{0ms, 0ms, 20}, {0ms, 0ms, 40}, {5s, 0ms, 40, 21}}, {false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ManualClock clock;
    HeapReturnPolicy policy(clock, {.tick = 5s, .busy_per_mille = 100, .min_growth = 8 * MiB});
    std::chrono::nanoseconds cpu{7s};  // what the process used before the owner first looked
    std::vector<bool> trims;
    for (std::size_t i = 0; i < c.looks.size(); ++i) {
      const Look& look = c.looks[i];
      clock.advance(look.wall);
      cpu += look.cpu;
      const bool trim = policy.should_trim({.cpu_total = cpu, .resident_anonymous = look.resident_mib * MiB});
      if (trim) policy.trimmed(look.after_trim_mib * MiB);
      if (i == 0) {
        EXPECT_FALSE(trim) << "the first look only takes its readings";
      } else {
        trims.push_back(trim);
      }
    }
    EXPECT_EQ(trims, c.trims);
  }
}

TEST(HeapReturn, ReadingFollowsTheProcessMemoryAndCpu) {
  const HeapReading before = read_heap_reading();
  EXPECT_GT(before.resident_anonymous, 0u);
  std::vector<char> touched(64 * MiB);
  std::fill(touched.begin(), touched.end(), 'x');
  const HeapReading grown = read_heap_reading();
  EXPECT_GE(grown.resident_anonymous, before.resident_anonymous + 48 * MiB);
  EXPECT_GT(grown.cpu_total, before.cpu_total) << "touching 64 MiB takes CPU time";
  EXPECT_EQ(touched[touched.size() / 2], 'x');
}

// A sanitizer's allocator, when one serves malloc, and whether it can hand its free pages back.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));
extern "C" void __sanitizer_purge_allocator() __attribute__((weak));

TEST(HeapReturn, TrimGivesBackThePagesABurstFreed) {
  if (__sanitizer_get_current_allocated_bytes != nullptr && __sanitizer_purge_allocator == nullptr) {
    GTEST_SKIP() << "this sanitizer's allocator keeps its free pages for good";
  }
  const std::size_t start = read_heap_reading().resident_anonymous;
  // A burst of small blocks on a thread that then ends, like a blocking job's; a block made after them
  // and kept keeps glibc from shrinking its heap at the frees, where it can.
  void* kept = nullptr;
  std::thread burst([&kept] {
    std::vector<void*> blocks;
    for (std::size_t made = 0; made < 64 * MiB; made += 4096) {
      blocks.push_back(std::malloc(4096));
      std::fill_n(static_cast<char*>(blocks.back()), 4096, 'x');
    }
    kept = std::malloc(64);
    for (void* block : blocks) std::free(block);
  });
  burst.join();
  (void)trim_heap();  // whether glibc's own trim released pages differs between the builds
  const std::size_t after = read_heap_reading().resident_anonymous;
  std::free(kept);
  // What stays is bookkeeping: an address sanitizer's shadow of the burst is an eighth of it.
  EXPECT_LT(after, start + 32 * MiB) << "start " << start / MiB << " MiB, after the trim " << after / MiB << " MiB";
}

}  // namespace
}  // namespace tavrin::platform
