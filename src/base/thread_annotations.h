#pragma once

// Clang's thread-safety annotations: what a mutex guards and which
// functions need it held, checked at compile time by -Wthread-safety.
// Other compilers see nothing.

#if defined(__clang__)
#define HLSFETCH_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define HLSFETCH_THREAD_ANNOTATION(x)
#endif

// A type that is a lock.
#define CAPABILITY(x) HLSFETCH_THREAD_ANNOTATION(capability(x))
// A type whose objects hold a lock from construction to destruction.
#define SCOPED_CAPABILITY HLSFETCH_THREAD_ANNOTATION(scoped_lockable)

// A field read or written only with `x` held.
#define GUARDED_BY(x) HLSFETCH_THREAD_ANNOTATION(guarded_by(x))
// A pointer whose target is read or written only with `x` held.
#define PT_GUARDED_BY(x) HLSFETCH_THREAD_ANNOTATION(pt_guarded_by(x))
// Lock order: this one is taken after, or before, the ones named.
#define ACQUIRED_AFTER(...) HLSFETCH_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) HLSFETCH_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))

// The caller holds the locks named, exclusively or shared.
#define REQUIRES(...) HLSFETCH_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) \
  HLSFETCH_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The function takes, or lets go of, the locks named (or its own object).
#define ACQUIRE(...) HLSFETCH_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) HLSFETCH_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) HLSFETCH_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) HLSFETCH_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) HLSFETCH_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The caller must not hold the locks named (the function takes them).
#define EXCLUDES(...) HLSFETCH_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// Tells the analysis the lock is held here, without taking it.
#define ASSERT_CAPABILITY(x) HLSFETCH_THREAD_ANNOTATION(assert_capability(x))
// The function returns a reference to the lock named.
#define RETURN_CAPABILITY(x) HLSFETCH_THREAD_ANNOTATION(lock_returned(x))

// Turns the analysis off for one function: for the few places it cannot
// follow (a condition wait), each with a line saying why.
#define NO_THREAD_SAFETY_ANALYSIS HLSFETCH_THREAD_ANNOTATION(no_thread_safety_analysis)
