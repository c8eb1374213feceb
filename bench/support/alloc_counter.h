// Heap allocations counted for the whole bench program, by replacing malloc
// and its companions.  Sanitizers bring their own allocator, so there the
// counter is left out and BENCH_COUNTS_ALLOCATIONS is 0.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BENCH_COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define BENCH_COUNTS_ALLOCATIONS 0
#endif
#endif
#ifndef BENCH_COUNTS_ALLOCATIONS
#define BENCH_COUNTS_ALLOCATIONS 1
#endif

namespace bench {
// malloc, calloc and realloc calls so far, from any thread.
long Allocations();
} // namespace bench
