// Giving the heap back to the system after load. glibc's malloc keeps the pages a burst of work freed:
// every arena stays at its high-water mark until something trims it, so a program that served a load
// keeps its peak resident size long after the load is gone. Two things bound that here: a cap on the
// number of arenas, set once at the start of main, and a trim once a burst of work has grown the heap
// and calmed down, decided by HeapReturnPolicy and run by the owner that ticks it (the desktop program).
//
//   platform::bound_heap_arenas();                         // first thing in main
//   auto policy = std::make_shared<HeapReturnPolicy>(real_clock(), HeapReturnSettings{});
//   spawn(executor, run_heap_return(policy), "heap return");
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "core/clock.hpp"
#include "core/runtime.hpp"

namespace tavrin::platform {

// The most malloc arenas the process makes. glibc starts one per thread that meets a locked arena, up
// to eight per core, and each keeps the free memory of its own peak; the runtime's lanes, pool and
// blocking threads would otherwise hold as many peaks as there are threads. Per-thread caches take
// most small allocations without an arena's lock, so a few arenas shared by many threads cost little.
inline constexpr int kHeapArenas = 4;

// Blocks this large or larger are mapped on their own (and unmapped when freed), and an arena's free top
// past it goes back to the system at the free.
inline constexpr std::size_t kHeapBlockThreshold = std::size_t{2} << 20;

// Caps the arenas at kHeapArenas unless MALLOC_ARENA_MAX names another count (a bench compares them
// that way), and fixes the mapping and trim thresholds at kHeapBlockThreshold unless MALLOC_MMAP_THRESHOLD_
// or MALLOC_TRIM_THRESHOLD_ name others. Call before the process starts its second thread: arenas made
// before stay.
void bound_heap_arenas();

// Hands the heap's free pages back to the system (malloc_trim, and in a sanitized build the sanitizer's
// allocator, which then serves malloc); answers whether glibc's trim released any.
bool trim_heap();

// What the owner reads at each look: the CPU time all the process's threads used so far, and the
// process's resident memory that is not mapped from files (its heaps and stacks).
struct HeapReading {
  std::chrono::nanoseconds cpu_total{0};
  std::size_t resident_anonymous = 0;  // bytes
};
HeapReading read_heap_reading();

struct HeapReturnSettings {
  // How often the owner looks.
  std::chrono::milliseconds tick{5000};
  // The share of one core, in thousandths, that the process must stay under since the last look for
  // the program to count as calm: an idle program (the capture's ticks, timers) stays well under.
  unsigned busy_per_mille = 100;
  // How far the resident memory must have grown since the last trim for a trim to be worth its walk
  // over the arenas (a few milliseconds at most, once per calm look).
  std::size_t min_growth = std::size_t{4} << 20;
};

// When to trim: once the resident memory grew by a burst of work (min_growth over the lowest level
// seen since the last trim) and the program is calm again, one trim; a program under steady load waits
// for the load to end, since a trim in the middle of it would only hand back pages that the next
// requests take again, and memory that stays after a trim (live data) asks for no second one.
class HeapReturnPolicy {
 public:
  HeapReturnPolicy(const Clock& clock, HeapReturnSettings settings);

  // Given this look's reading, answers whether to trim now. The first call only takes the readings
  // it compares with later.
  bool should_trim(const HeapReading& now);
  // The resident memory a trim left: later growth counts from there.
  void trimmed(std::size_t resident_anonymous);

  const HeapReturnSettings& settings() const { return settings_; }

 private:
  const Clock& clock_;
  HeapReturnSettings settings_;
  std::optional<MonotonicTime> last_at_;
  std::chrono::nanoseconds last_cpu_{0};
  std::size_t level_ = 0;  // the lowest resident memory since the last trim
};

// Asks `policy` every tick and trims when it says so, for as long as the runtime runs the task.
Task<void> run_heap_return(std::shared_ptr<HeapReturnPolicy> policy);

}  // namespace tavrin::platform
