// Prompt file conversion through libsndfile (and libsamplerate for rates).
#include "wav.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef CUSDLL_HOST_HAVE_SAMPLERATE
#define CUSDLL_HOST_HAVE_SAMPLERATE 0
#endif
#if CUSDLL_HOST_HAVE_SAMPLERATE
#include <samplerate.h>
#endif

namespace {

// 268435456 bytes; exactly that many are still accepted.
constexpr size_t kMaxInputBytes = size_t{256} << 20;

void PutLe16(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

void PutLe32(unsigned char *p, uint32_t v)
{
    PutLe16(p, v & 0xFFFF);
    PutLe16(p + 2, v >> 16);
}

// Standard input, read whole, served to libsndfile from memory (a pipe
// cannot seek, which most formats need).
struct MemoryFile {
    std::vector<unsigned char> bytes;
    // The read position. MemSeek and MemRead keep it between 0 and bytes.size(), which is why
    // MemRead can subtract it without a check.
    sf_count_t at = 0;
};

sf_count_t MemLength(void *user) { return static_cast<sf_count_t>(static_cast<MemoryFile *>(user)->bytes.size()); }

// SEEK_SET is the case left over, with base 0. The end itself is a valid target; a position
// outside the data returns -1 and leaves the old one in place.
sf_count_t MemSeek(sf_count_t offset, int whence, void *user)
{
    MemoryFile *m = static_cast<MemoryFile *>(user);
    sf_count_t base = whence == SEEK_CUR ? m->at : whence == SEEK_END ? MemLength(user) : 0;
    sf_count_t to = base + offset;
    if (to < 0 || to > MemLength(user))
        return -1;
    m->at = to;
    return to;
}

sf_count_t MemRead(void *ptr, sf_count_t count, void *user)
{
    MemoryFile *m = static_cast<MemoryFile *>(user);
    sf_count_t left = MemLength(user) - m->at;
    // A request past the end is cut to what is left: with 10 bytes left, a request for 64 returns
    // 10 and the next one 0, which libsndfile takes as the end of the file.
    sf_count_t n = count < left ? count : left;
    if (n > 0)
        memcpy(ptr, m->bytes.data() + m->at, static_cast<size_t>(n));
    m->at += n;
    return n;
}

// Present because the callback table has a place for it; the file is opened with SFM_READ.
sf_count_t MemWrite(const void *, sf_count_t, void *) { return 0; }

sf_count_t MemTell(void *user) { return static_cast<MemoryFile *>(user)->at; }

bool ReadStandardInput(MemoryFile *m, std::string *why)
{
    unsigned char chunk[65536];
    for (;;) {
        ssize_t n = read(0, chunk, sizeof chunk);
        // A signal interrupted the read before any data came; nothing is lost by trying again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *why = std::string("cannot read standard input: ") + strerror(errno);
            return false;
        }
        if (n == 0)
            return true;
        // Checked before the chunk is appended, so the buffer never holds more than the limit.
        if (m->bytes.size() + static_cast<size_t>(n) > kMaxInputBytes) {
            *why = "standard input holds more than 256 MiB";
            return false;
        }
        m->bytes.insert(m->bytes.end(), chunk, chunk + n);
    }
}

std::string Describe(const SF_INFO &info)
{
    SF_FORMAT_INFO major = {};
    major.format = info.format & SF_FORMAT_TYPEMASK;
    sf_command(nullptr, SFC_GET_FORMAT_INFO, &major, sizeof major);
    SF_FORMAT_INFO minor = {};
    minor.format = info.format & SF_FORMAT_SUBMASK;
    sf_command(nullptr, SFC_GET_FORMAT_INFO, &minor, sizeof minor);
    std::string text = major.extension != nullptr ? major.extension : "?";
    for (char &c : text)
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    return text + " " + (minor.name != nullptr ? minor.name : "?");
}

std::string ConvertHint(const std::string &path, uint32_t rate)
{
    // Standard input has no name to put in the command, so a placeholder takes its place.
    std::string in = path == "-" ? "IN" : path;
    return "convert it with --rate " + std::to_string(rate) + ", or: sox '" + in + "' -r " + std::to_string(rate) +
           " -c 1 -b 16 OUT.wav";
}

#if CUSDLL_HOST_HAVE_SAMPLERATE
bool Resample(std::vector<int16_t> *samples, uint32_t from, uint32_t to, std::string *why)
{
    if (samples->empty() || from == to)
        return true;
    std::vector<float> in(samples->size());
    src_short_to_float_array(samples->data(), in.data(), static_cast<int>(samples->size()));
    double ratio = static_cast<double>(to) / from;
    // The expected length, rounded up, plus 16 frames to spare: 1000 samples from 8000 to 16000 Hz
    // give 2000 + 16 = 2016. What is really produced comes back in output_frames_gen.
    std::vector<float> out(static_cast<size_t>(std::ceil(samples->size() * ratio)) + 16);
    SRC_DATA data = {};
    data.data_in = in.data();
    data.input_frames = static_cast<long>(in.size());
    data.data_out = out.data();
    data.output_frames = static_cast<long>(out.size());
    data.src_ratio = ratio;
    // The last argument is the channel count: the samples were already mixed to mono, so frames
    // and samples are the same number here.
    int err = src_simple(&data, SRC_SINC_MEDIUM_QUALITY, 1);
    if (err != 0) {
        *why = std::string("resampling failed: ") + src_strerror(err);
        return false;
    }
    // Sized to the frames produced before they are written back; the conversion to 16 bits clips
    // peaks that the filter pushed past full scale.
    samples->resize(static_cast<size_t>(data.output_frames_gen));
    src_float_to_short_array(out.data(), samples->data(), static_cast<int>(data.output_frames_gen));
    return true;
}
#endif

} // namespace

