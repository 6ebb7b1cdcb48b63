// Graph rendering: turns the samples of a time window into the graph's
// picture on the current drawing target (draw.h). The graph's parameters
// are grouped into frames (bands with their own value axis), the samples
// of the window are reduced to at most 500 columns per parameter, and the
// frames' axes, legends, markers and traces are drawn from the columns, so
// the cost of a drawing depends on the column count, not on the samples.
// The view decides the order of the steps; `graph_draw_picture` is the
// order of the window's paint. UI thread only.
#pragma once
#include <cstdint>

#include "app/views/draw.h"

constexpr int graph_max_frames = 20;
constexpr int graph_max_params = 20;
constexpr int graph_max_columns = 500;

// The graph settings the rendering reads (the view keeps and stores them).
struct graph_settings_record {
  int32_t start = 0, end = 0;   // the time window, sample-time units
  int time_scale_mode = 1;      // 0 fixed, 1 whole recording, 2 planned recording, 3 follow
  int time_format = 0;          // 0 number, 1 elapsed, 2 time of day, 3 date
  int value_scale_mode = 1;     // 0 fixed limits, 1 from the data, 2 display ranges
  bool markers = true;
  int format = 0;               // grouping: 0 by units, 1 one frame each, 2 one frame
  int param_count = 0;
  int params[graph_max_params] = {};  // parameter numbers in drawing order
};
extern graph_settings_record graph_settings;

struct graph_frame {
  char units[80] = {};   // the frame's label and grouping key
  bool is_boolean = false;
  int count = 0;         // parameters in the frame
  float min = 0, max = 1000;                  // the value axis (kept between drawings)
  float default_min = 0, default_max = 1000;  // the popup's limits
  char on_text[21] = {}, off_text[21] = {};   // of the boolean parameter that last joined
};
extern graph_frame graph_frames[graph_max_frames];
extern int graph_frame_count;
// Per graph parameter (list index): its frame and its position in it.
extern int graph_param_frame[graph_max_params];
extern int graph_param_position[graph_max_params];
// The view's selected frame and popup state.
extern int graph_selected_frame;
extern bool graph_popup_open;
extern int graph_popup_frame;
// Set by the picture exports while they draw an old-style metafile (a
// placeable file or the clipboard's), which takes no clip region.
extern bool graph_target_takes_no_clip;

// The drawing state of the frame last laid out.
struct graph_drawing_state {
  int cw = 0, ch = 0;  // width and height of "O"
  int left = 0, top = 0, right = 0, bottom = 0;
  int label_margin = 0;
  int legend_columns = 0, legend_rows = 0;
  int effective_time_format = 0;
};
extern graph_drawing_state graph_drawing;

// The columns of one drawing (`graph_bin_samples` to `graph_free_bins`).
struct graph_column_bins {
  int ncols = 0;
  int nparams = 0;
  float* sum(int param) const;
  float* count(int param) const;
  float* min(int param) const;
  float* max(int param) const;
  float* mark(int param) const;
  int before_position[graph_max_params] = {};
  float before_value[graph_max_params] = {};
  float* base = nullptr;  // in the global block
};
extern graph_column_bins graph_bins;
// The sample rows the binning has read since the program started (the
// cost of the drawings; tests and the live-update check read it).
extern uint64_t graph_samples_read;

void graph_group_frames();
void graph_time_window();
// The binning keeps its columns for the next drawing of the same window and
// adds only the samples that came since; graph_forget_columns (any thread)
// makes the next binning walk the whole window again.
void graph_bin_samples();
void graph_forget_columns();
void graph_free_bins();
void graph_compute_frames();
void graph_frame_layout(draw_target& target, const platform::gdi::rect& area, int frame, bool printing);
void graph_draw_value_axis(draw_target& target, int frame, bool draw);
void graph_draw_time_axis(draw_target& target, int frame);
void graph_draw_legend(draw_target& target, int frame);
void graph_draw_markers(draw_target& target, int frame);
void graph_draw_traces(draw_target& target, int frame);
void graph_draw_marker(draw_target& target, int x, int y, int style);
void graph_draw_warning_picture(draw_target& target, int x, int y, bool above, bool shift_left);
struct graph_limits {
  float dmax, dmin, step;
};
graph_limits graph_frame_limits(int frame);
// The label margin back to the width of "00000" (before a measuring pass).
void graph_reset_label_margin(draw_target& target);

// The window's paint sequence on `target` (made the drawing target, filled
// with the background colour): grouping and, with samples, binning, value
// ranges, the measuring pass and every frame's legend, markers, time axis,
// value axis and traces.
void graph_draw_picture(draw_target& target, const platform::gdi::rect& area);

// Decoded value of an over-range mark (-4.5e30 <= v < -1.8e30).
float graph_decode_mark(float v);
