#!/usr/bin/env python3
"""Generates the demo converter's stored tables.

The demo converter plays back tables instead of reading hardware: four
slowly varying real-time curves, one captured step response for the block
capture and two streaming waveforms. Only a few of their values are fixed
(their first samples, their bounds, the peak of the step, the samples it
settles on); everything between is authored here as smooth curves that keep
each fixed value exactly and stay inside the bounds. The script was run once
and its output is kept in the repository:

    tools/gen_demo_tables.py > app/bindings/classic/demo_tables.inc

It is deterministic (no random numbers), and it checks every fixed value
before it writes anything.
"""

import math
import sys

# ---- the real-time tables (thousandths of the reading) ----

REAL_TIME_COUNT = 2880   # values stored per table
REAL_TIME_USED = 1440    # one a second, repeating every 24 minutes
REAL_TIME_BOUNDS = {
    101: (-1800, 99),
    102: (1413, 2542),
    103: (1309, 1596),
    104: (601, 1728),
}
# Harmonics of the 24-minute period with their weights and phases: a slow
# swing with a few faster ripples (the fastest about half a minute long), so
# a reading changes visibly from second to second.
REAL_TIME_SHAPES = {
    101: [(1, 1.0, 0.3), (3, 0.35, 1.1), (17, 0.20, 2.0), (53, 0.12, 0.4)],
    102: [(1, 1.0, 2.1), (2, 0.45, 0.2), (13, 0.22, 1.7), (47, 0.12, 2.9)],
    103: [(2, 1.0, 0.8), (5, 0.30, 2.4), (19, 0.20, 0.1), (61, 0.10, 1.3)],
    104: [(1, 1.0, 4.0), (4, 0.40, 0.9), (11, 0.22, 2.6), (41, 0.12, 0.7)],
}


def real_time_table(number):
    lo, hi = REAL_TIME_BOUNDS[number]
    shape = REAL_TIME_SHAPES[number]
    raw = [sum(w * math.sin(2 * math.pi * k * n / REAL_TIME_USED + p) for k, w, p in shape)
           for n in range(REAL_TIME_USED)]
    rmin, rmax = min(raw), max(raw)
    used = [round(lo + (r - rmin) * (hi - lo) / (rmax - rmin)) for r in raw]
    # The curve is periodic over the used part; the unused second half
    # continues it.
    table = used + used
    assert len(table) == REAL_TIME_COUNT
    assert min(table) == lo and max(table) == hi
    return table


# ---- the captured step response ----

STEP_COUNT = 698
STEP_LOW = [-9093, -8755]            # alternating level before the step
STEP_HIGH = [8832, 8494, 8494]       # repeating level the step settles on
STEP_RISE_FROM = 47
STEP_PEAK_AT = 63
STEP_PEAK = 32586
STEP_SETTLED_FROM = 600              # no ringing left from here


def step_high(n):
    # 690 % 3 == 0, so samples 690..695 read 8832, 8494, 8494, 8832, 8494, 8494.
    return STEP_HIGH[n % 3]


def step_table():
    t = []
    low_mean = sum(STEP_LOW) / 2
    for n in range(STEP_COUNT):
        if n < STEP_RISE_FROM:
            v = STEP_LOW[n % 2]
        elif n <= STEP_PEAK_AT:
            # A raised-cosine rise from the low level to the peak.
            x = (n - (STEP_RISE_FROM - 1)) / (STEP_PEAK_AT - (STEP_RISE_FROM - 1))
            v = round(low_mean + (STEP_PEAK - low_mean) * (1 - math.cos(math.pi * x)) / 2)
        elif n < STEP_SETTLED_FROM:
            # Damped ringing about the settled level.
            amp = STEP_PEAK - step_high(STEP_PEAK_AT)
            k = n - STEP_PEAK_AT
            v = step_high(n) + round(amp * math.exp(-k / 45.0) * math.cos(2 * math.pi * k / 38.0))
        else:
            v = step_high(n)
        t.append(v)
    t[STEP_PEAK_AT] = STEP_PEAK
    assert t[0:6] == [-9093, -8755, -9093, -8755, -9093, -8755]
    assert t[690:696] == [8832, 8494, 8494, 8832, 8494, 8494]
    assert max(t) == STEP_PEAK and t.index(STEP_PEAK) == STEP_PEAK_AT
    assert all(-32768 <= v <= 32767 for v in t)
    assert all(abs(v + 8924) < 300 for v in t[:STEP_RISE_FROM])
    assert all(t[n] < t[n + 1] for n in range(STEP_RISE_FROM - 1, STEP_PEAK_AT))
    assert all(8494 <= v <= 8832 for v in t[STEP_SETTLED_FROM:])
    return t


