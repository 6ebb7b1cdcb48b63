#include "app/views/graph_render.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "app/core/datafile.h"
#include "app/core/helpers.h"
#include "app/core/lang.h"
#include "app/core/measure.h"
#include "app/core/params.h"
#include "app/core/prefs.h"
#include "app/core/recording.h"

namespace gdi = platform::gdi;

graph_settings_record graph_settings;
graph_frame graph_frames[graph_max_frames];
int graph_frame_count = 0;
int graph_param_frame[graph_max_params] = {};
int graph_param_position[graph_max_params] = {};
int graph_selected_frame = 0;
bool graph_popup_open = false;
int graph_popup_frame = -1;
graph_drawing_state graph_drawing;
graph_column_bins graph_bins;
uint64_t graph_samples_read = 0;

namespace {

constexpr float reading_invalid = -1e30f;
// A value axis or time axis never draws more ticks than this; a range far
// wider than its step (or a step lost in the value's precision) stops there.
constexpr int tick_limit = 1000;

global_block* bins_block = nullptr;

bool is_over_range(float v) { return v >= -4.5e30f && v < -1.8e30f; }
bool is_error(float v) { return v < -9e29f || std::isnan(v); }

int param_count_clamped() { return std::clamp(graph_settings.param_count, 0, graph_max_params); }

// A coordinate computed in floating point as a pixel, truncated; values
// far off any surface are held where they cannot overflow.
int pixel(double v) {
  if (std::isnan(v)) return 0;
  return int(std::clamp(std::trunc(v), -1e9, 1e9));
}

// The 1-2-5 series from 0.001 up, `count` values.
double series_value(int i) {
  static const double mant[3] = {1, 2, 5};
  return mant[i % 3] * std::pow(10.0, i / 3 - 3);
}

// The series value for which range / step is nearest 5; a tie keeps the
// smaller step.
double nearest_step(double range, int count) {
  double best = series_value(count - 1), dist = 10;
  for (int i = 0; i < count; ++i) {
    const double s = series_value(i);
    const double d = std::fabs(range / s - 5);
    if (d < dist) {
      dist = d;
      best = s;
    }
  }
  return best;
}

// Which graph parameters (list indexes) lie in a frame, in list order.
template <class F>
void for_each_frame_param(int frame, F f) {
  const int n = param_count_clamped();
  for (int i = 0; i < n; ++i)
    if (graph_param_frame[i] == frame) f(i, graph_settings.params[i]);
}

void select_hollow(draw_target& t, gdi::brush& old) { old = t.select_brush(gdi::hollow_brush()); }

// Y of a value in the frame last laid out (an axis without height maps
// every value to 1, as the value axis does).
double value_y(float v, float min, float max) {
  const graph_drawing_state& d = graph_drawing;
  if (max == min) return 1;
  return d.bottom - double(d.bottom - d.top) * (double(v) - min) / (double(max) - min);
}

double column_x(int k, int ncols) {
  const graph_drawing_state& d = graph_drawing;
  return d.left + double(d.right - d.left) * k / double(ncols > 1 ? ncols - 1 : 1);
}

}  // namespace

float* graph_column_bins::sum(int p) const { return base + size_t(5 * p + 0) * size_t(ncols); }
float* graph_column_bins::count(int p) const { return base + size_t(5 * p + 1) * size_t(ncols); }
float* graph_column_bins::min(int p) const { return base + size_t(5 * p + 2) * size_t(ncols); }
float* graph_column_bins::max(int p) const { return base + size_t(5 * p + 3) * size_t(ncols); }
float* graph_column_bins::mark(int p) const { return base + size_t(5 * p + 4) * size_t(ncols); }

float graph_decode_mark(float v) {
  if (v < -3.6e30f) return float(-(double(v) + 4e30) / 1e25);
  return float((double(v) + 2e30) / 1e25);
}

// ---- 1. grouping ----

void graph_group_frames() {
  const int n = param_count_clamped();
  for (int f = 0; f < graph_max_frames; ++f) graph_frames[f].count = 0;
  graph_frame_count = 0;
  auto texts = [](int number, char* on, char* off) {
    param_format_value(on, 21, 1.0f, number, 0, 1);
    param_format_value(off, 21, 0.0f, number, 0, 1);
  };
  auto new_frame = [](int number) -> int {
    if (graph_frame_count >= graph_max_frames) return -1;
    graph_frame& f = graph_frames[graph_frame_count];
    std::snprintf(f.units, sizeof f.units, "%s", param_units(number));
    f.is_boolean = param_is_boolean(number);
    f.count = 0;
    f.on_text[0] = f.off_text[0] = '\0';
    return graph_frame_count++;
  };
  for (int i = 0; i < n; ++i) {
    const int number = graph_settings.params[i];
    int frame = -1;
    switch (graph_settings.format) {
      case 1:
        frame = new_frame(number);
        break;
      case 2:
        if (graph_frame_count == 0) new_frame(number);
        graph_frames[0].is_boolean = false;
        frame = 0;
        break;
      default: {
        const bool boolean = param_is_boolean(number);
        char on[21], off[21];
        if (boolean) texts(number, on, off);
        for (int f = 0; f < graph_frame_count && frame < 0; ++f) {
          const graph_frame& g = graph_frames[f];
          if (strcasecmp(g.units, param_units(number)) != 0 || g.is_boolean != boolean) continue;
          if (boolean && (std::strcmp(on, g.on_text) != 0 || std::strcmp(off, g.off_text) != 0))
            continue;
          frame = f;
        }
        if (frame < 0) frame = new_frame(number);
        if (frame >= 0 && boolean) {
          std::memcpy(graph_frames[frame].on_text, on, sizeof on);
          std::memcpy(graph_frames[frame].off_text, off, sizeof off);
        }
        break;
      }
    }
    if (frame < 0) frame = graph_frame_count - 1;  // more frames than kept: the last takes it
    graph_param_frame[i] = frame;
    graph_param_position[i] = graph_settings.format == 2 ? i : graph_frames[frame].count;
    ++graph_frames[frame].count;
  }
  if (graph_selected_frame >= graph_frame_count) graph_selected_frame = 0;
}

