// The "parallel" family of a run's simulation file (platform/simfile):
// reads the file's parallel lines and their events and sets up a
// simulated board it installs as the parallel-port back end (sim_file.h).
#include <fstream>
#include <sstream>

#include "platform/trace/trace.h"
#include "sim/parallel/sim_file.h"

namespace {
std::unique_ptr<sim::parallel::simulation>& running() {
  static std::unique_ptr<sim::parallel::simulation> s;
  return s;
}
}  // namespace

// 0 when the file was read and its ports set up; 1 when it cannot be read,
// 2 when a line is not understood (the trace says which).
extern "C" __attribute__((visibility("default"))) int tarvel_sim_load(const char* path) {
  std::ifstream f(path ? path : "", std::ios::binary);
  if (!f) {
    platform::trace::line(std::string("simulation file not readable: ") + (path ? path : ""));
    return 1;
  }
  std::stringstream text;
  text << f.rdbuf();
  sim::parallel::plan plan;
  std::string error;
  if (!sim::parallel::parse_sim_text(text.str(), plan, error)) {
    platform::trace::line(error);
    return 2;
  }
  running() = sim::parallel::simulation::start(plan);
  return 0;
}

extern "C" __attribute__((visibility("default"))) void tarvel_sim_stop() { running().reset(); }
