#!/usr/bin/env python3
"""Makes the program's own pictures, once; the output is kept in lang/pictures.

- 1001..1031, 1033: the 16 x 16 tool-button faces, each the symbol of its
  command on the button-face grey: a red circle for Record, a square for
  Stop, two bars for Pause, arrows for moving and scrolling, a magnifier
  with + or - for zooming (an up-down arrow beside it for the values, a
  left-right arrow under it for the time), a printer, a page, a folder...;
- 1034: the 12 x 12 warning picture (a black exclamation mark on yellow);
- icon1001..icon1004: the 16 x 16 alarm lamps (green normal, yellow out of
  range within the hold-off, red alarm, red with a white tick acknowledged);
- icon101: the 32 x 32 program icon (a recorder's trace on a chart);
- 1000.jpg: the start picture, 400 x 240, its texts set in the program's
  own font (DejaVu Sans) with ImageMagick's convert.

All bitmaps are 24-bit BMP files, bottom-up, rows padded to 4 bytes.
Run: tools/gen_pictures.py [out-folder]   (default lang/pictures)
"""
import math
import os
import struct
import subprocess
import sys

FACE = (192, 192, 192)
DARK = (0, 0, 0)
SHADE = (128, 128, 128)
WHITE = (255, 255, 255)
BLUE = (0, 0, 160)
RED = (220, 0, 0)
GREEN = (0, 150, 0)
YELLOW = (255, 220, 0)

FONT_DIR = os.environ.get("TARVEL_FONT_DIR", "/usr/share/fonts/truetype/dejavu")


def write_bmp(path, width, height, pixel):
    """pixel(x, y) -> (r, g, b), y from the top."""
    stride = (width * 3 + 3) & ~3
    rows = bytearray()
    for y in range(height - 1, -1, -1):
        row = bytearray()
        for x in range(width):
            r, g, b = pixel(x, y)
            row += bytes((b, g, r))
        row += b"\0" * (stride - len(row))
        rows += row
    header = b"BM" + struct.pack("<IHHI", 14 + 40 + len(rows), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(rows), 3780, 3780, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + rows)


class Canvas:
    def __init__(self, w, h, background):
        self.w, self.h = w, h
        self.p = [[background] * w for _ in range(h)]

    def set(self, x, y, c):
        if 0 <= x < self.w and 0 <= y < self.h:
            self.p[y][x] = c

    def rect(self, x0, y0, x1, y1, c, fill=True):
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                if fill or x in (x0, x1) or y in (y0, y1):
                    self.set(x, y, c)

    def line(self, x0, y0, x1, y1, c):
        n = max(abs(x1 - x0), abs(y1 - y0), 1)
        for i in range(n + 1):
            self.set(round(x0 + (x1 - x0) * i / n), round(y0 + (y1 - y0) * i / n), c)

    def polyline(self, pts, c):
        for a, b in zip(pts, pts[1:]):
            self.line(a[0], a[1], b[0], b[1], c)

    def disc(self, cx, cy, r, c):
        for y in range(self.h):
            for x in range(self.w):
                if (x - cx) ** 2 + (y - cy) ** 2 <= r * r:
                    self.set(x, y, c)

    def ring(self, cx, cy, r, c, width=1.0):
        for y in range(self.h):
            for x in range(self.w):
                d = math.hypot(x - cx, y - cy)
                if r - width <= d <= r:
                    self.set(x, y, c)

    def triangle(self, pts, c):
        (x0, y0), (x1, y1), (x2, y2) = pts

        def side(ax, ay, bx, by, px, py):
            return (bx - ax) * (py - ay) - (by - ay) * (px - ax)

        for y in range(self.h):
            for x in range(self.w):
                px, py = x + 0.5, y + 0.5
                s1 = side(x0, y0, x1, y1, px, py)
                s2 = side(x1, y1, x2, y2, px, py)
                s3 = side(x2, y2, x0, y0, px, py)
                if (s1 >= 0 and s2 >= 0 and s3 >= 0) or (s1 <= 0 and s2 <= 0 and s3 <= 0):
                    self.set(x, y, c)

    def pixel(self, x, y):
        return self.p[y][x]


def face():
    return Canvas(16, 16, FACE)


# ---- arrows ----

def arrow_up(c, x, y0, y1, col=BLUE):
    c.triangle([(x - 4, y0 + 5), (x + 5, y0 + 5), (x + 0.5, y0)], col)
    c.rect(x - 1, y0 + 5, x + 1, y1, col)


def arrow_down(c, x, y0, y1, col=BLUE):
    c.triangle([(x - 4, y1 - 4), (x + 5, y1 - 4), (x + 0.5, y1 + 1)], col)
    c.rect(x - 1, y0, x + 1, y1 - 5, col)