bool PromptResamplerAvailable() { return CUSDLL_HOST_HAVE_SAMPLERATE != 0; }

void PutCanonicalHeader(unsigned char *h, uint32_t rate, uint32_t dataBytes)
{
    memcpy(h, "RIFF", 4);
    // The RIFF size leaves out its own 8 leading bytes: 44 - 8 = 36, plus the data. For 2000 bytes
    // of samples it is 2036.
    PutLe32(h + 4, 36 + dataBytes);
    memcpy(h + 8, "WAVEfmt ", 8);
    PutLe32(h + 16, 16);
    PutLe16(h + 20, 1); // PCM
    PutLe16(h + 22, 1); // mono
    PutLe32(h + 24, rate);
    // Bytes per second, then bytes per frame: one channel of 2 bytes, so 16000 Hz gives 32000.
    PutLe32(h + 28, rate * 2);
    PutLe16(h + 32, 2);
    PutLe16(h + 34, 16);
    memcpy(h + 36, "data", 4);
    PutLe32(h + 40, dataBytes);
}

namespace {

// Opens path ("-": standard input, read whole into memory first); nullptr and
// why when it is no sound file.
SNDFILE *OpenSoundFile(const std::string &path, SF_VIRTUAL_IO *io, MemoryFile *memory, SF_INFO *info, std::string *why)
{
    // The caller closes the file returned and must keep memory alive until then, since the
    // callbacks read from it.
    SNDFILE *file = nullptr;
    if (path == "-") {
        if (!ReadStandardInput(memory, why))
            return nullptr;
        file = sf_open_virtual(io, SFM_READ, info, memory);
    } else {
        // Tried first for the system's own reason, such as a missing file or no permission, in
        // place of libsndfile's text.
        if (access(path.c_str(), R_OK) != 0) {
            *why = strerror(errno);
            return nullptr;
        }
        // A readable directory passes the access check, so it is told apart here.
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            *why = "a directory, not a sound file";
            return nullptr;
        }
        file = sf_open(path.c_str(), SFM_READ, info);
    }
    // With a null file, sf_strerror reports why the last open failed.
    if (file == nullptr)
        *why = std::string("not a sound file this program reads (") + sf_strerror(nullptr) + ")";
    return file;
}

// Samples are read as doubles with full scale at 1.0, whatever the file's
// depth (integer data is scaled by the library, floating-point data is taken
// as it is), averaged over the channels, then rounded to 16 bits and clipped.
std::vector<int16_t> ReadMono(SNDFILE *file, size_t channels)
{
    std::vector<int16_t> mono;
    // Up to 4096 frames at a time, interleaved: channel c of frame f is at f * channels + c.
    std::vector<double> block(4096 * channels);
    for (;;) {
        sf_count_t frames = sf_readf_double(file, block.data(), 4096);
        if (frames <= 0)
            break;
        for (sf_count_t f = 0; f < frames; ++f) {
            double sum = 0;
            for (size_t c = 0; c < channels; ++c)
                sum += block[static_cast<size_t>(f) * channels + c];
            // Stereo samples 0.5 and 0.25 average to 0.375 and become 12288. A full-scale 1.0
            // would become 32768, one more than fits, and is clipped to 32767.
            double v = std::nearbyint(sum / static_cast<double>(channels) * 32768.0);
            mono.push_back(static_cast<int16_t>(v > 32767.0 ? 32767.0 : v < -32768.0 ? -32768.0 : v));
        }
        if (mono.size() * 2 > kPromptMaxTimedBytes * size_t{4})
            break; // far too long already; refused by the caller
    }
    return mono;
}

