// Whether this build runs under a sanitizer: GCC says so with a macro of its own, clang through
// __has_feature, which GCC 12 lacks.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define TAVRIN_ADDRESS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVRIN_ADDRESS_SANITIZED 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define TAVRIN_THREAD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TAVRIN_THREAD_SANITIZED 1
#endif
#endif

namespace tavrin {

#if defined(TAVRIN_ADDRESS_SANITIZED)
inline constexpr bool kAddressSanitized = true;
#else
inline constexpr bool kAddressSanitized = false;
#endif

#if defined(TAVRIN_THREAD_SANITIZED)
inline constexpr bool kThreadSanitized = true;
#else
inline constexpr bool kThreadSanitized = false;
#endif

}  // namespace tavrin