# ---- the streaming waveforms ----

WAVE_COUNT = 1007


def pin_start(curve, first):
    """Replaces the first samples by the given ones and fades the difference
    out over the next samples, so the curve joins them smoothly."""
    out = list(curve)
    for i, v in enumerate(first):
        out[i] = v
    last = len(first) - 1
    residual = first[last] - curve[last]
    for n in range(last + 1, last + 16):
        out[n] = curve[n] + residual * math.exp(-(n - last) / 3.0) * (1 - (n - last) / 16.0)
    return out


def wave_a():
    first = [0.15, 0.357, 1.785, 1.538, 2.673]
    lo, hi = -80.688, 91.635
    raw = []
    for n in range(WAVE_COUNT):
        env = 1 - math.exp(-n / 60.0)
        raw.append(env * (math.sin(2 * math.pi * n / 97.0) + 0.3 * math.sin(2 * math.pi * n / 23.0 + 0.5)))
    rmin, rmax = min(raw), max(raw)
    # Positive and negative halves scaled apart, so 0 stays 0 and each bound
    # is met exactly at the curve's own extreme.
    curve = [r * hi / rmax if r > 0 else r * lo / rmin for r in raw]
    out = [round(v, 3) for v in pin_start(curve, first)]
    assert out[:5] == first
    assert min(out) == lo and max(out) == hi
    assert out.index(hi) > 30 and out.index(lo) > 30
    return out


def wave_b():
    first = [9.317, 35.783, 60.506, 81.451, 96.222]
    lo, hi = -66.689, 100.0
    theta0 = math.asin((first[0] - 16.6555) / 83.3445)
    raw = []
    for n in range(WAVE_COUNT):
        raw.append(math.sin(theta0 + n * 0.335) + 0.12 * math.sin(2 * math.pi * n / 211.0))
    rmin, rmax = min(raw), max(raw)
    curve = [lo + (r - rmin) * (hi - lo) / (rmax - rmin) for r in raw]
    out = [round(v, 3) for v in pin_start(curve, first)]
    assert out[:5] == first
    assert min(out) == lo and max(out) == hi
    assert out.index(hi) > 30 and out.index(lo) > 30
    return out


# ---- output ----

def emit_ints(name, values, per_line=12):
    lines = ["static const int16_t %s[%d] = {" % (name, len(values))]
    for i in range(0, len(values), per_line):
        lines.append("    " + ", ".join("%d" % v for v in values[i:i + per_line]) + ",")
    lines.append("};")
    return "\n".join(lines)


def emit_floats(name, values, per_line=8):
    lines = ["static const float %s[%d] = {" % (name, len(values))]
    for i in range(0, len(values), per_line):
        lines.append("    " + ", ".join(("%.3ff" % v) for v in values[i:i + per_line]) + ",")
    lines.append("};")
    return "\n".join(lines)


def main():
    parts = [
        "// The demo converter's stored tables. Generated once by",
        "// tools/gen_demo_tables.py (kept beside the sources); do not edit by hand.",
        "#pragma once",
        "#include <cstdint>",
        "",
        "// Real-time curves: thousandths of the reading, the first 1440 used.",
    ]
    for number in sorted(REAL_TIME_BOUNDS):
        parts.append(emit_ints("demo_table_%d" % number, real_time_table(number)))
    parts.append("")
    parts.append("// The captured step response of the block capture.")
    parts.append(emit_ints("demo_table_105", step_table()))
    parts.append("")
    parts.append("// The streaming waveforms of channels A and B.")
    parts.append(emit_floats("demo_wave_a", wave_a()))
    parts.append(emit_floats("demo_wave_b", wave_b()))
    sys.stdout.write("\n".join(parts) + "\n")


if __name__ == "__main__":
    main()
