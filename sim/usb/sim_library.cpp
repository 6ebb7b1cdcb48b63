// The "usb" family of a run's simulation file (platform/simfile): reads
// the file's usb lines and their events and attaches the device models to
// a simulated bus it installs (sim_file.h).
#include "sim/simulation.h"
#include "sim/usb/sim_file.h"

namespace {
std::unique_ptr<sim::usb::simulation>& running() {
  static std::unique_ptr<sim::usb::simulation> s;
  return s;
}
}  // namespace

// 0 when the file was read and its models attached; 1 when it cannot be
// read, 2 when a line is not understood (sim/simulation.h).
extern "C" __attribute__((visibility("default"))) int tarvel_sim_load(const char* path) {
  return sim::load_simulation_file<sim::usb::sim_plan>(
      path, sim::usb::parse_sim_text,
      [](const sim::usb::sim_plan& p) { running() = sim::usb::simulation::start(p); });
}

extern "C" __attribute__((visibility("default"))) void tarvel_sim_stop() { running().reset(); }
