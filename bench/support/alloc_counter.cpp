/*
 * Counts heap allocations by defining the allocator's functions in the program itself: each
 * counted call adds one to a shared atomic, then hands over to glibc's own __libc_ function.
 */
#include "support/alloc_counter.h"

#include <atomic>
#include <cstddef>

namespace {
std::atomic<long> allocations{0};
} // namespace

long bench::Allocations() { return allocations.load(std::memory_order_relaxed); }

#if BENCH_COUNTS_ALLOCATIONS
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);

void *malloc(size_t n)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t m)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, m);
}
// Counted even when the block stays in place.
void *realloc(void *p, size_t n)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
void free(void *p) { __libc_free(p); }
}
#endif
