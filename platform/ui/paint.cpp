/*
 * Draws controls, scroll bars, menus and dialog faces onto a gdi::dc, and answers the messages of
 * the progress bar window class. The painters take their whole state as arguments and select each
 * font, pen and brush before using it, so nothing is remembered here between calls. paint_control
 * handles the control kinds and hands long lists on to paint_scroll_bar, whose thumb comes from
 * the same helper that scroll_bar_hit uses, so clicks agree with what is drawn. progress_proc
 * keeps its range and position packed in the window's data word and paints by filling a
 * control_look for paint_control.
 */
#include "platform/ui/paint.h"

#include <algorithm>

#include "platform/ui/ui.h"

namespace platform::ui::detail {

namespace gdi = platform::gdi;

namespace {

constexpr gdi::colour black = gdi::rgb(0, 0, 0);
constexpr gdi::colour white = gdi::rgb(255, 255, 255);
constexpr gdi::colour dark = gdi::rgb(64, 64, 64);
constexpr gdi::colour selection_colour = gdi::rgb(0, 0, 128);

// A raised (or, with `sunken`, a sunken) two-tone edge inside the rectangle.
void edge(gdi::dc& dc, gdi::rect r, bool sunken) {
  // The light falls from the top left: a raised edge is bright there and dark at the bottom right,
  // and swapping the two colours makes it look sunken.
  const gdi::colour light = sunken ? colour_button_shadow : colour_button_highlight;
  const gdi::colour shade = sunken ? colour_button_highlight : colour_button_shadow;
  if (r.width() < 2 || r.height() < 2) return;
  dc.select_pen(gdi::pen{gdi::ps_solid, 0, light});
  dc.move_to(r.left, r.bottom - 1);
  dc.line_to(r.left, r.top);
  dc.line_to(r.right - 1, r.top);
  // The second colour carries on from the top right corner where the first one stopped, so the
  // order of these calls matters.
  dc.select_pen(gdi::pen{gdi::ps_solid, 0, shade});
  dc.line_to(r.right - 1, r.bottom - 1);
  dc.line_to(r.left, r.bottom - 1);
}

// Draws without a background box, so the fill underneath, such as a selection bar, stays visible
// around the letters. Disabled text goes through gray_text instead of text_out.
void text_at(gdi::dc& dc, int x, int y, const std::string& text, bool enabled, gdi::colour c = black) {
  dc.set_bk_mode(gdi::bk_transparent);
  dc.set_text_colour(c);
  if (enabled)
    dc.text_out(x, y, text);
  else
    dc.gray_text(x, y, text);
}

// The text without its mnemonic marks ("&File" shows "File"; "&&" one '&')
// and without what follows a tab.
std::string shown(const std::string& s) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\t') break;
    // Skipping the mark and then adding whatever follows handles both cases: "&F" adds F, and "&&"
    // adds the second '&'. A lone '&' at the very end has nothing after it and is kept.
    if (s[i] == '&' && i + 1 < s.size()) ++i;
    r += s[i];
  }
  return r;
}

void field(gdi::dc& dc, int w, int h) {
  dc.fill_rect(gdi::rect{0, 0, w, h}, gdi::solid_brush(white));
  edge(dc, gdi::rect{0, 0, w, h}, true);
}

}  // namespace

std::string shown_text(const std::string& s) { return shown(s); }

// Splits at '\n' and drops one '\r' before it. There is always one line more than there are
// breaks: "a\r\nb\n" gives "a", "b" and "", and an empty text gives one empty line.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  // Runs one step past the last character so the final line is pushed too; the size test must come
  // before text[i] is read.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
      line.clear();
    } else {
      line += text[i];
    }
  }
  return lines;
}

