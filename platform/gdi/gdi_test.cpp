/*
 * Checks drawing, text measuring, the display list and picture files against pixels and sizes
 * worked out by hand. Most tests draw through a context onto a small white surface held in memory,
 * then read the surface back and compare or count colours. Text extents and the display list are
 * tested on contexts without a surface, which measure and record but paint nothing. Pictures go
 * out through a writer and back through a reader. Each test builds its own surfaces and contexts,
 * so the order in which they run does not matter.
 */
#include "platform/gdi/gdi.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "platform/testing/temp_folder.h"

namespace gdi = platform::gdi;

namespace {

// Also the default fill of a new surface, so a pixel that still equals it counts as untouched.
constexpr gdi::colour white = gdi::rgb(255, 255, 255);
constexpr gdi::colour black = gdi::rgb(0, 0, 0);
constexpr gdi::colour red = gdi::rgb(255, 0, 0);

// A surface and a context drawing on it, sharing ownership, so what `dc` paints is read back
// through `s`. `s` must stay declared before `dc`: members are initialised in declaration order,
// and `dc` is built from `s`.
struct canvas {
  gdi::surface_ptr s;
  gdi::dc dc;
  explicit canvas(int w = 20, int h = 20) : s(std::make_shared<gdi::surface>(w, h)), dc(s) {}
  // Exact matches only; a pixel of a nearly equal colour is not counted.
  int count(gdi::colour c) const {
    int n = 0;
    for (int y = 0; y < s->height(); ++y)
      for (int x = 0; x < s->width(); ++x) n += s->pixel(x, y) == c;
    return n;
  }
};

TEST(GdiRaster, LineLeavesOutItsEndPixel) {
  canvas c;
  c.dc.select_pen(gdi::pen{gdi::ps_solid, 0, red});
  c.dc.move_to(2, 5);
  c.dc.line_to(8, 5);
  for (int x = 2; x < 8; ++x) EXPECT_EQ(c.s->pixel(x, 5), red) << x;
  EXPECT_EQ(c.s->pixel(8, 5), white);
  // From x = 2 to x = 8 without the end gives 8 - 2 = 6 pixels.
  EXPECT_EQ(c.count(red), 6);
  // A polyline joins up: the second segment starts where the first stopped.
  c.dc.line_to(8, 9);
  // The pixel the first segment left out is the start of the second, so a joined line has no hole
  // and no pixel drawn twice.
  EXPECT_EQ(c.s->pixel(8, 5), red);
  EXPECT_EQ(c.s->pixel(8, 9), white);
  // Diagonal: one pixel per step, none at the end.
  canvas d;
  d.dc.select_pen(gdi::pen{gdi::ps_solid, 1, black});
  d.dc.move_to(0, 0);
  d.dc.line_to(4, 4);
  EXPECT_EQ(d.count(black), 4);
  EXPECT_EQ(d.s->pixel(3, 3), black);
  EXPECT_EQ(d.s->pixel(4, 4), white);
}

TEST(GdiRaster, OutlineRectangleLeavesItsInsideAndExcludesRightAndBottom) {
  canvas c;
  // A background that is neither white nor black, so an inside painted over by mistake would show
  // in either colour.
  c.s->fill(gdi::rgb(1, 2, 3));
  c.dc.select_pen(gdi::pen{gdi::ps_solid, 0, black});
  c.dc.select_brush(gdi::hollow_brush());
  c.dc.rectangle(2, 3, 10, 9);
  for (int x = 2; x < 10; ++x) {
    EXPECT_EQ(c.s->pixel(x, 3), black);
    EXPECT_EQ(c.s->pixel(x, 8), black);
  }
  for (int y = 3; y < 9; ++y) {
    EXPECT_EQ(c.s->pixel(2, y), black);
    EXPECT_EQ(c.s->pixel(9, y), black);
  }
  for (int y = 4; y < 8; ++y)
    for (int x = 3; x < 9; ++x) EXPECT_EQ(c.s->pixel(x, y), gdi::rgb(1, 2, 3));
  EXPECT_EQ(c.s->pixel(10, 5), gdi::rgb(1, 2, 3));
  EXPECT_EQ(c.s->pixel(5, 9), gdi::rgb(1, 2, 3));
  // Rows 3 and 8 give 8 pixels each; columns 2 and 9 add rows 4 to 7, as their corners are already
  // counted: 16 + 8 = 24.
  EXPECT_EQ(c.count(black), 2 * 8 + 2 * 4);

  // Filled: the brush inside, and fill_rect covers left..right-1, top..bottom-1.
  canvas f;
  f.dc.select_brush(gdi::solid_brush(red));
  f.dc.rectangle(0, 0, 5, 5);
  EXPECT_EQ(f.s->pixel(2, 2), red);
  f.dc.fill_rect(gdi::rect{10, 10, 13, 12}, gdi::solid_brush(black));
  // The default pen is solid black, so the 5 by 5 rectangle has an outline of 25 - 9 = 16 pixels;
  // the filled block adds 3 * 2 = 6.
  EXPECT_EQ(f.count(black), 16 + 6);
  EXPECT_EQ(f.s->pixel(12, 11), black);
  EXPECT_EQ(f.s->pixel(13, 11), white);
  EXPECT_EQ(f.s->pixel(12, 12), white);
}

TEST(GdiRaster, ClippingHoldsForEveryCall) {
  canvas c;
  c.dc.select_clip_rect(gdi::rect{5, 5, 10, 10});
  // Three pixels wide and running past both sides of the clip rectangle, so wide strokes are
  // tested as well as thin ones.
  c.dc.select_pen(gdi::pen{gdi::ps_solid, 3, black});
  c.dc.move_to(0, 7);
  c.dc.line_to(19, 7);
  c.dc.fill_rect(gdi::rect{0, 0, 20, 20}, gdi::solid_brush(red));
  c.dc.set_text_colour(black);
  // With an opaque background the text's cells could cover the red that is counted below.
  c.dc.set_bk_mode(gdi::bk_transparent);
  c.dc.text_out(0, 0, "WWWWWWWW");
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 20; ++x) {
      if (x < 5 || x >= 10 || y < 5 || y >= 10) {
        ASSERT_EQ(c.s->pixel(x, y), white) << x << "," << y;
      }
    }
  }
  // Without this the test would also pass if clipping threw everything away.
  EXPECT_GT(c.count(red), 0);
  // An empty optional lifts the clipping; (0, 0) lay outside the old rectangle and must now take
  // colour.
  c.dc.select_clip_rect(std::nullopt);
  c.dc.fill_rect(gdi::rect{0, 0, 1, 1}, gdi::solid_brush(red));
  EXPECT_EQ(c.s->pixel(0, 0), red);
}

