#include "sim/standin/standin.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/clock/clock.h"
#include "platform/project_constants.h"
#include "platform/sync/sync.h"
#include "platform/trace/trace.h"
#include "platform/usb/usb.h"
#include "sim/simulation.h"

namespace sim::standin {

namespace pk = platform::clock;

namespace {

std::vector<std::string> words_of(std::string line) {
  if (const size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
  std::istringstream s(line);
  std::vector<std::string> w;
  for (std::string x; s >> x;) w.push_back(x);
  return w;
}

bool take_keys(const std::vector<std::string>& w, const std::vector<std::string>& allowed,
               std::map<std::string, std::string>& keys, std::string& bad) {
  for (size_t i = 2; i < w.size(); ++i) {
    const size_t eq = w[i].find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == w[i].size() ||
        std::find(allowed.begin(), allowed.end(), w[i].substr(0, eq)) == allowed.end()) {
      bad = w[i];
      return false;
    }
    keys[w[i].substr(0, eq)] = w[i].substr(eq + 1);
  }
  return true;
}

}  // namespace

bool parse(const std::string& text, const std::string& family, const std::vector<std::string>& allowed,
           const std::vector<std::string>& driver_allowed, family_lines& out, std::string& error) {
  family_lines f;
  std::vector<std::pair<int, std::vector<std::string>>> events;
  std::istringstream lines(text);
  int n = 0;
  for (std::string line; std::getline(lines, line);) {
    ++n;
    const std::vector<std::string> w = words_of(line);
    if (w.empty()) continue;
    const std::string where = "simulation file line " + std::to_string(n) + ": ";
    if (w[0] == "at") {
      events.emplace_back(n, w);
      continue;
    }
    if (w[0] != family) continue;
    if (w.size() < 2) {
      error = where + family + " NAME [key=value ...]";
      return false;
    }
    std::string bad;
    if (w[1] == "driver") {
      if (!take_keys(w, driver_allowed, f.driver, bad)) {
        error = where + "not understood: " + bad;
        return false;
      }
      continue;
    }
    unit_line u;
    u.name = w[1];
    u.line = n;
    if (!take_keys(w, allowed, u.keys, bad)) {
      error = where + "not understood: " + bad;
      return false;
    }
    f.units.push_back(std::move(u));
  }
  for (const auto& [line, w] : events) {
    if (w.size() < 3 ||
        std::none_of(f.units.begin(), f.units.end(), [&](const unit_line& u) { return u.name == w[2]; }))
      continue;  // another family's unit
    const std::string where = "simulation file line " + std::to_string(line) + ": ";
    long ms = 0;
    event_line e;
    if (w.size() < 4 || !integer(w[1], 0, 0x7FFFFFFF, ms)) {
      error = where + "at MS NAME EVENT";
      return false;
    }
    e.at_ms = uint32_t(ms);
    e.name = w[2];
    e.action = w[3];
    if (e.action == "silent") {
      if (w.size() != 5 || (w[4] != "on" && w[4] != "off")) {
        error = where + "at MS NAME silent on|off";
        return false;
      }
      e.on = w[4] == "on";
    } else if ((e.action != "detach" && e.action != "attach") || w.size() != 4) {
      error = where + "no such event: " + e.action;
      return false;
    }
    f.events.push_back(e);
  }
  std::stable_sort(f.events.begin(), f.events.end(),
                   [](const event_line& a, const event_line& b) { return a.at_ms < b.at_ms; });
  out = std::move(f);
  return true;
}

bool read_file(const char* path, std::string& text) {
  std::ifstream f(path ? path : "", std::ios::binary);
  if (!f) {
    platform::trace::line(std::string("simulation file not readable: ") + (path ? path : ""));
    return false;
  }
  std::stringstream s;
  s << f.rdbuf();
  text = s.str();
  return true;
}

bool integer(const std::string& text, long min, long max, long& out) {
  if (text.empty() || text.size() > 20) return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 0);
  if (*end || errno || v < min || v > max) return false;
  out = v;
  return true;
}

bool real(const std::string& text, double& out) {
  if (text.empty() || text.size() > 30) return false;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (*end || !std::isfinite(v) || std::fabs(v) > 1e9) return false;
  out = v;
  return true;
}

std::string version_text(const std::string& dotted) {
  std::istringstream s(dotted);
  std::string out;
  int parts = 0;
  for (std::string p; std::getline(s, p, '.');) {
    long x = 0;
    if (!integer(p, 0, 65535, x) || ++parts > 4) return "";
    out += (parts > 1 ? ", " : "") + std::to_string(x);
  }
  return parts == 4 ? out : "";
}

int16_t copy_text(const std::string& text, char* out, int16_t size) {
  if (!out || size <= 0) return 0;
  const size_t n = std::min<size_t>(text.size(), size_t(size - 1));
  std::memcpy(out, text.data(), n);
  out[n] = 0;
  return int16_t(n);
}

void announce_arrival(uint16_t product_id, const std::string& instance) {
  platform::usb::notify_arrival(platform::usb::arrival_path(platform::constants::usb_vendor_id, product_id, instance));
}

struct event_runner::state {
  platform::sync::event stop{true, false};
  std::thread thread;
};

event_runner::~event_runner() { stop(); }

void event_runner::start(std::vector<event_line> events, std::function<void(const event_line&)> run) {
  stop();
  s_ = std::make_shared<state>();
  const uint32_t start = pk::tick_count();
  s_->thread = std::thread([st = s_.get(), start, events = std::move(events), run = std::move(run)]() mutable {
    sim::run_timed_events(std::move(events), start, st->stop, run);
  });
}

void event_runner::stop() {
  if (!s_) return;
  s_->stop.set();
  if (s_->thread.joinable()) s_->thread.join();
  s_.reset();
}

}  // namespace sim::standin