def arrow_right(c, x0, x1, y, col=BLUE):
    c.triangle([(x1 - 4, y - 4), (x1 - 4, y + 5), (x1 + 1, y + 0.5)], col)
    c.rect(x0, y - 1, x1 - 5, y + 1, col)


def arrow_left(c, x0, x1, y, col=BLUE):
    c.triangle([(x0 + 5, y - 4), (x0 + 5, y + 5), (x0, y + 0.5)], col)
    c.rect(x0 + 5, y - 1, x1, y + 1, col)


def magnifier(c, plus, cx=6, cy=6):
    c.disc(cx, cy, 4.6, WHITE)
    c.ring(cx, cy, 5.0, DARK, 1.4)
    c.rect(cx - 2, cy, cx + 2, cy, DARK)
    if plus:
        c.rect(cx, cy - 2, cx, cy + 2, DARK)
    for i in range(4):
        c.rect(cx + 3 + i, cy + 3 + i, cx + 4 + i, cy + 4 + i, DARK)


# ---- the faces ----

def trigger():       # a rising edge with the trigger's arrow on it
    c = face()
    c.polyline([(1, 12), (7, 12), (7, 3), (14, 3)], BLUE)
    c.polyline([(1, 13), (8, 13), (8, 4), (14, 4)], BLUE)
    c.triangle([(4, 9), (11, 9), (7.5, 5)], RED)
    return c


def block():         # a block of readings: samples in a frame
    c = face()
    c.rect(1, 2, 14, 13, DARK, fill=False)
    c.rect(2, 3, 13, 12, WHITE)
    for i, h in enumerate([3, 6, 8, 5, 7, 4]):
        x = 3 + i * 2
        c.rect(x, 12 - h, x, 11, BLUE)
    return c


def channel():       # one channel's signal: a sine wave on its axis
    c = face()
    c.rect(1, 8, 14, 8, SHADE)
    pts = [(x, round(8 - 5 * math.sin((x - 1) * 2 * math.pi / 13))) for x in range(1, 15)]
    c.polyline(pts, BLUE)
    c.polyline([(x, y + 1) for x, y in pts], BLUE)
    return c


def acknowledge():   # a red lamp with a white tick
    c = face()
    lamp_ack(c)
    return c


def move_right():
    c = face()
    c.rect(1, 3, 1, 12, SHADE)
    arrow_right(c, 3, 14, 7)
    return c


def move_left():
    c = face()
    c.rect(14, 3, 14, 12, SHADE)
    arrow_left(c, 1, 12, 7)
    return c


def values_down():
    c = face()
    arrow_down(c, 7, 1, 14)
    return c


def values_up():
    c = face()
    arrow_up(c, 7, 1, 14)
    return c


def zoom_values(plus):
    c = face()
    magnifier(c, plus)
    c.triangle([(11, 4), (16, 4), (13.5, 0)], RED)
    c.triangle([(11, 11), (16, 11), (13.5, 15)], RED)
    c.rect(13, 4, 13, 10, RED)
    return c


def zoom_time(plus):
    c = face()
    magnifier(c, plus, cx=7, cy=5)
    c.triangle([(4, 11), (4, 16), (0, 13.5)], RED)
    c.triangle([(11, 11), (11, 16), (15, 13.5)], RED)
    c.rect(4, 13, 10, 13, RED)
    return c


def choose_params():  # a list with ticks
    c = face()
    for i in range(3):
        y = 3 + i * 4
        c.line(1, y + 1, 2, y + 2, GREEN)
        c.line(2, y + 2, 4, y - 1, GREEN)
        c.rect(6, y, 14, y + 1, DARK)
    return c


def printer():
    c = face()
    c.rect(4, 1, 11, 6, WHITE)
    c.rect(4, 1, 11, 6, DARK, fill=False)
    c.rect(1, 6, 14, 11, SHADE)
    c.rect(1, 6, 14, 11, DARK, fill=False)
    c.rect(11, 8, 12, 8, GREEN)
    c.rect(4, 10, 11, 14, WHITE)
    c.rect(4, 10, 11, 14, DARK, fill=False)
    c.rect(5, 12, 10, 12, SHADE)
    return c


def options():       # two sliders
    c = face()
    for y, knob in ((4, 10), (11, 5)):
        c.rect(1, y, 14, y, DARK)
        c.rect(knob - 1, y - 2, knob + 1, y + 2, BLUE)
    return c


QUESTION = ["01110", "10001", "00001", "00010", "00100", "00100", "00000", "00100"]


