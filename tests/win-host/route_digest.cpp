/*
 * Sends groups of route messages through a module's parser and reduces each group to one 64-bit
 * digest. The caller fills its HostConfig with SetHostEntries before initialising the module, then
 * ParseAll builds the messages and runs them group by group. While a group runs, ParseOne and the
 * host callbacks write to the same fold through the shared pointer current, so the digest covers
 * what the module asks of the host as well as what it returns, in the order it happens. Because
 * that pointer is a plain global, groups have to run one after another.
 */
#include "route_digest.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace routedigest {
namespace {

// FNV-1a, 64 bits: a fold over every byte the module handed back.
struct Fold {
    // A group without messages would keep this starting value as its digest.
    uint64_t h = 14695981039346656037ull;
    // The XOR comes before the multiplication, so a byte's position counts as well as its value:
    // the same bytes in another order give another digest.
    void Bytes(const void *p, size_t n)
    {
        const unsigned char *b = static_cast<const unsigned char *>(p);
        for (size_t i = 0; i < n; ++i) {
            h ^= b[i];
            h *= 1099511628211ull;
        }
    }
    // Splits the value by shifts, lowest byte first, so the digest does not depend on the
    // machine's byte order: 1004 (0x3EC) folds as EC 03 00 00.
    void Word(int32_t v)
    {
        unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                              static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
        Bytes(b, 4);
    }
    // Each unit is widened to a full word, so 'A' folds as 41 00 00 00. The length is not folded
    // here; ParseOne folds it first where the extent can vary.
    void Units(const cusdll_wchar *u, size_t n)
    {
        for (size_t i = 0; i < n; ++i)
            Word(u[i]);
    }
};

// The fold of the group being parsed: the host entries add what the module
// asks of them.
Fold *current;
// Only ever goes up: RouteFree does not lower it, and no group resets it. Callers read it straight
// after initialising the module.
long allocations;

// Sizes are not folded: the record is wider on a 64-bit build.
void *CUSDLL_CALL RouteAlloc(uint32_t size)
{
    ++allocations;
    // Zeroed memory, so that a field the module never writes reads as 0 in every build instead of
    // as whatever the heap held.
    return calloc(1, size);
}

// Pairs with the calloc in RouteAlloc; both have to stay on the same C runtime heap.
void CUSDLL_CALL RouteFree(void *address) { free(address); }

// Folds nothing, so a call to it leaves no trace in the digest.
void CUSDLL_CALL RouteReserved() {}

// Derives a point from the text alone, so equal texts give equal points in every build. "DEST"
// gives x 1004 (length 4) and y 2068 ('D' is 68); an empty text gives 1000 and 2000. The prefixes
// are case-sensitive, and text must be a terminated string, as strlen reads it.
void Decode(const char *text, int32_t *x, int32_t *y)
{
    // The terminator is folded too, so that "AB" then "C" does not fold like "A" then "BC".
    // Outside a group current is null and the point is still answered.
    if (current != nullptr)
        current->Bytes(text, strlen(text) + 1);
    if (strncmp(text, "NEG", 3) == 0) {
        *x = -5;
        *y = 10;
    } else if (strncmp(text, "ZERO", 4) == 0) {
        *x = 10;
        *y = 0;
    } else {
        *x = 1000 + static_cast<int32_t>(strlen(text));
        *y = 2000 + static_cast<unsigned char>(text[0]);
    }
}

// The code goes into the fold ahead of the text but has no effect on the point. The answer is
// always 1, so a failing decoder is not among the cases covered.
int32_t CUSDLL_CALL RouteDecodeCoord(int32_t code, const char *text, int32_t *x, int32_t *y)
{
    if (current != nullptr)
        current->Word(code);
    Decode(text, x, y);
    return 1;
}

// Same points as RouteDecodeCoord, but with no code word in the fold, so swapping one entry for
// the other changes the digest.
int32_t CUSDLL_CALL RouteConvertPoint(const char *text, int32_t *x, int32_t *y)
{
    Decode(text, x, y);
    return 1;
}

// Folds the twelve words the module sends and moves the point by a fixed
// amount, so that a module that ignored what comes back shows.
int32_t CUSDLL_CALL RouteAdjustPoint(int32_t mode, PointAdjustRecord *record, const HostConfig *)
{
    // The words are folded before they are changed below: the digest has to show what the module
    // sent.
    if (current != nullptr) {
        current->Word(mode);
        for (int32_t w : record->words)
            current->Word(w);
    }
    // Words of 1004 and 2068 come back as 1015 and 2061, and the third word becomes 1016.
    record->words[0] += 11;
    record->words[1] -= 7;
    // Taken from the word already moved above. The mask keeps the result between 1 and 4096, so it
    // is never 0, even for a negative word.
    record->words[2] = 1 + (record->words[0] & 0xFFF);
    return 1;
}

// capacity counts units including the terminator: with 4, "ABCDE" becomes "ABC". A null src gives
// an empty string, and a capacity of 0 or less writes nothing. Conversion is byte by byte, so a
// two-byte character becomes two question marks.
cusdll_wchar *CUSDLL_CALL ToWide(const char *src, cusdll_wchar *dst, int32_t capacity)
{
    int32_t i = 0;
    for (; src != nullptr && src[i] != 0 && i < capacity - 1; ++i)
        dst[i] = static_cast<unsigned char>(src[i]) < 0x80 ? static_cast<cusdll_wchar>(src[i]) : u'?';
    if (capacity > 0)
        dst[i] = 0;
    return dst;
}

char *CUSDLL_CALL ToNarrow(const cusdll_wchar *src, char *dst, int32_t capacity)
{
    int32_t i = 0;
    for (; src != nullptr && src[i] != 0 && i < capacity - 1; ++i)
        dst[i] = src[i] < 0x80 ? static_cast<char>(src[i]) : '?';
    if (capacity > 0)
        dst[i] = 0;
    return dst;
}

std::u16string U16(const char *ascii)
{
    std::u16string s;
    // The cast through unsigned char keeps a byte above 0x7F from being sign-extended where char
    // is signed.
    for (; *ascii != 0; ++ascii)
        s.push_back(static_cast<char16_t>(static_cast<unsigned char>(*ascii)));
    return s;
}

// The messages of the route tests (tests/test_route_*.cpp), every form and
// the failures they check.
const char *const kFixtureMessages[] = {
    "(TNC,002,1,K7Q2M9W4R,Name,,,A,H)",
    "(TNC,002,1,K7Q2M9W4R_Name_,,A,H)",
    "(TNC,002,1,wx4g0ec1,Home,B1,wx4g0s,Via,x,y,C0,z,n,H)",
    "(TNC,002,1,wx4g0ec19,Tiananmen,wx4g0s,wx4g2,A,H)",
    "(TNC,002,3,K7Q2M9W4R,Home,P3T8,N5V6,xA,H)",
    "(TNC,002,3,K7Q2M9W4R_Home_P3T8_N5V6_xA,H)",
    "(TNC,002,99999999999999999999,K7Q2M9W4R,,,,A,H)",
    "(TNC,002, -7,K,N,,,A,H)",
    "(TNC,002,,K,N,,,A,H)",
    "(TNC,002,1,,Name,,,A,H)",
    "(TNC,002,1,K7Q2,,,N5V6,A,H)",
    "(TNC,002,1,K7Q2M9W4R,,P123456789,N5V6,A,H)",
    "(TNC,002,1,K7Q2M9W4R0,Name,,,A,H)",
    "(TNC,002,2,K7Q2M9W4R",
    "(TNC,002,2,K7Q2M9W4R,Name",
    "(TNC,002,2,K7Q2M9W4R,Name,P1",
    "(TNC,002,2,K7Q2M9W4R,Name,P1,A1",
    "(TNC,002,4,K7Q2M9W4R,Name,,,A,X)",
    "(TNC,002,4,K7Q2M9W4R,Name,,A,H)",
    "(TNC,002,5x,K7Q2M9W4R,Name,,,A,H)",
    "(TNC,002,99999999999,K,N,,,A,H)",
    "(TNC,003,2,K7Q2M9W4R,Name,,,A,H)",
    "(TNC,002,1,u4pruydqq,Name,,,A,H)",
    "(TNC,002,1,DEST,N,B0,P1,n1,P2,n2,C0,A1,n3,H)",
    "(TNC,002,1,DEST,N,B1,P1,n1,P2,n2,C0,A1,n3,H)",
    "(TNC,002,1,DEST,N,B2,NEG1,n1,NEG2,n2,C1,A1,n3,H)",
    "(TNC,002,1,DEST,N,B2,NEG1,n1,P2,n2,C1,ZERO,n3,H)",
    "(TNC,002,1,DEST,N,B7,P1,n1,P2,n2,C3junk,A1,n3,Hx)",
    "(TNC,002,1,DEST,N, B0,a,b,c,d,C0,e,f,H)",
    "(TNC,002,1,DEST,N,B0,a,b,c,C0,e,f,H)",
    "(TNC,002,1,DEST,N,B0,a,b,c,d",
    "(TNC,002,1,DEST,N,B0,a,b,c,d,C0",
    "(TNC,002,1,DEST,N,B0,a,b,c,d,C0,e",
    "(TNC,002,1,DEST,N,B0,a,b,c,d,C0,e,f",
    "(TNC,002,1,DEST,N,B0,a,b,c,d,C0,e,f,X)",
    "(TNC,002,1,DEST,N,B0,a,b,c,d,e,f,H)",
    "(TNC,002,1,DEST,N,B1,P1,",
    "(TNC,002,1,DEST,N,B2,a",
    "(TNC,002,1,DEST,N,X0,a,b,c,d,C0,e,f,H)",
    "(TNC,002,1,DESTCODE,Name,B0,a,b,c,d,C0,x,y,H)",
    "(TNC,002,1,DESTCODE,Name,B2,PCODE1,Name1,PCODE2,Name2,C1,ACODE,Name3,H)",
    "(TNC,002,1,NEGDEST,N,B0,a,b,c,d,C0,e,f,H)",
    "(TNC,002,1,ZERO,N,B0,a,b,c,d,C0,e,f,H)",
    "(TNC,002,1,aaaa,N,B0,a,b,c,d,C0,e,f,H)",
    "(TNC,003,1,DEST,N,B0,a,b,c,d,C0,e,f,H)",
    "(TNX,002,1,DEST,N,B0,a,b,c,d,C0,e,f,H)",
    "(TNC,002,1,D,N,B99,a,b,c,d,C99,",
    "(TNC,002,1,DESTCODE,Name,B2,",
    "(TNC,002,1,K,",
    "(TNC,002,1,K7Q2M9W4R",
    "(TNC,002,1,K7Q2M9W4R,",
    "(TNC,002,1,DEST",
    "(TNC,002,1,DEST,N",
    "(TNC,002,1,K7Q2",
    "(TNC,002,-1",
    "(TNC,002,1,",
    "(TNC,002,",
    "(TNC,002",
    "(TNC,",
    "(TNC",
    "(TN",
    "(TNC0",
    "(TNC01",
    "(TNC01,",
    "(TNC01,)",
    "(TNC01,D",
    "(TNC01x",
    "(TNC00,A1,2,,P3,4,)",
    "(TNC01,D  +1e1,0x10,n)",
    "(TNC01,D,,x)",
    "(TNC01,D-1,2,x)",
    "(TNC01,D1,0,x)",
    "(TNC01,D1,2,name",
    "(TNC01,D1,2,x,",
    "(TNC01,D1,2,x,L1,2,y)",
    "(TNC01,D1,2x,n)",
    "(TNC01,D1,L1,2,x)",
    "(TNC01,D1;2,x)",
    "(TNC01,D1e400,2,x)",
    "(TNC01,D1e999,",
    "(TNC01,D1,2,",
    "(TNC01,D39.9,116.4,",
    "(TNC01,D39.9,116.4,A)",
    "(TNC01,D600,2,x)",
    "(TNC01,Dinf,2,x)",
    "(TNC01,Dnan,2,x)",
    "(TNC01,Dnan,nan,x,",
    "(TNC01,P39.95,116.32,Via,D3954.1234,11623.4567,Home)",
    "(TNC01,X1,2,x)",
    "(TNC01,d1,2,x)",
    "(TNC02,L39.9,116.4,Here,D1,2,x,junk",
    "(TNC04,D1,2,a)b,A3,4,c)",
    "(TNC05,D1,2,x)",
    "(TNC11,D39.9,116.4,Home)",
    "(TNC12,D39.9,116.4,One,A39.8,116.3,Two,P39.7,116.2,Three)",
    "(TNC13,D39.9,116.4,Home)",
    "(TNC13,L39.9,116.4,Here)",
    "(TNC21,D1,2,x)",
    "$QJWLOC,-1,1,,,#E",
    "$QJWLOC,-2,1,,,#E",
    "$QJWLOC,-5,1,,,#E",
    "$QJWLOC,0,1,0x88FC5C0, 18fa0b00,#E",
    "$QJWLOC,0,1,88FC5C0,18FA0B00,#E",
    "$QJWLOC,0,10,1,2,3,4,5,6,7,8#E",
    "$QJWLOC,0,4,1,2,3,4,5,6,A,B#E",
    "$QJWLOC,0,4,FFFFFFFFFFFF,7FFFFFFF,1,1,1,1,1,1,#E",
    "$QJWLOC,1,1,0,2,#E",
    "$QJWLOC,1,1,1,2,3,4,5,6,7,8#E",
    "$QJWLOC,1,10,1,2,3,4,5,6,7,8#E",
    "$QJWLOC,1,2,1,2,#E",
    "$QJWLOC,1,2,143640000,419040000,#E",
    "$QJWLOC,1,2,40000000,420000000,#E",
    "$QJWLOC,1,2,5,6#E",
    "$QJWLOC,1,2,5;6,#E",
    "$QJWLOC,1,2;5,6,#E",
    "$QJWLOC,1,3,1,2,#E",
    "$QJWLOC,1,4,-1,2,3,4,5,-6,7,8,#E",
    "$QJWLOC,1,4,1,1,1",
    "$QJWLOC,1,4,1,2,0,0,5,6,7,8#E",
    "$QJWLOC,1,4,1,2,3,4#E",
    "$QJWLOC,1,4,1,2,3,4,5,6,",
    "$QJWLOC,1,4,1,2,3,4,5,6,7#E",
    "$QJWLOC,1,4,40000000,420000000,39000000,419000000,38000000,418000000,37000000,417000000#E",
    "$QJWLOC,1;2,5,6,#E",
    "$QJWLOC,2,2,39.9,116.4",
    "$QJWLOC,2,2,39.9,116.4,#E",
    "$QJWLOC,2,2,39.9,116.4,#E(TNC11,D39.9,116.4,Home)",
    "$QJWLOC,2,4,1,1,1,1,1,1,1#E",
    "$QJWLOC,2,4,39.9,116.4,0,0,3954.1234,11623.4567,1,2#E",
    "$QJWLOC,3,1,,,#E",
    "$QJWLOC,3,1,5,6,#E",
    "$QJWLOC,65537,3,7,8,#E",
    "$QJWLOC,7,4,,,,,,,,#E",
    "$QJWLO,1,2,5,6,#E",
    "$QJWLO,2,2,39.9,116.4,#E",
    "$QJWLOC#E",
    "$QJWLOC;1,2,5,6,#E",
    "$QJWLOC",
    "#E$QJWLOC,",
    "#E",
    "",
};

// The crafted texts of the route tests' bounds checks.
std::vector<std::u16string> CraftedMessages()
{
    // Longer than any name in the fixture list, and used both as a single name and in every point
    // of the long list below.
    std::u16string longName(400, u'n');
    std::u16string many = u"(TNC01,";
    // Each round adds 413 units (12 of coordinates, 400 of name, a comma), so the finished message
    // is 24794 units long with 61 points.
    for (int i = 0; i < 60; ++i)
        many += u"D39.9,116.4," + longName + u",";
    many += u"D1,1,x)";
    std::u16string narrowLong = u"(TNC,002,1,DESTCODE,Name,B2,";
    // These units fill the first field after B2, where the shorter fixtures carry a code such as
    // PCODE1.
    narrowLong += std::u16string(1100, u'p');
    narrowLong += u",n,q,m,C1,ACODE,N3,H)";
    // The last two entries hold text outside ASCII, one with a surrogate pair, for which ToNarrow
    // answers one '?' per unit.
    return {
        u"(TNC,002,1,K7Q2M9W4R," + longName + u",P,A,A,H)",
        many,
        narrowLong,
        std::u16string(3000, u','),
        u"(TNC" + std::u16string(3000, u','),
        u"(TNC,002,1,D,N,B99,a,b,c,d,C99," + std::u16string(2000, u'x'),
        u"(TNC,002,1,\x4E2D\x6587,\x540D\xD83D\xDE00,,,A,H)",
        u"(TNC01,D39.9,116.4,\x5317\x4EAC)",
    };
}

// Texts assembled from the forms' own tokens behind each form's header, so
// that parses get deep.  A generator of our own: the same sequence on every
// platform.
std::vector<std::u16string> SeededMessages(uint64_t seed, int count)
{
    // The two halves of a surrogate pair are separate tokens, so unpaired halves turn up as well.
    // Adding, removing or reordering tokens changes the generated texts and with them the digest.
    const char16_t *tokens[] = {u"(TNC",   u",002,",  u",",     u"A,H)", u"$QJWLOC",   u"#E",  u"B1",   u"B2",
                                u"C1",     u"H",      u"D",     u"L",    u"P",         u"A",   u"39.9", u"3954.1234",
                                u"-1",     u"0x1F",   u"1e999", u")",    u"K7Q2M9W4R", u"NEG", u"ZERO", u"nan",
                                u"\xD83D", u"\xDE00", u"01",    u"13",   u"2",         u"4",   u"  ",   u"99999999999"};
    const uint64_t tokenCount = sizeof tokens / sizeof tokens[0];
    uint64_t state = seed;
    auto next = [&state](uint64_t bound) {
        // A linear congruential step; unsigned overflow wraps modulo 2^64 by definition, on every
        // platform. The low bits of such a generator repeat after short periods, so the result is
        // taken from the top 31. bound must not be 0.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return (state >> 33) % bound;
    };
    std::vector<std::u16string> out;
    for (int round = 0; round < count; ++round) {
        std::u16string t;
        // Between 1 and 60 tokens, so no text is made of a header alone.
        int n = 1 + static_cast<int>(next(60));
        for (int i = 0; i < n; ++i)
            t += tokens[next(tokenCount)];
        const char16_t *headers[] = {u"(TNC", u"(TNC01,", u"(TNC,002,1,", u"$QJWLOC,2,2,", u""};
        // The header follows the round number and uses up no random draw; with 3000 rounds each of
        // the five, the empty one included, starts 600 texts.
        out.push_back(headers[round % 5] + t);
    }
    return out;
}

// Well-formed lists and location messages with random degree values (and
// degree-minute values), so that the conversions to map units, done in
// double precision, are compared over many values.
std::vector<std::u16string> SeededNumberMessages(uint64_t seed, int count)
{
    uint64_t state = seed;
    auto next = [&state](uint64_t bound) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return (state >> 33) % bound;
    };
    // The fraction's width is a minimum, padded with zeros: the value 5 at width 3 prints as .005,
    // while 1234567 at width 2 keeps all its digits. The longest result, a sign, five digits, a
    // point and seven digits, fits the buffer easily.
    auto number = [&next](bool minutes) {
        char text[40];
        uint64_t whole = minutes ? next(18000) : next(180);
        snprintf(text, sizeof text, "%s%llu.%0*llu", next(8) == 0 ? "-" : "", static_cast<unsigned long long>(whole),
                 static_cast<int>(1 + next(7)), static_cast<unsigned long long>(next(10000000)));
        return U16(text);
    };
    // The array also holds a terminator; next(4) stays on the four letters.
    const char16_t kinds[] = u"DAPL";
    std::vector<std::u16string> out;
    for (int i = 0; i < count; ++i) {
        // Drawn once per message, so all numbers in one message have the same form, about a third
        // of the messages using degree-minutes.
        bool minutes = next(3) == 0;
        std::u16string t;
        // Even rounds make a list of 1 to 4 points, odd rounds a location message.
        if (i % 2 == 0) {
            t = u"(TNC" + U16(std::to_string(next(4)).c_str()) + U16(std::to_string(next(4)).c_str());
            int points = 1 + static_cast<int>(next(4));
            for (int p = 0; p < points; ++p)
                t += u"," + std::u16string(1, kinds[next(4)]) + number(minutes) + u"," + number(minutes) + u",n" +
                     U16(std::to_string(p).c_str());
            t += u")";
        } else {
            t = u"$QJWLOC,2," + U16(std::to_string(1 + next(4)).c_str());
            // Four pairs are written whatever the number in the header says, so that number can be
            // lower than the pairs that follow.
            for (int p = 0; p < 4; ++p)
                t += u"," + number(minutes) + u"," + number(minutes);
            t += u",#E";
        }
        out.push_back(t);
    }
    return out;
}

