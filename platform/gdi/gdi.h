// Drawing: device contexts on 24-bit bitmap surfaces, with pens, brushes,
// fonts, clipping and bit blocks, in the model the program is written in.
// Coordinates are device pixels (the map mode is kept for callers that ask
// for it). The edge rules are the system's: a rectangle covers left..right-1
// and top..bottom-1, a line does not draw its end point, an outline
// rectangle with the hollow brush leaves its inside alone.
//
// Text is drawn with FreeType from the DejaVu fonts; texts are in the
// single-byte code page and are converted only where drawn. Layout code
// takes its metrics from `text_extent` and `text_metrics`, never from
// numbers of its own, so nothing depends on a font version.
//
// Every context records each call in its display list (`records`), so that
// tests can check what was drawn, and contexts without a surface (a
// metafile being recorded, a context for measuring) record only.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::gdi {

// 0x00BBGGRR.
using colour = uint32_t;
constexpr colour rgb(int r, int g, int b) {
  return colour(r & 0xFF) | (colour(g & 0xFF) << 8) | (colour(b & 0xFF) << 16);
}
constexpr int red_of(colour c) { return int(c & 0xFF); }
constexpr int green_of(colour c) { return int((c >> 8) & 0xFF); }
constexpr int blue_of(colour c) { return int((c >> 16) & 0xFF); }

struct point {
  int x = 0, y = 0;
  bool operator==(const point&) const = default;
};

struct rect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool operator==(const rect&) const = default;
};

struct size {
  int cx = 0, cy = 0;
  bool operator==(const size&) const = default;
};

// ---- surfaces ----

// A 24-bit picture, top-down rows of blue, green, red bytes. Sizes below 0
// are taken as 0, sides are held to 32768 and the whole to 64 million
// pixels; a surface of size 0 takes no drawing.
class surface {
 public:
  surface(int width, int height, colour fill = rgb(255, 255, 255));
  int width() const { return width_; }
  int height() const { return height_; }
  colour pixel(int x, int y) const;  // 0 outside
  void set_pixel(int x, int y, colour c);
  void fill(colour c);
  // Changes the size; the kept part stays, the rest is `fill`.
  void resize(int width, int height, colour fill = rgb(255, 255, 255));
  const uint8_t* row(int y) const { return bytes_.data() + size_t(y) * size_t(width_) * 3; }
  uint8_t* row(int y) { return bytes_.data() + size_t(y) * size_t(width_) * 3; }

 private:
  int width_ = 0, height_ = 0;
  std::vector<uint8_t> bytes_;
};
using surface_ptr = std::shared_ptr<surface>;

// Device-independent bits: 24 or 32 bits a pixel, rows padded to 4 bytes,
// bottom-up for a positive height and top-down for a negative one.
surface_ptr surface_from_dib(int width, int height, int bits_per_pixel, const uint8_t* bits,
                             size_t length);
std::vector<uint8_t> dib_bits(const surface& s, bool bottom_up);

// Picture files. The writers give false when the file cannot be written
// whole; the readers give nothing for a file that is not a picture they
// know (with the reason in `error`).
bool write_bmp(const surface& s, const std::string& path);
bool write_png(const surface& s, const std::string& path);
// By the name's extension without regard to case: ".png" PNG, else BMP.
bool write_picture(const surface& s, const std::string& path);
surface_ptr read_bmp(const std::string& path, std::string* error = nullptr);
surface_ptr read_png(const std::string& path, std::string* error = nullptr);
surface_ptr read_jpeg(const std::string& path, std::string* error = nullptr);
surface_ptr read_jpeg_bytes(const uint8_t* bytes, size_t length, std::string* error = nullptr);
bool write_jpeg(const surface& s, const std::string& path, int quality);
// A baseline JPEG of the surface in memory; false when it cannot be made.
bool encode_jpeg(const surface& s, int quality, std::vector<uint8_t>& out);

