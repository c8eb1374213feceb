// The shared JSON writer.
#include "json.h"

#include <cinttypes>

namespace {

// Length of the well-formed UTF-8 sequence at p (at most left bytes), or
// the length of its maximal ill-formed prefix as a negative number.
int Utf8Sequence(const unsigned char *p, size_t left)
{
    // p[0] is read before left is looked at, so left must be at least 1. JsonAppendString calls
    // this only while i < length, which guarantees it.
    unsigned char b = p[0];
    if (b < 0x80)
        return 1;
    int need;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 could only begin overlong forms of ASCII, so the range starts at C2. They, stray
    // continuation bytes (80 to BF) and F5 to FF end in the last branch as one bad byte.
    if (b >= 0xC2 && b <= 0xDF) {
        need = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 3;
        // The special lead bytes narrow the second byte alone. E0 80 80 would be an overlong form,
        // so after E0 the second byte must be at least A0.
        if (b == 0xE0)
            lo = 0xA0;
        else if (b == 0xED)
            hi = 0x9F; // no UTF-16 surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 4;
        if (b == 0xF0)
            lo = 0x90;
        else if (b == 0xF4)
            hi = 0x8F; // nothing above U+10FFFF
    } else {
        return -1;
    }
    int have = 1;
    // Both failure exits return the bytes accepted so far, negated. E2 82 at the end of the text
    // gives -2, so the two bytes share one replacement.
    while (have < need) {
        if (static_cast<size_t>(have) >= left)
            return -have;
        unsigned char c = p[have];
        unsigned char min = have == 1 ? lo : 0x80, max = have == 1 ? hi : 0xBF;
        // The offending byte is not counted, so the caller looks at it afresh: for E2 41 the
        // result is -1 and the 'A' is still copied.
        if (c < min || c > max)
            return -have;
        ++have;
    }
    return need;
}

} // namespace

void JsonAppendString(std::string &out, const char *text, size_t length)
{
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    size_t i = 0;
    while (i < length) {
        // Runs of printable ASCII go over in one piece.
        size_t run = i;
        while (run < length && p[run] >= 0x20 && p[run] < 0x7F && p[run] != '"' && p[run] != '\\')
            ++run;
        if (run > i) {
            out.append(text + i, run - i);
            i = run;
            continue;
        }
        unsigned char c = p[i];
        if (c < 0x80) {
            switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 15];
            }
            ++i;
            continue;
        }
        int n = Utf8Sequence(p + i, length - i);
        if (n > 0) {
            out.append(text + i, static_cast<size_t>(n));
            i += static_cast<size_t>(n);
        } else {
            out += "\\ufffd";
            // n is at most -1 here, so the index moves on and the loop ends even on text made
            // wholly of bad bytes.
            i += static_cast<size_t>(-n);
        }
    }
    out += '"';
}

JsonRecord::JsonRecord(const char *recordClass)
{
    text_.reserve(256);
    // The outer brace is opened here and closed by Line(), so it is not counted in depth_. Level 0
    // holds the record's own fields, and adding "class" marks it as non-empty.
    text_ = "{";
    Field("class", recordClass);
}

void JsonRecord::Separate()
{
    // Each level has one bit in written_. The first value at a level finds its bit clear and gets
    // no comma; the later ones do.
    uint64_t bit = uint64_t{1} << depth_;
    if ((written_ & bit) != 0)
        text_ += ',';
    written_ |= bit;
}

void JsonRecord::Key(const char *key)
{
    Separate();
    JsonAppendString(text_, key, std::char_traits<char>::length(key));
    text_ += ':';
}

void JsonRecord::Open()
{
    // The cap keeps the shifts by depth_ below 64, where they would be undefined.
    if (depth_ < 63)
        ++depth_;
    // A level number is reused by siblings. Without clearing the bit, a second array at the same
    // depth would start with a comma.
    written_ &= ~(uint64_t{1} << depth_);
}

void JsonRecord::Close()
{
    // The parent's bit is still set from when the nested value began, so the next sibling gets its
    // comma.
    if (depth_ > 0)
        --depth_;
}

JsonRecord &JsonRecord::Field(const char *key, const std::string &text) { return Field(key, text.data(), text.size()); }

JsonRecord &JsonRecord::Field(const char *key, const char *text, size_t length)
{
    Key(key);
    JsonAppendString(text_, text, length);
    return *this;
}

JsonRecord &JsonRecord::Field(const char *key, const char *text)
{
    if (text == nullptr) {
        Key(key);
        text_ += "null";
        return *this;
    }
    return Field(key, text, std::char_traits<char>::length(text));
}

JsonRecord &JsonRecord::Field(const char *key, int64_t value)
{
    Key(key);
    text_ += std::to_string(value);
    return *this;
}

JsonRecord &JsonRecord::Field(const char *key, uint64_t value)
{
    Key(key);
    text_ += std::to_string(value);
    return *this;
}

JsonRecord &JsonRecord::Field(const char *key, bool value)
{
    Key(key);
    text_ += value ? "true" : "false";
    return *this;
}

JsonRecord &JsonRecord::Fixed(const char *key, double value, int decimals)
{
    Key(key);
    char number[64];
    snprintf(number, sizeof number, "%.*f", decimals, value);
    text_ += number;
    return *this;
}

JsonRecord &JsonRecord::Number(const char *key, const char *literal)
{
    Key(key);
    // The literal goes in unquoted and unchecked; the caller must pass a complete JSON number.
    text_ += literal;
    return *this;
}

JsonRecord &JsonRecord::BeginArray(const char *key)
{
    Key(key);
    text_ += '[';
    Open();
    return *this;
}

JsonRecord &JsonRecord::EndArray()
{
    // Nothing records whether an array or an object is open, so callers must pair and nest the
    // Begin and End calls themselves.
    text_ += ']';
    Close();
    return *this;
}

JsonRecord &JsonRecord::BeginObject()
{
    // No key is written, so this fits inside an array and not directly in the record.
    Separate();
    text_ += '{';
    Open();
    return *this;
}

JsonRecord &JsonRecord::EndObject()
{
    text_ += '}';
    Close();
    return *this;
}

// The closing brace goes on a copy, so the record can still take fields afterwards.
std::string JsonRecord::Line() const { return text_ + "}\n"; }

void JsonRecord::Print(FILE *out) const
{
    std::string line = Line();
    fwrite(line.data(), 1, line.size(), out);
    fflush(out);
}
