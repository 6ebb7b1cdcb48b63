// Simulation files: TARVEL_SIM names a text file that attaches device
// models to a run. Each line that names a family ("serial COM3 ivrel ...",
// "usb logger pid=0x100C ...") makes the platform load that family's model
// library, tarvel_sim_<family>.so beside the platform library, once, and
// hand it the file (its export `tarvel_sim_load(path)`, 0 when it took the
// file); each library takes the lines of its own family and ignores the
// others. The second word of a family line names its unit (the target).
//
// Timed events have one form for every family:
//   at <ms> <target> <event> [args]
// run <ms> milliseconds after the file was loaded by the family whose unit
// the target names. An event line that is malformed or names no unit of
// the file is named in the trace and nothing of the file is loaded.
// Production code never links the models: they come only this way.
#pragma once
#include <cstddef>
#include <string>

namespace platform::simfile {

// A simulation file is a short text: only a regular file of at most this
// many bytes is read (anything else is refused, with a line on standard
// error naming the file and why).
constexpr size_t max_file_size = 16u << 20;

// Loads the families of the file named by TARVEL_SIM, once per process;
// later calls do nothing. Called before a backend first looks for units.
void start();

// Loads the families of `file` now (a family library already loaded is
// handed the file again). False, with a trace line, when the file cannot
// be read, its events are not understood, or a family refused it.
bool load(const std::string& file);

// Checks a file's event lines against its units; false with a text naming
// the line when one is not understood.
bool check_events(const std::string& text, std::string& error);

// The families that loading took, for the trace and tests.
std::string loaded_families();

}  // namespace platform::simfile