// Wraps greedily, paragraph by paragraph: words join the current line until the next one would
// pass `width`. The dc must already have the font selected that the text will be drawn in.
std::vector<std::string> wrap_lines(gdi::dc& dc, const std::string& text, int width) {
  std::vector<std::string> out;
  for (const std::string& para : split_lines(text)) {
    if (dc.text_extent(para).cx <= width) {
      out.push_back(para);
      continue;
    }
    std::string line;
    size_t i = 0;
    while (i < para.size()) {
      size_t end = para.find(' ', i);
      if (end == std::string::npos) end = para.size();
      const std::string word = para.substr(i, end - i);
      const std::string joined = line.empty() ? word : line + " " + word;
      // A line needs at least one word before it can break, so a single word wider than `width`
      // stands on its own line and is not cut.
      if (!line.empty() && dc.text_extent(joined).cx > width) {
        out.push_back(line);
        line = word;
      } else {
        line = joined;
      }
      i = end + 1;
    }
    out.push_back(line);
  }
  return out;
}

// Used for both drawing and measuring, so that heights from control_line_height fit the text the
// painters put down.
gdi::font control_font() {
  gdi::font f;
  f.height = -11;
  f.face = "ms sans serif";
  return f;
}

// Draws in coordinates whose origin is the control's top left corner. The font, pens and brushes
// stay selected in the dc afterwards, while kinds that set a clip rectangle lift it again.
void paint_control(gdi::dc& dc, int w, int h, const control_look& c) {
  dc.select_font(control_font());
  // At least 1, because the row counts below divide by it.
  const int line = std::max(1, dc.text_metrics().height);
  // For labels only. Edit fields draw c.text itself, since an '&' or a tab there is content and
  // not a mark.
  const std::string text = shown(c.text);
  switch (c.kind) {
    case control_kind::static_text: {
      // Words wrap at the control's width, as a left-aligned static does.
      int y = 0;
      for (const std::string& l : wrap_lines(dc, text, w)) {
        text_at(dc, 0, y, l, c.enabled);
        y += line;
      }
      break;
    }
    case control_kind::edit:
    case control_kind::ip_address: {
      field(dc, w, h);
      const int inner = std::max(1, w - 6);
      // The lower bound of 2 keeps the rectangle from turning inside out in a very small control.
      dc.select_clip_rect(gdi::rect{2, 2, std::max(2, w - 2), std::max(2, h - 2)});
      if (c.style & cs_multiline) {
        // Lines at their breaks; the view follows the caret down and right.
        const std::vector<std::string> lines = split_lines(c.text);
        // The caret is an index into the unsplit text; clamping keeps the scan and the substr
        // below within it.
        const int caret = std::clamp(c.caret, 0, int(c.text.size()));
        int caret_line = 0;
        size_t line_start = 0;
        for (int i = 0; i < caret; ++i)
          if (c.text[size_t(i)] == '\n') {
            ++caret_line;
            line_start = size_t(i) + 1;
          }
        // The part of the caret's line left of the caret; its width decides how far the view moves
        // right.
        std::string before = c.text.substr(line_start, size_t(caret) - line_start);
        if (!before.empty() && before.back() == '\r') before.pop_back();
        const int visible = std::max(1, (h - 4) / line);
        const int first = std::max(0, caret_line - visible + 1);
        const int shift = std::max(0, dc.text_extent(before).cx - inner);
        for (int i = first; i < int(lines.size()) && (i - first) * line < h - 4; ++i)
          text_at(dc, 3 - shift, 2 + (i - first) * line, lines[size_t(i)], c.enabled);
      } else {
        // One line: the text scrolls left so its end stays in sight.
        const int shift = std::max(0, dc.text_extent(c.text).cx - inner);
        text_at(dc, 3 - shift, std::max(1, (h - line) / 2), c.text, c.enabled);
      }
      dc.select_clip_rect(std::nullopt);
      break;
    }
    case control_kind::push_button:
    case control_kind::default_button: {
      dc.fill_rect(gdi::rect{0, 0, w, h}, gdi::solid_brush(colour_button_face));
      // For a button, `checked` means pressed in, which turns the edge sunken.
      edge(dc, gdi::rect{0, 0, w, h}, c.checked != 0);
      // The black frame covers the outermost pixels of the edge, so it has to come after it; the
      // hollow brush leaves the face as it is.
      if (c.kind == control_kind::default_button) {
        dc.select_pen(gdi::pen{gdi::ps_solid, 0, black});
        dc.select_brush(gdi::hollow_brush());
        dc.rectangle(0, 0, w, h);
      }
      const gdi::size e = dc.text_extent(text);
      text_at(dc, (w - e.cx) / 2, (h - e.cy) / 2, text, c.enabled);
      break;
    }
    case control_kind::check_box:
    case control_kind::radio_button: {
      // The mark is at most 11 pixels and shrinks with a lower control. At 11, the tick runs from
      // (2, 5) by (4, 8) to (8, 2), counted from the top of the box.
      const int box = std::min(11, std::max(0, h));
      const int top = (h - box) / 2;
      if (c.kind == control_kind::check_box) {
        dc.fill_rect(gdi::rect{0, top, box, top + box}, gdi::solid_brush(white));
        edge(dc, gdi::rect{0, top, box, top + box}, true);
        if (c.checked) {
          dc.select_pen(gdi::pen{gdi::ps_solid, 2, black});
          dc.move_to(2, top + box / 2);
          dc.line_to(box / 2 - 1, top + box - 3);
          dc.line_to(box - 3, top + 2);
        }
      } else {
        dc.select_pen(gdi::pen{gdi::ps_solid, 0, colour_button_shadow});
        dc.select_brush(gdi::solid_brush(white));
        dc.ellipse(0, top, box, top + box);
        if (c.checked) {
          dc.select_brush(gdi::solid_brush(black));
          // Without an outline the dot is just its fill, inset 3 pixels from the circle on each
          // side.
          dc.select_pen(gdi::pen{gdi::ps_null, 0, black});
          dc.ellipse(3, top + 3, box - 3, top + box - 3);
        }
      }
      text_at(dc, box + 4, (h - line) / 2, text, c.enabled);
      break;
    }
    case control_kind::group_box: {
      // The frame starts at half the text height so that the caption sits across its top line.
      const int y = line / 2;
      dc.select_brush(gdi::hollow_brush());
      dc.select_pen(gdi::pen{gdi::ps_solid, 0, colour_button_shadow});
      dc.rectangle(0, y, w, h);
      const gdi::size e = dc.text_extent(text);
      // Wipes the frame behind the caption, with 2 pixels to spare on either side of the text, so
      // it must come between the frame and the text.
      dc.fill_rect(gdi::rect{6, 0, 10 + e.cx, line}, gdi::solid_brush(colour_button_face));
      text_at(dc, 8, 0, text, c.enabled);
      break;
    }
    case control_kind::combo_box: {
      field(dc, w, h);
      const int arrow = std::min(h, 16);
      dc.fill_rect(gdi::rect{w - arrow - 1, 1, w - 1, h - 1}, gdi::solid_brush(colour_button_face));
      edge(dc, gdi::rect{w - arrow - 1, 1, w - 1, h - 1}, false);
      const int ax = w - arrow / 2 - 1, ay = h / 2;
      dc.select_pen(gdi::pen{gdi::ps_null, 0, 0});
      dc.select_brush(gdi::solid_brush(black));
      dc.polygon({{ax - 3, ay - 1}, {ax + 4, ay - 1}, {ax, ay + 3}});
      // A selection outside the items, such as -1, falls back to the control's own text.
      const std::string chosen =
          c.selection >= 0 && size_t(c.selection) < c.items.size() ? c.items[size_t(c.selection)] : c.text;
      text_at(dc, 3, std::max(1, (h - line) / 2), chosen, c.enabled);
      break;
    }
    case control_kind::list_box: {
      field(dc, w, h);
      // Counts whole rows inside the borders: height 70 with 13 pixel rows gives 66 / 13 = 5, and
      // a sixth item brings up the scroll bar.
      const int visible = std::max(1, (h - 4) / line);
      const bool bar = int(c.items.size()) > visible;
      const int right = bar ? w - 2 - scroll_bar_width() : w - 2;
      dc.select_clip_rect(gdi::rect{2, 2, std::max(2, right), std::max(2, h - 2)});
      for (size_t i = size_t(std::max(0, c.top)); i < c.items.size(); ++i) {
        const int y = 2 + (int(i) - c.top) * line;
        // Stops only when a row begins below the view, so a last row that fits in part is still
        // drawn and cut by the clip.
        if (y >= h - 2) break;
        // `selected` may be shorter than `items`; rows beyond its end count as not selected.
        const bool sel = i < c.selected.size() && c.selected[i];
        if (sel) dc.fill_rect(gdi::rect{2, y, right, y + line}, gdi::solid_brush(selection_colour));
        text_at(dc, 3, y, c.items[i], c.enabled, sel ? white : black);
      }
      dc.select_clip_rect(std::nullopt);
      // The bar lies right of the clip used for the rows, so the clip must be lifted first.
      if (bar)
        paint_scroll_bar(dc, gdi::rect{right, 2, w - 2, h - 2}, true, c.top, visible, int(c.items.size()));
      break;
    }
    case control_kind::list_view: {
      field(dc, w, h);
      // The header takes up line + 2 pixels below the top border, which is why a further `line`
      // and 6 in all come off the height.
      const int visible = std::max(1, (h - 6 - line) / line);
      const bool bar = int(c.rows.size()) > visible;
      const int right = bar ? w - 2 - scroll_bar_width() : w - 2;
      dc.select_clip_rect(gdi::rect{2, 2, std::max(2, right), std::max(2, h - 2)});
      int x = 2;
      for (size_t i = 0; i < c.columns.size(); ++i) {
        // A column without a width gets 60. The rows below use the same fallback, which keeps
        // cells under their headers.
        const int cw = i < c.widths.size() ? c.widths[i] : 60;
        dc.fill_rect(gdi::rect{x, 2, x + cw, 2 + line + 2}, gdi::solid_brush(colour_button_face));
        edge(dc, gdi::rect{x, 2, x + cw, 2 + line + 2}, false);
        // Long titles are cut 2 pixels before the next column and at the scroll bar. The outer max
        // gives an empty rectangle, not an inverted one, for a column that starts beyond `right`.
        dc.select_clip_rect(gdi::rect{x, 2, std::max(x, std::min(x + cw - 2, right)), 4 + line});
        text_at(dc, x + 3, 3, c.columns[i], true);
        dc.select_clip_rect(gdi::rect{2, 2, std::max(2, right), std::max(2, h - 2)});
        x += cw;
      }
      dc.select_clip_rect(std::nullopt);
      if (bar)
        paint_scroll_bar(dc, gdi::rect{right, 4 + line, w - 2, h - 2}, true, c.top, visible, int(c.rows.size()));
      for (size_t r = size_t(std::max(0, c.top)); r < c.rows.size(); ++r) {
        const int y = 4 + line + (int(r) - c.top) * line;
        // Only whole rows are drawn here, unlike the list box, because the cell clips below do not
        // stop at the bottom border.
        if (y + line > h - 2) break;
        const bool sel = r < c.row_selected.size() && c.row_selected[r];
        if (sel) dc.fill_rect(gdi::rect{2, y, right, y + line}, gdi::solid_brush(selection_colour));
        int cx = 2;
        for (size_t k = 0; k < c.rows[r].size(); ++k) {
          const int cw = k < c.widths.size() ? c.widths[k] : 60;
          dc.select_clip_rect(gdi::rect{cx, y, std::max(cx, std::min(cx + cw - 2, right)), y + line});
          text_at(dc, cx + 3, y, c.rows[r][k], c.enabled, sel ? white : black);
          dc.select_clip_rect(std::nullopt);
          cx += cw;
        }
      }
      break;
    }
    case control_kind::progress_bar: {
      dc.fill_rect(gdi::rect{0, 0, w, h}, gdi::solid_brush(colour_button_face));
      edge(dc, gdi::rect{0, 0, w, h}, true);
      const int span = c.high - c.low;
      const int pos = std::clamp(c.position, std::min(c.low, c.high), std::max(c.low, c.high));
      // Multiplies in 64 bits before dividing. With w = 104, range 0 to 200 and position 50, it is
      // 100 * 50 / 200 = 25 pixels. An empty or reversed range fills nothing and avoids a division
      // by zero.
      const int filled = span > 0 ? int(int64_t(w - 4) * (pos - c.low) / span) : 0;
      dc.fill_rect(gdi::rect{2, 2, 2 + filled, h - 2}, gdi::solid_brush(selection_colour));
      break;
    }
    case control_kind::spin: {
      dc.fill_rect(gdi::rect{0, 0, w, h}, gdi::solid_brush(colour_button_face));
      // Two raised halves, each with a triangle: up in the upper one, down in the lower.
      edge(dc, gdi::rect{0, 0, w, h / 2}, false);
      edge(dc, gdi::rect{0, h / 2, w, h}, false);
      dc.select_pen(gdi::pen{gdi::ps_null, 0, 0});
      dc.select_brush(gdi::solid_brush(black));
      const int cx = w / 2;
      dc.polygon({{cx - 3, h / 4 + 2}, {cx + 4, h / 4 + 2}, {cx, h / 4 - 2}});
      dc.polygon({{cx - 3, 3 * h / 4 - 1}, {cx + 4, 3 * h / 4 - 1}, {cx, 3 * h / 4 + 3}});
      break;
    }
  }
}

