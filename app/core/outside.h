// What the core calls in the views and in the IP-socket converter.
#pragma once
#include "app/core/ui_types.h"

void recorder_register_class();
hwnd recorder_create(hwnd parent);
void recorder_restart();
void monitor_register_class();
hwnd monitor_create(hwnd parent, int top);
void monitor_tick();
void monitor_save_column_widths();
void monitor_select_params(hwnd owner);
void spread_register_class();
void spread_open(hwnd owner);
void graph_register_class();
void graph_open(hwnd owner);
void xy_register_class();
void xy_open(hwnd owner);
void notes_register_class();
void notes_open(hwnd owner);
void print_init();
hwnd player_create();

void socket_startup();
void socket_shutdown();
void socket_server_step();
