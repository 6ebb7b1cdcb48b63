// Smaller services the frame starts, ticks and stops: the live-value
// server, the sensor files, the start window and tool buttons, calculated
// parameters and the calendar.
#pragma once
#include "app/core/ui_types.h"

void dde_start(hwnd main_window);
void dde_stop();
void dde_advise();
void sensors_load_files();
void button_register_classes();
void startwin_show(hwnd owner);
void button_note_poll();
void button_free_note_brush();
void calc_list_dialog(hwnd owner);
int current_year();
