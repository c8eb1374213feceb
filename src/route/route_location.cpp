// The location route message ("$QJWLOC"): up to four points as plain
// numbers, in an encoding chosen by the message's coordType.
#include <cstring>

#include "platform/text/pl_wchar.h"
#include "route/route_internal.h"

namespace {

// Reads one coordinate in the message's encoding.  An unknown encoding
// reads nothing: the value is 0 and the position stays where it was.
int32_t ReadCoordinate(int32_t coordType, const char16_t *text, const char16_t **end)
{
    switch (coordType) {
    case 0:
        return RouteReadInt32(text, end, 16);
    case 1:
        return RouteReadInt32(text, end, 10);
    case 2: {
        char16_t *stop = nullptr;
        double value = wcstod(text, &stop);
        *end = stop;
        return ConvertDegreeValue(value);
    }
    default:
        *end = text;
        return 0;
    }
}

// One "y,x" group starting at *p (which is just past a ","): 1 when both
// coordinates were read and the one after x is followed by a "," too (or
// need not be, for the last group), else 0.  Adds the point when both
// coordinates are positive, then clears the entry that is current next.
int ReadGroup(int32_t coordType, const char16_t **p, int32_t kind, bool commaAfterX)
{
    RouteParams *record = RouteRecord();
    RoutePoint *point = &record->points[record->pointCount];
    const char16_t *end = nullptr;
    int32_t y = ReadCoordinate(coordType, *p, &end);
    if (*end != u',')
        return 0;
    int32_t x = ReadCoordinate(coordType, end + 1, &end);
    if (commaAfterX && *end != u',')
        return 0;
    *p = *end == u',' ? end + 1 : end;
    point->y = y;
    point->x = x;
    if (x > 0 && y > 0) {
        point->kind = kind;
        ++record->pointCount;
        point = &record->points[record->pointCount];
    }
    if (commaAfterX)
        RouteClearPoint(point);
    return 1;
}

} // namespace

int32_t ParseLocationFields(int32_t unused, const char16_t *text)
{
    static const char16_t kHeader[] = u"$QJWLOC";
    if (wcslen(text) <= 9)
        return 0;
    const char16_t *header = wcsstr(text, kHeader);
    if (header == nullptr || wcsstr(text, u"#E") == nullptr)
        return 0;
    const char16_t *p = header + (sizeof kHeader / sizeof kHeader[0] - 1);
    if (*p != u',')
        return 0;
    const char16_t *end = nullptr;
    // The low 16 bits, as a signed value.
    const int32_t coordType = static_cast<int16_t>(static_cast<uint16_t>(RouteReadInt32(p + 1, &end, 10)));
    if (*end != u',')
        return 0;
    const int32_t pointSet = RouteReadInt32(end + 1, &end, coordType == 1 ? 10 : 16);
    if (*end != u',')
        return 0;
    p = end + 1;

    RouteClearPoint(&RouteRecord()->points[0]);
    if (!ReadGroup(coordType, &p, KindForPointSet(pointSet), true))
        return 0;
    if (pointSet != 4)
        return coordType + 1;
    if (!ReadGroup(coordType, &p, CUSDLL_POINT_P, true) || !ReadGroup(coordType, &p, CUSDLL_POINT_A, true) ||
        !ReadGroup(coordType, &p, CUSDLL_POINT_D, false))
        return 0;
    return coordType + 1;
}

int32_t ParseLocationMessage(int32_t unused, const char16_t *text)
{
    int32_t result = ParseLocationFields(unused, text);
    if (result != 3)
        return result;
    RouteParams *record = RouteRecord();
    for (int32_t i = 0; i < record->pointCount; ++i)
        AdjustRoutePoint(1, &record->points[i]);
    return 1;
}
