#include "platform/gdi/gdi.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/gdi/font.h"

namespace platform::gdi {

// ---- surfaces ----

surface::surface(int width, int height, colour fill_colour) { resize(width, height, fill_colour); }

colour surface::pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return 0;
  const uint8_t* p = row(y) + size_t(x) * 3;
  return rgb(p[2], p[1], p[0]);
}

void surface::set_pixel(int x, int y, colour c) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  uint8_t* p = row(y) + size_t(x) * 3;
  p[0] = uint8_t(blue_of(c));
  p[1] = uint8_t(green_of(c));
  p[2] = uint8_t(red_of(c));
}

void surface::fill(colour c) {
  if (width_ <= 0 || height_ <= 0) return;
  // The first row pixel by pixel, then copies of it.
  uint8_t* first = row(0);
  for (int x = 0; x < width_; ++x) {
    first[size_t(x) * 3] = uint8_t(blue_of(c));
    first[size_t(x) * 3 + 1] = uint8_t(green_of(c));
    first[size_t(x) * 3 + 2] = uint8_t(red_of(c));
  }
  for (int y = 1; y < height_; ++y) std::memcpy(row(y), first, size_t(width_) * 3);
}

void surface::resize(int width, int height, colour fill_colour) {
  // Sides beyond 32768 pixels, or more than 64 million pixels, are refused
  // by holding the size there.
  width = std::clamp(width, 0, 32768);
  height = std::clamp(height, 0, 32768);
  if (int64_t(width) * height > (int64_t(1) << 26)) height = int((int64_t(1) << 26) / std::max(width, 1));
  std::vector<uint8_t> bytes(size_t(width) * size_t(height) * 3);
  for (size_t i = 0; i + 2 < bytes.size(); i += 3) {
    bytes[i] = uint8_t(blue_of(fill_colour));
    bytes[i + 1] = uint8_t(green_of(fill_colour));
    bytes[i + 2] = uint8_t(red_of(fill_colour));
  }
  const int keep_w = std::min(width, width_), keep_h = std::min(height, height_);
  for (int y = 0; y < keep_h; ++y)
    std::copy_n(row(y), size_t(keep_w) * 3, bytes.data() + size_t(y) * size_t(width) * 3);
  bytes_ = std::move(bytes);
  width_ = width;
  height_ = height;
}

font system_font() {
  font f;
  f.height = 16;
  f.weight = fw_bold;
  f.face = "System";
  return f;
}

device_caps screen_caps() { return device_caps{}; }

// ---- contexts ----

dc::dc(surface_ptr target, device_caps caps) : surface_(std::move(target)), caps_(caps) {}

dc::dc(device_caps caps) : caps_(caps) {}

record* dc::add(op kind) {
  if (!recording_) return nullptr;
  records_.push_back(record{kind, {}, {}, {}, 0, 0, pen_, brush_, font_, align_, nullptr});
  return &records_.back();
}

surface_ptr dc::select_bitmap(surface_ptr s) {
  std::swap(s, surface_);
  if (record* r = add(op::select_bitmap))
    r->r = surface_ ? rect{0, 0, surface_->width(), surface_->height()} : rect{};
  return s;
}

pen dc::select_pen(const pen& p) {
  pen old = pen_;
  pen_ = p;
  dash_phase_ = 0;
  add(op::select_pen);
  return old;
}

brush dc::select_brush(const brush& b) {
  brush old = brush_;
  brush_ = b;
  add(op::select_brush);
  return old;
}

font dc::select_font(const font& f) {
  font old = font_;
  font_ = f;
  add(op::select_font);
  return old;
}

colour dc::set_text_colour(colour c) {
  std::swap(c, text_colour_);
  if (record* r = add(op::text_colour)) r->c = text_colour_;
  return c;
}

colour dc::set_bk_colour(colour c) {
  std::swap(c, bk_colour_);
  if (record* r = add(op::bk_colour)) r->c = bk_colour_;
  return c;
}

int dc::set_bk_mode(int mode) {
  std::swap(mode, bk_mode_);
  if (record* r = add(op::bk_mode)) r->value = bk_mode_;
  return mode;
}

uint32_t dc::set_text_align(uint32_t a) {
  std::swap(a, align_);
  if (record* r = add(op::text_align)) r->value = int(align_);
  return a;
}

int dc::set_rop2(int mode) {
  std::swap(mode, rop2_);
  if (record* r = add(op::rop2)) r->value = rop2_;
  return mode;
}

int dc::set_map_mode(int mode) {
  std::swap(mode, map_mode_);
  if (record* r = add(op::map_mode)) r->value = map_mode_;
  return mode;
}

