// Start-up registrations of the seams a subsystem leaves to owners it cannot call: each seam handed over
// is installed, each left empty is named, so that the start-up can say which ones run on stand-ins.
//
//   SeamRegistrar seams;
//   seams.offer("the maker cloud sender", std::move(record.sender), [&](auto sender) { use(std::move(sender)); });
//   return std::move(seams).missing();
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin {

class SeamRegistrar {
 public:
  // Installs `value` when it holds something (a function, a pointer, an optional), else names the seam.
  template <class T, class Install>
  void offer(std::string_view seam, T&& value, Install&& install) {
    if (static_cast<bool>(value)) {
      std::forward<Install>(install)(std::forward<T>(value));
    } else {
      missing_.emplace_back(seam);
    }
  }

  std::vector<std::string> missing() && { return std::move(missing_); }

 private:
  std::vector<std::string> missing_;
};

}  // namespace tavrin
