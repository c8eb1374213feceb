// sound-match SOURCE.wav RECORDING.wav: finds the source in the recording
// (at the recording's rate, its channels averaged); exit 0 when every
// audible sample is there.  sound-match --sweep MS RATE
// OUT.wav writes a test sound.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/sound_match.h"

int main(int argc, char **argv)
{
    using namespace soundmatch;
    if (argc == 5 && strcmp(argv[1], "--sweep") == 0) {
        unsigned ms = static_cast<unsigned>(atoi(argv[2])), rate = static_cast<unsigned>(atoi(argv[3]));
        return WriteWav(argv[4], Sweep(rate, ms), rate) ? 0 : 1;
    }
    if (argc == 3 && strcmp(argv[1], "--envelope") == 0) {
        // Runs of 10 ms blocks, loud (peak above the floor) or quiet.
        std::vector<int16_t> rec;
        unsigned rate = 0;
        if (!ReadWav(argv[2], &rec, &rate))
            return 2;
        size_t block = rate / 100, start = 0;
        int last = -1;
        for (size_t b = 0; b * block < rec.size(); ++b) {
            int peak = 0;
            for (size_t i = b * block; i < (b + 1) * block && i < rec.size(); ++i)
                peak = std::max(peak, std::abs(static_cast<int>(rec[i])));
            int loud = peak > kNoiseFloor;
            if (loud != last) {
                if (last >= 0)
                    printf("%s %.2f-%.2f s\n", last ? "loud" : "quiet", start / 100.0, b / 100.0);
                start = b;
                last = loud;
            }
        }
        printf("%s %.2f-%.2f s\n", last ? "loud" : "quiet", start / 100.0, rec.size() / static_cast<double>(rate));
        return 0;
    }
    if (argc != 3) {
        fprintf(stderr, "usage: sound-match SOURCE.wav RECORDING.wav | --sweep MS RATE OUT.wav\n");
        return 2;
    }
    std::vector<int16_t> src, rec;
    unsigned srcRate = 0, recRate = 0;
    if (!ReadWav(argv[1], &src, &srcRate) || !ReadWav(argv[2], &rec, &recRate)) {
        fprintf(stderr, "sound-match: not a 16-bit PCM WAV file\n");
        return 2;
    }
    if (srcRate != recRate) {
        // Compared at the sink's own rate: a server plays a 16 kHz sound on a
        // 48 kHz sink converted, and a recording made at 16 kHz would be
        // converted twice.
        src = Resample(src, srcRate, recRate);
        if (src.empty()) {
            fprintf(stderr, "sound-match: the rates differ (%u, %u) and this build has no converter\n", srcRate,
                    recRate);
            return 2;
        }
        srcRate = recRate;
    }
    Match m = Find(src, rec);
    printf("%s\n", Describe(m, srcRate).c_str());
    return Complete(m) ? 0 : 1;
}