// Brings mono to resampleRate (0: keep *rate) and refuses a rate the output
// does not play or a length the module cannot time.
bool FitForPrompt(const std::string &path, uint32_t resampleRate, std::vector<int16_t> *mono, uint32_t *rate,
                  std::string *why)
{
    if (resampleRate != 0 && resampleRate != *rate) {
        // Checked before resampling, so that a refused rate costs no conversion and never reaches
        // the ratio.
        if (resampleRate < kPromptMinRate || resampleRate > kPromptMaxRate) {
            *why = "--rate " + std::to_string(resampleRate) + " is not a rate the output plays (" +
                   std::to_string(kPromptMinRate) + " to " + std::to_string(kPromptMaxRate) + " Hz)";
            return false;
        }
#if CUSDLL_HOST_HAVE_SAMPLERATE
        if (!Resample(mono, *rate, resampleRate, why))
            return false;
        *rate = resampleRate;
#else
        *why = "this build cannot resample (built without libsamplerate); convert it with: sox '" + path + "' -r " +
               std::to_string(resampleRate) + " -c 1 -b 16 OUT.wav";
        return false;
#endif
    }
    // Catches a file's own rate that was kept. The hint offers the nearer of two common rates: a
    // file at 384000 Hz is pointed to 48000.
    if (*rate < kPromptMinRate || *rate > kPromptMaxRate) {
        *why = std::to_string(*rate) + " Hz is not a rate the output plays (" + std::to_string(kPromptMinRate) +
               " to " + std::to_string(kPromptMaxRate) + " Hz); " +
               ConvertHint(path, *rate < kPromptMinRate ? 8000 : 48000);
        return false;
    }
    // Comes after resampling because the limit is on the converted bytes; a lower rate makes the
    // same prompt shorter in bytes.
    if (mono->size() * 2 > kPromptMaxTimedBytes) {
        // Two bytes a sample: at 16000 Hz, 2147483 / 2 / 16000 is 67.1, shown as 67 s.
        double seconds = static_cast<double>(kPromptMaxTimedBytes) / 2 / *rate;
        *why = "too long for the module's prompt timing: at most " + std::to_string(kPromptMaxTimedBytes) +
               " bytes of 16-bit mono, " + std::to_string(static_cast<int>(seconds)) + " s at " +
               std::to_string(*rate) + " Hz (shorten it, or lower the rate with --rate)";
        return false;
    }
    return true;
}

} // namespace

bool LoadPromptAudio(const std::string &path, uint32_t resampleRate, size_t capacity, PromptAudio *out,
                     std::string *why)
{
    // Zeroed because libsndfile wants format to be 0 when it opens a file for reading.
    SF_INFO info = {};
    MemoryFile memory;
    SF_VIRTUAL_IO io = {MemLength, MemSeek, MemRead, MemWrite, MemTell};
    SNDFILE *file = OpenSoundFile(path, &io, &memory, &info, why);
    if (file == nullptr)
        return false;
    // The source fields are filled before the checks below, so they are set even when the audio is
    // then refused.
    out->sourceRate = static_cast<uint32_t>(info.samplerate);
    out->sourceChannels = info.channels;
    out->sourceFormat = Describe(info);
    // Must precede ReadMono, which sizes its block by the channel count and divides by it.
    if (info.channels < 1 || info.samplerate < 1) {
        sf_close(file);
        *why = "no channels or no sample rate";
        return false;
    }
    std::vector<int16_t> mono = ReadMono(file, static_cast<size_t>(info.channels));
    sf_close(file);

    if (mono.empty()) {
        // The module would announce it and never end it.
        *why = "no samples";
        return false;
    }
    uint32_t rate = out->sourceRate;
    if (!FitForPrompt(path, resampleRate, &mono, &rate, why))
        return false;
    out->rate = rate;
    // Fits 32 bits, as FitForPrompt has just refused anything above kPromptMaxTimedBytes.
    out->dataBytes = static_cast<uint32_t>(mono.size() * 2);
    size_t size = 44 + size_t{out->dataBytes};
    // One second at 16000 Hz needs 44 + 32000 = 32044 bytes; a larger capacity leaves zeros, which
    // are silence, after the samples. The header counts only the samples.
    out->image.assign(size > capacity ? size : capacity, 0);
    PutCanonicalHeader(out->image.data(), rate, out->dataBytes);
    unsigned char *p = out->image.data() + 44;
    for (int16_t s : mono) {
        // The cast keeps the bit pattern, so -2 is written as 0xFE 0xFF on a machine of either
        // byte order.
        PutLe16(p, static_cast<uint16_t>(s));
        p += 2;
    }
    return true;
}
