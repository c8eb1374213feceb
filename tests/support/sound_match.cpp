/*
 * Stores and loads sounds as 16-bit WAV files, makes and resamples test sounds, and locates a
 * known sound in a recording. Find works in two passes: an FFT cross-correlation picks the lag
 * where the source fits best, then each audible source sample is compared with the recording at
 * that lag. Sounds are passed as mono int16_t vectors without their rate, so the caller has to
 * bring source and recording to the same rate first.
 */
#include "support/sound_match.h"

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>

#if CUSDLL_HAVE_SAMPLERATE
#include <samplerate.h>
#endif

namespace soundmatch {

namespace {

uint32_t Le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t Le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void Put32(std::vector<uint8_t> *out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put16(std::vector<uint8_t> *out, uint16_t v)
{
    out->push_back(static_cast<uint8_t>(v));
    out->push_back(static_cast<uint8_t>(v >> 8));
}

using Complex = std::complex<double>;

// In-place radix-2 transform; a.size() is a power of two.
void Fft(std::vector<Complex> *a, bool inverse)
{
    std::vector<Complex> &v = *a;
    size_t n = v.size();
    // Puts the elements in bit-reversed order, which the passes below need to work in place. j
    // counts with its highest bit first: for n = 8 it runs 4, 2, 6, 1, 5, 3, 7. The i < j test
    // swaps a pair once; without it the second visit would undo the first.
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(v[i], v[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        double angle = 2 * M_PI / static_cast<double>(len) * (inverse ? 1 : -1);
        Complex step(cos(angle), sin(angle));
        for (size_t i = 0; i < n; i += len) {
            Complex w(1);
            for (size_t k = 0; k < len / 2; ++k) {
                Complex u = v[i + k], t = v[i + k + len / 2] * w;
                v[i + k] = u + t;
                v[i + k + len / 2] = u - t;
                w *= step;
            }
        }
    }
    // Dividing by n makes a forward and an inverse transform give back the starting values; the
    // normalised correlation in Find relies on that scale.
    if (inverse)
        for (Complex &x : v)
            x /= static_cast<double>(n);
}

} // namespace

bool ReadWav(const std::string &path, std::vector<int16_t> *mono, unsigned *rate)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    std::vector<uint8_t> b;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        b.insert(b.end(), buf, buf + n);
    fclose(f);
    if (b.size() < 12 || memcmp(&b[0], "RIFF", 4) != 0 || memcmp(&b[8], "WAVE", 4) != 0)
        return false;
    unsigned channels = 0, bits = 0;
    size_t pos = 12;
    while (pos + 8 <= b.size()) {
        uint32_t len = Le32(&b[pos + 4]);
        size_t body = pos + 8;
        // A recorder that is stopped may leave the data size unwritten.
        size_t avail = b.size() - body;
        if (memcmp(&b[pos], "fmt ", 4) == 0 && len >= 16 && avail >= 16) {
            if (Le16(&b[body]) != 1)
                return false;
            channels = Le16(&b[body + 2]);
            *rate = Le32(&b[body + 4]);
            bits = Le16(&b[body + 14]);
        } else if (memcmp(&b[pos], "data", 4) == 0) {
            // Also refuses a data chunk that comes before the format chunk, since bits and
            // channels are still 0 then.
            if (bits != 16 || channels == 0)
                return false;
            size_t bytes = len == 0 || len == 0xFFFFFFFFu || len > avail ? avail : len;
            size_t frames = bytes / (2 * channels);
            mono->resize(frames);
            for (size_t i = 0; i < frames; ++i) {
                // Both the sum and the divisor are int, so that a negative sum divides as signed.
                // The mean rounds toward zero: 3 and -4 give 0.
                int sum = 0;
                for (unsigned c = 0; c < channels; ++c)
                    sum += static_cast<int16_t>(Le16(&b[body + 2 * (i * channels + c)]));
                (*mono)[i] = static_cast<int16_t>(sum / static_cast<int>(channels));
            }
            return true;
        }
        if (len > avail)
            return false;
        // Chunks start at even offsets: a body at 20 with 5 bytes puts the next header at 26,
        // after one padding byte.
        pos = body + len + (len & 1);
    }
    return false;
}

bool WriteWav(const std::string &path, const std::vector<int16_t> &mono, unsigned rate)
{
    std::vector<uint8_t> out;
    uint32_t bytes = static_cast<uint32_t>(mono.size() * 2);
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    Put32(&out, 36 + bytes);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    Put32(&out, 16);
    Put16(&out, 1);
    Put16(&out, 1);
    Put32(&out, rate);
    Put32(&out, rate * 2);
    Put16(&out, 2);
    Put16(&out, 16);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    Put32(&out, bytes);
    for (int16_t s : mono)
        Put16(&out, static_cast<uint16_t>(s));
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = fwrite(out.data(), 1, out.size(), f) == out.size();
    // fclose comes first in the condition, so the file is closed after a short write too, and a
    // failure to flush the last bytes makes the result false.
    return fclose(f) == 0 && ok;
}

std::vector<int16_t> Sweep(unsigned rate, unsigned ms)
{
    size_t n = static_cast<size_t>(rate) * ms / 1000;
    std::vector<int16_t> out(n);
    double seconds = static_cast<double>(n) / rate, f0 = 300, f1 = 3000, phase = 0;
    for (size_t i = 0; i < n; ++i) {
        // Half of the 2700 Hz band is covered again in each 50 ms, the other half once over the
        // whole sound. In a sound of 100 ms, t = 0.075 gives 300 + 675 + 1012.5 = 1987.5 Hz.
        double t = static_cast<double>(i) / rate;
        // The sweep repeats every 50 ms so that a short sound still spans
        // the band; the rise is what makes the correlation one peak.
        double f = f0 + (f1 - f0) * fmod(t, 0.05) / 0.05 * 0.5 + (f1 - f0) * 0.5 * t / (seconds > 0 ? seconds : 1);
        // Adding up the phase keeps the wave continuous while f changes, also where f drops back
        // after 50 ms; a sine of f times t would jump there.
        phase += 2 * M_PI * f / rate;
        out[i] = static_cast<int16_t>(12000 * sin(phase));
    }
    return out;
}

Match Find(const std::vector<int16_t> &source, const std::vector<int16_t> &recording, std::vector<bool> *inPlace)
{
    Match m = {false, -1, 0, 0, 0, 0, -1, -1};
    if (inPlace != nullptr)
        inPlace->assign(source.size(), false);
    // Set before the early returns, so that a result without a match still tells silence from a
    // wrong sound.
    for (size_t i = 0; i < recording.size(); ++i)
        if (std::abs(recording[i]) > kNoiseFloor) {
            m.firstAudible = static_cast<long>(i);
            break;
        }
    for (int16_t s : source)
        if (std::abs(s) > kNoiseFloor)
            m.audible++;
    size_t n = source.size(), len = recording.size();
    if (n == 0 || len == 0)
        return m;
    // The source may run past the recording's end (a cut recording): the
    // recording is padded with silence, so a missing tail is unmatched.
    size_t span = len + n;
    // The correlation is cyclic, so size leaves room for the negative lags at the top without
    // their meeting the positive ones. With n = 1000 and len = 5000 it must reach 7000 and becomes
    // 8192; lag -1 is then in slot 8191.
    size_t size = 1;
    while (size < span + n)
        size <<= 1;
    std::vector<Complex> a(size), b(size);
    for (size_t i = 0; i < len; ++i)
        a[i] = recording[i];
    for (size_t i = 0; i < n; ++i)
        b[i] = source[i];
    Fft(&a, false);
    Fft(&b, false);
    // The conjugate turns the product into a correlation: after the inverse transform, slot k
    // holds the sum of recording[i + k] * source[i].
    for (size_t i = 0; i < size; ++i)
        a[i] *= std::conj(b[i]);
    Fft(&a, true);
    double srcEnergy = 0;
    for (int16_t s : source)
        srcEnergy += static_cast<double>(s) * s;
    std::vector<double> prefix(len + 1, 0);
    for (size_t i = 0; i < len; ++i)
        prefix[i + 1] = prefix[i] + static_cast<double>(recording[i]) * recording[i];
    double best = 0;
    long bestAt = 0;
    bool any = false;
    // Lags from the source beginning before the recording (its head cut
    // off) to it beginning at the recording's last sample.
    for (long k = -static_cast<long>(n) + 1; k < static_cast<long>(len); ++k) {
        size_t from = k < 0 ? 0 : static_cast<size_t>(k);
        size_t end =
            k + static_cast<long>(n) < static_cast<long>(len) ? static_cast<size_t>(k + static_cast<long>(n)) : len;
        double recEnergy = prefix[end] - prefix[from];
        if (recEnergy <= 0 || srcEnergy <= 0)
            continue;
        double dot = a[k < 0 ? size - static_cast<size_t>(-k) : static_cast<size_t>(k)].real();
        // Normalised by the source's whole energy: a recording holding only
        // part of the source correlates below one.
        double c = dot / sqrt(srcEnergy * (recEnergy > srcEnergy ? recEnergy : srcEnergy));
        // With source energy E, a copy at double level has c = 2E / sqrt(E * 4E) = 1 and one at
        // half level 0.5E / E = 0.5. A negative correlation is never taken, and of equal peaks the
        // earliest lag stays.
        if (c > best) {
            best = c;
            bestAt = k;
            any = true;
        }
    }
    m.correlation = best;
    if (!any || best < 0.3)
        return m;
    m.found = true;
    m.offset = bestAt;
    double dot = 0;
    for (size_t i = 0; i < n; ++i) {
        long at = bestAt + static_cast<long>(i);
        if (at >= 0 && at < static_cast<long>(len))
            dot += static_cast<double>(source[i]) * recording[static_cast<size_t>(at)];
    }
    // Divided by the whole source's energy: a recording that holds half of that energy at the
    // original level gives 0.5, the same as a whole one at half level.
    m.gain = dot / srcEnergy;
    for (size_t i = 0; i < n; ++i) {
        int s = source[i];
        if (std::abs(s) <= kNoiseFloor)
            continue;
        long at = bestAt + static_cast<long>(i);
        double r = at >= 0 && at < static_cast<long>(len) ? recording[static_cast<size_t>(at)] : 0;
        // The gain is not applied: a source sample of 8000 accepts 6744 to 9256, so a copy at half
        // level correlates but misses here. Places outside the recording were read as 0.
        double tolerance = 0.125 * std::abs(s) + kNoiseFloor;
        if (std::fabs(r - s) <= tolerance) {
            m.matched++;
            if (inPlace != nullptr)
                (*inPlace)[i] = true;
        } else if (m.firstMiss < 0)
            m.firstMiss = static_cast<long>(i);
    }
    return m;
}

std::string Describe(const Match &m, unsigned rate)
{
    char text[200];
    if (!m.found)
        snprintf(text, sizeof text, "not found (best correlation %.3f), first audible sample %s", m.correlation,
                 m.firstAudible < 0 ? "none" : "at");
    else
        snprintf(text, sizeof text, "matched %zu/%zu at %.3f s, correlation %.3f, gain %.2f, first miss %.3f s",
                 m.matched, m.audible, static_cast<double>(m.offset) / rate, m.correlation, m.gain,
                 m.firstMiss < 0 ? -1.0 : static_cast<double>(m.firstMiss) / rate);
    return text;
}

std::vector<int16_t> Resample(const std::vector<int16_t> &mono, unsigned from, unsigned to, bool fastest)
{
    std::vector<int16_t> out;
#if CUSDLL_HAVE_SAMPLERATE
    if (mono.empty() || from == 0 || to == 0)
        return out;
    // The buffer has 64 frames beyond the expected length: 1000 samples from 44100 to 48000 get
    // 1088 + 64. The result is sized later by output_frames_gen, the count really produced.
    std::vector<float> in(mono.size()), converted(mono.size() * to / from + 64);
    src_short_to_float_array(mono.data(), in.data(), static_cast<int>(in.size()));
    SRC_DATA data = {};
    data.data_in = in.data();
    data.input_frames = static_cast<long>(in.size());
    data.data_out = converted.data();
    data.output_frames = static_cast<long>(converted.size());
    data.src_ratio = static_cast<double>(to) / from;
    if (src_simple(&data, fastest ? SRC_SINC_FASTEST : SRC_SINC_BEST_QUALITY, 1) != 0)
        return out;
    out.resize(static_cast<size_t>(data.output_frames_gen));
    src_float_to_short_array(converted.data(), out.data(), static_cast<int>(out.size()));
#else
    (void)mono, (void)from, (void)to, (void)fastest;
#endif
    return out;
}

} // namespace soundmatch
