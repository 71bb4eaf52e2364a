// OpenMP's wait policy at the program's start. Tesseract's OpenMP workers spin between the pieces of a page
// unless OMP_WAIT_POLICY says otherwise, and libgomp reads the variable in its own constructor: before `main`,
// and before the C library has even set `environ`, so a setenv that early is lost. The program's first image
// therefore starts itself again with the passive policy and a mark when the user set no policy, and `main`
// removes both again so that its children get the environment the user gave.
#pragma once

#include <string_view>

namespace tavrin {

inline constexpr std::string_view kWaitPolicyName = "OMP_WAIT_POLICY";
inline constexpr std::string_view kPassiveWaitPolicy = "PASSIVE";
// Says the image was started again with the passive policy added.
inline constexpr std::string_view kWaitPolicyMarkName = "TAVRIN_ADDED_OMP_WAIT_POLICY";

enum class WaitPolicyStart {
  as_given,  // the user chose a policy: left alone
  restart,   // none chosen: start again with the passive one
  added,     // this image was started again: the mark and the added policy are to be removed
};

// Reads only the entries given ("NAME=value", ending with a null pointer): it runs before the C library is
// set up.
constexpr WaitPolicyStart wait_policy_start(const char* const* environment) {
  bool chosen = false;
  for (const char* const* entry = environment; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto named = [&text](std::string_view name) {
      return text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=';
    };
    if (named(kWaitPolicyMarkName)) return WaitPolicyStart::added;
    if (named(kWaitPolicyName)) chosen = true;
  }
  return chosen ? WaitPolicyStart::as_given : WaitPolicyStart::restart;
}

}  // namespace tavrin