void dc::set_window_ext(int cx, int cy) {
  window_ext_ = size{cx, cy};
  if (record* r = add(op::window_ext)) r->points = {point{cx, cy}};
}

void dc::set_viewport_ext(int cx, int cy) { viewport_ext_ = size{cx, cy}; }

point dc::dp_to_lp(point p) const {
  if (map_mode_ != mm_anisotropic || viewport_ext_.cx == 0 || viewport_ext_.cy == 0) return p;
  return point{int(int64_t(p.x) * window_ext_.cx / viewport_ext_.cx),
               int(int64_t(p.y) * window_ext_.cy / viewport_ext_.cy)};
}

void dc::select_clip_rect(std::optional<rect> r) {
  clip_ = r;
  if (record* rec = add(op::clip)) rec->r = r ? *r : rect{};
}

bool dc::visible(int x, int y) const {
  if (!surface_ || x < 0 || y < 0 || x >= surface_->width() || y >= surface_->height()) return false;
  if (clip_ && (x < clip_->left || x >= clip_->right || y < clip_->top || y >= clip_->bottom))
    return false;
  return true;
}

void dc::plot(int x, int y, colour c) {
  if (visible(x, y)) surface_->set_pixel(x, y, c);
}

bool dc::clip_span(int y, int& x0, int& x1) const {
  if (!surface_ || y < 0 || y >= surface_->height()) return false;
  x0 = std::max(x0, 0);
  x1 = std::min(x1, surface_->width());
  if (clip_) {
    if (y < clip_->top || y >= clip_->bottom) return false;
    x0 = std::max(x0, clip_->left);
    x1 = std::min(x1, clip_->right);
  }
  return x0 < x1;
}

void dc::fill_span(int y, int x0, int x1, colour c) {
  // Clipped once, then the row's bytes written in one run.
  if (!clip_span(y, x0, x1)) return;
  uint8_t* p = surface_->row(y) + size_t(x0) * 3;
  const uint8_t b = uint8_t(blue_of(c)), g = uint8_t(green_of(c)), r = uint8_t(red_of(c));
  for (int x = x0; x < x1; ++x, p += 3) {
    p[0] = b;
    p[1] = g;
    p[2] = r;
  }
}

namespace {

// On and off runs of the styled pens, in pixels for a one-pixel pen.
const std::vector<int>& pattern(int style) {
  static const std::vector<int> solid{};
  static const std::vector<int> dash{18, 6};
  static const std::vector<int> dot{3, 3};
  static const std::vector<int> dashdot{9, 6, 3, 6};
  static const std::vector<int> dashdotdot{9, 3, 3, 3, 3, 3};
  switch (style) {
    case ps_dash: return dash;
    case ps_dot: return dot;
    case ps_dashdot: return dashdot;
    case ps_dashdotdot: return dashdotdot;
    default: return solid;
  }
}

// Whether step `phase` of a styled line is drawn.
bool pattern_on(const std::vector<int>& p, int scale, uint32_t phase) {
  if (p.empty()) return true;
  uint32_t total = 0;
  for (int v : p) total += uint32_t(v * scale);
  uint32_t at = phase % total;
  for (size_t i = 0; i < p.size(); ++i) {
    const uint32_t run = uint32_t(p[i] * scale);
    if (at < run) return i % 2 == 0;
    at -= run;
  }
  return true;
}

}  // namespace