// The program's own pictures by resource number: "<id>.bmp" (bitmaps) and
// "<id>.jpg" (data resources holding a JPEG picture) in the "pictures"
// folder of the program folder. Nothing when there is none.
surface_ptr load_bitmap_resource(int id);
surface_ptr load_jpeg_resource(int id);

// ---- drawing objects (values; selecting gives back the one replaced) ----

constexpr int ps_solid = 0, ps_dash = 1, ps_dot = 2, ps_dashdot = 3, ps_dashdotdot = 4,
              ps_null = 5;
struct pen {
  int style = ps_solid;
  int width = 0;  // 0 and 1: one pixel
  colour c = 0;
  bool operator==(const pen&) const = default;
};

constexpr int bs_solid = 0, bs_hollow = 1;
struct brush {
  int style = bs_solid;
  colour c = rgb(255, 255, 255);
  bool operator==(const brush&) const = default;
};
inline brush solid_brush(colour c) { return brush{bs_solid, c}; }
inline brush hollow_brush() { return brush{bs_hollow, 0}; }

constexpr int fw_normal = 400, fw_bold = 700;
struct font {
  // Below 0: the character height (em) in pixels; above 0: the cell
  // height (ascent plus descent); 0: the default size.
  int height = 0;
  int width = 0;   // kept; the face's own widths are used
  int weight = fw_normal;
  bool italic = false, underline = false, strike_out = false;
  int char_set = 0;
  int out_precision = 0, clip_precision = 0, quality = 0, pitch_and_family = 0;
  std::string face;
  bool operator==(const font&) const = default;
};
// The description of the system font (what the screen uses by default).
font system_font();

struct text_metrics {
  int height = 0;   // ascent + descent
  int ascent = 0;
  int descent = 0;
  int average_width = 0;
  int max_width = 0;
};

// ---- device contexts ----

// GetDeviceCaps-style facts of the device behind a context.
constexpr int dt_plotter = 0, dt_rasdisplay = 1, dt_rasprinter = 2, dt_metafile = 5;
struct device_caps {
  int num_colours = -1;  // -1: more than 256
  int technology = dt_rasdisplay;
  int logpixels_x = 96, logpixels_y = 96;
  int horz_res = 1024, vert_res = 768;  // pixels
  int horz_size = 271, vert_size = 203; // mm
};
device_caps screen_caps();

// Text alignment bits.
constexpr uint32_t ta_left = 0, ta_right = 2, ta_center = 6, ta_top = 0, ta_bottom = 8,
                   ta_baseline = 24;
constexpr int bk_transparent = 1, bk_opaque = 2;
constexpr int r2_copypen = 13;
constexpr uint32_t rop_srccopy = 0x00CC0020, rop_srcpaint = 0x00EE0086;
constexpr int mm_text = 1, mm_anisotropic = 8;

// One entry of the display list.
enum class op {
  select_pen, select_brush, select_font, select_bitmap, text_colour, bk_colour, bk_mode,
  text_align, rop2, map_mode, window_ext, clip, move_to, line_to, rectangle, ellipse, polygon,
  fill_rect, text_out, gray_text, bit_blt, set_pixel
};
struct record {
  op kind;
  std::vector<point> points;  // move_to / line_to: one; polygon: the corners; bit_blt: dest, size, source
  rect r;                     // rectangle, ellipse, fill_rect, clip (empty clip: removed)
  std::string text;           // text_out, gray_text (code page)
  int value = 0;              // modes, alignment, rop
  colour c = 0;               // colours; fill_rect's brush colour
  // What was selected when the call was made.
  gdi::pen pen;
  gdi::brush brush;
  gdi::font font;
  uint32_t align = 0;
  // bit_blt: the copied block of the source (nothing when the source had
  // no surface), so that a recorded picture can be written out later.
  std::shared_ptr<const surface> source;
};

class dc {
 public:
  // A context drawing on a surface (a window's or a bitmap's).
  explicit dc(surface_ptr target, device_caps caps = screen_caps());
  // A context without a surface: it records (and measures text) only.
  explicit dc(device_caps caps);
  dc(const dc&) = delete;
  dc& operator=(const dc&) = delete;

