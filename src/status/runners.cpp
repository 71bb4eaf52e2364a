#include "status/runners.hpp"

#include <stdexcept>

namespace tavrin::status {

std::string blocking_failure_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return std::string("blocking task failed: ") + e.what();
  } catch (...) {
    return "blocking task failed";
  }
}

std::string probe_failure_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return std::string("status probe failed: ") + e.what();
  } catch (...) {
    return "status probe failed";
  }
}

namespace runners_detail {

Task<bool> wait_done(AsyncEvent done, std::chrono::steady_clock::duration limit) {
  Status waited = co_await with_timeout(done.wait(), limit);
  co_return waited.has_value();
}

}  // namespace runners_detail
}  // namespace tavrin::status
