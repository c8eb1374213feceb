// Route message throughput per form, and heap allocations per message.
//
// Every message goes through CusDLL_RUD_GetRouteParams after a copy into a
// preallocated buffer (the wide form writes terminators into its text).
// Allocations are counted by replacing malloc and its companions in this
// program; under a sanitizer, which owns the allocator, they are not
// counted.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "cusdll.h"

#include "support/alloc_counter.h"

namespace {

// Because this goes through malloc, memory the parser requests from the host falls into the same
// count as its own heap use.
void *RouteAlloc(uint32_t size) { return malloc(size); }
void RouteFree(void *address) { free(address); }
void RouteReserved() {}
// Every text gets the same y and an x that differs only by its first byte, so real decoding cost
// stays out of the figures. A text starting with '3' (51) gives x = 419040051. The text must not
// be null, since its first byte is read unchecked.
int32_t RouteDecodeCoord(int32_t, const char *text, int32_t *x, int32_t *y)
{
    *x = 419040000 + static_cast<unsigned char>(text[0]);
    *y = 143640000;
    return 1;
}
int32_t RouteConvertPoint(const char *text, int32_t *x, int32_t *y) { return RouteDecodeCoord(0, text, x, y); }
int32_t RouteAdjustPoint(int32_t, PointAdjustRecord *record, const HostConfig *)
{
    // Changes one word in place, so the hook adds next to nothing to the measured time.
    record->words[2] += 1;
    return 0;
}
// Copies at most capacity - 1 units, which leaves room for the terminator; capacity must be at
// least 1. With capacity 4, "ABCDE" becomes "ABC". A unit of 0x80 or above becomes a single '?'.
char *ToNarrow(const cusdll_wchar *src, char *dst, int32_t capacity)
{
    int32_t n = 0;
    for (; src[n] != 0 && n < capacity - 1; ++n)
        dst[n] = static_cast<char>(src[n] < 0x80 ? src[n] : '?');
    dst[n] = 0;
    return dst;
}

double NowSeconds()
{
    // The monotonic clock keeps a change of the system time out of the intervals.
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Form {
    const char *name;
    std::string text;
    // The pointCount a correct parse must report.
    int32_t points;
};

} // namespace

int main(int argc, char **argv)
{
    // atol gives 0 for text that is not a number, so such an argument falls back to 200000 like
    // zero and negative ones. The divisions by iterations below rely on a positive count.
    long iterations = argc > 1 ? atol(argv[1]) : 200000;
    if (iterations <= 0)
        iterations = 200000;

    HostConfig config;
    // Entries not set below stay null instead of holding stack garbage.
    memset(&config, 0, sizeof config);
    config.routeAlloc = RouteAlloc;
    config.routeFree = RouteFree;
    config.routeReserved = RouteReserved;
    config.routeDecodeCoord = RouteDecodeCoord;
    config.routeConvertPoint = RouteConvertPoint;
    config.routeAdjustPoint = RouteAdjustPoint;
    config.toNarrow = ToNarrow;
    CusDLL_BeforSysInit(&config);

    std::string twenty = "(TNC01,";
    // Round 12, for example, adds "A39.912,116.4,Point 12,".
    for (int i = 0; i < 20; ++i)
        twenty += "A39.9" + std::to_string(i) + ",116.4,Point " + std::to_string(i) + ",";
    twenty += ")";
    Form forms[] = {
        {"wide TNC (3 points)", "(TNC,002,1,K7Q2M9W4R,Destination,P3T8,N5V6,A,H)", 3},
        {"narrow TNC (4 points)", "(TNC,002,1,DESTCODE,Name,B2,PCODE1,Name1,PCODE2,Name2,C1,ACODE,Name3,H)", 4},
        {"TNC list (2 points)", "(TNC01,P39.95,116.32,Via,D3954.1234,11623.4567,Home)", 2},
        {"TNC list (20 points)", twenty, 20},
        {"location degrees (4 points)", "$QJWLOC,2,4,39.9,116.4,39.8,116.3,3954.1234,11623.4567,39.6,116.1#E", 4},
        {"location hex (1 point)", "$QJWLOC,0,1,88FC5C0,18FA0B00,#E", 1},
    };

#if BENCH_COUNTS_ALLOCATIONS
    // The counter must see an allocation, or its zeros would mean nothing.
    long base = bench::Allocations();
    // The volatile pointer keeps the compiler from removing the unused malloc and free pair.
    void *volatile probe = malloc(16);
    long seen = bench::Allocations() - base;
    free(probe);
    if (seen != 1) {
        printf("allocation counter is not active\n");
        return 1;
    }
#endif

    char16_t buffer[2048];
    printf("route messages, %ld per form%s\n", iterations,
           BENCH_COUNTS_ALLOCATIONS ? "" : " (allocations not counted under a sanitizer)");
    printf("%-30s %14s %12s %16s\n", "form", "messages/s", "ns/message", "allocs/message");
    int failures = 0;
    for (const Form &form : forms) {
        size_t units = form.text.size();
        // An untouched wide copy of the form, from which each round restores the buffer. A form
        // must stay below 2048 units to leave room for the terminator.
        char16_t source[2048];
        for (size_t i = 0; i < units; ++i)
            source[i] = static_cast<char16_t>(form.text[i]);
        source[units] = 0;

        RouteParams *result = nullptr;
        long allocBase = bench::Allocations();
        double start = NowSeconds();
        for (long i = 0; i < iterations; ++i) {
            // The extra unit is the terminator. The copy lies inside the timed loop, so its cost
            // is part of ns/message.
            memcpy(buffer, source, (units + 1) * sizeof(char16_t));
            // A result below 1 ends the test early, so the result pointer is read only after a
            // successful call.
            if (CusDLL_RUD_GetRouteParams(0, buffer, &result) < 1 || result->pointCount != form.points)
                ++failures;
        }
        double elapsed = NowSeconds() - start;
        long counted = bench::Allocations() - allocBase;
        // With 200000 messages in 0.1 s this prints 2000000 messages/s and 500.0 ns/message.
        printf("%-30s %14.0f %12.1f %16.3f\n", form.name, static_cast<double>(iterations) / elapsed,
               elapsed * 1e9 / static_cast<double>(iterations),
               static_cast<double>(counted) / static_cast<double>(iterations));
    }
    CusDLL_ExitNavi();
    // The figures are printed even when parses failed; the exit status tells a calling script
    // about it.
    if (failures != 0) {
        printf("%d messages did not parse as expected\n", failures);
        return 1;
    }
    return 0;
}
