// The one trace facility of the process: off until a trace file is opened,
// then every line goes to that file at once. Drivers trace here too.
#pragma once
#include <string>

namespace platform::trace {

// Creates (or empties) the file and turns tracing on; false when the file
// cannot be created (tracing stays off).
bool open(const std::string& path);
void close();
bool enabled();
// The path of the open trace file, or empty.
std::string path();

// Writes one line (a newline is added), turned from the single-byte code
// page into UTF-8. Thread-safe; nothing when off.
void line(const std::string& text);
// printf-style; the format is the caller's own, never outside text.
void linef(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace platform::trace
