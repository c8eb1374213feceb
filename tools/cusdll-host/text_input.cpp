/*
 * Turns UTF-8 into the UTF-16 units of a text job, or says why the text cannot be used. One pass
 * decodes a character, checks it, appends its units and moves on by the bytes it took. Broken
 * bytes and a NUL end the pass at once, while emptiness, white space and length are judged after
 * it, so an encoding error is reported first even in a text that is too long. After a failure the
 * output may hold the part converted so far.
 */
#include "text_input.h"

#include <cstdint>
#include <cstdio>

namespace {

// A text job holds the text and its terminator in 2048 bytes.
constexpr size_t kMaxTextUnits = 1023;

// Counts the zero-width U+200B and U+FEFF too, so a text of nothing else has nothing to say.
bool IsWhiteSpace(uint32_t c)
{
    return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200B) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 ||
           c == 0xFEFF;
}

// Decodes one character at text[i]; 0 bytes with *why when it is broken.
size_t DecodeUtf8(const std::string &text, size_t i, uint32_t *cp, const char **why)
{
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    // Bytes 0x80 to 0xBF give 0 here; above 0xF4 a lead byte could only lead past U+10FFFF.
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (n == 0 || c > 0xF4) {
        *why = c < 0xC0 ? "a continuation byte where a character begins" : "a byte that begins no UTF-8 character";
        return 0;
    }
    // The mask keeps the lead byte's payload: for E2 82 AC, n is 3, the mask 0x0F and v starts at
    // 2, then becomes 0x82 and 0x20AC.
    uint32_t v = c & (0x7F >> n);
    for (size_t k = 1; k < n; k++) {
        if (i + k >= text.size()) {
            *why = "a character cut off by the end of the text";
            return 0;
        }
        unsigned char d = static_cast<unsigned char>(text[i + k]);
        if ((d & 0xC0) != 0x80) {
            *why = "a character cut off by the next one";
            return 0;
        }
        v = v << 6 | (d & 0x3F);
    }
    // The least code point that needs n bytes, indexed by n: C0 AF decodes to 0x2F, below 0x80,
    // and is refused.
    static const uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < kLeast[n]) {
        *why = "an overlong encoding";
        return 0;
    }
    if (v >= 0xD800 && v < 0xE000) {
        *why = "a UTF-16 surrogate encoded as a character";
        return 0;
    }
    // Still needed after the lead byte check: F4 90 80 80 gives 0x110000.
    if (v > 0x10FFFF) {
        *why = "a code point beyond U+10FFFF";
        return 0;
    }
    *cp = v;
    return n;
}

} // namespace

std::string TextForModule(const std::string &text, std::u16string *wide)
{
    wide->clear();
    bool something = false;
    size_t character = 1;
    for (size_t i = 0; i < text.size(); character++) {
        uint32_t cp = 0;
        const char *why = nullptr;
        size_t n = DecodeUtf8(text, i, &cp, &why);
        char where[96];
        snprintf(where, sizeof where, " at byte %zu (character %zu)", i + 1, character);
        if (n == 0) {
            char bytes[16];
            snprintf(bytes, sizeof bytes, "0x%02X", static_cast<unsigned char>(text[i]));
            return std::string("not UTF-8: ") + why + " (" + bytes + ")" + where;
        }
        if (cp == 0)
            return std::string("a NUL") + where + ": the module's text ends there";
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600, whose upper bits 0x3D give D83D and lower bits 0x200 give
            // DE00.
            wide->push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            wide->push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            wide->push_back(static_cast<char16_t>(cp));
        }
        something = something || !IsWhiteSpace(cp);
        i += n;
    }
    if (text.empty())
        return "the text is empty";
    if (!something)
        return "the text is only white space: nothing to say";
    // Counts units, not characters: 512 characters beyond U+FFFF make 1024 units and are refused.
    if (wide->size() > kMaxTextUnits)
        return "the text is " + std::to_string(wide->size()) + " UTF-16 code units; a text job holds at most " +
               std::to_string(kMaxTextUnits);
    return std::string();
}
