#!/usr/bin/env python3
"""Generates the USB Ebbla's built-in sensor curves that are known only by
their length and end points (sound level, the two temperature curves,
humidity and conductivity), as C++ arrays of (raw count, scaled value).

Where the parallel-port Ebbla's curve of the same sensor has the stated
length and ends, its points are taken as they are. The temperature probe's
201 points follow the parallel-port temperature curve (monotone cubic
interpolation between its points); the built-in temperature channel's 94
points follow a thermistor divider fitted to the two stated ends. Every
curve is monotone and keeps its stated end points exactly.

Run once; the output is kept in the repository:
    tools/gen_ebbla_tables.py > drivers/common/ebbla_scale/usb_builtin_tables.inc
"""
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen_sensor_tables import monotone_curve  # noqa: E402

SOUND_LEVEL_908 = [(3, 550), (4, 570), (5, 590), (6, 600), (7, 620), (8, 630), (9, 650), (10, 660), (11, 670),
                   (13, 680), (14, 690), (16, 700), (17, 705), (19, 710), (23, 720), (28, 730), (34, 740),
                   (41, 750), (50, 760), (61, 770), (73, 780), (89, 790), (108, 800), (131, 810), (159, 820),
                   (193, 830), (213, 835), (242, 840), (275, 850), (313, 860), (357, 870), (406, 880),
                   (462, 890), (526, 900), (599, 910), (682, 920), (777, 930), (885, 940), (1007, 950),
                   (1147, 960), (1305, 970), (1486, 980), (1692, 990), (1926, 1000), (2193, 1010), (2497, 1020),
                   (2843, 1030)]
TEMPERATURE = [(4046, -500), (3907, -300), (3756, -200), (3520, -100), (3366, -50), (3187, 0), (2985, 50),
               (2765, 100), (2530, 150), (2289, 200), (2048, 250), (1813, 300), (1384, 400), (755, 600),
               (400, 800), (216, 1000), (55, 1500)]
HUMIDITY = [(38, 900), (62, 850), (120, 800), (218, 750), (380, 700), (634, 650), (971, 600), (1368, 550),
            (1861, 500), (2483, 450), (3066, 400), (3477, 350), (3762, 300), (3923, 250), (4031, 200)]
CONDUCTIVITY = [(210, 30469), (215, 27793), (218, 25793), (224, 23143), (231, 21363), (234, 19592), (238, 18308),
                (247, 16236), (254, 14782), (267, 13222), (274, 12256), (283, 11084), (296, 10066), (310, 9162),
                (323, 8320), (334, 7750), (362, 6693), (373, 6258), (398, 5600), (424, 4991), (447, 4545),
                (472, 4170), (506, 3726), (541, 3354), (578, 3037), (613, 2786), (639, 2623), (691, 2325),
                (739, 2118), (775, 1971), (827, 1791), (886, 1624), (947, 1477), (1014, 1338), (1075, 1229),
                (1161, 1100), (1233, 1005), (1319, 912), (1399, 834), (1477, 766), (1610, 669), (1681, 625),
                (1810, 553), (1918, 501), (2028, 454), (2121, 418), (2254, 373), (2382, 334), (2490, 305),
                (2600, 277), (2681, 258), (2806, 232), (2906, 212), (2993, 197), (3102, 178), (3206, 161),
                (3304, 146), (3397, 133), (3477, 122), (3564, 110), (3641, 101), (3715, 92), (3781, 84),
                (3843, 77), (3902, 70), (3931, 67), (3971, 63), (4039, 55)]


def spaced(first, last, count):
    return [first + round(i * (last - first) / (count - 1)) for i in range(count)]


def strictly_monotone(points):
    ys = [y for _, y in points]
    up = all(a < b for a, b in zip(ys, ys[1:]))
    down = all(a > b for a, b in zip(ys, ys[1:]))
    assert up or down, "not monotone"
    xs = [x for x, _ in points]
    assert all(a < b for a, b in zip(xs, xs[1:])), "raw counts not ascending"


def probe_temperature():
    # The parallel-port temperature curve, raw ascending, its hot end at 54.
    pts = sorted(TEMPERATURE)
    pts[0] = (54, 1500)
    f = monotone_curve({float(x): float(y) for x, y in pts})
    raws = spaced(54, 4046, 201)
    out = [(r, round(f(r))) for r in raws]
    out[0], out[-1] = (54, 1500), (4046, -500)
    # Neighbours that round to the same tenth are nudged apart (the curve
    # falls everywhere).
    for i in range(1, len(out)):
        if out[i][1] >= out[i - 1][1]:
            out[i] = (out[i][0], out[i - 1][1] - 1)
    return out


def channel_temperature():
    # A thermistor divider: ln R = ln(r / (4095 - r)); 1/T = a + b ln R,
    # fitted to the two stated ends (T in kelvin).
    (r1, t1), (r2, t2) = (557, 86.6), (3354, -10.7)
    l1, l2 = math.log(r1 / (4095 - r1)), math.log(r2 / (4095 - r2))
    k1, k2 = 1 / (t1 + 273.15), 1 / (t2 + 273.15)
    b = (k2 - k1) / (l2 - l1)
    a = k1 - b * l1
    raws = spaced(557, 3354, 94)
    out = [(r, round(10 * (1 / (a + b * math.log(r / (4095 - r))) - 273.15))) for r in raws]
    out[0], out[-1] = (557, 866), (3354, -107)
    for i in range(1, len(out)):
        if out[i][1] >= out[i - 1][1]:
            out[i] = (out[i][0], out[i - 1][1] - 1)
    return out


def emit(name, points, count, first, last):
    assert len(points) == count and points[0] == first and points[-1] == last, name
    strictly_monotone(points)
    print(f"// {count} points from {first} to {last}")
    print(f"const scale_point {name}[{count}] = {{")
    line = "   "
    for r, s in points:
        item = f" {{{r}, {s}}},"
        if len(line) + len(item) > 110:
            print(line)
            line = "   "
        line += item
    print(line)
    print("};")


def main():
    print("// Generated by tools/gen_ebbla_tables.py; do not edit.")
    print("// The USB Ebbla's built-in sensor curves, raw ascending: (raw count, scaled value).")
    emit("usb_sound_level", SOUND_LEVEL_908[1:], 46, (4, 570), (2843, 1030))
    emit("usb_temperature_channel", channel_temperature(), 94, (557, 866), (3354, -107))
    emit("usb_temperature_probe", probe_temperature(), 201, (54, 1500), (4046, -500))
    emit("usb_humidity", HUMIDITY, 15, (38, 900), (4031, 200))
    emit("usb_conductivity", CONDUCTIVITY, 68, (210, 30469), (4039, 55))


if __name__ == "__main__":
    main()
