// The three TNC route message forms: wide (host converter), narrow (host
// decoder on an 8-bit copy) and list (degree numbers).
//
// Messages come from a remote service, so every scan stops at the text's
// terminator and every write stays inside the record's 20 entries, a name's
// 128 units, a 12-byte code buffer or the 1024-byte narrow buffer.
#include <climits>
#include <cstring>

#include "config/host_config.h"
#include "platform/text/pl_wchar.h"
#include "route/route_internal.h"

namespace {

// ---- 8-bit helpers (the narrow form) ---------------------------------------

bool IsNarrowSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// strtol with base 10 in the C locale, clamped to 32 bits: leading white
// space and a sign, then decimal digits.  *end is text when there are none.
int32_t ReadNarrowInt(char *text, char **end)
{
    char *p = text;
    while (IsNarrowSpace(*p))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    if (*p < '0' || *p > '9') {
        *end = text;
        return 0;
    }
    int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (value <= static_cast<int64_t>(INT32_MAX) + 1)
            value = value * 10 + (*p - '0');
    }
    *end = p;
    if (negative)
        value = -value;
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

// One step past the current character, never past the terminator.
char *SkipOne(char *p) { return *p != 0 ? p + 1 : p; }

// The field at p runs to the next ",".  Puts a terminator over it and
// returns the start of the next field, or null when the field runs to the
// end of the text (there is no next field).
char *CutField(char *p)
{
    char *comma = strchr(p, ',');
    if (comma == nullptr)
        return nullptr;
    *comma = 0;
    return comma + 1;
}

// The next field after the one at p, or null when p's field is the last.
char *NextField(char *p)
{
    char *comma = strchr(p, ',');
    return comma != nullptr ? comma + 1 : nullptr;
}

// Decodes a code text into the current entry; keeps the point when both
// coordinates are positive and makes a fresh entry current.
void DecodeOptionalPoint(RouteParams *record, const char *code, int32_t kind)
{
    RoutePoint *point = &record->points[record->pointCount];
    hostConfig.routeDecodeCoord(CUSDLL_ROUTE_DECODE_CODE, code, &point->x, &point->y);
    if (point->x > 0 && point->y > 0 && record->pointCount < CUSDLL_ROUTE_MAX_POINTS - 1) {
        point->kind = kind;
        ++record->pointCount;
        RouteClearPoint(&record->points[record->pointCount]);
    }
}

// Option read from the narrow form -> stored routeOption.
int32_t RemapNarrowOption(int32_t option)
{
    switch (option) {
    case -1:
        return 0;
    case 0:
        return 1;
    case 1:
        return 2;
    case 2:
        return 4;
    case 3:
        return 5;
    case 4:
        return 3;
    default:
        return 1; // 5, and everything below -1
    }
}

// ---- Wide-form helpers -----------------------------------------------------

// Converts a field (already terminated) into a code buffer; the buffer ends
// with a terminator whatever the host's conversion did.
void ConvertCode(const char16_t *field, char *code, int32_t capacity)
{
    hostConfig.toNarrow(field, code, capacity);
    code[capacity - 1] = 0;
}

} // namespace

int32_t SplitTncWideMessage(char16_t *text, int32_t capacity, char *code1, char *code3, char *code4,
                            const char16_t **name, int32_t *routeOption)
{
    static const char16_t kHeader[] = u"(TNC,002,";
    char16_t *header = wcsstr(text, kHeader);
    if (header == nullptr)
        return 0;
    const char16_t *optionEnd = nullptr;
    *routeOption = RouteReadInt32(header + (sizeof kHeader / sizeof kHeader[0] - 1), &optionEnd, 10);
    if (*optionEnd != u',')
        return 0;
    // The reader only moves forward through the (writable) text.
    char16_t *field1 = const_cast<char16_t *>(optionEnd) + 1;

    char16_t *end1 = wcschr(field1, u',');
    if (end1 == nullptr || end1 - field1 < 1 || end1 - field1 > 9)
        return 0;
    *end1 = 0;
    ConvertCode(field1, code1, capacity);

    char16_t *field2 = end1 + 1;
    char16_t *end2 = wcschr(field2, u',');
    if (end2 == nullptr)
        return 0;
    *end2 = 0;
    if (end2 > field2)
        *name = field2;

    char16_t *field3 = end2 + 1;
    char16_t *end3 = wcschr(field3, u',');
    if (end3 == nullptr)
        return 0;
    if (end3 - field3 >= 1 && end3 - field3 <= 9) {
        *end3 = 0;
        ConvertCode(field3, code3, capacity);
    }

    char16_t *field4 = end3 + 1;
    char16_t *end4 = wcschr(field4, u',');
    if (end4 == nullptr)
        return 0;
    if (end4 - field4 >= 1 && end4 - field4 <= 9) {
        *end4 = 0;
        ConvertCode(field4, code4, capacity);
    }
    return wcsstr(end4 + 1, u"A,H)") != nullptr ? 1 : 0;
}