def help_face():     # a white question mark in a blue disc
    c = face()
    c.disc(7.5, 7.5, 7.2, BLUE)
    for dy, row in enumerate(QUESTION):
        for dx, bit in enumerate(row):
            if bit == "1":
                c.rect(4 + dx + (dx > 1), 3 + dy, 5 + dx + (dx > 1), 3 + dy, WHITE)
    return c


def save_picture():  # a disk
    c = face()
    c.rect(1, 1, 14, 14, BLUE)
    c.rect(4, 1, 11, 5, WHITE)
    c.rect(9, 2, 10, 4, BLUE)
    c.rect(3, 9, 12, 14, WHITE)
    c.rect(5, 11, 10, 11, SHADE)
    return c


def page(c, x0, y0, x1, y1):
    c.rect(x0, y0, x1, y1, WHITE)
    c.rect(x0, y0, x1, y1, DARK, fill=False)
    for y in range(y0 + 2, y1 - 1, 2):
        c.rect(x0 + 2, y, x1 - 2, y, SHADE)


def copy_face():     # two pages
    c = face()
    page(c, 1, 1, 9, 11)
    page(c, 6, 4, 14, 14)
    return c


def page_right():
    c = face()
    c.triangle([(1, 2), (1, 14), (7, 8)], BLUE)
    c.triangle([(8, 2), (8, 14), (14, 8)], BLUE)
    return c


def page_left():
    c = face()
    c.triangle([(14, 2), (14, 14), (8, 8)], BLUE)
    c.triangle([(7, 2), (7, 14), (1, 8)], BLUE)
    return c


def select_all():    # a dashed frame round rows
    c = face()
    for i in range(1, 15):
        if i % 3 != 0:
            for x, y in ((i, 1), (i, 14), (1, i), (14, i)):
                c.set(x, y, DARK)
    for y in (4, 7, 10):
        c.rect(4, y, 11, y + 1, BLUE)
    return c


def record():        # a red circle
    c = face()
    c.disc(7.5, 7.5, 5.6, RED)
    return c


def pause():         # two bars
    c = face()
    c.rect(3, 2, 6, 13, DARK)
    c.rect(9, 2, 12, 13, DARK)
    return c


def stop():          # a square
    c = face()
    c.rect(3, 3, 12, 12, DARK)
    return c


def record_again():  # a red circle inside a turning arrow
    c = face()
    c.disc(7.5, 7.5, 3.2, RED)
    for a in range(30, 330, 4):
        r = math.radians(a)
        c.set(round(7.5 + 6.2 * math.cos(r)), round(7.5 - 6.2 * math.sin(r)), DARK)
        c.set(round(7.5 + 5.4 * math.cos(r)), round(7.5 - 5.4 * math.sin(r)), DARK)
    c.triangle([(11, 0), (15, 5), (10, 6)], DARK)
    return c


def axes(c):
    c.rect(1, 1, 1, 14, DARK)
    c.rect(1, 14, 14, 14, DARK)


def graph():         # a curve over axes
    c = face()
    axes(c)
    c.polyline([(2, 11), (5, 7), (8, 9), (11, 3), (14, 5)], RED)
    c.polyline([(2, 12), (5, 8), (8, 10), (11, 4), (14, 6)], RED)
    return c


def spreadsheet():   # a table
    c = face()
    c.rect(1, 2, 14, 13, WHITE)
    c.rect(1, 2, 14, 4, SHADE)
    c.rect(1, 2, 14, 13, DARK, fill=False)
    for y in (4, 7, 10):
        c.rect(1, y, 14, y, DARK)
    for x in (5, 10):
        c.rect(x, 2, x, 13, DARK)
    return c


def monitor():       # a table of readings with a lamp
    c = face()
    c.rect(1, 1, 14, 14, WHITE)
    c.rect(1, 1, 14, 14, DARK, fill=False)
    for i, col in enumerate((GREEN, RED, GREEN)):
        y = 3 + i * 4
        c.rect(3, y, 4, y + 1, col)
        c.rect(6, y, 12, y + 1, DARK)
    return c


def xy_graph():      # a loop of one reading against another
    c = face()
    axes(c)
    for a in range(0, 360, 6):
        r = math.radians(a)
        c.set(round(8 + 5 * math.cos(r)), round(7.5 + 3.5 * math.sin(2 * r)), BLUE)
    return c


def converters():    # a unit with its plug and cable
    c = face()
    c.rect(1, 4, 9, 12, SHADE)
    c.rect(1, 4, 9, 12, DARK, fill=False)
    c.rect(3, 6, 4, 7, GREEN)
    c.rect(9, 7, 12, 9, DARK)
    c.rect(12, 6, 14, 10, DARK)
    return c


