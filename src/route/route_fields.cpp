// The field readers and conversions every route parser shares.  They call
// nothing of the route subsystem but each other.
#include <climits>
#include <cmath>
#include <cstring>

#include "config/host_config.h"
#include "platform/text/pl_wchar.h"
#include "route/route_internal.h"

namespace {

// Truncation toward zero, or 0 for a value without a 32-bit result.
int32_t TruncateOrZero(double value)
{
    if (!(value > -2147483649.0 && value < 2147483648.0))
        return 0; // NaN, infinities and everything out of range
    return static_cast<int32_t>(value);
}

} // namespace

int32_t ConvertDegreeValue(double value)
{
    // Every step is one IEEE double operation, as the values are defined;
    // the 32-bit x86 build computes in SSE2 for that reason.
    // Below 1000 the whole part is at most 999: plain degrees (every
    // negative value included).
    if (!(value >= 1000.0)) {
        if (std::isnan(value))
            return 0;
        return TruncateOrZero(value * 3600000.0);
    }
    // dddmm.mmmm: whole degrees, and the minutes as a fraction of 100.
    double scaled = value * 0.01;
    if (!(scaled < 2147483648.0))
        return 0; // infinity, or more whole degrees than 32 bits hold
    int32_t degrees = static_cast<int32_t>(scaled);
    double minutes = scaled - static_cast<double>(degrees);
    int64_t total = static_cast<int64_t>(degrees) * 3600000 + static_cast<int64_t>(TruncateOrZero(minutes * 6000000.0));
    if (total > INT32_MAX)
        return 0;
    return static_cast<int32_t>(total);
}

void AdjustRoutePoint(int32_t adjustMode, RoutePoint *point)
{
    PointAdjustRecord record;
    memset(&record, 0, sizeof record);
    record.words[0] = point->x;
    record.words[1] = point->y;
    record.words[2] = (point->extent >= 1 && point->extent <= 5000) ? point->extent : 200;
    record.words[3] = 73759;
    record.words[4] = 120;
    if (hostConfig.routeAdjustPoint != nullptr)
        hostConfig.routeAdjustPoint(adjustMode, &record, &hostConfig);
    point->x = record.words[0];
    point->y = record.words[1];
    point->extent = record.words[2];
}

int32_t KindForPointSet(int32_t code) { return code == 2 ? CUSDLL_POINT_D : CUSDLL_POINT_L; }

int32_t RouteReadInt32(const char16_t *text, const char16_t **end, int base)
{
    char16_t *stop = nullptr;
    long value = wcstol(text, &stop, base);
    *end = stop;
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

void RouteCopyName(char16_t *name, const char16_t *src, size_t length)
{
    const size_t room = CUSDLL_ROUTE_NAME_UNITS - 1;
    if (length > room) {
        length = room;
        // Cutting between the halves of a pair would leave half a character.
        if (src[length - 1] >= 0xD800 && src[length - 1] <= 0xDBFF)
            --length;
    }
    memcpy(name, src, length * sizeof(char16_t));
    name[length] = 0;
}

void RouteClearPoint(RoutePoint *point) { memset(point, 0, sizeof *point); }
