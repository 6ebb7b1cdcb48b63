/*
 * Reads the Ethernet units and their timed events from a simulation file's text, then runs them.
 * parse_ethernet_text() checks the text and fills a plan; ethernet_simulation::start() makes one
 * logger and one UDP unit for each planned line and hands the events to a thread that applies them
 * by unit name. The mutex in the shared state guards the units' map between that thread and
 * callers of unit_named(). On destruction the events stop before the units do.
 */
#include "sim/net/sim_file.h"

#include <map>
#include <mutex>
#include <sstream>

#include "platform/trace/trace.h"
#include "sim/simulation.h"

namespace sim::net {

namespace {

bool dotted_loopback(const std::string& text, uint32_t& ip) {
  std::stringstream s(text);
  std::string part;
  ip = 0;
  for (int i = 0; i < 4; ++i) {
    uint64_t v = 0;
    if (!std::getline(s, part, '.') || part.size() > 3 || !number(part, 255, v)) return false;
    ip = ip << 8 | uint32_t(v);
  }
  return !std::getline(s, part, '.') && (ip >> 24) == 127;
}

// Six pairs and five colons make 17 characters. Pair i starts at 3 * i, so pair 2 is at 6 and 7
// with its colon at 8.
bool mac_text(const std::string& text, std::array<uint8_t, 6>& mac) {
  if (text.size() != 17) return false;
  for (int i = 0; i < 6; ++i) {
    if (i < 5 && text[3 * i + 2] != ':') return false;
    uint64_t v = 0;
    if (!number("0x" + text.substr(3 * i, 2), 255, v)) return false;
    mac[i] = uint8_t(v);
  }
  return true;
}

}  // namespace

bool parse_ethernet_text(const std::string& text, ethernet_plan& plan, std::string& error) {
  plan = ethernet_plan{};
  error.clear();
  std::stringstream lines(text);
  std::string line;
  int at = 0;
  // Events are kept with their line numbers until all units are known, so an "at" line may stand
  // above the unit it names.
  std::vector<std::pair<int, std::vector<std::string>>> events;
  // Empties the plan, so a caller never gets half of one. It reports the line in `at`, which the
  // second pass must therefore set for each event.
  auto fail = [&](const std::string& why) {
    error = "simulation file line " + std::to_string(at) + ": " + why;
    plan = ethernet_plan{};
    return false;
  };
  while (std::getline(lines, line)) {
    ++at;
    std::vector<std::string> w = line_words(line);
    if (w.empty()) continue;
    if (w[0] == "at") {
      events.emplace_back(at, std::move(w));
      continue;
    }
    if (w[0] != "ethernet") continue;  // another family's line
    if (w.size() < 2) return fail("a unit needs a name");
    ethernet_line u;
    u.name = w[1];
    u.logger.port = 5000;
    for (const auto& e : plan.units)
      if (e.name == u.name) return fail("a second unit named " + u.name);
    for (size_t i = 2; i < w.size(); ++i) {
      const size_t eq = w[i].find('=');
      if (eq == std::string::npos) return fail("not understood: " + w[i]);
      const std::string key = w[i].substr(0, eq), value = w[i].substr(eq + 1);
      uint64_t n = 0;
      if (key == "model") {
        if (value != "corvo" && value != "wolde") return fail("model is corvo or wolde: " + value);
        u.logger.kind = value == "wolde" ? sim::usb::logger_kind::wolde : sim::usb::logger_kind::corvo;
      } else if (key == "serial") {
        if (value.empty() || value.size() > 10) return fail("a serial of 1 to 10 characters: " + w[i]);
        u.logger.serial = value;
      } else if (key == "ip") {
        if (!dotted_loopback(value, u.unit.ip)) return fail("ip is a loopback address 127.x.x.x: " + value);
        u.logger.ip = u.unit.ip;
      } else if (key == "port") {
        // discovery_port is refused because start() maps that number for finders, apart from the
        // unit's own port.
        if (!number(value, 65535, n) || n == 0 || n == discovery_port)
          return fail("port is 1 to 65535, not 23: " + value);
        u.logger.port = uint16_t(n);
      } else if (key == "mac") {
        if (!mac_text(value, u.logger.mac)) return fail("mac is XX:XX:XX:XX:XX:XX: " + value);
      } else if (key == "level" || key == "step") {
        // The limit is 2^27 - 1, which fits int32_t, so the cast below loses nothing.
        if (!number(value, 134217727, n)) return fail("a number 0 to 134217727: " + w[i]);
        (key == "level" ? u.logger.level : u.logger.step) = int32_t(n);
      } else if (key == "period") {
        if (!number(value, 60000, n) || n == 0) return fail("period is 1 to 60000 ms: " + value);
        u.logger.period_ms = uint32_t(n);
      } else {
        return fail("not understood: " + w[i]);
      }
    }
    // Copied after all the keys are read, so the unit binds the logger's port whether it was given
    // or is the default 5000.
    u.unit.port = u.logger.port;
    plan.units.push_back(u);
  }
  for (auto& [number_of_line, w] : events) {
    at = number_of_line;
    ethernet_event e;
    uint64_t n = 0;
    // This form is required of every "at" line, even one for another family's unit, as the target
    // is looked up only afterwards.
    if (w.size() < 4 || !number(w[1], 0x7FFFFFFF, n)) return fail("at MS TARGET EVENT [ARGS]");
    e.at_ms = uint32_t(n);
    e.name = w[2];
    e.action = w[3];
    bool ours = false;
    for (const auto& u : plan.units) ours = ours || u.name == e.name;
    if (!ours) continue;  // another family's unit
    if (e.action == "detach" || e.action == "attach") {
      if (w.size() != 4) return fail("NAME " + e.action + " takes nothing more");
    } else if (e.action == "silent") {
      if (w.size() != 5 || (w[4] != "on" && w[4] != "off")) return fail("NAME silent on|off");
      e.value = w[4] == "on";
    } else if (e.action == "late" || e.action == "garble") {
      // Both limits fit the casts made later: the count, at most 1000000, becomes an int when the
      // event is applied.
      if (w.size() != 5 || !number(w[4], e.action == "late" ? 60000 : 1000000, n))
        return fail("NAME " + e.action + (e.action == "late" ? " MS" : " N"));
      e.value = uint32_t(n);
    } else {
      return fail("no such event: " + e.action);
    }
    plan.events.push_back(e);
  }
  return true;
}

struct ethernet_simulation::state {
  std::mutex m;
  std::map<std::string, std::shared_ptr<corvo_ethernet>> units;
  event_thread events;
};

std::unique_ptr<ethernet_simulation> ethernet_simulation::start(const ethernet_plan& plan) {
  auto sim = std::unique_ptr<ethernet_simulation>(new ethernet_simulation);
  sim->s_ = std::make_shared<state>();
  state& s = *sim->s_;
  for (const ethernet_line& u : plan.units) {
    auto unit = std::make_shared<corvo_ethernet>(std::make_shared<sim::usb::corvo_logger>(u.logger), u.unit);
    // A unit that cannot listen is only reported. It still joins the map, so unit_named() finds it
    // and a later "attach" tries again.
    if (!unit->start())
      platform::trace::line("simulation file: ethernet " + u.name + " cannot listen on " + pn::dotted(u.unit.ip) + ":" +
                            std::to_string(u.unit.port));
    s.units[u.name] = unit;
  }
  state* st = &s;  // the simulation stops the thread before its state goes
  s.events.start(plan.events, [st](const ethernet_event& e) {
    std::lock_guard<std::mutex> g(st->m);
    // The name must be one of the plan's units, since operator[] would add a null pointer for any
    // other. The parser ensures this by dropping events with other names.
    auto& u = st->units[e.name];
    if (e.action == "detach")
      u->leave();
    else if (e.action == "attach")
      u->start();
    else if (e.action == "silent")
      u->silent(e.value != 0);
    else if (e.action == "late")
      u->late(e.value);
    else if (e.action == "garble")
      u->garble_replies(int(e.value));
  });
  return sim;
}

ethernet_simulation::~ethernet_simulation() {
  if (!s_) return;
  // The events must end first: an "attach" after the loop below had stopped its unit would start
  // it again.
  s_->events.stop();
  for (auto& [name, u] : s_->units) u->stop();
}

// The caller shares ownership, so the unit may outlive the simulation, though it is stopped by
// then.
std::shared_ptr<corvo_ethernet> ethernet_simulation::unit_named(const std::string& name) const {
  std::lock_guard<std::mutex> g(s_->m);
  auto it = s_->units.find(name);
  return it == s_->units.end() ? nullptr : it->second;
}

// Waits without taking the mutex; each event needs it, so holding it here would block the very
// events waited for.
bool ethernet_simulation::wait_for_events(uint32_t timeout_ms) { return s_->events.wait(timeout_ms); }

}  // namespace sim::net
