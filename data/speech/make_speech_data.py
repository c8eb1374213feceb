#!/usr/bin/env python3
"""Writes the sample speech files: 16-bit mono PCM at 16 kHz.

The sounds are synthesised "speech-like" tones: a voiced pitch contour with
two vowel-like formants, cut into syllables by an envelope.  They carry no
words; they only sound like an announcer's cadence.

hello.wav       three syllables (0.9 s), for `cusdll-host speak --wav`
turn.wav        two syllables (0.7 s), played after it or cutting it
background.wav  a quiet two-note pad (2.5 s), for --background
VOICEWAVE.VPK   a voice pack of three segments, each a 44-byte WAV header
                followed by its samples; VOICEWAVE.txt lists them as
                "name offset size" (offset of the header, size of the samples)
"""
import math
import struct

RATE = 16000


def syllables(pitches, seconds_each, level, formants):
    out = []
    phase = 0.0
    for k, (f0_start, f0_end) in enumerate(pitches):
        n = int(RATE * seconds_each)
        for i in range(n):
            x = i / n
            f0 = f0_start + (f0_end - f0_start) * x
            phase += 2 * math.pi * f0 / RATE
            # A few harmonics, weighted by how close they lie to the formants.
            v = 0.0
            for h in range(1, 12):
                fh = h * f0
                w = sum(1.0 / (1.0 + ((fh - f) / 120.0) ** 2) for f in formants[k % len(formants)])
                v += w * math.sin(h * phase) / h
            env = math.sin(math.pi * x) ** 0.6
            out.append(v * env)
        out.extend([0.0] * int(RATE * 0.04))
    peak = max(abs(s) for s in out) or 1.0
    return [int(round(level * 32767 * s / peak)) for s in out]


def pad(seconds, level):
    n = int(RATE * seconds)
    out = []
    for i in range(n):
        t = i / RATE
        env = min(1.0, t / 0.3, (seconds - t) / 0.3)
        v = 0.5 * math.sin(2 * math.pi * 196.0 * t) + 0.5 * math.sin(2 * math.pi * 246.94 * t)
        out.append(int(round(level * env * v * 32767)))
    return out


def wav_bytes(samples):
    data = struct.pack("<%dh" % len(samples), *samples)
    header = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " + struct.pack(
        "<IHHIIHH", 16, 1, 1, RATE, RATE * 2, 2, 16) + b"data" + struct.pack("<I", len(data))
    return header + data


VOWELS = [(700.0, 1200.0), (400.0, 2000.0), (300.0, 2300.0), (500.0, 900.0)]

if __name__ == "__main__":
    with open("hello.wav", "wb") as f:
        f.write(wav_bytes(syllables([(180, 200), (210, 190), (190, 150)], 0.26, 0.5, VOWELS)))
    with open("turn.wav", "wb") as f:
        f.write(wav_bytes(syllables([(200, 230), (220, 160)], 0.31, 0.5, VOWELS[1:])))
    with open("background.wav", "wb") as f:
        f.write(wav_bytes(pad(2.5, 0.15)))
    segments = [
        ("left", syllables([(190, 170)], 0.35, 0.5, VOWELS[:1])),
        ("right", syllables([(200, 220), (210, 170)], 0.25, 0.5, VOWELS[2:])),
        ("arrive", syllables([(170, 200), (200, 210), (200, 140)], 0.22, 0.5, VOWELS)),
    ]
    pack = b""
    index = []
    for name, samples in segments:
        index.append("%s %d %d" % (name, len(pack), 2 * len(samples)))
        pack += wav_bytes(samples)
    with open("VOICEWAVE.VPK", "wb") as f:
        f.write(pack)
    with open("VOICEWAVE.txt", "w") as f:
        f.write("\n".join(index) + "\n")