TEST(GdiRaster, DashedAndDottedPensLeaveGaps) {
  for (int style : {gdi::ps_dash, gdi::ps_dot, gdi::ps_dashdotdot}) {
    canvas c(100, 3);
    c.dc.set_bk_mode(gdi::bk_transparent);
    c.dc.select_pen(gdi::pen{style, 0, black});
    c.dc.move_to(0, 1);
    c.dc.line_to(100, 1);
    const int n = c.count(black);
    // An unbroken line would give 100 pixels. The limits are wide so that the exact dash lengths
    // may change, while a line without gaps or one almost empty still fails.
    EXPECT_GT(n, 20) << style;
    EXPECT_LT(n, 99) << style;
  }
}

TEST(GdiRaster, ShapesStayInsideTheirBoxes) {
  canvas c(30, 30);
  c.dc.select_pen(gdi::pen{gdi::ps_solid, 0, black});
  c.dc.select_brush(gdi::solid_brush(red));
  c.dc.ellipse(5, 5, 15, 15);
  c.dc.polygon({{20, 5}, {25, 15}, {15, 15}});
  EXPECT_EQ(c.s->pixel(10, 10), red);
  EXPECT_EQ(c.s->pixel(10, 5), black);   // top of the circle
  EXPECT_EQ(c.s->pixel(5, 5), white);    // the box's corner is outside
  // Inside the triangle: at y = 12 its sides are at about x = 16.5 and x = 23.5.
  EXPECT_EQ(c.s->pixel(20, 12), red);
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 30; ++x) {
      // The limits include 15 and 25 because the polygon's outline passes through its corners,
      // such as (25, 15).
      if (y < 5 || y > 15 || x < 5 || x > 25) {
        ASSERT_EQ(c.s->pixel(x, y), white) << x << "," << y;
      }
    }
  }
}

