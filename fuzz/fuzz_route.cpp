// Fuzz target: arbitrary UTF-16 texts through CusDLL_RUD_GetRouteParams.
//
// The input's bytes are read as little-endian UTF-16 units (an odd last
// byte is dropped) into a heap buffer that ends exactly at the terminator,
// so AddressSanitizer sees any read past it.  The host here is minimal:
// route memory with guard zones checked on every input, decoders and an
// adjuster that write values fixed by their input, a toNarrow that widens
// non-ASCII units to two bytes so that cuts happen.
//
//   fuzz_route -max_total_time=20 -dict=fuzz/fuzz_route.dict corpus_copy/
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cusdll.h"
#include "route/route_internal.h"

namespace {

const size_t kGuard = 64;
const unsigned char kGuardByte = 0xA5;

struct Block {
    unsigned char *base = nullptr;
    uint32_t size = 0;
};
Block blocks[8];

void Fail(const char *what)
{
    fprintf(stderr, "fuzz_route: %s\n", what);
    abort();
}

void *RouteAlloc(uint32_t size)
{
    for (Block &b : blocks) {
        if (b.base != nullptr)
            continue;
        b.base = static_cast<unsigned char *>(malloc(size + 2 * kGuard));
        b.size = size;
        memset(b.base, kGuardByte, kGuard);
        memset(b.base + kGuard, 0xCD, size);
        memset(b.base + kGuard + size, kGuardByte, kGuard);
        return b.base + kGuard;
    }
    return nullptr;
}

void CheckGuards()
{
    for (const Block &b : blocks) {
        if (b.base == nullptr)
            continue;
        for (size_t i = 0; i < kGuard; ++i) {
            if (b.base[i] != kGuardByte || b.base[kGuard + b.size + i] != kGuardByte)
                Fail("write outside the route memory");
        }
    }
}

void RouteFree(void *address)
{
    for (Block &b : blocks) {
        if (b.base != nullptr && b.base + kGuard == address) {
            free(b.base);
            b.base = nullptr;
            return;
        }
    }
    Fail("routeFree of an unknown address");
}

void RouteReserved() {}

// Accepts texts of odd length, refuses the others, so both paths are taken.
void Decode(const char *text, int32_t *x, int32_t *y)
{
    size_t n = strlen(text);
    *x = (n % 2 == 1) ? 1000 + static_cast<int32_t>(n) : -static_cast<int32_t>(n);
    *y = 2000 + static_cast<unsigned char>(text[0]);
}

int32_t RouteDecodeCoord(int32_t code, const char *text, int32_t *x, int32_t *y)
{
    if (code != CUSDLL_ROUTE_DECODE_CODE)
        Fail("unexpected decode code");
    Decode(text, x, y);
    return 1;
}

int32_t RouteConvertPoint(const char *text, int32_t *x, int32_t *y)
{
    if (memchr(text, 0, kRouteCodeCapacity) == nullptr)
        Fail("code text not terminated within its buffer");
    Decode(text, x, y);
    return 1;
}

int32_t RouteAdjustPoint(int32_t mode, PointAdjustRecord *record, const HostConfig *)
{
    if (mode != 1 && mode != 3)
        Fail("unexpected adjust mode");
    record->words[2] = record->words[0] & 0xFFF;
    return 0;
}

char *ToNarrow(const cusdll_wchar *src, char *dst, int32_t capacity)
{
    int32_t n = 0;
    for (; *src != 0; ++src) {
        int32_t width = *src < 0x80 ? 1 : 2;
        if (n + width > capacity - 1)
            break;
        if (width == 1) {
            dst[n++] = static_cast<char>(*src);
        } else {
            dst[n++] = static_cast<char>(0xC0 | (*src & 0x1F));
            dst[n++] = static_cast<char>(0x80 | ((*src >> 5) & 0x3F));
        }
    }
    dst[n] = 0;
    return dst;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    HostConfig config;
    memset(&config, 0, sizeof config);
    config.routeAlloc = RouteAlloc;
    config.routeFree = RouteFree;
    config.routeReserved = RouteReserved;
    config.routeDecodeCoord = RouteDecodeCoord;
    config.routeConvertPoint = RouteConvertPoint;
    config.routeAdjustPoint = RouteAdjustPoint;
    config.toNarrow = ToNarrow;
    CusDLL_BeforSysInit(&config);
    if (RouteRecord() == nullptr)
        Fail("route record not set up");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    size_t units = size / 2;
    char16_t *text = static_cast<char16_t *>(malloc((units + 1) * sizeof(char16_t)));
    char16_t *before = static_cast<char16_t *>(malloc((units + 1) * sizeof(char16_t)));
    for (size_t i = 0; i < units; ++i)
        text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    text[units] = 0;
    memcpy(before, text, (units + 1) * sizeof(char16_t));

    RouteParams *result = reinterpret_cast<RouteParams *>(static_cast<uintptr_t>(0x1000));
    int32_t r = CusDLL_RUD_GetRouteParams(0, text, &result);

    CheckGuards();
    RouteParams *record = RouteRecord();
    if (result != (r >= 1 ? record : nullptr))
        Fail("host pointer does not follow the result");
    if (record->pointCount < 0 || record->pointCount > CUSDLL_ROUTE_MAX_POINTS)
        Fail("pointCount out of range");
    for (int i = 0; i < CUSDLL_ROUTE_MAX_POINTS; ++i) {
        const char16_t *name = record->points[i].name;
        bool terminated = false;
        for (int u = 0; u < CUSDLL_ROUTE_NAME_UNITS && !terminated; ++u)
            terminated = name[u] == 0;
        if (!terminated && i < record->pointCount)
            Fail("name without a terminator");
    }
    // The only change the module may make to the host's text: a "," that
    // becomes a terminator.
    for (size_t i = 0; i <= units; ++i) {
        if (text[i] != before[i] && !(before[i] == u',' && text[i] == 0))
            Fail("host text changed beyond a terminator over a comma");
    }
    free(before);
    free(text);
    return 0;
}