int scroll_bar_width() { return 16; }

namespace {
// The thumb's place along a bar of `length` between its two arrows.
std::pair<int, int> thumb_of(int length, int first, int visible, int total) {
  const int arrow = scroll_bar_width();
  const int track = std::max(0, length - 2 * arrow);
  // When everything fits, the thumb fills the whole track.
  if (total <= 0 || visible >= total) return {arrow, arrow + track};
  // The thumb's share of the track equals the visible share of the rows. For length 132, first 20,
  // visible 10 and total 50, the track is 100, the size 20 and the free room 80, so the thumb
  // covers 56 to 76. The minimum of 8 keeps it visible in long lists.
  const int size = std::max(8, int(int64_t(track) * visible / total));
  const int room = std::max(0, track - size);
  const int range = std::max(1, total - visible);
  const int at = arrow + int(int64_t(room) * std::clamp(first, 0, range) / range);
  return {at, at + size};
}
}  // namespace

void paint_scroll_bar(gdi::dc& dc, const gdi::rect& r, bool vertical, int first, int visible, int total) {
  dc.fill_rect(r, gdi::solid_brush(gdi::rgb(224, 224, 224)));
  const int a = scroll_bar_width();
  const int length = vertical ? r.height() : r.width();
  // Turns a stretch along the bar into a rectangle, so the rest of the layout is the same for both
  // directions.
  auto box = [&](int from, int to) {
    return vertical ? gdi::rect{r.left, r.top + from, r.right, r.top + to}
                    : gdi::rect{r.left + from, r.top, r.left + to, r.bottom};
  };
  // In a bar too short for two full arrows each gets half: length 20 gives 0 to 10 and 10 to 20.
  const gdi::rect first_arrow = box(0, std::min(a, length / 2));
  const gdi::rect last_arrow = box(std::max(length - a, length / 2), length);
  for (const gdi::rect& b : {first_arrow, last_arrow}) {
    dc.fill_rect(b, gdi::solid_brush(colour_button_face));
    edge(dc, b, false);
  }
  dc.select_pen(gdi::pen{gdi::ps_null, 0, 0});
  dc.select_brush(gdi::solid_brush(black));
  const int cx1 = (first_arrow.left + first_arrow.right) / 2, cy1 = (first_arrow.top + first_arrow.bottom) / 2;
  const int cx2 = (last_arrow.left + last_arrow.right) / 2, cy2 = (last_arrow.top + last_arrow.bottom) / 2;
  if (vertical) {
    dc.polygon({{cx1 - 4, cy1 + 2}, {cx1 + 4, cy1 + 2}, {cx1, cy1 - 2}});
    dc.polygon({{cx2 - 4, cy2 - 2}, {cx2 + 4, cy2 - 2}, {cx2, cy2 + 2}});
  } else {
    dc.polygon({{cx1 + 2, cy1 - 4}, {cx1 + 2, cy1 + 4}, {cx1 - 2, cy1}});
    dc.polygon({{cx2 - 2, cy2 - 4}, {cx2 - 2, cy2 + 4}, {cx2 + 2, cy2}});
  }
  if (visible < total) {
    const auto [from, to] = thumb_of(length, first, visible, total);
    const gdi::rect t = box(from, to);
    dc.fill_rect(t, gdi::solid_brush(colour_button_face));
    edge(dc, t, false);
  }
}

