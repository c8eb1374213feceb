// Input checks of speak and say.
#include "speech_inputs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "host.h"

namespace {

uint32_t Le32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
uint32_t Le16(const unsigned char *p) { return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8; }

const char kConvert[] = "; convert it first, e.g. sox IN.wav -r 16000 -c 1 -b 16 -e signed-integer OUT.wav";

} // namespace

std::string CheckSpeechWave(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return strerror(errno);
    struct stat info;
    if (fstat(fileno(f), &info) == 0 && S_ISDIR(info.st_mode)) {
        fclose(f);
        return "a directory, not a WAV file";
    }
    unsigned char h[44];
    size_t got = fread(h, 1, sizeof h, f);
    fclose(f);
    if (got < 12 || memcmp(h, "RIFF", 4) != 0 || memcmp(h + 8, "WAVE", 4) != 0)
        return "not a RIFF/WAVE file";
    if (got < sizeof h || memcmp(h + 12, "fmt ", 4) != 0 || Le32(h + 16) != 16 || memcmp(h + 36, "data", 4) != 0)
        return std::string("a WAV file whose samples do not begin at byte 44 (the channel steps over exactly 44 "
                           "header bytes)") +
               kConvert;
    uint32_t format = Le16(h + 20), channels = Le16(h + 22), rate = Le32(h + 24), bits = Le16(h + 34);
    if (format != 1 || channels != 1 || rate != 16000 || bits != 16) {
        char what[160];
        snprintf(what, sizeof what, "%s %u Hz, %u channel%s, %u-bit; the speech channel plays 16000 Hz mono 16-bit PCM",
                 format == 1 ? "PCM" : "not PCM,", rate, channels, channels == 1 ? "" : "s", bits);
        return what + std::string(kConvert);
    }
    return std::string();
}

int64_t VoicePackBytes(const std::string &baseDir, std::string *why)
{
    std::string path = baseDir + "/VOICEWAVE.VPK";
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        *why = path + ": " + (errno != 0 ? strerror(errno) : "not a file");
        return -1;
    }
    return static_cast<int64_t>(info.st_size);
}

namespace {

// A text job holds the text and its terminator in 2048 bytes.
constexpr size_t kMaxTextUnits = 1023;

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
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (n == 0 || c > 0xF4) {
        *why = c < 0xC0 ? "a continuation byte where a character begins" : "a byte that begins no UTF-8 character";
        return 0;
    }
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
    static const uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < kLeast[n]) {
        *why = "an overlong encoding";
        return 0;
    }
    if (v >= 0xD800 && v < 0xE000) {
        *why = "a UTF-16 surrogate encoded as a character";
        return 0;
    }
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
    if (wide->size() > kMaxTextUnits)
        return "the text is " + std::to_string(wide->size()) + " UTF-16 code units; a text job holds at most " +
               std::to_string(kMaxTextUnits);
    return std::string();
}

bool ReadTextFromStdin(std::string *text, std::string *why)
{
    text->clear();
    char buffer[4096];
    for (;;) {
        size_t n = fread(buffer, 1, sizeof buffer, stdin);
        text->append(buffer, n);
        if (n < sizeof buffer)
            break;
        if (text->size() > 1 << 20) {
            *why = "standard input holds more than 1 MiB of text";
            return false;
        }
    }
    if (ferror(stdin)) {
        *why = std::string("cannot read standard input: ") + strerror(errno);
        return false;
    }
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r'))
        text->pop_back();
    for (char &c : *text)
        if (c == '\n' || c == '\r' || c == '\t')
            c = ' ';
    return true;
}

FILE *TakeStdoutForJson()
{
    fflush(stdout);
    int fd = dup(STDOUT_FILENO);
    FILE *records = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (records == nullptr) {
        if (fd >= 0)
            close(fd);
        return stdout;
    }
    setvbuf(records, nullptr, _IOLBF, 0);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    return records;
}

void SleepUnlessInterrupted(uint64_t ms)
{
    uint64_t end = MonotonicMs() + ms;
    while (InterruptCount() == 0) {
        uint64_t now = MonotonicMs();
        if (now >= end)
            return;
        uint64_t step = end - now < 50 ? end - now : 50;
        usleep(static_cast<useconds_t>(step * 1000));
    }
}
