// Clang's thread-safety analysis: which lock guards which field, and which functions expect a
// lock held, checked at compile time. The attributes are given only in clang builds with the
// lock-order check (see common/ranked.hpp), where every ranked mutex is an annotated type; in
// other builds, and with g++, the macros expand to nothing.
//
//   ranked::Mutex<Rank::Table> mu;
//   int rows GUARDED_BY(mu);
//   void prune_locked() REQUIRES(mu);
//   { ranked::Lock l(mu); ++rows; }
#pragma once

#if defined(__clang__) && (!defined(NDEBUG) || defined(ORVO_LOCK_CHECK))
#define ORVO_TSA(x) __attribute__((x))
#else
#define ORVO_TSA(x)
#endif

#define CAPABILITY(x) ORVO_TSA(capability(x))
#define SCOPED_CAPABILITY ORVO_TSA(scoped_lockable)
#define GUARDED_BY(x) ORVO_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) ORVO_TSA(pt_guarded_by(x))
#define REQUIRES(...) ORVO_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) ORVO_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) ORVO_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ORVO_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ORVO_TSA(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ORVO_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) ORVO_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ORVO_TSA(no_thread_safety_analysis)