// ---- 2. time window ----

void graph_time_window() {
  recording_summary_record r{};
  recording_summary(r);
  int64_t start = graph_settings.start, end = graph_settings.end;
  switch (graph_settings.time_scale_mode) {
    case 1:
      start = r.first_time;
      end = r.last_time;
      break;
    case 2:
      start = r.first_time;
      end = r.planned_end;
      break;
    case 3:
      if (r.last_time > end) {
        const int64_t shift = r.last_time - (9 * end + start) / 10;
        start += shift;
        end += shift;
      }
      break;
    default:
      break;
  }
  // Every mode gets a window at least one time unit wide (the mappings
  // divide by its width).
  start = std::clamp<int64_t>(start, INT32_MIN, INT32_MAX - 1);
  end = std::clamp<int64_t>(end, INT32_MIN, INT32_MAX);
  if (end <= start) end = start + 1;
  graph_settings.start = int32_t(start);
  graph_settings.end = int32_t(end);
}

// ---- 3. binning ----

namespace {

// The columns of the last drawing, kept for the next: while the file, the
// time window, the column count and the parameters stay, and the file has
// only grown since, a drawing adds just the samples that came meanwhile,
// each exactly as a walk over the whole window would have added it. A full
// refresh forgets them (a calculated parameter may read otherwise now).
struct kept_columns {
  bool valid = false;
  uint32_t generation = 0;
  int32_t start = 0, end = 0;
  int ncols = 0, nparams = 0;
  int params[graph_max_params] = {};
  int32_t first_time = 0;
  uint32_t held = 0, next = 0;
  std::vector<float> bins;
  int before_position[graph_max_params] = {};
  float before_value[graph_max_params] = {};
};
kept_columns kept;
std::atomic<bool> kept_stale{false};

}  // namespace

void graph_forget_columns() { kept_stale = true; }