// Gives the new first row for a click at `at`, measured along the bar from its start. The arrows
// move by one row, the track on either side of the thumb by a page, and the thumb itself leaves
// `first` where it is.
int scroll_bar_hit(int length, int at, int first, int visible, int total) {
  const int a = scroll_bar_width();
  const int range = std::max(0, total - visible);
  int to = first;
  if (at < a) to = first - 1;
  else if (at >= length - a) to = first + 1;
  else {
    const auto [from, end] = thumb_of(length, first, visible, total);
    // A page is one row less than the view, so one row stays in sight as a link, but it moves by
    // at least 1. With 10 visible rows, a click above the thumb goes from 20 to 11.
    if (at < from) to = first - std::max(1, visible - 1);
    else if (at >= end) to = first + std::max(1, visible - 1);
  }
  // Holds the result between 0 and the last full page; when all rows fit, that leaves just 0.
  return std::clamp(to, 0, range);
}

void paint_dialog(gdi::dc& dc, int w, int h, const std::string& caption) {
  dc.fill_rect(gdi::rect{0, 0, w, h}, gdi::solid_brush(colour_button_face));
  edge(dc, gdi::rect{0, 0, w, h}, false);
  (void)caption;  // the caption belongs to the frame, which the presenter draws
}

// Measures on a dc made from the screen's properties, so callers need no surface of their own.
int control_line_height() {
  gdi::dc measure(gdi::screen_caps());
  measure.select_font(control_font());
  return std::max(1, measure.text_metrics().height);
}

