// Runs the built program as a child process with its own environment, for
// the end-to-end tests.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace e2e {

// A temporary folder that is removed with its contents at the end.
struct temp_folder {
  temp_folder();
  ~temp_folder();
  std::string path;
  std::string file(const std::string& name) const { return path + "/" + name; }
};

void write_file(const std::string& path, const std::string& text);
std::string read_file(const std::string& path);
// The lines of a text without their line ends, and the tab-separated
// fields of a line (an exported data file's).
std::vector<std::string> lines_of(const std::string& text);
std::vector<std::string> fields_of(const std::string& line);

struct child {
  pid_t pid = -1;
  int stderr_fd = -1;
};

// Starts build/bin/tarvel with the arguments and extra environment entries
// ("NAME=value"); standard error is kept for `finish`.
child start(const std::vector<std::string>& args, const std::vector<std::string>& env);
// The same with another program file (a copy of the program elsewhere).
child start_program(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env);

struct result {
  int exit_code = -1;     // -1 when killed by a signal or timed out
  bool timed_out = false;
  std::string stderr_text;
};
// Waits at most `timeout_ms` (then kills the child).
result finish(child& c, int timeout_ms);

result run(const std::vector<std::string>& args, const std::vector<std::string>& env, int timeout_ms);

// Runs a shell command line; gives its wait status (-1 when it could not
// start) and adds what it wrote on standard output to `output`.
int run_shell(const std::string& command, std::string& output);

// Ends a program a failed test left running.
struct reaper {
  child& c;
  ~reaper();
};

// A run of the program in a folder of its own: a user whose first start is
// behind, a ui script and, when given, a simulation file of units.
struct run_folder {
  temp_folder run;
  std::string user = run.path + "/Vesk Technology/6e3b1f52-9a4c-4d7e-b0a12c5d8934e17";
  run_folder();
  result start(const std::string& script, const std::vector<std::string>& args, const std::string& sim,
               int timeout_ms = 90000);
};

// Little-endian fields of a file's bytes.
uint32_t u32_at(const std::string& b, size_t at);
float f32_at(const std::string& b, size_t at);

// Runs one of the project's scripts (scripts/<name>) with this build's
// program and the argument, at most 100 s; gives its exit status and what it
// printed on both outputs.
int run_project_script(const std::string& name, const std::string& argument, std::string& output,
                       const std::vector<std::string>& more = {});

// A data file's header counts and its sample records (a time and one
// float per recorded parameter), read field by field, little-endian.
struct data_record {
  int32_t time;
  std::vector<float> values;
};
struct data_file {
  uint32_t params = 0, held = 0, interval = 0, time_units = 0;
  std::vector<data_record> records;
};
// An empty data_file when the file is shorter than its header.
data_file read_data_file(const std::string& path);

}  // namespace e2e