void graph_bin_samples() {
  graph_free_bins();
  recording_summary_record r{};
  recording_summary(r);
  const int32_t start = graph_settings.start, end = graph_settings.end;
  const double span = double(end) - double(start);
  const float x = r.samples_held > 0 ? float(double(r.last_time) - r.first_time) / float(r.samples_held) : 0.0f;
  int64_t c = 1;
  if (x != 0) c = std::max<int64_t>(1, int64_t(std::min(span / x, 1e9)));
  int ncols = std::clamp(graph_drawing.right - graph_drawing.left, 10, graph_max_columns);
  if (c < ncols) ncols = int(c);
  const int np = param_count_clamped();
  graph_bins.ncols = ncols;
  graph_bins.nparams = np;
  const size_t floats = size_t(5) * size_t(std::max(np, 1)) * size_t(ncols);
  bins_block = mem_global_alloc(sizeof(float) * floats);
  graph_bins.base = reinterpret_cast<float*>(bins_block->data);
  uint32_t generation, held, next, max_samples;
  int32_t first_time;
  {
    auto lock = datafile_lock();
    generation = datafile_generation;
    held = datafile_hdr.samples_held;
    next = datafile_hdr.next_sample;
    max_samples = datafile_hdr.max_samples;
    first_time = datafile_hdr.first_sample_time;
  }
  if (kept_stale.exchange(false)) kept.valid = false;
  // Every column empty and no sample before the window.
  const auto clear_columns = [&] {
    for (int p = 0; p < np; ++p) {
      std::fill_n(graph_bins.sum(p), ncols, 0.0f);
      std::fill_n(graph_bins.count(p), ncols, 0.0f);
      std::fill_n(graph_bins.min(p), ncols, 1e30f);
      std::fill_n(graph_bins.max(p), ncols, -1e30f);
      std::fill_n(graph_bins.mark(p), ncols, reading_invalid);
      graph_bins.before_position[p] = 0;
      graph_bins.before_value[p] = reading_invalid;
    }
  };
  const bool same = kept.valid && kept.generation == generation && kept.start == start && kept.end == end &&
                    kept.ncols == ncols && kept.nparams == np &&
                    std::equal(kept.params, kept.params + np, graph_settings.params) &&
                    kept.first_time == first_time && kept.bins.size() == floats;
  // Where the walk of the new samples starts (a logical index), or -1 for
  // a walk over the whole window.
  int64_t from = -1;
  if (same && held == kept.held && next == kept.next) from = held;  // nothing new
  else if (same && kept.held < held && held < max_samples) from = kept.held;  // the file grew, unwrapped
  if (from >= 0) {
    std::copy(kept.bins.begin(), kept.bins.end(), graph_bins.base);
    std::copy_n(kept.before_position, np, graph_bins.before_position);
    std::copy_n(kept.before_value, np, graph_bins.before_value);
  } else {
    clear_columns();
  }
  // The column is (t - start) x (ncols - 1) / span, multiplied before it is
  // divided: a rounded factor would put a sample exactly at the end one
  // column short.
  const long double columns_less_one = (long double)(ncols - 1);
  // The columns of each shown parameter, looked up once for the walk.
  struct column_set {
    int index;  // into the row (parameter number - 1)
    float *sum, *count, *min, *max, *mark;
  };
  column_set sets[graph_max_params];
  int nsets = 0;
  for (int p = 0; p < np; ++p) {
    const int number = graph_settings.params[p];
    if (number < 1 || number > 250) continue;
    sets[nsets++] = column_set{number - 1, graph_bins.sum(p), graph_bins.count(p), graph_bins.min(p),
                               graph_bins.max(p), graph_bins.mark(p)};
  }
  int set_param[graph_max_params];
  for (int p = 0, s = 0; p < np; ++p) {
    const int number = graph_settings.params[p];
    if (number >= 1 && number <= 250) set_param[s++] = p;
  }
  // A sample's column, in extended precision and truncated toward zero.
  // It never falls as the time grows, so the times of the column last
  // found are kept: a sample in them takes that column without the
  // arithmetic, and the bounds are looked for only when the column changes.
  const auto column_at = [&](int64_t t) {
    const long double v = std::trunc(((long double)t - start) * columns_less_one / (long double)span);
    return v < -2147483647.0L ? int64_t(INT32_MIN) : v > 2147483647.0L ? int64_t(INT32_MAX) : int64_t(v);
  };
  int64_t known_lo = 1, known_hi = 0;  // times [lo, hi] of `known_col` (none yet)
  int known_col = 0;
  const auto column_of = [&](int32_t t) {
    if (t >= known_lo && t <= known_hi) return known_col;
    const int64_t c = column_at(t);
    // The first and last times of this column, by halving.
    int64_t lo = t, step = 1;
    while (lo - step >= INT32_MIN && column_at(lo - step) == c) {
      lo -= step;
      step *= 2;
    }
    for (; step > 0; step /= 2)
      if (lo - step >= INT32_MIN && column_at(lo - step) == c) lo -= step;
    int64_t hi = t;
    step = 1;
    while (hi + step <= INT32_MAX && column_at(hi + step) == c) {
      hi += step;
      step *= 2;
    }
    for (; step > 0; step /= 2)
      if (hi + step <= INT32_MAX && column_at(hi + step) == c) hi += step;
    known_lo = lo;
    known_hi = hi;
    known_col = int(c);
    return known_col;
  };
  const auto bin = [&](const float* row, int32_t t) {
    ++graph_samples_read;
    const int col = column_of(t);
    if (col < 0) {
      for (int s = 0; s < nsets; ++s) {
        const float v = row[sets[s].index];
        const int p = set_param[s];
        graph_bins.before_position[p] = col;
        graph_bins.before_value[p] = is_over_range(v) ? graph_decode_mark(v) : is_error(v) ? reading_invalid : v;
      }
      return col;
    }
    if (col >= ncols) return col;
    for (int s = 0; s < nsets; ++s) {
      const column_set& c = sets[s];
      const float v = row[c.index];
      if (!is_error(v)) {
        c.sum[col] += v;
        c.count[col] += 1;
        if (v < c.min[col]) c.min[col] = v;
        if (v > c.max[col]) c.max[col] = v;
      } else if (is_over_range(v)) {
        c.mark[col] = v;
        c.min[col] = c.max[col] = graph_decode_mark(v);
      } else {
        c.mark[col] = reading_invalid;
      }
    }
    return col;
  };
  // The samples from logical index `first` up to the snapshot's last one,
  // in order, binned until the first one after the window.
  bool beyond = false;
  const auto walk_from = [&](int64_t first) {
    if (first >= int64_t(held)) return;
    int64_t last = int64_t(held) - 1;
    if (end < INT32_MAX) last = std::min<int64_t>(last, int64_t(datafile_find_sample(end + 1)));
    if (last < first) return;
    datafile_for_each_sample(
        first, last,
        [&](const float* row, int32_t t) {
          if (beyond || t > end) {
            beyond = true;
            return 0;
          }
          return bin(row, t);
        },
        int32_t(std::min<int64_t>(last - first + 1, INT32_MAX)), false);
  };
  const bool wrapped = held >= max_samples;
  bool keep = !wrapped;
  if (from >= 0) {
    // The new samples, as a walk over the window would meet them after the
    // ones kept. One before the window would have been the walk's single
    // earlier sample: then the whole window is walked instead.
    bool before_window = false;
    if (from < int64_t(held)) {
      datafile_for_each_sample(
          from, from, [&](const float*, int32_t t) { before_window = t < start; return 0; }, 1, false);
    }
    if (!before_window) {
      walk_from(from);
    } else {
      from = -1;
      clear_columns();
    }
  }
  if (from < 0 && wrapped) {
    // A circular file that has wrapped: its indexes move with every sample,
    // so its window is walked by time and not kept.
    datafile_for_each_sample(start, end, bin, 0, true);
  } else if (from < 0 && held > 0) {
    // The window's walk on the snapshot: the sample just before it, once,
    // then every sample from the first at or after its start.
    const int64_t first = std::min<int64_t>(datafile_find_sample(start), held);
    if (first > 0) datafile_for_each_sample(first - 1, first - 1, bin, 1, false);
    walk_from(first);
  }
  if (!keep) {
    kept.valid = false;
    return;
  }
  kept.valid = true;
  kept.generation = generation;
  kept.start = start;
  kept.end = end;
  kept.ncols = ncols;
  kept.nparams = np;
  std::copy_n(graph_settings.params, np, kept.params);
  kept.first_time = first_time;
  kept.held = held;
  kept.next = next;
  kept.bins.assign(graph_bins.base, graph_bins.base + floats);
  std::copy_n(graph_bins.before_position, np, kept.before_position);
  std::copy_n(graph_bins.before_value, np, kept.before_value);
}

