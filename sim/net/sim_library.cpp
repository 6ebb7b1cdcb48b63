// The "ethernet" family of a run's simulation file (platform/simfile):
// reads the file's ethernet lines and their events and starts the units
// on loopback (sim_file.h).
#include "sim/net/sim_file.h"
#include "sim/simulation.h"

namespace {
std::unique_ptr<sim::net::ethernet_simulation>& running() {
  static std::unique_ptr<sim::net::ethernet_simulation> s;
  return s;
}
}  // namespace

// 0 when the file was read and its units started; 1 when it cannot be
// read, 2 when a line is not understood (sim/simulation.h).
extern "C" __attribute__((visibility("default"))) int tarvel_sim_load(const char* path) {
  return sim::load_simulation_file<sim::net::ethernet_plan>(
      path, sim::net::parse_ethernet_text,
      [](const sim::net::ethernet_plan& p) { running() = sim::net::ethernet_simulation::start(p); });
}

extern "C" __attribute__((visibility("default"))) void tarvel_sim_stop() { running().reset(); }
