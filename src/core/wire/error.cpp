#include "core/wire/error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace tavrin {

std::string Error::what() const {
  std::string out;
  for (auto it = context_.rbegin(); it != context_.rend(); ++it) {
    out += *it;
    out += ": ";
  }
  out += message_;
  return out;
}

Error errno_error(std::string_view what, int errnum) {
  return Error(fmt::format("{}: {}", what, std::strerror(errnum)), fmt::format("errno:{}", errnum));
}

}  // namespace tavrin
