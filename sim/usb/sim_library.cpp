// The "usb" family of a run's simulation file (platform/simfile): reads
// the file's usb lines and their events and attaches the device models to
// a simulated bus it installs (sim_file.h).
#include <fstream>
#include <sstream>

#include "platform/fs/file.h"
#include "platform/simfile/simfile.h"
#include "platform/trace/trace.h"
#include "sim/usb/sim_file.h"

namespace {
std::unique_ptr<sim::usb::simulation>& running() {
  static std::unique_ptr<sim::usb::simulation> s;
  return s;
}
}  // namespace

// 0 when the file was read and its models attached; 1 when it cannot be
// read, 2 when a line is not understood (the trace says which).
extern "C" __attribute__((visibility("default"))) int tarvel_sim_load(const char* path) {
  std::string content, why;
  if (!platform::fs::read_regular_file(path ? path : "", content, platform::simfile::max_file_size, &why)) {
    platform::trace::line(std::string("simulation file not readable: ") + (path ? path : "") + ": " + why);
    return 1;
  }
  std::stringstream text(content);
  sim::usb::sim_plan plan;
  std::string error;
  if (!sim::usb::parse_sim_text(text.str(), plan, error)) {
    platform::trace::line(error);
    return 2;
  }
  running() = sim::usb::simulation::start(plan);
  return 0;
}

extern "C" __attribute__((visibility("default"))) void tarvel_sim_stop() { running().reset(); }
