#pragma once
// A sanitizer or assertion build runs native work several times slower than the server's own
// build: a test that times work, or races it against a watchdog, takes that into account.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(NDEBUG)
#define OSTREL_TEST_SLOW_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OSTREL_TEST_SLOW_BUILD 1
#endif
#endif

namespace ostrel_core::test {

#ifdef OSTREL_TEST_SLOW_BUILD
inline constexpr bool kSlowBuild = true;
#else
inline constexpr bool kSlowBuild = false;
#endif

}  // namespace ostrel_core::test