// Steps from `from` towards `to` (Bresenham), drawing the end point only
// when asked; a wide pen stamps a square of its width at every step.
void dc::stroke(point from, point to, bool last_pixel) {
  if (pen_.style == ps_null || !surface_) return;
  const int w = std::max(1, pen_.width);
  const auto& pat = pattern(pen_.style);
  const bool gaps_filled = !pat.empty() && bk_mode_ == bk_opaque && w == 1;
  auto stamp = [&](int x, int y, colour c) {
    if (w == 1) {
      plot(x, y, c);
      return;
    }
    const int lo = -(w / 2), hi = lo + w;
    for (int dy = lo; dy < hi; ++dy) fill_span(y + dy, x + lo, x + hi, c);
  };
  // A segment wholly off the surface only moves the pattern on.
  const int W = surface_->width(), H = surface_->height();
  if (std::max(from.x, to.x) < -w || std::min(from.x, to.x) >= W + w || std::max(from.y, to.y) < -w ||
      std::min(from.y, to.y) >= H + w || W == 0 || H == 0) {
    dash_phase_ += uint32_t(std::max(std::abs(to.x - from.x), std::abs(to.y - from.y)));
    return;
  }
  int x = from.x, y = from.y;
  const int dx = std::abs(to.x - from.x), dy = -std::abs(to.y - from.y);
  const int sx = from.x < to.x ? 1 : -1, sy = from.y < to.y ? 1 : -1;
  int err = dx + dy;
  // One step of the line towards its end.
  const auto step = [&] {
    const int e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y += sy;
    }
  };
  if (w == 1 && pat.empty() && visible(from.x, from.y) && visible(to.x, to.y)) {
    // A solid one-pixel line whose ends are both visible lies wholly in the
    // visible (rectangular) area: the same steps, each pixel written
    // without its own test.
    const colour c = pen_.c;
    const uint8_t b = uint8_t(blue_of(c)), g = uint8_t(green_of(c)), r = uint8_t(red_of(c));
    for (;;) {
      const bool at_end = x == to.x && y == to.y;
      if (at_end && !last_pixel) break;
      uint8_t* p = surface_->row(y) + size_t(x) * 3;
      p[0] = b;
      p[1] = g;
      p[2] = r;
      ++dash_phase_;
      if (at_end) break;
      step();
    }
    return;
  }
  // Lines far outside the surface are stepped only where they can show.
  int64_t guard = int64_t(dx) - int64_t(dy) + 2;
  while (guard-- > 0) {
    const bool at_end = x == to.x && y == to.y;
    if (at_end && !last_pixel) break;
    if (pattern_on(pat, w, dash_phase_))
      stamp(x, y, pen_.c);
    else if (gaps_filled)
      plot(x, y, bk_colour_);
    ++dash_phase_;
    if (at_end) break;
    step();
  }
}

void dc::move_to(int x, int y) {
  pos_ = point{x, y};
  dash_phase_ = 0;
  if (record* r = add(op::move_to)) r->points = {pos_};
}

namespace {
// Coordinates beyond this are held to it before stepping, so that a wild
// value cannot make a line take for ever; lines that far out are off any
// surface anyway.
constexpr int coordinate_limit = 1 << 20;
int held(int v) { return std::clamp(v, -coordinate_limit, coordinate_limit); }
}  // namespace

void dc::line_to(int x, int y) {
  if (record* r = add(op::line_to)) r->points = {point{x, y}};
  stroke(point{held(pos_.x), held(pos_.y)}, point{held(x), held(y)}, false);
  pos_ = point{x, y};
}

void dc::rectangle(int left, int top, int right, int bottom) {
  if (record* r = add(op::rectangle)) r->r = rect{left, top, right, bottom};
  if (!surface_) return;
  left = held(left);
  top = held(top);
  right = held(right);
  bottom = held(bottom);
  if (right < left) std::swap(left, right);
  if (bottom < top) std::swap(top, bottom);
  if (right - left < 1 || bottom - top < 1) return;
  if (brush_.style != bs_hollow)
    for (int y = top + 1; y < bottom - 1; ++y) fill_span(y, left + 1, right - 1, brush_.c);
  if (pen_.style == ps_null) return;
  const uint32_t phase = dash_phase_;
  dash_phase_ = 0;
  stroke({left, top}, {right - 1, top}, false);
  stroke({right - 1, top}, {right - 1, bottom - 1}, false);
  stroke({right - 1, bottom - 1}, {left, bottom - 1}, false);
  stroke({left, bottom - 1}, {left, top}, false);
  dash_phase_ = phase;
}

void dc::ellipse(int left, int top, int right, int bottom) {
  if (record* r = add(op::ellipse)) r->r = rect{left, top, right, bottom};
  if (!surface_) return;
  left = held(left);
  top = held(top);
  right = held(right);
  bottom = held(bottom);
  if (right < left) std::swap(left, right);
  if (bottom < top) std::swap(top, bottom);
  if (right - left < 1 || bottom - top < 1) return;
  const double cx = (left + right - 1) / 2.0, cy = (top + bottom - 1) / 2.0;
  const double rx = std::max((right - left - 1) / 2.0, 0.5), ry = std::max((bottom - top - 1) / 2.0, 0.5);
  // Each row's span of the ellipse; the outline is where a row's span and
  // its neighbours' differ, so it stays closed at the flat parts.
  const int rows = bottom - top;
  std::vector<std::pair<int, int>> span(static_cast<size_t>(rows));
  for (int i = 0; i < rows; ++i) {
    const double d = (top + i - cy) / ry;
    const double hw = rx * std::sqrt(std::max(0.0, 1.0 - d * d));
    span[size_t(i)] = {int(std::lround(cx - hw)), int(std::lround(cx + hw))};
  }
  for (int i = 0; i < rows; ++i) {
    const int y = top + i;
    const auto [a, b] = span[size_t(i)];
    if (brush_.style != bs_hollow) fill_span(y, a, b + 1, brush_.c);
    if (pen_.style == ps_null) continue;
    int oa = a, ob = b;  // the outline runs out to the wider neighbour
    for (int j : {i - 1, i + 1}) {
      if (j < 0 || j >= rows) {
        oa = b + 1;
        ob = a - 1;  // first and last rows: the whole span is outline
        break;
      }
      oa = std::max(oa, std::min(span[size_t(j)].first, b));
      ob = std::min(ob, std::max(span[size_t(j)].second, a));
    }
    if (oa > b) {
      fill_span(y, a, b + 1, pen_.c);
    } else {
      fill_span(y, a, std::max(oa, a + 1), pen_.c);
      fill_span(y, std::min(ob, b - 1) + 1, b + 1, pen_.c);
    }
  }
}

