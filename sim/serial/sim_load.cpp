// The serial models as a run's simulation file attaches them:
//   serial COM<n> <model> [latency=<ms>] [reply=<percent>] [key=value...]
//   at <ms> COM<n> silent|answer|unplug|late <ms>|reply <percent>|garble [longer|shorter|first_byte|checksum] [count]
// Each logger is mapped to its COM port in the system profile; the timed
// events run from a thread of their own, from the moment of loading.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/file.h"
#include "platform/simfile/simfile.h"
#include "platform/serial/serial.h"
#include "platform/trace/trace.h"
#include "sim/serial/sim_serial.h"

namespace {

struct timed_event {
  uint32_t at_ms;
  int com;
  std::vector<std::string> words;
};

std::map<int, std::unique_ptr<sim::serial::logger>>& loggers() {
  static auto* m = new std::map<int, std::unique_ptr<sim::serial::logger>>;  // live for the whole run
  return *m;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int tarvel_sim_load(const char* path) {
  std::string content;
  if (!platform::fs::read_regular_file(path ? path : "", content, platform::simfile::max_file_size)) return 1;
  std::istringstream in(content);
  std::vector<timed_event> events;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::vector<std::string> w;
    for (std::string x; s >> x;) w.push_back(x);
    if (w.size() >= 3 && w[0] == "serial") {
      const int com = platform::serial::com_number(w[1]);
      std::vector<std::string> options;
      long latency = -1, share = -1;
      for (size_t i = 3; i < w.size(); ++i) {
        if (w[i].rfind("latency=", 0) == 0) latency = std::atol(w[i].c_str() + 8);
        else if (w[i].rfind("reply=", 0) == 0) share = std::atol(w[i].c_str() + 6);
        else options.push_back(w[i]);
      }
      std::string error;
      auto m = sim::serial::make_model(w[2], options, &error);
      if (com <= 0 || !m) {
        platform::trace::linef("simulation file: %s: %s", line.c_str(), com <= 0 ? "no COM port" : error.c_str());
        continue;
      }
      auto l = std::make_unique<sim::serial::logger>(std::move(m));
      if (!l->ok() || !l->map_to(com)) continue;
      if (latency >= 0) l->set_latency(uint32_t(latency));
      if (share >= 0) l->set_reply_share(uint32_t(share));
      platform::trace::linef("simulation file: COM%d is a simulated %s on %s", com, w[2].c_str(), l->device().c_str());
      loggers()[com] = std::move(l);
    } else if (w.size() >= 4 && w[0] == "at") {
      const int com = platform::serial::com_number(w[2]);
      if (com > 0) events.push_back({uint32_t(std::atol(w[1].c_str())), com, {w.begin() + 3, w.end()}});
    }
  }
  if (!events.empty()) {
    std::thread([events] {
      const auto start = std::chrono::steady_clock::now();
      for (const timed_event& e : events) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(e.at_ms));
        auto it = loggers().find(e.com);
        if (it != loggers().end()) it->second->apply_event(e.words);
      }
    }).detach();
  }
  return 0;
}
