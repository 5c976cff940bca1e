#!/usr/bin/env python3
"""Writes the two self-introduction recordings: 16-bit PCM, mono, 48 kHz.

They are synthetic: a few voiced "syllables" (a harmonic tone under a soft envelope) on a lower fundamental
for the male voice and a higher one for the female voice. Run from anywhere; the files land beside this script.
"""
import math
import os
import struct
import wave

RATE = 48000


def syllables(fundamental):
    # (start s, length s, pitch factor)
    plan = [(0.10, 0.22, 1.00), (0.36, 0.18, 1.12), (0.58, 0.30, 0.94), (1.00, 0.20, 1.05), (1.24, 0.34, 0.90)]
    total = int(RATE * 1.75)
    out = [0.0] * total
    for start, length, factor in plan:
        f0 = fundamental * factor
        first = int(start * RATE)
        n = int(length * RATE)
        for i in range(n):
            t = i / RATE
            env = math.sin(math.pi * i / n) ** 2
            v = 0.0
            for h, amp in ((1, 1.0), (2, 0.5), (3, 0.3), (4, 0.15)):
                v += amp * math.sin(2 * math.pi * f0 * h * t)
            out[first + i] += 0.18 * env * v
    return out


def write(name, fundamental):
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), name)
    samples = syllables(fundamental)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(b"".join(struct.pack("<h", max(-32768, min(32767, int(s * 32767)))) for s in samples))


if __name__ == "__main__":
    write("self-intro-male.wav", 118.0)
    write("self-intro-female.wav", 212.0)
