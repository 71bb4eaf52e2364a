// One fuzz target: `TAVRIN_FUZZ_TARGET(name) { ... }` defines the body that gets one input. Built with
// libFuzzer (TAVRIN_LIBFUZZER) it is the program's LLVMFuzzerTestOneInput; in the ordinary build it
// registers under its name, and the replay test feeds it every kept input of corpus/<name>/ and
// regressions/<name>/. A broken invariant aborts in both, so either reports the input that broke it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tavrin::fuzz {

using TargetFn = int (*)(const std::uint8_t* data, std::size_t size);
bool register_target(const char* name, TargetFn fn);

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void invariant_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz invariant broken at %s:%d: %s\n", file, line, what);
  std::abort();
}

}  // namespace tavrin::fuzz

#define FUZZ_CHECK(cond) \
  ((cond) ? static_cast<void>(0) : ::tavrin::fuzz::invariant_failed(#cond, __FILE__, __LINE__))

#ifdef TAVRIN_LIBFUZZER
#define TAVRIN_FUZZ_TARGET(name) \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
#else
#define TAVRIN_FUZZ_TARGET(name)                                                                   \
  static int tavrin_fuzz_##name(const std::uint8_t* data, std::size_t size);                      \
  [[maybe_unused]] static const bool tavrin_fuzz_registered_##name =                               \
      ::tavrin::fuzz::register_target(#name, &tavrin_fuzz_##name);                                 \
  static int tavrin_fuzz_##name(const std::uint8_t* data, std::size_t size)
#endif