void graph_free_bins() {
  if (bins_block) mem_global_free(bins_block);
  bins_block = nullptr;
  graph_bins.base = nullptr;
  graph_bins.ncols = 0;
  graph_bins.nparams = 0;
}

// ---- 4. frame value ranges ----

namespace {
struct display_limits {
  float dmin = 1e30f, dmax = -1e30f;
  int last_places = 0, most_places = 0;
  bool any = false;
};
display_limits limits_of(int frame) {
  display_limits l;
  for_each_frame_param(frame, [&](int, int number) {
    param_range r;
    if (!param_copy_display_range(r, number)) return;
    l.any = true;
    l.dmin = std::min({l.dmin, r.min, r.max});
    l.dmax = std::max({l.dmax, r.min, r.max});
    l.last_places = r.places;
    l.most_places = std::max(l.most_places, r.places);
  });
  if (!l.any) l.dmin = l.dmax = 0;
  return l;
}
float step_of(int places) { return float(std::pow(10.0, -std::clamp(places, -30, 30))); }
}  // namespace

void graph_compute_frames() {
  const int mode = graph_settings.value_scale_mode;
  if (mode != 1 && mode != 2) return;
  for (int f = 0; f < graph_frame_count; ++f) {
    graph_frame& g = graph_frames[f];
    const display_limits l = limits_of(f);
    const float step = step_of(l.last_places);
    if (mode == 2) {
      if (g.is_boolean) {
        g.min = -0.5f;
        g.max = 1.5f;
      } else {
        const float s = l.dmax - l.dmin;
        g.min = l.dmin - 0.05f * s;
        g.max = l.dmax + 0.05f * s;
      }
      continue;
    }
    float lo = 1e30f, hi = -1e30f;
    if (graph_bins.base) {
      for_each_frame_param(f, [&](int p, int) {
        for (int k = 0; k < graph_bins.ncols; ++k) {
          if (graph_bins.count(p)[k] <= 0) continue;
          lo = std::min(lo, graph_bins.min(p)[k]);
          hi = std::max(hi, graph_bins.max(p)[k]);
        }
      });
    }
    if (lo > 1e29f || hi < -1e29f) {
      g.min = l.dmin;
      g.max = l.dmax;
    } else if (g.is_boolean) {
      g.min = -0.5f;
      g.max = 1.5f;
    } else {
      const float span = hi - lo;
      if (span < 6 * step) {
        g.min = lo - 3 * step;
        g.max = hi + 3 * step;
      } else if (lo < l.dmin || hi > l.dmax) {
        g.min = l.dmin - 0.05f * span;
        g.max = l.dmax + 0.05f * span;
      } else {
        g.min = lo - 0.05f * span;
        g.max = hi + 0.05f * span;
      }
    }
  }
}

graph_limits graph_frame_limits(int frame) {
  const display_limits l = limits_of(frame);
  return graph_limits{l.dmax, l.dmin, step_of(l.most_places)};
}

// ---- 5. layout ----

void graph_reset_label_margin(draw_target& target) {
  graph_drawing.label_margin = draw_text_width(target, "00000");
}

void graph_frame_layout(draw_target& target, const gdi::rect& area, int frame, bool printing) {
  graph_drawing_state& d = graph_drawing;
  d.cw = draw_text_width(target, "O");
  d.ch = draw_text_extent(target, "O");
  const int cw = d.cw, ch = d.ch;
  int left, top, right, bottom;
  if (printing) {
    left = area.left;
    top = area.top;
    right = area.right;
    bottom = area.bottom;
  } else {
    left = area.left + d.label_margin + cw;
    const int m = 2 * cw < 26 ? 31 : 2 * cw;
    right = area.right - m - cw / 2;
    top = ch > 25 ? area.top + ch : area.top + 26;
    bottom = area.bottom - 2 * ch;
  }
  const int frames = std::max(graph_frame_count, 1);
  const int h = (bottom - top) / frames;
  d.left = left;
  d.right = right;
  d.top = top + frame * h;
  d.bottom = d.top + h;
  // The legend above the plot.
  int n = 0, w = 0, name_w = 0;
  for_each_frame_param(frame, [&](int, int number) {
    ++n;
    w = std::max<int>(w, draw_text_width(target, ("00000" + std::string(param_name(number))).c_str()));
    name_w = std::max<int>(name_w, draw_text_width(target, param_name(number)));
  });
  int columns = n, rows = 0;
  while (columns > 0 && int64_t(area.right - area.left) < int64_t(columns) * w) --columns;
  // The columns are spread over the plot's width, each entry a line of
  // three characters before its name: fewer columns where the names would
  // run into the next column's line.
  while (columns > 1 && int64_t(right - left) < int64_t(columns) * (4 * cw + name_w)) --columns;
  if (columns > 0) {
    rows = (n - 1) / columns + 1;
    columns = (n - 1) / rows + 1;
  }
  rows = std::min(rows, 4);
  d.legend_columns = columns;
  d.legend_rows = rows;
  d.top += ch / 4 + rows * ch;
  if (ch < h / 10 && frame != graph_frame_count - 1) d.bottom -= ch;
}

