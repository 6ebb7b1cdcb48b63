#include "run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace e2e {

temp_folder::temp_folder() {
  char name[] = "/tmp/tarvel-e2e-XXXXXX";
  path = mkdtemp(name) ? name : "";
}

temp_folder::~temp_folder() {
  std::error_code ec;
  if (!path.empty()) std::filesystem::remove_all(path, ec);
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> f;
  std::istringstream in(line);
  for (std::string x; std::getline(in, x, '\t');) f.push_back(x);
  return f;
}

run_folder::run_folder() {
  std::filesystem::create_directories(user);
  write_file(user + "/dqx.ini", "[General]\r\nFirstTime=No\r\n");
}

result run_folder::start(const std::string& script, const std::vector<std::string>& args, const std::string& sim,
                         int timeout_ms) {
  write_file(run.file("script.txt"), script);
  std::vector<std::string> env = {"TARVEL_HOME=" + run.path, "XDG_RUNTIME_DIR=" + run.path,
                                  "TARVEL_UI_SCRIPT=" + run.file("script.txt"), "ASAN_OPTIONS=detect_leaks=0"};
  if (!sim.empty()) {
    write_file(run.file("units.sim"), sim);
    env.push_back("TARVEL_SIM=" + run.file("units.sim"));
  }
  return e2e::run(args, env, timeout_ms);
}

child start(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  return start_program(std::string(TARVEL_BIN_DIR) + "/tarvel", args, env);
}

child start_program(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], 2);
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  return {pid, pipe_fds[0]};
}

result finish(child& c, int timeout_ms) {
  result r;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  bool done = false;
  char buf[4096];
  while (!done) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      r.timed_out = true;
      kill(c.pid, SIGKILL);
      waitpid(c.pid, &status, 0);
      break;
    }
    pollfd p{c.stderr_fd, POLLIN, 0};
    if (poll(&p, 1, int(std::min<long long>(left, 50))) > 0) {
      const ssize_t n = read(c.stderr_fd, buf, sizeof buf);
      if (n > 0) r.stderr_text.append(buf, size_t(n));
    }
    if (waitpid(c.pid, &status, WNOHANG) == c.pid) done = true;
  }
  ssize_t n;
  while ((n = read(c.stderr_fd, buf, sizeof buf)) > 0) r.stderr_text.append(buf, size_t(n));
  close(c.stderr_fd);
  if (!r.timed_out && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

result run(const std::vector<std::string>& args, const std::vector<std::string>& env, int timeout_ms) {
  child c = start(args, env);
  return finish(c, timeout_ms);
}

int run_shell(const std::string& command, std::string& output) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
  return pclose(p);
}

uint32_t u32_at(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | uint8_t(b[at + size_t(i)]);
  return v;
}

float f32_at(const std::string& b, size_t at) {
  const uint32_t v = u32_at(b, at);
  float f;
  std::memcpy(&f, &v, sizeof f);
  return f;
}

int run_project_script(const std::string& name, const std::string& argument, std::string& output,
                       const std::vector<std::string>& more) {
  std::string command = "TARVEL_PROGRAM='" TARVEL_BIN_DIR "/tarvel' timeout 100 '" TARVEL_SOURCE_DIR
                        "/scripts/" + name + "' '" + argument + "'";
  for (const std::string& m : more) command += " '" + m + "'";
  return run_shell(command + " 2>&1", output);
}

reaper::~reaper() {
  if (c.pid > 0 && waitpid(c.pid, nullptr, WNOHANG) == 0) {
    kill(c.pid, SIGKILL);
    waitpid(c.pid, nullptr, 0);
  }
}

data_file read_data_file(const std::string& path) {
  const std::string b = read_file(path);
  data_file d;
  if (b.size() < 1684) return d;
  d.params = u32_at(b, 46);
  d.held = u32_at(b, 554);
  d.interval = u32_at(b, 562);
  d.time_units = uint8_t(b[566]) | uint32_t(uint8_t(b[567])) << 8;
  const size_t size = 4 + 4 * size_t(d.params);
  for (uint32_t k = 0; k < d.held && 1684 + (k + 1) * size <= b.size(); ++k) {
    data_record r{int32_t(u32_at(b, 1684 + k * size)), {}};
    for (uint32_t p = 0; p < d.params; ++p) r.values.push_back(f32_at(b, 1684 + k * size + 4 + 4 * p));
    d.records.push_back(r);
  }
  return d;
}

}  // namespace e2e