  const device_caps& caps() const { return caps_; }
  const surface_ptr& target() const { return surface_; }
  // Memory contexts: selects another bitmap; gives the one it replaced.
  surface_ptr select_bitmap(surface_ptr s);

  pen select_pen(const pen& p);
  brush select_brush(const brush& b);
  font select_font(const font& f);
  const pen& current_pen() const { return pen_; }
  const brush& current_brush() const { return brush_; }
  const font& current_font() const { return font_; }

  colour set_text_colour(colour c);
  colour set_bk_colour(colour c);
  int set_bk_mode(int mode);
  uint32_t set_text_align(uint32_t align);
  int set_rop2(int mode);
  colour text_colour() const { return text_colour_; }
  colour bk_colour() const { return bk_colour_; }
  int bk_mode() const { return bk_mode_; }
  uint32_t text_align() const { return align_; }

  int set_map_mode(int mode);
  int map_mode() const { return map_mode_; }
  void set_window_ext(int cx, int cy);
  void set_viewport_ext(int cx, int cy);
  // Device to logical units by the map mode (MM_TEXT: unchanged).
  point dp_to_lp(point p) const;

  // Clipping to one rectangle; nothing removes it.
  void select_clip_rect(std::optional<rect> r);
  std::optional<rect> clip_rect() const { return clip_; }

  void move_to(int x, int y);
  point position() const { return pos_; }
  void line_to(int x, int y);
  void rectangle(int left, int top, int right, int bottom);
  void ellipse(int left, int top, int right, int bottom);
  void polygon(const std::vector<point>& corners);
  void fill_rect(const rect& r, const brush& b);
  void set_pixel(int x, int y, colour c);
  void text_out(int x, int y, std::string_view text);
  // The disabled look: the text in grey.
  void gray_text(int x, int y, std::string_view text);
  // The extent of the text's characters with the selected font (every byte
  // is a character, NUL too).
  size text_extent(std::string_view text) const;
  gdi::text_metrics text_metrics() const;
  // Copies (rop_srccopy) or ORs (rop_srcpaint) a block of the source's
  // surface; false when either has no surface to copy from or into.
  bool bit_blt(int x, int y, int width, int height, const dc& source, int sx, int sy,
               uint32_t rop);
  // A surface's block drawn at (x, y), recorded as a bit block.
  void draw_bitmap(int x, int y, const surface& s, uint32_t rop = rop_srccopy);

  // The display list.
  const std::vector<record>& records() const { return records_; }
  void clear_records() { records_.clear(); }
  // Off: nothing more is recorded (a benchmark's drawing).
  void set_recording(bool on) { recording_ = on; }

 private:
  record* add(op kind);
  void plot(int x, int y, colour c);
  void stroke(point from, point to, bool last_pixel);
  void fill_span(int y, int x0, int x1, colour c);
  // Cuts the span [x0, x1) of row y to the surface and the clip rectangle;
  // false when nothing of it is left.
  bool clip_span(int y, int& x0, int& x1) const;
  bool visible(int x, int y) const;

  surface_ptr surface_;
  device_caps caps_;
  pen pen_;
  brush brush_;
  font font_;
  colour text_colour_ = 0, bk_colour_ = rgb(255, 255, 255);
  int bk_mode_ = bk_opaque;
  uint32_t align_ = ta_left | ta_top;
  int rop2_ = r2_copypen;
  int map_mode_ = mm_text;
  size window_ext_{1, 1}, viewport_ext_{1, 1};
  std::optional<rect> clip_;
  point pos_;
  uint32_t dash_phase_ = 0;
  std::vector<record> records_;
  bool recording_ = true;
};

// The folder the fonts are read from (tests may point it elsewhere; empty
// restores the default, $TARVEL_FONT_DIR or the system's DejaVu folder).
void set_font_folder(const std::string& folder);
// True when the fonts could be read (else text is measured from a plain
// fallback of half the height a character and drawn as boxes).
bool fonts_available();

}  // namespace platform::gdi
