// The "parallel" family of a run's simulation file (platform/simfile):
// reads the file's parallel lines and their events and sets up a
// simulated board it installs as the parallel-port back end (sim_file.h).
#include "sim/parallel/sim_file.h"
#include "sim/simulation.h"

namespace {
std::unique_ptr<sim::parallel::simulation>& running() {
  static std::unique_ptr<sim::parallel::simulation> s;
  return s;
}
}  // namespace

// 0 when the file was read and its ports set up (sim/simulation.h).
extern "C" __attribute__((visibility("default"))) int tarvel_sim_load(const char* path) {
  return sim::load_simulation_file<sim::parallel::plan>(
      path, sim::parallel::parse_sim_text,
      [](const sim::parallel::plan& p) { running() = sim::parallel::simulation::start(p); });
}

extern "C" __attribute__((visibility("default"))) void tarvel_sim_stop() { running().reset(); }
