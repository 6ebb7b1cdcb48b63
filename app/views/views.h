// The recorder and player windows, the monitor and the notes view: what
// the core does not call through app/core/outside.h, and the states tests
// read. Everything here runs on the user-interface thread, except where a
// function says it may be called from the sampling thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "app/core/outside.h"
#include "app/core/ui_types.h"
#include "platform/gdi/gdi.h"

// Private messages of the views.
constexpr uint32_t msg_view_redraw = 1025;        // redraw the changing part
constexpr uint32_t msg_view_reload = 1027;        // layout or reload
constexpr uint32_t msg_recorder_buttons = 1044;   // recorder button update
constexpr uint32_t msg_monitor_rebuild = 1124;
constexpr uint32_t msg_monitor_edit = 1125;
constexpr uint32_t msg_monitor_acknowledge = 1126;

// The ui script's "button <window> <command>" action: presses the tool
// button with that command in a registered window (1995 player, 1996
// recorder). Added once; the frame's windows call it when they are made.
// It adds "shows <window>" too, which prints views_describe of the window.
void views_add_script_actions();
// What the recorder or the player shows: its texts in drawing order, each
// quoted, then " |" and its tool buttons as " <command>=on" or "=off".
std::string views_describe(hwnd w);

// ---- recorder ----
platform::ui::lresult recorder_window_proc(hwnd w, uint32_t msg, platform::ui::wparam wp,
                                           platform::ui::lparam lp);
// The tool button of a command in the recorder (nullptr when not created).
hwnd recorder_button(int command);
int recorder_sample_count();
void recorder_stop();
int rerecord_confirm_dialog(hwnd owner);
intptr_t rerecord_confirm_dlgproc(hwnd dlg, uint32_t msg, platform::ui::wparam wp,
                                  platform::ui::lparam lp);
// The recorder's drawing of its client area (what a paint shows, and the
// status line a status redraw adds).
void recorder_draw(platform::gdi::dc& dc, int width, int height);
// The width the recorder needs to show its texts and buttons whole.
int recorder_text_width();
void recorder_draw_status(platform::gdi::dc& dc, int width, int height);
// The folder part and the file name shown for a path, split at its last
// separator (none: the whole path is the folder part).
void recorder_split_path(const char* path, std::string& folder, std::string& name);
// Paints of the recorder so far (tests).
int recorder_paint_count();
// The ask-before-rerecord flag.
extern bool rerecord_ask;

// ---- monitor ----
constexpr int monitor_list_max = 250;
std::vector<int> monitor_list();
void monitor_load_settings();
void monitor_load_column_widths();
// The monitor's table: lamp, name, reading and units per row.
void monitor_draw(platform::gdi::dc& dc, int width, int height);
// The column widths in use (Alarm, Channel, Reading, Units).
std::vector<int> monitor_column_widths();
// Marks a column as set by the user (the end of a divider drag) with its width.
void monitor_set_column_width(int column, int width);
// The lamp image (0..3) each row shows, and the reading texts.
std::vector<int> monitor_row_lamps();
std::vector<std::string> monitor_row_readings();
// Beeps sounded so far: 0 the default beep, 1 the warning beep.
std::vector<int> monitor_beeps();
void monitor_clear_beeps();

// ---- notes ----
// The notes view's window (a modeless window made from template
// notes_template_id, edit control 901), or nullptr.
constexpr int notes_template_id = 158;
constexpr int notes_edit_id = 901;
constexpr int notes_limit = 999;
hwnd notes_window();

// ---- player ----
hwnd player_window();
hwnd player_button(int command);
void player_draw(platform::gdi::dc& dc, int width, int height);