const cusdll_wchar kGuard = 0xA5A5;
// Units placed straight after each message's terminator; a write there shows when it changes one
// of them.
const size_t kGuardUnits = 16;

// One parse: the result, whether the host's pointer was set, the record,
// and the host's text as the module left it (the parsers cut it in place).
void ParseOne(decltype(&CusDLL_RUD_GetRouteParams) getRouteParams, const std::u16string &message, Group *g, Fold *f)
{
    // A fresh copy for every parse, since the parser writes into its text; message itself stays
    // intact for the listing further down.
    std::vector<cusdll_wchar> text(message.begin(), message.end());
    text.push_back(0);
    // Counts the terminator but not the guard units, so the fold of the text below stops before
    // them.
    size_t used = text.size();
    text.insert(text.end(), kGuardUnits, kGuard);
    // Its address marks a pointer the module left alone. That tells "not set" (0) from "set to
    // null" (1) and "set to a record" (2); the address itself is never folded, as it differs from
    // run to run.
    RouteParams sentinel = {};
    RouteParams *out = &sentinel;
    // The host entries fold into the same Fold during this call, so the module's requests come
    // before its result in the digest.
    int32_t r = getRouteParams(0, text.data(), &out);
    ++g->messages;
    f->Word(r);
    f->Word(out == &sentinel ? 0 : out == nullptr ? 1 : 2);
    if (r >= 1)
        ++g->parsed;
    // A record is folded whenever the module handed one over, even with a result below 1; only the
    // points total is limited to successful parses.
    if (out != &sentinel && out != nullptr) {
        f->Word(out->pointCount);
        f->Word(out->routeOption);
        // The count was folded as it came, so an odd value still shows in the digest; the clamped
        // copy only keeps the loop within the points array. A count of -3 reads no points.
        int n = out->pointCount < 0                         ? 0
                : out->pointCount > CUSDLL_ROUTE_MAX_POINTS ? CUSDLL_ROUTE_MAX_POINTS
                                                            : out->pointCount;
        if (r >= 1)
            g->points += n;
        for (int i = 0; i < n; ++i) {
            const RoutePoint &p = out->points[i];
            f->Word(p.x);
            f->Word(p.y);
            f->Word(p.extent);
            f->Word(p.kind);
            size_t len = 0;
            // The bound matters for a name that fills its array and so has no terminator to stop
            // at.
            while (len < CUSDLL_ROUTE_NAME_UNITS && p.name[len] != 0)
                ++len;
            // Folding the length first marks where a name ends, so its last units cannot pass for
            // the start of the next point.
            f->Word(static_cast<int32_t>(len));
            f->Units(p.name, len);
        }
    }
    f->Units(text.data(), used);
    // Built after everything of this message is folded, so the first line that differs between two
    // builds names the message where they part.
    if (g->each != nullptr) {
        char line[200];
        std::string ascii;
        for (size_t i = 0; i < message.size() && i < 60; ++i)
            ascii.push_back(message[i] < 0x80 ? static_cast<char>(message[i]) : '?');
        // The count prints as -1 when there is no record to read, which keeps that case apart from
        // a record with 0 points.
        snprintf(line, sizeof line, "%d: result %d, %d points, %016llx %s", g->messages, r,
                 out != &sentinel && out != nullptr ? out->pointCount : -1, static_cast<unsigned long long>(f->h),
                 ascii.c_str());
        g->each->push_back(line);
    }
    for (size_t i = used; i < text.size(); ++i)
        if (text[i] != kGuard) {
            // Counted once per message, however many of its guard units changed.
            ++g->guardsBroken;
            break;
        }
}