TEST(GdiRaster, BitBlockCopyAndOr) {
  auto src = std::make_shared<gdi::surface>(2, 2, gdi::rgb(0, 0, 0x80));
  src->set_pixel(1, 1, gdi::rgb(0x0F, 0, 0));
  gdi::dc mem(src);
  canvas c(4, 4);
  c.s->fill(gdi::rgb(0xF0, 0, 0));
  ASSERT_TRUE(c.dc.bit_blt(1, 1, 2, 2, mem, 0, 0, gdi::rop_srcpaint));
  // The source's (0, 0) lands here: 0xF0 in red is kept and 0x80 in blue is added. At (2, 2) the
  // red bits join instead, 0xF0 | 0x0F = 0xFF.
  EXPECT_EQ(c.s->pixel(1, 1), gdi::rgb(0xF0, 0, 0x80));
  EXPECT_EQ(c.s->pixel(2, 2), gdi::rgb(0xFF, 0, 0));
  ASSERT_TRUE(c.dc.bit_blt(0, 0, 2, 2, mem, 0, 0, gdi::rop_srccopy));
  EXPECT_EQ(c.s->pixel(0, 0), gdi::rgb(0, 0, 0x80));
  EXPECT_EQ(c.s->pixel(3, 3), gdi::rgb(0xF0, 0, 0));
  gdi::dc nothing(gdi::screen_caps());
  EXPECT_FALSE(c.dc.bit_blt(0, 0, 2, 2, nothing, 0, 0, gdi::rop_srccopy));
}

// Fills and copies cut to the surface and the clip rectangle exactly where
// a pixel-by-pixel model puts them: blocks hanging off every edge of the
// target and of the source, clip rectangles partly off the surface, empty
// and inverted rectangles.
TEST(GdiRaster, FillsAndCopiesCoverWhatTheirPixelsWould) {
  constexpr int W = 13, H = 9;
  const auto source = std::make_shared<gdi::surface>(6, 5);
  // Red changes with x and green with y, so each source pixel has its own colour and a copy
  // shifted by one pixel is noticed.
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 6; ++x) source->set_pixel(x, y, gdi::rgb(x * 40, y * 50, 0x0F));
  gdi::dc from(source);
  const std::optional<gdi::rect> clips[] = {std::nullopt, gdi::rect{2, 1, 9, 7}, gdi::rect{-4, -3, 5, 20},
                                            gdi::rect{6, 6, 6, 8}};
  // In turn: off the top left, off the bottom right, the whole surface, left greater than right,
  // and a strip in the last row.
  const gdi::rect fills[] = {{-3, -2, 5, 4}, {4, 3, 40, 30}, {0, 0, W, H}, {7, 2, 3, 6}, {-9, 8, 2, 9}};
  const gdi::point blits[] = {{-2, -1}, {10, 6}, {3, 2}, {0, 7}};
  // The block is 5 by 4 and the source 6 by 5, so (0, 0) fits and the others hang over an edge.
  // From (5, 4) just one source pixel is left, the last one.
  const gdi::point offsets[] = {{0, 0}, {-2, 1}, {3, -2}, {5, 4}};
  for (const auto& clip : clips) {
    const auto inside = [&](int x, int y) {
      return x >= 0 && y >= 0 && x < W && y < H &&
             (!clip || (x >= clip->left && x < clip->right && y >= clip->top && y < clip->bottom));
    };
    for (const gdi::rect& f : fills) {
      canvas c(W, H), model(W, H);
      c.dc.select_clip_rect(clip);
      c.dc.fill_rect(f, gdi::solid_brush(red));
      // For the inverted rectangle the inner loop never runs, so the model expects nothing to be
      // painted.
      for (int y = f.top; y < f.bottom; ++y)
        for (int x = f.left; x < f.right; ++x)
          if (inside(x, y)) model.s->set_pixel(x, y, red);
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) ASSERT_EQ(c.s->pixel(x, y), model.s->pixel(x, y)) << x << "," << y;
    }
    for (const gdi::point& at : blits)
      for (const gdi::point& off : offsets)
        for (uint32_t rop : {gdi::rop_srccopy, gdi::rop_srcpaint}) {
          canvas c(W, H), model(W, H);
          // Bits set in all three channels make an OR differ from a plain copy.
          c.s->fill(gdi::rgb(0x30, 0x01, 0x80));
          model.s->fill(gdi::rgb(0x30, 0x01, 0x80));
          c.dc.select_clip_rect(clip);
          // True is expected even when clipping leaves nothing to copy, as with the empty clip
          // rectangle.
          ASSERT_TRUE(c.dc.bit_blt(at.x, at.y, 5, 4, from, off.x, off.y, rop));
          for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 5; ++i) {
              const int fx = off.x + i, fy = off.y + j, tx = at.x + i, ty = at.y + j;
              // Positions outside the source keep the target's colour. Reading them would give 0,
              // and a plain copy would then paint black there.
              if (fx < 0 || fy < 0 || fx >= 6 || fy >= 5 || !inside(tx, ty)) continue;
              gdi::colour v = source->pixel(fx, fy);
              if (rop == gdi::rop_srcpaint) v |= model.s->pixel(tx, ty);
              model.s->set_pixel(tx, ty, v);
            }
          for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
              ASSERT_EQ(c.s->pixel(x, y), model.s->pixel(x, y)) << at.x << "," << at.y << " from " << off.x << ","
                                                                 << off.y << " at " << x << "," << y;
        }
  }
}