void dc::polygon(const std::vector<point>& corners) {
  if (record* r = add(op::polygon)) r->points = corners;
  if (!surface_ || corners.size() < 2) return;
  std::vector<point> p;
  for (const point& c : corners) p.push_back(point{held(c.x), held(c.y)});
  if (brush_.style != bs_hollow && p.size() >= 3) {
    int ymin = p[0].y, ymax = p[0].y;
    for (const point& c : p) {
      ymin = std::min(ymin, c.y);
      ymax = std::max(ymax, c.y);
    }
    ymin = std::max(ymin, 0);
    ymax = std::min(ymax, surface_->height());
    std::vector<double> xs;
    for (int y = ymin; y < ymax; ++y) {
      const double yc = y + 0.5;
      xs.clear();
      for (size_t i = 0; i < p.size(); ++i) {
        const point a = p[i], b = p[(i + 1) % p.size()];
        if ((a.y <= yc && b.y > yc) || (b.y <= yc && a.y > yc))
          xs.push_back(a.x + (yc - a.y) * (b.x - a.x) / double(b.y - a.y));
      }
      std::sort(xs.begin(), xs.end());
      for (size_t i = 0; i + 1 < xs.size(); i += 2)
        fill_span(y, int(std::ceil(xs[i] - 0.5)), int(std::ceil(xs[i + 1] - 0.5)), brush_.c);
    }
  }
  const uint32_t phase = dash_phase_;
  dash_phase_ = 0;
  for (size_t i = 0; i < p.size(); ++i) stroke(p[i], p[(i + 1) % p.size()], false);
  dash_phase_ = phase;
}

void dc::fill_rect(const rect& r, const brush& b) {
  if (record* rec = add(op::fill_rect)) {
    rec->r = r;
    rec->c = b.c;
  }
  if (!surface_ || b.style == bs_hollow) return;
  const int top = std::max(held(r.top), 0), bottom = std::min(held(r.bottom), surface_->height());
  const int left = std::max(held(r.left), 0), right = std::min(held(r.right), surface_->width());
  for (int y = top; y < bottom; ++y) fill_span(y, left, right, b.c);
}

void dc::set_pixel(int x, int y, colour c) {
  if (record* r = add(op::set_pixel)) {
    r->points = {point{x, y}};
    r->c = c;
  }
  plot(x, y, c);
}

size dc::text_extent(std::string_view text) const {
  const detail::sized_font f = detail::resolve(font_);
  int w = 0;
  for (unsigned char c : text) w += detail::glyph_of(f, c).advance;
  return size{w, f.metrics.height};
}

text_metrics dc::text_metrics() const {
  const detail::sized_font f = detail::resolve(font_);
  gdi::text_metrics m = f.metrics;
  m.average_width = detail::glyph_of(f, 'x').advance;
  return m;
}

namespace {
struct laid_text {
  int x = 0, baseline = 0, width = 0;
};
}  // namespace

void dc::text_out(int x, int y, std::string_view text) {
  if (record* r = add(op::text_out)) {
    r->points = {point{x, y}};
    r->text = std::string(text);
  }
  if (!surface_) return;
  const detail::sized_font f = detail::resolve(font_);
  int width = 0;
  for (unsigned char c : text) width += detail::glyph_of(f, c).advance;
  int x0 = held(x), base = held(y);
  if ((align_ & ta_center) == ta_center)
    x0 -= width / 2;
  else if (align_ & ta_right)
    x0 -= width;
  if ((align_ & ta_baseline) == ta_baseline)
    ;
  else if (align_ & ta_bottom)
    base -= f.metrics.descent;
  else
    base += f.metrics.ascent;
  if (bk_mode_ == bk_opaque)
    for (int yy = base - f.metrics.ascent; yy < base + f.metrics.descent; ++yy)
      fill_span(yy, x0, x0 + width, bk_colour_);
  int pen_x = x0;
  for (unsigned char c : text) {
    const detail::glyph& g = detail::glyph_of(f, c);
    for (int gy = 0; gy < g.height; ++gy)
      for (int gx = 0; gx < g.width; ++gx)
        if (g.bits[size_t(gy) * size_t(g.width) + size_t(gx)])
          plot(pen_x + g.left + gx, base - g.top + gy, text_colour_);
    pen_x += g.advance;
  }
  if (align_ & 1) pos_.x = pen_x;  // TA_UPDATECP
}

