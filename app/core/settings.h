// The settings file: the whole working state in profile form (sampling
// settings, converters with every binding's sections, parameters,
// calculated parameters, view windows and the data file's name). The same
// text lives in the working settings file of the per-user folder, in
// settings files the user saves and opens, and in the tail of every data
// file.
//
// Every save and load ends with the working settings file as the current
// and the default profile file, so that settings written later (parameter
// groups, for instance) reach the working file.
#pragma once
#include <string>

// Reads the monitor's column widths from `path` (empty: the working file),
// which becomes current and default.
void settings_load_column_widths(const char* path);
// Loads `path` (empty: the working file) into the working state:
// sampling, converters (recorder mode), calculated parameters, parameters,
// the data file's name, the views. A calculated parameter whose equation
// does not compile is reported once, after the load.
void settings_load(const char* path);
// Saves the working state into `path` (empty: the working file), converters
// and the recorder's windows in recorder mode only.
void settings_save(const char* path);
// Deletes the working file and reads every component's defaults.
void settings_reset_defaults();
// Replaces the working file by the settings text at the end of the open
// data file (datafile_path, the header's settings length) and loads it.
// False, with the working state unchanged, when the data file cannot be
// read (it stays busy for a few attempts, or its settings length does not
// fit the file); the working file that cannot be made anew is fatal error 251.
bool settings_load_from_datafile();
// The working settings file's path.
std::string settings_file_path();