TEST(GdiText, ExtentsComeFromTheFontAndAlignmentMovesTheText) {
  ASSERT_TRUE(gdi::fonts_available()) << "the DejaVu fonts are installed by scripts/setup";
  gdi::dc m(gdi::screen_caps());
  gdi::font f;
  f.height = -11;
  m.select_font(f);
  const gdi::size a = m.text_extent("A"), ab = m.text_extent("AB"), b = m.text_extent("B");
  EXPECT_GT(a.cx, 0);
  // Widths simply add up, with no kerning between the pair; layout may sum the parts of a text.
  EXPECT_EQ(ab.cx, a.cx + b.cx);
  EXPECT_EQ(a.cy, m.text_metrics().height);
  EXPECT_EQ(m.text_metrics().ascent + m.text_metrics().descent, a.cy);
  // A NUL is a character of its own width.
  EXPECT_GT(m.text_extent(std::string("A\0", 2)).cx, a.cx);
  // Bigger fonts are wider; a height of 0 is the default size.
  f.height = -22;
  m.select_font(f);
  EXPECT_GT(m.text_extent("A").cx, a.cx);
  f.height = 0;
  m.select_font(f);
  EXPECT_GT(m.text_extent("A").cx, 0);
  EXPECT_GT(m.text_extent("A").cy, 0);
  // An absurd height must still give a positive extent, not one that has overflowed or become
  // zero.
  f.height = 2000000000;
  m.select_font(f);
  EXPECT_GT(m.text_extent("A").cy, 0);

  // Right-aligned text ends at x; top-aligned starts at y; opaque fills its cell.
  canvas c(80, 40);
  f.height = -11;
  c.dc.select_font(f);
  c.dc.set_bk_colour(red);
  c.dc.set_text_align(gdi::ta_right | gdi::ta_top);
  c.dc.text_out(60, 10, "Hg");
  const gdi::size e = c.dc.text_extent("Hg");
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 80; ++x) {
      // The cell worked out from the measured extent: the right edge 60 is excluded, so the text
      // covers 60 - e.cx to 59. Measuring and drawing must agree for this to hold.
      const bool inside = x >= 60 - e.cx && x < 60 && y >= 10 && y < 10 + e.cy;
      if (!inside) {
        ASSERT_EQ(c.s->pixel(x, y), white) << x << "," << y;
      }
    }
  }
  // Low counts prove that both glyphs and background were drawn without tying the test to one font
  // version.
  EXPECT_GT(c.count(black), 5);
  EXPECT_GT(c.count(red), 5);
}

TEST(GdiDisplayList, RecordsEveryCallWithWhatWasSelected) {
  gdi::dc m(gdi::screen_caps());
  m.select_pen(gdi::pen{gdi::ps_dot, 0, red});
  m.move_to(1, 2);
  m.line_to(3, 4);
  m.set_text_align(gdi::ta_center);
  m.text_out(5, 6, "x");
  const auto& r = m.records();
  // Selecting the pen and setting the alignment are entries too, at 0 and 3; the other three are
  // the move, the line and the text.
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[1].kind, gdi::op::move_to);
  EXPECT_EQ(r[2].kind, gdi::op::line_to);
  EXPECT_EQ(r[2].points[0], (gdi::point{3, 4}));
  EXPECT_EQ(r[2].pen.c, red);
  EXPECT_EQ(r[2].pen.style, gdi::ps_dot);
  EXPECT_EQ(r[4].text, "x");
  EXPECT_EQ(r[4].align, gdi::ta_center);
  // Switching recording off adds no entry itself and keeps the five already there.
  m.set_recording(false);
  m.line_to(0, 0);
  EXPECT_EQ(m.records().size(), 5u);
}