// ---- 6. value axis ----

void graph_draw_value_axis(draw_target& target, int frame, bool draw) {
  if (frame < 0 || frame >= graph_frame_count) return;
  const graph_drawing_state& d = graph_drawing;
  const graph_frame& g = graph_frames[frame];
  const int w0 = draw_text_width(target, "0");
  gdi::brush old_brush;
  if (draw) {
    draw_select_pen(draw_frame);
    select_hollow(target, old_brush);
    target.rectangle(d.left, d.top, d.right, d.bottom);
    target.select_brush(old_brush);
    draw_restore_pen();
  }
  int axis_param = graph_settings.param_count > 0 ? graph_settings.params[0] : 0;
  bool found = false;
  for_each_frame_param(frame, [&](int, int number) {
    if (!found) axis_param = number;
    found = true;
  });
  if (draw) {
    const uint32_t old_align = target.set_text_align(gdi::ta_right | gdi::ta_baseline);
    target.text_out(d.left + 1, d.top - w0 / 4, param_units(axis_param));
    target.set_text_align(old_align);
    draw_select_pen(draw_grid);
  }
  const double min = g.min, max = g.max;
  double step = nearest_step(max - min, 36);
  double v = std::trunc(min / step) * step;
  if (v > 0) v += step;
  if (min > v) v += step;
  if (g.is_boolean) {
    step = 0.5;
    v = -0.5;
  }
  const uint32_t old_align = draw ? target.set_text_align(gdi::ta_right | gdi::ta_baseline) : 0;
  for (int n = 0; v <= max && n < tick_limit; ++n) {
    const int y = max == min ? 1 : pixel(d.bottom - (v - min) * (d.bottom - d.top) / (max - min));
    if (std::abs(int64_t(y) - d.top) > w0) {
      const bool labelled = !g.is_boolean || v == 0 || v == 1;
      if (labelled) {
        char label[40];
        // A tick that is zero but for rounding (or a negative zero) reads 0.
        const double shown = std::fabs(v) < step * 1e-6 ? 0.0 : v;
        param_format_value(label, sizeof label, float(shown), axis_param, 3, g.is_boolean ? 1 : 0);
        if (draw) target.text_out(d.left - w0 / 4, y, label);
        graph_drawing.label_margin = std::max<int>(graph_drawing.label_margin, draw_text_width(target, label));
      }
    }
    if (draw) {
      target.move_to(d.left, y);
      target.line_to(d.right, y);
    }
    const double next = v + step;
    if (next == v) break;
    v = next;
  }
  if (!draw) return;
  target.set_text_align(old_align);
  draw_restore_pen();
  // The popup box: a plus sign while closed, a minus sign while open.
  draw_select_pen(draw_grid);
  draw_select_brush(draw_background);
  target.rectangle(d.left, d.top, d.left + 9, d.top + 9);
  draw_restore_brush();
  draw_restore_pen();
  draw_select_pen(draw_frame);
  target.move_to(d.left + 2, d.top + 4);
  target.line_to(d.left + 7, d.top + 4);
  if (!(graph_popup_open && graph_popup_frame == frame)) {
    target.move_to(d.left + 4, d.top + 2);
    target.line_to(d.left + 4, d.top + 7);
  }
  draw_restore_pen();
}

// ---- 7. time axis ----

namespace {

// Time units code as a number of its units in one minute; 0 for others.
double units_per_minute(int units) {
  switch (units) {
    case 4: return 60000;
    case 5: return 60;
    case 6: return 1;
    case 7: return 1.0 / 60;
    default: return 0;
  }
}

int64_t minutes_in_units(int64_t g, int units) {
  switch (units) {
    case 4: return g * 60000;
    case 5: return g * 60;
    case 6: return g;
    case 7: return g / 60;
    default: return 0;
  }
}

int64_t seconds_in_units(int64_t s, int units) {
  switch (units) {
    case 4: return s * 1000;
    case 5: return s;
    case 6: return s / 60;
    case 7: return s / 3600;
    default: return 0;
  }
}

int64_t positive_mod(int64_t a, int64_t m) {
  const int64_t r = a % m;
  return r < 0 ? r + m : r;
}

std::string cut(const std::string& s, size_t n) { return s.substr(0, std::min(s.size(), n)); }

}  // namespace

