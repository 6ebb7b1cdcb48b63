#include "platform/simfile/simfile.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "platform/fs/file.h"
#include "platform/trace/trace.h"

namespace platform::simfile {
namespace {

namespace fs = platform::fs;

std::once_flag once;
std::mutex loading;
std::string& families() {
  static auto* s = new std::string;
  return *s;
}
std::map<std::string, void*>& libraries() {
  static auto* m = new std::map<std::string, void*>;  // kept for the whole run
  return *m;
}

// The folder of the platform library itself.
std::string own_folder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&start), &info) == 0 || !info.dli_fname) return ".";
  std::string p = info.dli_fname;
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

bool family_word(const std::string& w) {
  if (w.empty()) return false;
  for (char c : w)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return w != "at";
}

std::vector<std::string> words_of(std::string line) {
  if (const size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
  std::istringstream s(line);
  std::vector<std::string> w;
  for (std::string x; s >> x;) w.push_back(x);
  return w;
}

bool milliseconds(const std::string& text) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return std::stoull(text) <= 0x7FFFFFFFull;
}

}  // namespace

bool check_events(const std::string& text, std::string& error) {
  std::set<std::string> targets;
  std::istringstream lines(text);
  std::vector<std::pair<int, std::vector<std::string>>> events;
  int n = 0;
  for (std::string line; std::getline(lines, line);) {
    ++n;
    std::vector<std::string> w = words_of(line);
    if (w.empty()) continue;
    if (w[0] == "at")
      events.emplace_back(n, std::move(w));
    else if (family_word(w[0]) && w.size() >= 2)
      targets.insert(w[1]);
  }
  for (const auto& [line, w] : events) {
    const std::string where = "simulation file line " + std::to_string(line) + ": ";
    if (w.size() < 4 || !milliseconds(w[1])) {
      error = where + "at MS TARGET EVENT [ARGS]";
      return false;
    }
    if (!targets.count(w[2])) {
      error = where + "no unit named " + w[2];
      return false;
    }
  }
  return true;
}

bool load(const std::string& file) {
  std::lock_guard<std::mutex> g(loading);
  // Only a regular file of a sensible size is read: a FIFO would block
  // the start for good, a device could be read without end.
  std::string content, why;
  if (!fs::read_regular_file(file, content, max_file_size, &why)) {
    trace::linef("simulation file %s: not read: %s", file.c_str(), why.c_str());
    std::fprintf(stderr, "Tarvel: the simulation file %s was not read: %s\n", file.c_str(), why.c_str());
    return false;
  }
  std::stringstream text(content);
  std::string error;
  if (!check_events(text.str(), error)) {
    trace::line(error);
    return false;
  }
  std::set<std::string> wanted;
  std::istringstream lines(text.str());
  for (std::string line; std::getline(lines, line);) {
    const std::vector<std::string> w = words_of(line);
    if (!w.empty() && family_word(w[0])) wanted.insert(w[0]);
  }
  bool all = true;
  for (const std::string& f : wanted) {
    void*& lib = libraries()[f];
    if (!lib) {
      const std::string path = own_folder() + "/tarvel_sim_" + f + ".so";
      lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!lib) {
        trace::linef("simulation file: no models for %s (%s)", f.c_str(), dlerror());
        libraries().erase(f);
        all = false;
        continue;
      }
    }
    auto take = reinterpret_cast<int (*)(const char*)>(dlsym(lib, "tarvel_sim_load"));
    if (!take || take(file.c_str()) != 0) {
      trace::linef("simulation file: the %s models refused %s", f.c_str(), file.c_str());
      all = false;
      continue;
    }
    if ((" " + families() + " ").find(" " + f + " ") == std::string::npos)
      families() += families().empty() ? f : " " + f;
  }
  return all;
}

void start() {
  std::call_once(once, [] {
    const char* file = std::getenv("TARVEL_SIM");
    if (file && *file) load(file);
  });
}

std::string loaded_families() {
  std::lock_guard<std::mutex> g(loading);
  return families();
}

}  // namespace platform::simfile
