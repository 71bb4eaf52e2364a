#include "status/runners.hpp"

#include <stdexcept>

namespace tavrin::status {

namespace {

// The failure's own text after the stage that failed, or the stage alone for a throw of another kind.
std::string failure_text(std::exception_ptr failure, const char* stage) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return std::string(stage) + ": " + e.what();
  } catch (...) {
    return stage;
  }
}

}  // namespace

std::string blocking_failure_text(std::exception_ptr failure) {
  return failure_text(failure, "blocking task failed");
}

std::string probe_failure_text(std::exception_ptr failure) { return failure_text(failure, "status probe failed"); }

namespace runners_detail {

Task<bool> wait_done(AsyncEvent done, std::chrono::steady_clock::duration limit) {
  Status waited = co_await with_timeout(done.wait(), limit);
  co_return waited.has_value();
}

}  // namespace runners_detail
}  // namespace tavrin::status