void graph_draw_time_axis(draw_target& target, int frame) {
  const graph_drawing_state& d = graph_drawing;
  const bool last = frame == graph_frame_count - 1;
  recording_summary_record r{};
  recording_summary(r);
  const int32_t start = graph_settings.start;
  const int32_t end = std::max<int64_t>(graph_settings.end, int64_t(start) + 1) > INT32_MAX
                          ? INT32_MAX
                          : std::max(graph_settings.end, start + 1);
  const int64_t span = int64_t(end) - start;
  const double upm = units_per_minute(r.time_units);
  const double dmin = upm > 0 ? double(span) / upm : 0;
  int fmt = dmin <= 2 ? 0 : graph_settings.time_format;
  if (fmt == 3 && dmin / 1440 < 2) fmt = 2;
  if (fmt < 0 || fmt > 3) fmt = 0;
  graph_drawing.effective_time_format = fmt;

  const uint32_t old_align = target.set_text_align(gdi::ta_center | gdi::ta_top);
  const int ch = d.ch, cw = d.cw;
  auto grid = [&](int x) {
    draw_select_pen(draw_grid);
    target.move_to(x, d.bottom);
    target.line_to(x, d.top);
    draw_restore_pen();
  };
  auto tick_mark = [&](int x) {
    draw_select_pen(draw_frame);
    target.move_to(x, d.bottom);
    target.line_to(x, d.bottom + ch / 2);
    draw_restore_pen();
  };
  auto unit_text = [&](const std::string& text) {
    if (!last) return;
    const uint32_t a = target.set_text_align(gdi::ta_left | gdi::ta_bottom);
    target.text_out(d.right + cw / 4, d.bottom - ch / 2, cut(text, 3));
    target.set_text_align(a);
  };

  if (fmt == 0) {
    double s = start, e = end;
    int k = r.time_units;
    while (k < 5 && e - s > 10000) {
      s /= 1000;
      e /= 1000;
      ++k;
    }
    double step = nearest_step(e - s, 25);
    double first = std::trunc(s / step) * step;
    if (first > 0) first += step;
    double lastv = std::trunc(e / step) * step;
    if (lastv < 0) lastv -= step;
    if (int64_t(first) + 5 >= int64_t(lastv)) {
      lastv = first + 5;
      step = 1;
    }
    double v = first;
    for (int n = 0; v <= lastv && n < tick_limit; ++n) {
      const int x = pixel(d.left + (v - s) * (d.right - d.left) / (e - s));
      if (x >= d.left && x <= d.right) {
        if (last) {
          char label[32];
          std::snprintf(label, sizeof label, "%ld", long(std::clamp(v, -2e9, 2e9)));
          target.text_out(x, d.bottom + ch / 2, label);
          tick_mark(x);
        }
        grid(x);
      }
      if (v + step == v) break;
      v += step;
    }
    unit_text(lang_text(83 + k));
    target.set_text_align(old_align);
    return;
  }

  int previous_right = -1000000;
  auto place = [&](int64_t t, const std::string& label, int label_y) {
    const int x = int(d.left + (t - start) * int64_t(d.right - d.left) / span);
    if (x < d.left || x > d.right) return;
    if (last) {
      const int w = draw_text_extent_n(target, label.c_str()).first;
      if (x - w / 2 > previous_right) {
        target.text_out(x, label_y, label);
        previous_right = x + w / 2;
        tick_mark(x);
      }
    }
    grid(x);
  };
  auto time_text = [](int64_t t, int format) {
    char buf[80] = {};
    sample_time_text(buf, sizeof buf, int32_t(std::clamp<int64_t>(t, INT32_MIN, INT32_MAX)), format);
    return std::string(buf);
  };

  if (fmt == 3) {
    const int w = std::max(1, draw_text_extent_n(target, (time_text(start, 3) + " ").c_str()).first);
    const int64_t n = (d.right - d.left) / w;
    const double days = dmin / 1440;
    const int g = 7 * n < days ? 14 : 2 * n < days ? 7 : n < days ? 2 : 1;
    const int64_t rr = std::max<int64_t>(1, minutes_in_units(int64_t(g) * 1440, r.time_units));
    const int64_t q = start + seconds_in_units(r.start_time, r.time_units);
    int64_t t = start + rr - positive_mod(q, rr);
    for (int c = 0; t < end && c < tick_limit; ++c, t += rr) place(t, time_text(t, 3), d.bottom + ch);
    target.set_text_align(old_align);
    return;
  }

  // Elapsed time (1) and time of day (2).
  const char sep = prefs.time_separator;
  std::string end_text = time_text(end, fmt);
  const size_t at = end_text.find(sep);
  if (at != std::string::npos) end_text = cut(end_text, at + 3);
  const int w = std::max(1, draw_text_extent_n(target, (end_text + " ").c_str()).first);
  const int64_t n = (d.right - d.left) / w;
  int g;
  if (720 * n < dmin) g = 1440;
  else if (360 * n < dmin) g = 720;
  else if (180 * n < dmin) g = 360;
  else if (60 * n < dmin) g = 180;
  else if (r.time_units == 7) g = 60;
  else if (dmin > 60) g = 30;
  else if (dmin > 30) g = 15;
  else if (dmin > 10) g = 5;
  else g = 2;
  const int64_t rr = std::max<int64_t>(1, minutes_in_units(g, r.time_units));
  const int64_t q = start + (fmt == 2 ? seconds_in_units(r.start_time, r.time_units) : 0);
  int64_t t = start + rr - positive_mod(q, rr);
  for (int c = 0; t <= end && c < tick_limit; ++c, t += rr) {
    std::string label = time_text(t, fmt);
    if (fmt == 1) {
      const size_t first_sep = label.find(sep);
      if (g < 60) {
        const size_t second = first_sep == std::string::npos ? first_sep : label.find(sep, first_sep + 1);
        if (second != std::string::npos) label = label.substr(0, second);
      } else if (first_sep != std::string::npos) {
        label = label.substr(0, first_sep);
      }
    } else if (label.size() >= 3) {
      label = label.substr(0, label.size() - 3);
    }
    place(t, label, d.bottom + ch / 2);
  }
  if (fmt == 1) unit_text(lang_text(90));
  target.set_text_align(old_align);
}

