// The data file: header, block cache and samples.
#pragma once

// Full path of the data file (empty: none).
extern char datafile_path[261];

void block_cache_create();
bool datafile_open(const char* path);
void datafile_save_as(const char* path);
// kind 0 tab-separated, 1 comma-separated, other values blank-separated.
void datafile_export_text(const char* path, int kind);
void datafile_flush_header();
void datafile_set_recording_file(const char* name);
void datafile_close();
bool datafile_has_samples();
bool datafile_is_open();
