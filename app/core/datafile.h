// The data file: header, block cache and samples.
#pragma once

void block_cache_create();
void datafile_flush_header();
void datafile_set_recording_file(const char* name);
void datafile_close();
bool datafile_has_samples();
bool datafile_is_open();