int32_t ParseTncWideMessage(int32_t unused, char16_t *text)
{
    // The code texts reach the decoder only through the host's conversion.
    if (hostConfig.toNarrow == nullptr)
        return 0;
    RouteParams *record = RouteRecord();
    char code1[kRouteCodeCapacity];
    char code3[kRouteCodeCapacity];
    char code4[kRouteCodeCapacity];
    memset(code1, 0, sizeof code1);
    memset(code3, 0, sizeof code3);
    memset(code4, 0, sizeof code4);
    const char16_t *name = nullptr;
    if (SplitTncWideMessage(text, kRouteCodeCapacity, code1, code3, code4, &name, &record->routeOption) == 0)
        return 0;

    // Only kind and name are written; the converter writes x and y, and
    // extent keeps what the entry held.
    record->pointCount = 1;
    RoutePoint *first = &record->points[0];
    first->kind = CUSDLL_POINT_D;
    first->name[0] = 0;
    if (name != nullptr)
        RouteCopyName(first->name, name, wcslen(name));
    hostConfig.routeConvertPoint(code1, &first->x, &first->y);

    // Field 4's point comes before field 3's.
    const char *extra[2] = {code4, code3};
    const int32_t extraKind[2] = {CUSDLL_POINT_A, CUSDLL_POINT_P};
    for (int i = 0; i < 2; ++i) {
        if (extra[i][0] == 0)
            continue;
        RoutePoint *point = &record->points[record->pointCount++];
        point->kind = extraKind[i];
        point->name[0] = 0;
        hostConfig.routeConvertPoint(extra[i], &point->x, &point->y);
    }
    return 1;
}

int32_t ParseTncNarrowMessage(int32_t unused, const char16_t *text)
{
    if (hostConfig.toNarrow == nullptr)
        return 0;
    char buffer[kRouteNarrowBufferSize];
    memset(buffer, 0, sizeof buffer);
    hostConfig.toNarrow(text, buffer, static_cast<int32_t>(sizeof buffer));
    buffer[sizeof buffer - 1] = 0; // cut at 1023 bytes whatever the conversion did
    return ParseTncNarrowText(unused, buffer);
}

