// Clang thread-safety attributes behind small macros. Under g++ they expand to nothing;
// a clang build with -Wthread-safety turns a forgotten lock into a compile error.
#pragma once

#if defined(__clang__)
#define KORVEL_TSA(x) __attribute__((x))
#else
#define KORVEL_TSA(x)
#endif

#define CAPABILITY(x) KORVEL_TSA(capability(x))
#define SCOPED_CAPABILITY KORVEL_TSA(scoped_lockable)
#define GUARDED_BY(x) KORVEL_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) KORVEL_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) KORVEL_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KORVEL_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) KORVEL_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) KORVEL_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KORVEL_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KORVEL_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) KORVEL_TSA(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) KORVEL_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS KORVEL_TSA(no_thread_safety_analysis)