TEST(GdiSurface, SizeZeroTakesDrawingAndBadSizesAreRefused) {
  canvas c(0, 0);
  c.dc.select_pen(gdi::pen{gdi::ps_solid, 5, black});
  c.dc.move_to(-5, -5);
  // The end point is near the limits of int, and a walk along all its steps would take two billion
  // of them; the call has to return with nothing to paint on.
  c.dc.line_to(2000000000, -2000000000);
  c.dc.rectangle(0, 0, 10, 10);
  c.dc.ellipse(0, 0, 10, 10);
  c.dc.polygon({{0, 0}, {5, 5}, {0, 5}});
  c.dc.text_out(0, 0, "abc");
  EXPECT_EQ(c.s->width(), 0);
  gdi::surface neg(-4, -4);
  EXPECT_EQ(neg.width(), 0);
  EXPECT_EQ(gdi::surface_from_dib(0, 4, 24, nullptr, 0), nullptr);
  const uint8_t few[4] = {};
  // Four rows of 12 bytes need 48, and 4 are given, so the bits are refused instead of being read
  // past their end.
  EXPECT_EQ(gdi::surface_from_dib(4, 4, 24, few, sizeof few), nullptr);
}

TEST(GdiPictures, DibAndBmpRoundTrip) {
  gdi::surface s(3, 2);
  // Marks in opposite corners, one with three different channel values, reveal a picture that is
  // flipped or has its channels swapped.
  s.set_pixel(0, 0, red);
  s.set_pixel(2, 1, gdi::rgb(1, 2, 3));
  const auto bottom_up = gdi::dib_bits(s, true);
  // Three pixels take 9 bytes, padded to 12, for two rows.
  ASSERT_EQ(bottom_up.size(), 2u * 12u);  // rows padded to 4 bytes
  auto back = gdi::surface_from_dib(3, 2, 24, bottom_up.data(), bottom_up.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pixel(0, 0), red);
  EXPECT_EQ(back->pixel(2, 1), gdi::rgb(1, 2, 3));
  const auto top_down = gdi::dib_bits(s, false);
  // The negative height says that the first row is the top one; read the other way up, (0, 0)
  // would come back white.
  back = gdi::surface_from_dib(3, -2, 24, top_down.data(), top_down.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pixel(0, 0), red);

  platform::testing::temp_folder dir;
  const std::string bmp = dir.path() + "/a.bmp";
  ASSERT_TRUE(gdi::write_bmp(s, bmp));
  auto read = gdi::read_bmp(bmp);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->pixel(2, 1), gdi::rgb(1, 2, 3));
  std::string why;
  EXPECT_EQ(gdi::read_bmp(dir.path() + "/none.bmp", &why), nullptr);
  EXPECT_FALSE(why.empty());
  EXPECT_FALSE(gdi::write_bmp(s, dir.path() + "/no/such/folder.bmp"));

  const std::string jpg = dir.path() + "/a.jpg";
  // JPEG loses detail, so one plain colour is used and the red is checked against a threshold, not
  // for equality.
  gdi::surface big(16, 8, red);
  ASSERT_TRUE(gdi::write_jpeg(big, jpg, 75));
  auto j = gdi::read_jpeg(jpg);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->width(), 16);
  EXPECT_GT(gdi::red_of(j->pixel(4, 4)), 200);
  EXPECT_EQ(gdi::read_jpeg(bmp, &why), nullptr);

  const std::string png = dir.path() + "/a.png";
  ASSERT_TRUE(gdi::write_picture(s, png));
  auto p = gdi::read_png(png);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->width(), 3);
  EXPECT_EQ(p->pixel(0, 0), red);
  EXPECT_EQ(p->pixel(2, 1), gdi::rgb(1, 2, 3));
  // Earlier failures left a reason in the string; it is emptied so that the last check proves
  // `read_png` wrote its own.
  why.clear();
  EXPECT_EQ(gdi::read_png(bmp, &why), nullptr);
  EXPECT_FALSE(why.empty());
}

}  // namespace