// The 4 extra pixels are the 2 above and 2 below the text that paint_menu leaves by drawing at y +
// 2.
int menu_line_height() { return control_line_height() + 4; }

// Paints the bar on a new surface. If `edges` is given, each item's left and right x are appended
// in item order, without clearing what it held.
gdi::surface_ptr paint_menu_bar(const std::vector<std::string>& items, int width, int height,
                                std::vector<std::pair<int, int>>* edges) {
  auto s = std::make_shared<gdi::surface>(std::max(width, 1), std::max(height, 1), colour_button_face);
  gdi::dc dc(s);
  dc.select_font(control_font());
  int x = 4;
  const int top = std::max(0, (height - control_line_height()) / 2);
  for (const std::string& item : items) {
    const std::string t = shown(item);
    // 6 pixels of room on both sides of the text: a first item 30 wide spans 4 to 46.
    const int w = dc.text_extent(t).cx + 12;
    text_at(dc, x + 6, top, t, true);
    if (edges) edges->push_back({x, x + w});
    x += w;
  }
  dc.select_pen(gdi::pen{gdi::ps_solid, 0, colour_button_shadow});
  dc.move_to(0, height - 1);
  dc.line_to(width, height - 1);
  return s;
}

// Goes over the lines twice, first to size the surface and then to draw, so row heights in both
// passes must stay the same: 8 for a separator, `line` for the rest.
gdi::surface_ptr paint_menu(const std::vector<menu_line>& lines) {
  gdi::dc measure(gdi::screen_caps());
  measure.select_font(control_font());
  const int line = menu_line_height();
  int width = 40;
  // The extra 40 leaves 20 on the left for the check mark and 20 on the right for the submenu
  // arrow.
  for (const auto& l : lines) width = std::max(width, measure.text_extent(shown(l.text)).cx + 40);
  int height = 4;
  for (const auto& l : lines) height += l.separator ? 8 : line;
  auto s = std::make_shared<gdi::surface>(width, height, colour_button_face);
  gdi::dc dc(s);
  dc.select_font(control_font());
  edge(dc, gdi::rect{0, 0, width, height}, false);
  int y = 2;
  for (const auto& l : lines) {
    if (l.separator) {
      // A dark line with a bright one right below it looks like a groove.
      dc.select_pen(gdi::pen{gdi::ps_solid, 0, colour_button_shadow});
      dc.move_to(4, y + 3);
      dc.line_to(width - 4, y + 3);
      dc.select_pen(gdi::pen{gdi::ps_solid, 0, colour_button_highlight});
      dc.move_to(4, y + 4);
      dc.line_to(width - 4, y + 4);
      y += 8;
      continue;
    }
    const gdi::colour ink = l.hot ? white : black;
    if (l.hot) dc.fill_rect(gdi::rect{2, y, width - 2, y + line}, gdi::solid_brush(selection_colour));
    if (l.checked) text_at(dc, 6, y + 2, "\xD7", !l.grayed, ink);
    text_at(dc, 20, y + 2, shown(l.text), !l.grayed, ink);
    if (l.popup) text_at(dc, width - 14, y + 2, ">", !l.grayed, ink);
    y += line;
  }
  return s;
}

}  // namespace platform::ui::detail