// ---- 8. legend ----

void graph_draw_legend(draw_target& target, int frame) {
  const graph_drawing_state& d = graph_drawing;
  if (d.legend_rows <= 0 || frame < 0 || frame >= graph_frame_count) return;
  const uint32_t old_align = target.set_text_align(gdi::ta_left | gdi::ta_top);
  int drawn = 0;
  const bool with_markers = graph_settings.markers && graph_frames[frame].count > 1;
  for_each_frame_param(frame, [&](int i, int number) {
    const int p = graph_param_position[i];
    const int column = p / d.legend_rows;
    if (column >= d.legend_columns) return;
    const int x = d.left +
                  mul_div_round_s16(int16_t(column), int16_t(d.right - d.left), int16_t(d.legend_columns)) +
                  d.cw;
    const int y = d.top - (d.legend_rows - drawn % d.legend_rows) * d.ch;
    ++drawn;
    draw_select_pen(draw_trace0 + p % 10);
    target.move_to(x, y + d.ch / 2);
    target.line_to(x + 2 * d.cw, y + d.ch / 2);
    if (with_markers) graph_draw_marker(target, x + d.cw, y + d.ch / 2, p);
    draw_restore_pen();
    target.text_out(x + 3 * d.cw, y, param_name(number));
  });
  target.set_text_align(old_align);
}

// ---- 9. markers ----

void graph_draw_marker(draw_target& target, int x, int y, int style) {
  const int s = std::max(4, draw_text_width(target, "A") / 4);
  draw_select_brush(style >= 0 && style < 5 ? draw_trace0 + style : draw_background);
  switch (((style % 5) + 5) % 5) {
    case 0: target.ellipse(x - s, y - s, x + s, y + s); break;
    case 1: target.rectangle(x - s, y - s, x + s, y + s); break;
    case 2: target.polygon({{x, y - s}, {x - s, y + s}, {x + s, y + s}}); break;
    case 3: target.polygon({{x, y + s}, {x + s, y - s}, {x - s, y - s}}); break;
    default: target.polygon({{x, y - s}, {x - s, y}, {x, y + s}, {x + s, y}}); break;
  }
  draw_restore_brush();
}

void graph_draw_markers(draw_target& target, int frame) {
  if (!graph_settings.markers || frame < 0 || frame >= graph_frame_count || graph_frames[frame].count <= 1 ||
      !graph_bins.base)
    return;
  const graph_drawing_state& d = graph_drawing;
  const graph_frame& g = graph_frames[frame];
  const int ncols = graph_bins.ncols;
  for_each_frame_param(frame, [&](int i, int) {
    const int p = graph_param_position[i];
    draw_select_pen(draw_trace0 + p % 10);
    for (int m = 0; m < 3; ++m) {
      const int b = ncols / 6;
      int k = std::min(b + (ncols - b) / 3 * m + (ncols - b) / 45 * p, ncols - 1);
      float avg = 0;
      for (; k >= 0; --k) {
        const float c = graph_bins.count(i)[k];
        if (c <= 0) continue;
        avg = graph_bins.sum(i)[k] / c;
        if (avg >= g.min && avg <= g.max) break;
      }
      if (k < 0) continue;
      const int x = d.left + (d.right - d.left) * k / (ncols > 1 ? ncols - 1 : 1);
      graph_draw_marker(target, x, pixel(value_y(avg, g.min, g.max)), p);
    }
    draw_restore_pen();
  });
}

// ---- 10. traces ----

void graph_draw_warning_picture(draw_target& target, int x, int y, bool above, bool shift_left) {
  static gdi::surface_ptr picture = gdi::load_bitmap_resource(1034);
  if (!picture) return;
  gdi::dc memory(picture, target.caps());
  memory.set_map_mode(target.map_mode());
  const gdi::point size = target.dp_to_lp(gdi::point{picture->width(), picture->height()});
  const int left = shift_left ? x - size.x : x;
  const int top = above ? y - size.y : y;
  target.bit_blt(left, top, size.x, size.y, memory, 0, 0, gdi::rop_srccopy);
}

namespace {

struct segment {
  double x1, y1, x2, y2;
};

// Moves ends above the top or below the bottom onto that edge along the
// segment (x to the nearest pixel). False when both lie on one side.
bool clip_segment(segment& s, bool& moved_first) {
  const graph_drawing_state& d = graph_drawing;
  if ((s.y1 < d.top && s.y2 < d.top) || (s.y1 > d.bottom && s.y2 > d.bottom)) return false;
  moved_first = false;
  auto move = [&](double& x, double& y, double ox, double oy, double edge) {
    if (oy == y) return;
    x = std::round(x + (ox - x) * (edge - y) / (oy - y));
    y = edge;
  };
  if (s.y1 < d.top) {
    move(s.x1, s.y1, s.x2, s.y2, d.top);
    moved_first = true;
  } else if (s.y1 > d.bottom) {
    move(s.x1, s.y1, s.x2, s.y2, d.bottom);
    moved_first = true;
  }
  if (s.y2 < d.top)
    move(s.x2, s.y2, s.x1, s.y1, d.top);
  else if (s.y2 > d.bottom)
    move(s.x2, s.y2, s.x1, s.y1, d.bottom);
  return true;
}

}  // namespace

