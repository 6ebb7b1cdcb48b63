/*
 * Turns simulation text into a plan and brings that plan to life on the board. parse_sim_text
 * collects the ports first and checks the timed events against them afterwards; simulation::start
 * then sets up each port, plugs in its unit and hands the events to a thread that acts on the same
 * board. Both go through make_family, which asks a registry of factories before the built-in unit
 * models. A unit is thus built twice, once to check its words and once to be used.
 */
#include "sim/parallel/sim_file.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/clock/clock.h"
#include "platform/sync/sync.h"
#include "sim/parallel/families/families.h"
#include "sim/simulation.h"

namespace sim::parallel {

namespace pk = platform::clock;

namespace {

// The minus sign is refused because stoull would wrap it to a large value. out may be written even
// when the result is false, so callers use it only on success.
bool number(const std::string& text, uint64_t limit, uint64_t& out) {
  if (text.empty() || text[0] == '-') return false;
  size_t used = 0;
  try {
    out = std::stoull(text, &used, 0);
  } catch (...) {
    return false;
  }
  return used == text.size() && out <= limit;
}

// "LPT1".."LPT3" (case ignored), else 0.
int lpt_of(const std::string& name) {
  if (name.size() != 4) return 0;
  std::string head = name.substr(0, 3);
  for (char& c : head) c = char(std::toupper(static_cast<unsigned char>(c)));
  if (head != "LPT" || name[3] < '1' || name[3] > '0' + pp::lpt_count) return 0;
  return name[3] - '0';
}

std::mutex& families_mutex() {
  static std::mutex m;
  return m;
}
// Callers hold families_mutex. The map is created on first use, so registering during static
// initialization works, and it is not freed, so it stays usable during program exit.
std::map<std::string, family_factory>& families() {
  static auto* m = new std::map<std::string, family_factory>{
      {"fixed", [](const port_line& l, std::string& error) -> std::shared_ptr<family> {
         if (!l.options.empty()) return error = "not understood: " + l.options[0], nullptr;
         // Copied so that the conversion function does not depend on the port line outliving it.
         const uint16_t r = l.reading;
         return std::make_shared<function_family>([r](uint32_t, const uint8_t*) { return r; });
       }}};
  return *m;
}

}  // namespace

// A second registration under a name replaces the first, and a registered name hides a built-in
// model of the same name.
void register_family(const std::string& name, family_factory make) {
  std::lock_guard<std::mutex> g(families_mutex());
  families()[name] = std::move(make);
}

std::shared_ptr<family> make_family(const port_line& line, std::string& error) {
  error.clear();
  family_factory f;
  {
    // Only the lookup is locked. The factory runs on a copy after the lock is released, so it may
    // itself register or make a family without deadlock.
    std::lock_guard<std::mutex> g(families_mutex());
    auto it = families().find(line.unit);
    if (it != families().end()) f = it->second;
  }
  if (f) return f(line, error);
  return make_unit_model(line.unit, line.options, error);
}

bool parse_sim_text(const std::string& text, plan& out, std::string& error) {
  out = plan{};
  error.clear();
  std::stringstream lines(text);
  int n = 0;
  auto fail = [&](const std::string& why) {
    error = "simulation file line " + std::to_string(n) + ": " + why;
    out = plan{};
    return false;
  };
  // Events wait here with their line numbers because an event may stand above the line of its
  // port.
  std::vector<std::pair<int, std::vector<std::string>>> at_lines;
  for (std::string line; std::getline(lines, line);) {
    ++n;
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::stringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    if (w.empty()) continue;
    if (w[0] == "at") {
      at_lines.emplace_back(n, std::move(w));
      continue;
    }
    if (w[0] != "parallel") continue;
    if (w.size() < 2 || !lpt_of(w[1])) return fail("a parallel port is LPT1, LPT2 or LPT3");
    port_line p;
    p.lpt = lpt_of(w[1]);
    for (const auto& existing : out.ports)
      if (existing.lpt == p.lpt) return fail("a second line for " + w[1]);
    for (size_t i = 2; i < w.size(); ++i) {
      const std::string& word = w[i];
      if (word == "pipelined") {
        p.pipelined = true;
        continue;
      }
      const size_t eq = word.find('=');
      if (eq == std::string::npos) {
        p.options.push_back(word);  // a family's flag, or not understood
        continue;
      }
      const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
      uint64_t v = 0;
      if (key == "unit" || key == "family") {
        p.unit = value;
        continue;
      }
      if (key == "counter") {
        if (value != "real" && value != "stepped") return fail("counter=real or counter=stepped");
        p.mode = value == "real" ? counter_mode::real_time : counter_mode::stepped;
        continue;
      }
      static const char* const numeric[] = {"base", "reading", "start", "step", "read_step", "frequency", "version"};
      bool ours = false;
      for (const char* k : numeric) ours = ours || key == k;
      if (!ours) {
        p.options.push_back(word);  // a family's word, or not understood
        continue;
      }
      // The 16-bit limit matches the narrowing done when the value is used: base=0x10000 is
      // refused instead of wrapping to 0.
      const uint64_t limit = key == "base" || key == "reading" || key == "version" ? 0xFFFF : 0xFFFFFFFFull;
      if (!number(value, limit, v)) return fail("not a number in range: " + word);
      if (key == "base") p.base = int64_t(v);
      else if (key == "reading") p.reading = uint16_t(v);
      else if (key == "start") p.start = uint32_t(v);
      else if (key == "step") p.step = uint32_t(v);
      else if (key == "read_step") p.read_step = uint32_t(v);
      else if (key == "frequency") p.frequency = uint32_t(v);
      else if (key == "version") out.version = int32_t(v);
    }
    // Without a unit there is no family to take the leftover words, so the first one is reported.
    if (p.unit.empty() && !p.options.empty()) return fail("not understood: " + p.options[0]);
    std::string why;
    // A trial build whose result is discarded: it lets the family refuse its words here, with a
    // line number. An empty text means that the name was not known.
    if (!p.unit.empty() && !make_family(p, why))
      return fail(why.empty() ? "no parallel unit model named " + p.unit : why);
    out.ports.push_back(p);
  }
  for (auto& [line, w] : at_lines) {
    // Puts the event's own line number back for fail, since n stands at the last line after the
    // first pass.
    n = line;
    if (w.size() < 4) continue;  // the platform checks the form of every event
    const int lpt = lpt_of(w[2]);
    bool ours = false;
    for (const auto& p : out.ports) ours = ours || (lpt && p.lpt == lpt);
    if (!ours) continue;  // another family's unit
    uint64_t ms = 0;
    if (!number(w[1], 0x7FFFFFFF, ms)) return fail("at MS TARGET EVENT");
    const std::string& a = w[3];
    if (a != "unplug" && a != "plug" && a != "gone" && a != "back" && a != "silent")
      return fail("a parallel port's event is unplug, plug, gone or back, or silent [on|off]");
    // Here on means silent, so "silent off" makes the unit answer again; the event handler inverts
    // it for set_answering.
    bool on = true;
    if (a == "silent") {
      if (w.size() > 5 || (w.size() == 5 && w[4] != "on" && w[4] != "off")) return fail("LPT<n> silent [on|off]");
      on = w.size() < 5 || w[4] == "on";
    } else if (w.size() != 4) {
      return fail("LPT<n> " + a + " takes no more words");
    }
    out.events.push_back({uint32_t(ms), lpt, a, on});
  }
  return true;
}

// units holds on to each family while it is unplugged, so a later plug event brings back the same
// object with its levels and counts.
struct simulation::state {
  std::mutex m;
  std::vector<event_line> events;
  std::map<int, std::shared_ptr<family>> units;
  std::shared_ptr<board> b;
  event_thread events_thread;
};

std::unique_ptr<simulation> simulation::start(const plan& p) {
  auto sim = std::unique_ptr<simulation>(new simulation);
  sim->board_ = board::install();
  sim->s_ = std::make_shared<state>();
  state& s = *sim->s_;
  s.b = sim->board_;
  if (p.version >= 0) s.b->set_driver_version(uint16_t(p.version));
  for (const port_line& l : p.ports) {
    auto port = s.b->port(l.lpt);
    // A negative base means that none was given: LPT1 then gets 0x378 and the other ports keep
    // what the board gave them.
    if (l.base >= 0) port->set_base_address(uint16_t(l.base));
    else if (l.lpt == 1) port->set_base_address(0x378);
    if (l.frequency) port->set_frequency(l.frequency);
    std::string why;
    // The text in why is not passed on; a family that cannot be made leaves its port without a
    // unit.
    std::shared_ptr<family> f = l.unit.empty() ? nullptr : make_family(l, why);
    auto model = std::dynamic_pointer_cast<unit_model>(f);
    uint32_t step = l.step;
    // Needs the frequency set above. With no step given, or 0, the counter advances by the model's
    // own conversion time: 50 us at 2000000 counts a second gives 100. The product is made in 64
    // bits before the division.
    if (model && l.mode == counter_mode::stepped && !l.step && !l.read_step)
      step = uint32_t(uint64_t(model->conversion_us()) * port->frequency() / 1000000u);
    port->set_counter(l.mode, l.start, step, l.read_step);
    port->set_pipelined(l.pipelined);
    // attach sets the pipelining again from the model, so the line's own setting lasts only for
    // other families and empty ports.
    if (model) unit_model::attach(*port, model);
    else if (f) port->plug(f);
    if (f) s.units[l.lpt] = f;
  }
  s.events = p.events;
  state* st = &s;  // the simulation stops the thread before its state goes
  s.events_thread.start(s.events, [st](const event_line& e) {
    std::lock_guard<std::mutex> g(st->m);
    auto port = st->b->port(e.lpt);
    if (e.action == "unplug") port->plug(nullptr);
    else if (e.action == "plug") port->plug(st->units[e.lpt]);
    else if (e.action == "gone") port->set_gone(true);
    else if (e.action == "back") port->set_gone(false);
    else if (e.action == "silent")
      if (auto m = std::dynamic_pointer_cast<unit_model>(st->units[e.lpt])) m->set_answering(!e.on);
  });
  return sim;
}

simulation::~simulation() {
  // s_ is still null if an exception leaves start before the state is made.
  if (s_) s_->events_thread.stop();
}

bool simulation::wait_for_events(uint32_t timeout_ms) {
  return s_->events_thread.wait(timeout_ms);
}

}  // namespace sim::parallel
