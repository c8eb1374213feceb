// Input checks of speak and say.
#include "speech_inputs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "host.h"

namespace {

// Reads little-endian bytes at any alignment: 80 3E 00 00 gives 0x3E80, or 16000. Each byte is
// widened before its shift, as a top byte of 0x80 or more would not fit a signed int.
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
    // fopen can open a directory for reading and only the read then fails, so this case is caught
    // here to give a clear message.
    struct stat info;
    if (fstat(fileno(f), &info) == 0 && S_ISDIR(info.st_mode)) {
        fclose(f);
        return "a directory, not a WAV file";
    }
    unsigned char h[44];
    size_t got = fread(h, 1, sizeof h, f);
    fclose(f);
    // The count is tested first in both checks, so bytes that fread did not fill are never
    // compared.
    if (got < 12 || memcmp(h, "RIFF", 4) != 0 || memcmp(h + 8, "WAVE", 4) != 0)
        return "not a RIFF/WAVE file";
    // Samples start at byte 44 only with a 16-byte fmt chunk at 12 (8 + 16 bytes, ending at 36)
    // followed directly by the 8-byte data header. A longer fmt chunk or another chunk before data
    // is refused, even if the audio itself would fit.
    if (got < sizeof h || memcmp(h + 12, "fmt ", 4) != 0 || Le32(h + 16) != 16 || memcmp(h + 36, "data", 4) != 0)
        return std::string("a WAV file whose samples do not begin at byte 44 (the channel steps over exactly 44 "
                           "header bytes)") +
               kConvert;
    uint32_t format = Le16(h + 20), channels = Le16(h + 22), rate = Le32(h + 24), bits = Le16(h + 34);
    if (format != 1 || channels != 1 || rate != 16000 || bits != 16) {
        char what[160];
        // A 44100 Hz stereo file reads "PCM 44100 Hz, 2 channels, 16-bit; ...", followed by the
        // conversion hint.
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

bool ReadTextFromStdin(std::string *text, std::string *why)
{
    text->clear();
    char buffer[4096];
    for (;;) {
        size_t n = fread(buffer, 1, sizeof buffer, stdin);
        text->append(buffer, n);
        // fread returns a short count only at end of input or on an error; ferror below tells the
        // two apart.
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
    // Trailing breaks go before the replacement below, which would otherwise turn them into spaces
    // at the end of the text.
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r'))
        text->pop_back();
    for (char &c : *text)
        if (c == '\n' || c == '\r' || c == '\t')
            c = ' ';
    return true;
}

FILE *TakeStdoutForJson()
{
    // Text still buffered must leave while descriptor 1 is the original output; after dup2 it
    // would go to standard error.
    fflush(stdout);
    int fd = dup(STDOUT_FILENO);
    FILE *records = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (records == nullptr) {
        if (fd >= 0)
            close(fd);
        // If no second stream can be made, nothing is redirected, and records share standard
        // output with the human lines.
        return stdout;
    }
    // A stream to a pipe or file is normally fully buffered; line buffering hands over each record
    // as its line ends.
    setvbuf(records, nullptr, _IOLBF, 0);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    return records;
}

void SleepUnlessInterrupted(uint64_t ms)
{
    // The end time is fixed once and the remainder worked out anew on each pass, so a wait that
    // returns early does not shorten the sleep. An interrupt counted before the call means no
    // sleep at all.
    uint64_t end = MonotonicMs() + ms;
    while (InterruptCount() == 0) {
        uint64_t now = MonotonicMs();
        if (now >= end)
            return;
        WaitReadableUnlessInterrupted(-1, end - now, 0);
    }
}