int32_t ParseTncNarrowText(int32_t unused, char *text)
{
    RouteParams *record = RouteRecord();
    if (text[0] != '(')
        return 0;
    char *p = strstr(text, "TNC");
    if (p == nullptr)
        return 0;
    p = strchr(p + 3, ',');
    if (p == nullptr)
        return 0; // "002" cannot follow the end of the text
    p = strstr(p, "002");
    if (p == nullptr)
        return 0;
    char *comma = strchr(p + 3, ',');
    p = comma != nullptr ? comma + 1 : p + strlen(p);

    char *cursor = nullptr;
    int32_t option = ReadNarrowInt(p, &cursor);
    record->routeOption = option;
    if (option >= 6)
        return 0;

    // Destination code: one character after the option's digits, to the
    // next "," or the end of the text.
    RoutePoint *first = &record->points[0];
    RouteClearPoint(first);
    char *code = SkipOne(cursor);
    char *next = CutField(code);
    hostConfig.routeDecodeCoord(CUSDLL_ROUTE_DECODE_CODE, code, &first->x, &first->y);
    if (first->y <= 0 || first->x <= 0)
        return 0;
    record->pointCount = 1;
    record->routeOption = RemapNarrowOption(option);
    if (option == -1) {
        first->kind = CUSDLL_POINT_L;
        return 1;
    }
    first->kind = CUSDLL_POINT_D;
    RouteClearPoint(&record->points[1]);

    // Destination name, then "B" and its count.
    if (next == nullptr || (next = NextField(next)) == nullptr || *next != 'B')
        return 0;
    int32_t bCount = ReadNarrowInt(next + 1, &cursor);
    char *bCode1 = SkipOne(cursor);
    char *bName1 = CutField(bCode1);
    if (bName1 == nullptr)
        return 0;
    if (bCount >= 1)
        DecodeOptionalPoint(record, bCode1, CUSDLL_POINT_P);
    char *bCode2 = NextField(bName1);
    if (bCode2 == nullptr)
        return 0;
    char *bName2 = CutField(bCode2);
    if (bName2 == nullptr)
        return 0;
    if (bCount >= 2)
        DecodeOptionalPoint(record, bCode2, CUSDLL_POINT_P);

    // "C" and its count; anything after the count up to the next "," is
    // not read.
    char *cSection = NextField(bName2);
    if (cSection == nullptr || *cSection != 'C')
        return 0;
    int32_t cCount = ReadNarrowInt(cSection + 1, &cursor);
    char *cCode = NextField(cursor);
    if (cCode == nullptr)
        return 0;
    char *cName = CutField(cCode);
    if (cName == nullptr)
        return 0;
    if (cCount >= 1)
        DecodeOptionalPoint(record, cCode, CUSDLL_POINT_A);
    char *hField = NextField(cName);
    if (hField == nullptr || *hField != 'H')
        return 0;
    return 1;
}

int32_t ParseTncListMessage(int32_t unused, const char16_t *text)
{
    RouteParams *record = RouteRecord();
    const char16_t *p = wcsstr(text, u"(TNC");
    if (p == nullptr)
        return 0;
    p += 4;
    if (*p != u'0' && *p != u'1')
        return 0;
    const int32_t adjustMode = *p == u'1' ? 3 : 1;
    ++p;
    record->routeOption = (*p >= u'1' && *p <= u'4') ? *p - u'0' : 0;
    if (*p == 0)
        return 0;
    ++p;
    if (*p != u',')
        return 0;
    ++p;
    if (*p == u')')
        return 1;

    for (;;) {
        if (*p == 0)
            return 0;
        RoutePoint *point = &record->points[record->pointCount];
        RouteClearPoint(point);
        switch (*p) {
        case u'D':
            point->kind = CUSDLL_POINT_D;
            break;
        case u'A':
            point->kind = CUSDLL_POINT_A;
            break;
        case u'P':
            point->kind = CUSDLL_POINT_P;
            break;
        case u'L':
            point->kind = CUSDLL_POINT_L;
            record->routeOption = 0;
            if (record->pointCount != 0)
                return 0;
            break;
        default:
            return 0;
        }
        char16_t *end = nullptr;
        double first = wcstod(p + 1, &end);
        if (*end != u',')
            return 0;
        point->y = ConvertDegreeValue(first);
        double second = wcstod(end + 1, &end);
        if (*end != u',')
            return 0;
        point->x = ConvertDegreeValue(second);

        // The name ends at the next "," anywhere in the rest, or failing
        // that at the next ")".  It is copied out; the text is not touched.
        const char16_t *name = end + 1;
        const char16_t *nameEnd = wcschr(name, u',');
        if (nameEnd == nullptr)
            nameEnd = wcschr(name, u')');
        if (nameEnd == nullptr)
            return 0;
        if (nameEnd > name)
            RouteCopyName(point->name, name, static_cast<size_t>(nameEnd - name));

        if (point->x <= 0 || point->y <= 0)
            return 0;
        AdjustRoutePoint(adjustMode, point);
        ++record->pointCount;
        if (point->kind == CUSDLL_POINT_L || record->pointCount == CUSDLL_ROUTE_MAX_POINTS)
            return 1;
        p = nameEnd;
        if (*p == u',')
            ++p;
        if (*p == u')')
            return 1;
    }
}
