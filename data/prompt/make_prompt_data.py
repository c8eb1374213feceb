#!/usr/bin/env python3
"""Writes the sample prompt files: canonical 16-bit mono PCM WAVs at 16 kHz.

prompt.wav  a two-note chime (0.6 s), for `cusdll-host prompt`
empty.wav   the lead-in played before a prompt with padMode units 1: a soft
            fade-in tone (0.15 s) that wakes the amplifier
"""
import math
import struct

RATE = 16000


def tone(freqs, seconds, level, fade_in=0.01, fade_out=0.05):
    n = int(RATE * seconds)
    out = []
    for i in range(n):
        t = i / RATE
        env = min(1.0, t / fade_in if fade_in else 1.0, (seconds - t) / fade_out if fade_out else 1.0)
        v = sum(math.sin(2 * math.pi * f * t) for f in freqs) / len(freqs)
        out.append(int(round(level * env * v * 32767)))
    return out


def write(path, samples):
    data = struct.pack("<%dh" % len(samples), *samples)
    header = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " + struct.pack(
        "<IHHIIHH", 16, 1, 1, RATE, RATE * 2, 2, 16) + b"data" + struct.pack("<I", len(data))
    with open(path, "wb") as f:
        f.write(header + data)


if __name__ == "__main__":
    write("prompt.wav", tone([880.0, 1320.0], 0.25, 0.5) + tone([659.25, 988.0], 0.35, 0.5))
    write("empty.wav", tone([440.0], 0.15, 0.05, fade_in=0.15, fade_out=0.0))
