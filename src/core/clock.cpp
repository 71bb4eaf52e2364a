#include "core/clock.hpp"

namespace tavrin {
namespace {

class RealClock final : public Clock {
 public:
  SystemTime system_now() const override { return std::chrono::system_clock::now(); }
  MonotonicTime monotonic_now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const Clock& real_clock() { return *shared_real_clock(); }

std::shared_ptr<const Clock> shared_real_clock() {
  // Never destroyed: owners may read it while the process exits.
  static const auto* clock = new std::shared_ptr<const Clock>(std::make_shared<RealClock>());
  return *clock;
}

std::uint64_t unix_seconds(SystemTime time) noexcept {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::uint64_t unix_millis(SystemTime time) noexcept {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace tavrin
