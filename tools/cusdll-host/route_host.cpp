// The reference host's route entries.
//
// Code texts are geohashes: the public base-32 scheme with the alphabet
// "0123456789bcdefghjkmnpqrstuvwxyz" (upper case accepted too), 1 to 9
// characters, bits alternating longitude first.  A text decodes to the
// centre of its cell, in map units of 1/3,600,000 degree: x from the
// longitude, y from the latitude, rounded to the nearest unit.  Anything
// that is not such a geohash decodes to x = y = 0, which the module refuses
// as a point wherever it checks coordinates.  This is the reference host's
// own convention, not something the module requires of a host.
#include "route_host.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

const char kGeohashAlphabet[] = "0123456789bcdefghjkmnpqrstuvwxyz";
const int kMaxGeohashLength = 9;

int GeohashDigit(char c)
{
    if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
    const char *p = c != 0 ? strchr(kGeohashAlphabet, c) : nullptr;
    return p != nullptr ? static_cast<int>(p - kGeohashAlphabet) : -1;
}

bool DecodeGeohash(const char *text, int32_t *x, int32_t *y)
{
    *x = 0;
    *y = 0;
    if (text == nullptr)
        return false;
    size_t length = strnlen(text, kMaxGeohashLength + 1);
    if (length < 1 || length > static_cast<size_t>(kMaxGeohashLength))
        return false;
    double lat[2] = {-90.0, 90.0};
    double lon[2] = {-180.0, 180.0};
    bool longitude = true;
    for (size_t i = 0; i < length; ++i) {
        int digit = GeohashDigit(text[i]);
        if (digit < 0)
            return false;
        for (int bit = 4; bit >= 0; --bit) {
            double *range = longitude ? lon : lat;
            double mid = (range[0] + range[1]) / 2;
            if ((digit >> bit) & 1)
                range[0] = mid;
            else
                range[1] = mid;
            longitude = !longitude;
        }
    }
    *x = static_cast<int32_t>(std::llround((lon[0] + lon[1]) / 2 * 3600000.0));
    *y = static_cast<int32_t>(std::llround((lat[0] + lat[1]) / 2 * 3600000.0));
    return true;
}

} // namespace

// Only the module's own calls carry CUSDLL_ROUTE_DECODE_CODE; others are
// refused like a text that is not a geohash.
int32_t HostRouteDecodeCoord(int32_t code, const char *text, int32_t *x, int32_t *y)
{
    if (code != CUSDLL_ROUTE_DECODE_CODE) {
        *x = 0;
        *y = 0;
        return 0;
    }
    return DecodeGeohash(text, x, y) ? 1 : 0;
}

int32_t HostRouteConvertPoint(const char *text, int32_t *x, int32_t *y) { return DecodeGeohash(text, x, y) ? 1 : 0; }

// The reference host has no map to snap points to: the point stays as sent.
int32_t HostRouteAdjustPoint(int32_t, PointAdjustRecord *, const HostConfig *) { return 0; }

void *HostRouteAlloc(uint32_t size) { return malloc(size); }

void HostRouteFree(void *address) { free(address); }

void HostRouteReserved(void) {}