void dc::gray_text(int x, int y, std::string_view text) {
  if (record* r = add(op::gray_text)) {
    r->points = {point{x, y}};
    r->text = std::string(text);
  }
  const bool was = recording_;
  recording_ = false;
  const colour old_text = text_colour_;
  const int old_mode = bk_mode_;
  const uint32_t old_align = align_;
  text_colour_ = rgb(128, 128, 128);
  bk_mode_ = bk_transparent;
  align_ = ta_left | ta_top;
  text_out(x, y, text);
  text_colour_ = old_text;
  bk_mode_ = old_mode;
  align_ = old_align;
  recording_ = was;
}

namespace {
// The part of a surface that a block from (sx, sy) of that size covers.
std::shared_ptr<const surface> copy_block(const surface& s, int sx, int sy, int width, int height) {
  const int x0 = std::clamp(sx, 0, s.width()), y0 = std::clamp(sy, 0, s.height());
  const int x1 = std::clamp(sx + std::max(width, 0), x0, s.width());
  const int y1 = std::clamp(sy + std::max(height, 0), y0, s.height());
  auto out = std::make_shared<surface>(x1 - x0, y1 - y0);
  for (int y = y0; y < y1; ++y) std::copy_n(s.row(y) + size_t(x0) * 3, size_t(x1 - x0) * 3, out->row(y - y0));
  return out;
}
}  // namespace

bool dc::bit_blt(int x, int y, int width, int height, const dc& source, int sx, int sy,
                 uint32_t rop) {
  if (record* r = add(op::bit_blt)) {
    r->points = {point{x, y}, point{width, height}, point{sx, sy}};
    r->value = int(rop);
    if (source.surface_) r->source = copy_block(*source.surface_, sx, sy, width, height);
  }
  if (!source.surface_) return false;
  if (!surface_) return recording_;  // a recording context keeps the call only
  const surface& s = *source.surface_;
  width = std::min(width, coordinate_limit);
  height = std::min(height, coordinate_limit);
  if (&s == surface_.get()) {
    // A copy within one surface goes pixel by pixel, in the order of the
    // rows and columns, as it always did.
    for (int j = 0; j < height; ++j) {
      const int ty = y + j, fy = sy + j;
      if (fy < 0 || fy >= s.height()) continue;
      for (int i = 0; i < width; ++i) {
        const int tx = x + i, fx = sx + i;
        if (fx < 0 || fx >= s.width() || !visible(tx, ty)) continue;
        colour c = s.pixel(fx, fy);
        if (rop == rop_srcpaint) c |= surface_->pixel(tx, ty);
        surface_->set_pixel(tx, ty, c);
      }
    }
    return true;
  }
  // The columns that lie in the source and on the target, once; then each
  // row as one run of bytes (a bitwise OR of each byte for SRCPAINT, which
  // is the OR of each colour).
  int i0 = std::max({0, -sx}), i1 = std::min(width, s.width() - sx);
  for (int j = 0; j < height; ++j) {
    const int ty = y + j, fy = sy + j;
    if (fy < 0 || fy >= s.height()) continue;
    int x0 = x + i0, x1 = x + i1;
    if (i0 >= i1 || !clip_span(ty, x0, x1)) continue;
    const uint8_t* from = s.row(fy) + size_t(x0 - x + sx) * 3;
    uint8_t* to = surface_->row(ty) + size_t(x0) * 3;
    const size_t n = size_t(x1 - x0) * 3;
    if (rop == rop_srcpaint) {
      for (size_t k = 0; k < n; ++k) to[k] |= from[k];
    } else {
      std::memcpy(to, from, n);
    }
  }
  return true;
}

void dc::draw_bitmap(int x, int y, const surface& s, uint32_t rop) {
  dc source(std::make_shared<surface>(s));
  bit_blt(x, y, s.width(), s.height(), source, 0, 0, rop);
}

}  // namespace platform::gdi
