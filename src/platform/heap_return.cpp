#include "platform/heap_return.hpp"

#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tavrin::platform {

namespace {

bool asked_for(const char* variable) {
  const char* asked = std::getenv(variable);
  return asked != nullptr && *asked != '\0';
}

}  // namespace

void bound_heap_arenas() {
  // An explicit setting of the user's (or a bench's) wins; glibc has read it already.
  if (!asked_for("MALLOC_ARENA_MAX")) (void)::mallopt(M_ARENA_MAX, kHeapArenas);
  // Fixed, the two thresholds no longer follow the largest block freed: after an 8 MiB answer glibc would
  // keep up to twice that free at the top of every arena, where no trim of the other arenas reaches.
  if (!asked_for("MALLOC_MMAP_THRESHOLD_")) (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapBlockThreshold));
  if (!asked_for("MALLOC_TRIM_THRESHOLD_")) (void)::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapBlockThreshold));
}

// Present when a sanitizer's allocator serves malloc (the checked builds): glibc's trim sees none of that
// heap, and this hands its free pages back instead.
extern "C" void __sanitizer_purge_allocator() __attribute__((weak));

bool trim_heap() {
  if (__sanitizer_purge_allocator != nullptr) __sanitizer_purge_allocator();
  return ::malloc_trim(0) != 0;
}

HeapReading read_heap_reading() {
  HeapReading reading;
  timespec spent{};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &spent) == 0) {
    reading.cpu_total = std::chrono::seconds(spent.tv_sec) + std::chrono::nanoseconds(spent.tv_nsec);
  }
  // statm: total, resident and file-backed (shared) pages, first of its fields.
  if (FILE* statm = std::fopen("/proc/self/statm", "re")) {
    unsigned long total = 0, resident = 0, shared = 0;
    if (std::fscanf(statm, "%lu %lu %lu", &total, &resident, &shared) == 3 && resident >= shared) {
      reading.resident_anonymous = (resident - shared) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    }
    std::fclose(statm);
  }
  return reading;
}

HeapReturnPolicy::HeapReturnPolicy(const Clock& clock, HeapReturnSettings settings)
    : clock_(clock), settings_(settings) {}

bool HeapReturnPolicy::should_trim(const HeapReading& now) {
  const MonotonicTime at = clock_.monotonic_now();
  const std::optional<MonotonicTime> last_at = last_at_;
  const std::chrono::nanoseconds used = now.cpu_total - last_cpu_;
  last_at_ = at;
  last_cpu_ = now.cpu_total;
  if (!last_at) {
    level_ = now.resident_anonymous;
    return false;
  }
  // Memory the program gave back by itself lowers the mark that growth counts from.
  level_ = std::min(level_, now.resident_anonymous);
  const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(at - *last_at);
  // A stretch of no wall time (two looks at once) says nothing about calm.
  if (wall <= std::chrono::nanoseconds(0)) return false;
  const bool busy = used.count() * 1000 >= wall.count() * static_cast<std::int64_t>(settings_.busy_per_mille);
  return !busy && now.resident_anonymous >= level_ + settings_.min_growth;
}

void HeapReturnPolicy::trimmed(std::size_t resident_anonymous) { level_ = resident_anonymous; }

Task<void> run_heap_return(std::shared_ptr<HeapReturnPolicy> policy) {
  for (;;) {
    co_await sleep_for(policy->settings().tick);
    if (!policy->should_trim(read_heap_reading())) continue;
    (void)trim_heap();
    policy->trimmed(read_heap_reading().resident_anonymous);
  }
}

}  // namespace tavrin::platform