// Each group starts a fold of its own, so a difference in one group leaves the other digests
// unaffected.
void ParseGroup(decltype(&CusDLL_RUD_GetRouteParams) getRouteParams, const std::vector<std::u16string> &messages,
                Group *g)
{
    Fold f;
    current = &f;
    for (const std::u16string &m : messages)
        ParseOne(getRouteParams, m, g, &f);
    // f is about to go out of scope; without this, a later callback from the module, during its
    // shutdown for instance, would write through a dangling pointer.
    current = nullptr;
    g->digest = f.h;
}

} // namespace

// Sets these eight entries and leaves every other field as it was, so the caller has to clear the
// block first, as both hosts do with memset.
void SetHostEntries(HostConfig *config)
{
    config->routeDecodeCoord = RouteDecodeCoord;
    config->routeAdjustPoint = RouteAdjustPoint;
    config->routeReserved = RouteReserved;
    config->routeFree = RouteFree;
    config->routeAlloc = RouteAlloc;
    config->routeConvertPoint = RouteConvertPoint;
    config->toWide = ToWide;
    config->toNarrow = ToNarrow;
}

long Allocations() { return allocations; }

// The counters in a Group are added to and never reset here, so pass fresh groups; each has to be
// set beforehand if lines are wanted. The listing then runs through fixtures, seeded and numbers
// in that order.
void ParseAll(decltype(&CusDLL_RUD_GetRouteParams) getRouteParams, Group *fixtures, Group *seeded, Group *numbers)
{
    std::vector<std::u16string> messages;
    for (const char *m : kFixtureMessages)
        messages.push_back(U16(m));
    // The crafted texts join the fixtures' group, after the list, and count in its figures and
    // digest.
    for (const std::u16string &m : CraftedMessages())
        messages.push_back(m);
    fixtures->name = "fixtures";
    ParseGroup(getRouteParams, messages, fixtures);
    // Both generators start from this value, and it appears in the group names, so lines made with
    // different seeds cannot be taken for each other.
    const uint64_t kSeed = 12345;
    seeded->name = "seeded " + std::to_string(kSeed);
    ParseGroup(getRouteParams, SeededMessages(kSeed, 3000), seeded);
    numbers->name = "numbers " + std::to_string(kSeed);
    ParseGroup(getRouteParams, SeededNumberMessages(kSeed, 2000), numbers);
}

// Both hosts print this line and their outputs are compared, so it holds only figures that should
// agree between builds; the digest is padded to 16 digits.
std::string Describe(const Group &g)
{
    char line[200];
    snprintf(line, sizeof line, "route %s: %d messages, %d parsed, %ld points, %d guards broken, digest %016llx",
             g.name.c_str(), g.messages, g.parsed, g.points, g.guardsBroken, static_cast<unsigned long long>(g.digest));
    return line;
}

} // namespace routedigest