namespace platform::ui {

namespace {
// The range and position of a progress bar window in its data word:
// low and high 16 bits each, the position above them.
struct bar {
  int low = 0, high = 100, position = 0;
};
bar bar_of(hwnd w) {
  const uint64_t v = uint64_t(user_data(w));
  // A word of 0 means nothing has been stored yet, so the defaults of 0 to 100 apply.
  if (v == 0) return bar{};
  // The int16_t casts bring back the sign of negative limits and positions.
  return bar{int16_t(v & 0xFFFF), int16_t((v >> 16) & 0xFFFF), int16_t((v >> 32) & 0xFFFF)};
}
void set_bar(hwnd w, const bar& b) {
  // Casting to uint16_t first stops a negative value from spreading its sign bits over the fields
  // above. Bit 48 marks the word as set; without it, a stored range of 0 to 0 at position 0 would
  // read back as the defaults.
  const uint64_t v = uint64_t(uint16_t(b.low)) | (uint64_t(uint16_t(b.high)) << 16) |
                     (uint64_t(uint16_t(b.position)) << 32) | (uint64_t(1) << 48);
  set_user_data(w, intptr_t(v));
}

lresult progress_proc(hwnd w, uint32_t msg, wparam wp, lparam lp) {
  switch (msg) {
    case pbm_setrange: {
      bar b = bar_of(w);
      // The new range does not touch the stored position; paint_control clamps it when drawing.
      b.low = int16_t(loword(uintptr_t(lp)));
      b.high = int16_t(hiword(uintptr_t(lp)));
      set_bar(w, b);
      invalidate(w);
      return 0;
    }
    case pbm_setpos: {
      bar b = bar_of(w);
      const int old = b.position;
      // Limits the position to the range, whichever way round that is: 150 in 0 to 100 is stored
      // as 100. The sender gets the previous position back.
      b.position = std::clamp(int(wp), std::min(b.low, b.high), std::max(b.low, b.high));
      set_bar(w, b);
      invalidate(w);
      return old;
    }
    case pbm_getpos:
      return bar_of(w).position;
    case msg_paint: {
      auto dc = begin_paint(w);
      if (!dc) return 0;
      const bar b = bar_of(w);
      // Only the kind, range and position are filled in, as the progress bar branch of
      // paint_control reads nothing else.
      detail::control_look look;
      look.kind = control_kind::progress_bar;
      look.low = b.low;
      look.high = b.high;
      look.position = b.position;
      const rect r = client_rect(w);
      detail::paint_control(*dc, r.width(), r.height(), look);
      return 0;
    }
    default:
      return default_window_proc(w, msg, wp, lp);
  }
}
}  // namespace

// Has to run before a window can be created under this class name.
void register_common_controls() {
  window_class wc;
  wc.name = "msctls_progress32";
  wc.proc = progress_proc;
  wc.background = colour_button_face;
  register_class(wc);  // false when it is already
}

}  // namespace platform::ui