def data_file():     # a folder
    c = face()
    c.rect(1, 3, 6, 4, (200, 160, 0))
    c.rect(1, 5, 14, 13, YELLOW)
    c.rect(1, 5, 14, 13, (140, 100, 0), fill=False)
    return c


def notes():         # a note pad
    c = face()
    c.rect(3, 1, 12, 14, (255, 255, 170))
    c.rect(3, 1, 12, 14, DARK, fill=False)
    c.rect(3, 1, 12, 2, BLUE)
    for y in (5, 8, 11):
        c.rect(5, y, 10, y, SHADE)
    return c


FACES = {
    1001: trigger, 1002: block, 1003: channel, 1004: acknowledge,
    1005: move_right, 1006: values_down, 1007: lambda: zoom_values(True), 1008: lambda: zoom_values(False),
    1009: lambda: zoom_time(True), 1010: lambda: zoom_time(False), 1011: choose_params, 1012: printer,
    1013: values_up, 1014: move_left, 1015: options, 1016: help_face, 1017: save_picture, 1018: copy_face,
    1019: page_right, 1020: page_left, 1021: select_all, 1022: record, 1023: pause, 1024: stop,
    1025: record_again, 1026: graph, 1027: spreadsheet, 1028: monitor, 1029: xy_graph, 1030: converters,
    1031: data_file, 1033: notes,
}


def warning(x, y):
    if x == 0 or y == 0 or x == 11 or y == 11:
        return (0, 0, 0)
    if x in (5, 6) and (2 <= y <= 6 or 8 <= y <= 9):
        return (0, 0, 0)
    return (255, 255, 0)


def lamp_disc(c, colour):
    c.disc(7.5, 7.5, 7.4, DARK)
    c.disc(7.5, 7.5, 6.4, colour)
    c.disc(5.5, 5.0, 1.6, tuple(min(255, v + 90) for v in colour))


def lamp_ack(c):
    lamp_disc(c, RED)
    c.polyline([(4, 8), (6, 11), (11, 4)], WHITE)
    c.polyline([(4, 9), (6, 12), (11, 5)], WHITE)


def lamp(kind):
    c = Canvas(16, 16, WHITE)
    if kind == "ack":
        lamp_ack(c)
    else:
        lamp_disc(c, kind)
    return c


def program_icon():
    c = Canvas(32, 32, (20, 40, 110))
    c.rect(3, 4, 28, 27, WHITE)
    c.rect(3, 4, 28, 27, DARK, fill=False)
    for x in range(7, 28, 5):
        c.rect(x, 5, x, 26, (200, 200, 230))
    pts = [(4, 20), (8, 14), (12, 17), (16, 8), (20, 12), (24, 9), (27, 15)]
    for d in (0, 1):
        c.polyline([(x, y + d) for x, y in pts], RED)
    c.disc(24.5, 24.5, 4.5, RED)
    c.ring(24.5, 24.5, 5.0, DARK, 1.0)
    return c


def start_picture(path, convert):
    """The start picture: the program's name and maker in its own font."""
    bold = os.path.join(FONT_DIR, "DejaVuSans-Bold.ttf")
    plain = os.path.join(FONT_DIR, "DejaVuSans.ttf")
    subprocess.check_call([
        convert, "-size", "400x240", "gradient:#14285a-#143c8c",
        "-fill", "#ffffff", "-font", bold, "-pointsize", "64", "-gravity", "north",
        "-annotate", "+0+48", "Tarvel",
        "-font", plain, "-pointsize", "18", "-annotate", "+0+130", "Data recorder",
        "-fill", "#c8d2f0", "-pointsize", "13", "-gravity", "south", "-annotate", "+0+18", "Vesk Technology",
        "-quality", "90", path])


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "lang", "pictures")
    os.makedirs(out, exist_ok=True)
    for n, make in FACES.items():
        c = make()
        write_bmp(os.path.join(out, "%d.bmp" % n), 16, 16, c.pixel)
    write_bmp(os.path.join(out, "1034.bmp"), 12, 12, warning)
    for i, kind in enumerate([GREEN, YELLOW, RED, "ack"]):
        c = lamp(kind)
        write_bmp(os.path.join(out, "icon%d.bmp" % (1001 + i)), 16, 16, c.pixel)
    icon = program_icon()
    write_bmp(os.path.join(out, "icon101.bmp"), 32, 32, icon.pixel)
    convert = "/usr/bin/convert" if os.path.exists("/usr/bin/convert") else "convert"
    start_picture(os.path.join(out, "1000.jpg"), convert)


if __name__ == "__main__":
    main()
