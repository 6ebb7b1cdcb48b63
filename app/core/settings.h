// The settings file: the whole working state in profile form.
#pragma once

void settings_load_column_widths(const char* path);
void settings_load(const char* path);
void settings_save(const char* path);
void settings_reset_defaults();