void graph_draw_traces(draw_target& target, int frame) {
  if (frame < 0 || frame >= graph_frame_count || !graph_bins.base) return;
  const graph_drawing_state& d = graph_drawing;
  const graph_frame& g = graph_frames[frame];
  const int ncols = graph_bins.ncols;
  recording_summary_record r{};
  recording_summary(r);
  const bool clip = !graph_target_takes_no_clip;
  const std::optional<gdi::rect> old_clip = target.clip_rect();
  if (clip) target.select_clip_rect(gdi::rect{d.left, d.top, d.right, d.bottom});
  auto X = [&](int k) { return double(pixel(column_x(k, ncols))); };
  auto Y = [&](float v) { return double(pixel(value_y(v, g.min, g.max))); };
  auto round_bool = [&](float v) { return g.is_boolean ? float(std::trunc(v + 0.5f)) : v; };
  auto draw_line = [&](double x1, double y1, double x2, double y2) {
    target.move_to(pixel(x1), pixel(y1));
    target.line_to(pixel(x2), pixel(y2));
  };
  for_each_frame_param(frame, [&](int i, int) {
    const int p = graph_param_position[i];
    const float* sum = graph_bins.sum(i);
    const float* count = graph_bins.count(i);
    const float* mins = graph_bins.min(i);
    const float* maxs = graph_bins.max(i);
    const float* mark = graph_bins.mark(i);
    auto val = [&](int k) { return is_over_range(mark[k]) ? graph_decode_mark(mark[k]) : sum[k] / count[k]; };
    draw_select_pen(draw_trace0 + p % 10);
    int j = 0;
    while (j < ncols && !(count[j] > 0 || is_over_range(mark[j]))) ++j;
    if (j > 0 && j < ncols && graph_bins.before_value[i] != reading_invalid)
      draw_line(X(graph_bins.before_position[i]), Y(graph_bins.before_value[i]), X(j), Y(val(j)));
    bool restart = false, picture_pending = true;
    for (int k = j + 1; k < ncols && int64_t(k) < int64_t(r.samples_held); ++k) {
      if (count[k] > 0) {
        const float b = round_bool(sum[k] / count[k]);
        const float h = restart ? b : round_bool(val(j));
        segment s{X(j), Y(h), X(k), Y(b)};
        bool moved_first = false;
        if (!clip_segment(s, moved_first)) {
          j = k;
          continue;
        }
        if (moved_first) picture_pending = true;
        draw_line(s.x1, s.y1, s.x2, s.y2);
        restart = false;
        if (is_over_range(mark[j]) && picture_pending) {
          graph_draw_warning_picture(target, pixel(s.x1), pixel(s.y1), mark[j] < -3.6e30f, j != 0);
          picture_pending = false;
        }
        if (count[k] > 1) draw_line(X(k), Y(mins[k]), X(k), Y(maxs[k]));
        j = k;
      } else if (is_over_range(mark[k])) {
        const float b = graph_decode_mark(mark[k]);
        // After a break the piece starts at the column's own level.
        const float h = restart ? b : val(j);
        segment s{X(j), Y(h), X(k), Y(b)};
        bool moved_first = false;
        if (!clip_segment(s, moved_first)) {
          j = k;
          continue;
        }
        draw_line(s.x1, s.y1, s.x2, s.y2);
        restart = false;
        const bool high_band = mark[k] < -3.6e30f;
        if ((high_band && b != h) || (!high_band && b < h))
          graph_draw_warning_picture(target, pixel(s.x2), pixel(s.y2), high_band, j != 0);
        picture_pending = false;
        j = k;
      } else {
        restart = true;
        j = k;
      }
    }
    draw_restore_pen();
  });
  if (clip) target.select_clip_rect(old_clip);
}

// ---- the window's sequence ----

void graph_draw_picture(draw_target& target, const gdi::rect& area) {
  draw_select_dc(&target);
  draw_fill_rect_colour(gdi::rect{area.left, area.top, area.right - 1, area.bottom - 1});
  graph_group_frames();
  if (graph_frame_count == 0 || !datafile_has_samples()) return;
  graph_frame_layout(target, area, 0, false);
  graph_time_window();
  graph_bin_samples();
  graph_compute_frames();
  draw_select_font(false);
  graph_reset_label_margin(target);
  for (int f = 0; f < graph_frame_count; ++f) {
    graph_frame_layout(target, area, f, false);
    graph_draw_value_axis(target, f, false);
  }
  for (int f = 0; f < graph_frame_count; ++f) {
    graph_frame_layout(target, area, f, false);
    graph_draw_legend(target, f);
    graph_draw_markers(target, f);
    graph_draw_time_axis(target, f);
    graph_draw_value_axis(target, f, true);
    graph_draw_traces(target, f);
  }
  graph_free_bins();
  draw_restore();
}
