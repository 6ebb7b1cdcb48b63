/*
 * Turns a simulation text into a plan, then the plan into units on a simulated USB bus with timed
 * events. parse_sim_text() checks the usb and at lines and fills a sim_plan; simulation::start()
 * builds a behaviour and a configuration for each unit, attaches them, and only then starts the
 * event thread. The simulation keeps behaviours and configurations by name, so a detached unit can
 * come back with the same ones. The mutex in its state guards the unit map once that thread runs.
 */
#include "sim/usb/sim_file.h"

#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/clock/clock.h"
#include "platform/project_constants.h"
#include "platform/sync/sync.h"
#include "sim/parallel/families/families.h"
#include "sim/parallel/families/telva.h"
#include "sim/simulation.h"
#include "sim/usb/corvo_unit.h"
#include "sim/usb/firmware_units.h"
#include "sim/usb/parport_adapter.h"
#include "sim/usb/parport_families.h"
#include "sim/usb/telva_older_unit.h"
#include "sim/usb/telva_unit.h"
#include "sim/usb/usbebbla_unit.h"
#include "sim/usb/zibel_unit.h"

namespace sim::usb {

namespace pc = platform::constants;
namespace pk = platform::clock;

using sim::number;
using sim::version_text;

namespace {

// `level`: channel c reads level x c (0 keeps the unit's moving signal).
void steady_level(sampling_unit& m, uint16_t level) {
  // The largest level the parser lets through for these models, 255, gives 4080 on channel 16,
  // which still fits the 12 bits a sample keeps.
  if (level) m.set_signal([level](int ch, uint64_t) { return uint16_t(level * ch); });
}

// Attaches a unit; the models that stream to the unit they run on are
// bound to it.
std::shared_ptr<unit> attach_model(bus& b, const unit_config& cfg, const std::shared_ptr<behaviour>& m) {
  // These two attach through their own functions and do not use cfg; the remaining models, and a
  // null behaviour, take the plain path.
  if (auto pp = std::dynamic_pointer_cast<ppadapter>(m)) return ppadapter::attach(b, pp);
  if (auto older = std::dynamic_pointer_cast<telva_older_unit>(m)) return telva_older_unit::attach(b, older);
  return b.attach(cfg, m);
}

}  // namespace

// Works in two passes: usb lines are handled as they are read, at lines are kept until all units
// are known, so an event may stand above its unit. On failure the plan is left empty and error
// names the line.
bool parse_sim_text(const std::string& text, sim_plan& plan, std::string& error) {
  plan = sim_plan{};
  error.clear();
  std::stringstream lines(text);
  std::string line;
  int number_of_line = 0;
  std::vector<std::pair<int, std::vector<std::string>>> at_lines;
  auto fail = [&](const std::string& why) {
    error = "simulation file line " + std::to_string(number_of_line) + ": " + why;
    plan = sim_plan{};
    return false;
  };
  while (std::getline(lines, line)) {
    ++number_of_line;
    std::vector<std::string> w = line_words(line);
    if (w.empty()) continue;
    if (w[0] == "usb") {
      if (w.size() < 2) return fail("a unit needs a name");
      sim_unit_line u;
      u.name = w[1];
      u.vendor = pc::usb_vendor_id;
      // Names must be unique because events and the simulation's maps find units by name.
      for (const auto& existing : plan.units)
        if (existing.name == u.name) return fail("a second unit named " + u.name);
      bool have_product = false;
      for (size_t i = 2; i < w.size(); ++i) {
        const std::string& word = w[i];
        // Tested before the family check, so these two words are taken here even after family= and
        // never reach the family.
        if (word == "kernel" || word == "generic") {
          u.generic = word == "generic";
          continue;
        }
        // From family= on, the other words belong to the family, so pid=, model= and the like must
        // come before it.
        if (!u.family.empty()) {
          u.family_words.push_back(word);  // the family's own, checked below
          continue;
        }
        const size_t eq = word.find('=');
        if (eq == std::string::npos) return fail("not understood: " + word);
        // Splits at the first equals sign, so the value may contain more of them: serial=A=B gives
        // the serial A=B.
        const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
        uint64_t n = 0;
        if (key == "vid" || key == "pid" || key == "rel") {
          if (!number(value, 0xFFFF, n)) return fail("not a 16-bit number: " + word);
          (key == "vid" ? u.vendor : key == "pid" ? u.product : u.release) = uint16_t(n);
          if (key == "pid") have_product = true;
        } else if (key == "serial") {
          if (value.empty() || value.size() > 126) return fail("a serial of 1 to 126 characters: " + word);
          u.serial = value;
        } else if (key == "model") {
          if (value != "plain" && value != "stm32" && value != "fx2" && value != "orrin" && value != "ppadapter" &&
              value != "zibel" && value != "usbebbla" && value != "corvo" && value != "wolde" &&
              value != "telva1002")
            return fail("no such model: " + value);
          u.model = value;
        } else if (key == "version") {
          if (!version_text(value, u.version)) return fail("not a version a.b.c.d: " + value);
          u.have_version = true;
        } else if (key == "sensor1" || key == "sensor2" || key == "sensor3") {
          if (!number(value, 10000000, n) || n < 1) return fail("a resistor of 1 to 10000000 ohms: " + word);
          // The digit picks the slot: sensor3 goes to index 2.
          u.sensors[size_t(key[6] - '1')] = uint32_t(n);
        } else if (key == "eeprom") {
          if (value != "good" && value != "bad") return fail("eeprom is good or bad: " + value);
          u.bad_eeprom = value == "bad";
        } else if (key == "variant") {
          // Checked below: the older Telva unit takes any EEPROM code.
          if (!number(value, 255, n)) return fail("variant is 3 or 4: " + value);
          u.variant = uint8_t(n);
          u.have_variant = true;
        } else if (key == "level") {
          // A logger's level is in its own counts (checked below).
          if (!number(value, 134217727, n) || n < 1) return fail("level is 1 to 255: " + value);
          // Kept twice: level=70000 is stored as 65535 here and as 70000 in level_wide. Without
          // the clamp 65536 would wrap to 0, which means no level was given.
          u.level = uint16_t(std::min<uint64_t>(n, 0xFFFF));
          u.level_wide = int32_t(n);
        } else if (key == "sot" || key == "sorh") {
          char* end = nullptr;
          const long v = std::strtol(value.c_str(), &end, 0);
          // Base 0 also accepts hexadecimal, so -0x10 reads as -16. The test on end rejects
          // trailing characters, as in 12x.
          if (value.empty() || *end || v < -32768 || v > 32767) return fail("a signed 16-bit number: " + word);
          (key == "sot" ? u.sot : u.sorh) = int16_t(v);
        } else if (key == "page") {
          if (!number(value, 4096, n) || (n != 1024 && n != 2048)) return fail("page is 1024 or 2048: " + value);
          u.page = uint32_t(n);
        } else if (key == "family") {
          if (value.empty()) return fail("family= needs a name");
          u.family = value;
        } else {
          return fail("not understood: " + word);
        }
      }
      // These checks wait for the end of the line because model= may follow the words whose limits
      // depend on it.
      const bool logger = u.model == "corvo" || u.model == "wolde";
      const bool older_telva = u.model == "telva1002";
      if (!have_product && !logger && !older_telva) return fail("a unit needs pid=");
      if (u.have_variant && !older_telva && (u.variant < 3 || u.variant > 4))
        return fail("variant is 3 or 4: " + std::to_string(u.variant));
      if (older_telva && u.serial.size() > 10) return fail("an older Telva serial is at most 10 characters");
      // The loggers and the older Telva unit have fixed product ids, which replace a pid= on the
      // line.
      if (logger)
        u.product = u.model == "wolde" ? pc::usb_pid_wolde : pc::usb_pid_corvo;
      else if (older_telva)
        u.product = pc::usb_pid_telva_older;
      else if (u.level_wide > 255)
        return fail("level is 1 to 255: " + std::to_string(u.level_wide));
      if (!u.family.empty()) {
        if (u.model != "ppadapter") return fail("family= needs model=ppadapter");
        std::string why;
        // Built only to learn whether the family accepts its words; the result is dropped, and
        // start() makes the unit's model anew.
        if (!make_pp_family(u.family, u.family_words, why)) return fail(why);
      }
      plan.units.push_back(u);
    } else if (w[0] == "at") {
      at_lines.emplace_back(number_of_line, std::move(w));
    }
    // Lines of other families are theirs.
  }
  // at MS TARGET EVENT [ARGS]; events of other families' units are theirs.
  for (auto& [line_number, w] : at_lines) {
    // Restores the line's own number, as fail() reports number_of_line and the first pass left it
    // at the last line.
    number_of_line = line_number;
    {
      sim_event_line e;
      uint64_t n = 0;
      // The time and the word count are checked before the name, so a malformed at line fails even
      // when its unit is not in the plan.
      if (w.size() < 4 || !number(w[1], 0x7FFFFFFF, n)) return fail("at MS TARGET EVENT [ARGS]");
      e.at_ms = uint32_t(n);
      e.name = w[2];
      e.action = w[3];
      bool known = false;
      for (const auto& u : plan.units) known = known || u.name == e.name;
      // An unknown name is skipped without an error, so a misspelt unit name silently drops its
      // event.
      if (!known) continue;
      if (e.action == "silent") {
        if (w.size() != 5 || (w[4] != "on" && w[4] != "off")) return fail("NAME silent on|off");
        e.on = w[4] == "on";
      } else if ((e.action != "detach" && e.action != "attach") || w.size() != 4) {
        return fail("no such event: " + e.action);
      }
      plan.events.push_back(e);
    }
  }
  return true;
}

// configs and behaviours are filled before the event thread starts and stay for the whole run. A
// null entry in units means the unit is detached, not unknown.
struct simulation::state {
  std::mutex m;
  std::map<std::string, std::shared_ptr<unit>> units;
  std::map<std::string, unit_config> configs;
  std::map<std::string, std::shared_ptr<behaviour>> behaviours;
  std::vector<sim_event_line> events;
  std::shared_ptr<bus> b;
  event_thread events_thread;
};

// Units are attached in plan order and without the lock, since no other thread can reach the state
// yet.
std::unique_ptr<simulation> simulation::start(const sim_plan& plan) {
  auto sim = std::unique_ptr<simulation>(new simulation);
  sim->bus_ = bus::install();
  sim->s_ = std::make_shared<state>();
  state& s = *sim->s_;
  s.b = sim->bus_;
  for (const sim_unit_line& u : plan.units) {
    unit_config cfg = make_unit(u.vendor, u.product, u.release, u.serial);
    cfg.bound = u.generic ? binding::generic : binding::kernel;
    // A model with no branch below, such as plain, keeps this null and goes on the bus with the
    // configuration made from the line alone.
    std::shared_ptr<behaviour> b;
    if (u.model == "orrin") {
      telva_unit::options o;
      o.variant = u.variant;
      if (!u.serial.empty()) o.serial = u.serial.substr(0, 9);
      o.generic = u.generic;
      o.version = u.version;
      auto m = std::make_shared<telva_unit>(o);
      steady_level(*m, u.level);
      // The model's own configuration replaces the one made above; the line's vid, pid and rel are
      // not passed to it.
      cfg = m->application_config();
      b = m;
    } else if (u.model == "usbebbla") {
      usbebbla_unit::options o;
      // Both assignments belong to the if: the calibration data gets at most nine characters, the
      // USB serial the whole text.
      if (!u.serial.empty()) o.cal.serial = u.serial.substr(0, 9), o.usb_serial = u.serial;
      o.generic = u.generic;
      if (u.have_version) o.version = u.version;
      o.sensors = u.sensors;
      o.bad_checksum = u.bad_eeprom;
      auto m = std::make_shared<usbebbla_unit>(o);
      steady_level(*m, u.level);
      cfg = m->application_config();
      b = m;
    } else if (u.model == "corvo" || u.model == "wolde") {
      // A Corvo or Wolde logger (its product id is its own); its input c
      // reads `level` x c (in the product's counts) and the firmware is
      // what the drivers want unless `version` says otherwise.
      corvo_logger::options o;
      o.kind = u.model == "wolde" ? logger_kind::wolde : logger_kind::corvo;
      if (!u.serial.empty()) o.serial = u.serial.substr(0, 10);
      // The wide value, because a logger's level may exceed 16 bits.
      o.level = u.level_wide;
      const auto wanted = product_of(o.kind).firmware;
      auto m = std::make_shared<corvo_unit>(std::make_shared<corvo_logger>(o),
                                            u.have_version ? u.version : wanted, u.generic);
      cfg = m->application_config();
      b = m;
    } else if (u.model == "stm32") {
      stm32_unit::settings st;
      st.product = u.product;
      st.serial = u.serial.empty() ? "AB123B01" : u.serial;
      st.generic = u.generic;
      st.version = u.version;
      st.page_size = u.page;
      auto m = std::make_shared<stm32_unit>(st);
      // rel=2 puts the unit on the bus in its bootloader; other releases start the application.
      cfg = u.release == 2 ? m->bootloader_config() : m->application_config();
      b = m;
    } else if (u.model == "zibel") {
      zibel_unit::settings z;
      if (!u.serial.empty()) z.serial = u.serial.substr(0, 9);
      // Only rel=0x100 selects that revision; other values, also when none is given, end up as
      // 0x200 unless the default is 0x100.
      z.revision = u.release == 0x100 ? 0x100 : 0x200;
      z.generic = u.generic;
      z.sot = u.sot;
      z.sorh = u.sorh;
      auto m = std::make_shared<zibel_unit>(z);
      cfg = m->unconfigured_config();
      b = m;
    } else if (u.model == "fx2") {
      // This unit joins the bus unconfigured, without pipes, while the configuration from the line
      // goes to the behaviour as its second one. Binding and instance are copied so both describe
      // the same device. The behaviour must be made before cfg is overwritten below.
      unit_config unconfigured = make_unit(0x04B4, 0x8613, 0x0001);
      unconfigured.iface.pipes.clear();
      unconfigured.bound = cfg.bound;
      unconfigured.instance = cfg.instance;
      b = std::make_shared<fx2_unit>(unconfigured, cfg);
      cfg = unconfigured;
    } else if (u.model == "telva1002") {
      // The older USB Telva unit: its serial goes into its EEPROM, `variant`
      // is its EEPROM's variant code (0 unless given), eeprom=bad spoils its
      // check word and channel c reads level x c when `level` is given.
      telva_older_unit::options o;
      o.variant_code = u.have_variant ? u.variant : 0;
      if (!u.serial.empty()) o.serial = u.serial;
      o.release = u.release;
      o.bad_checksum = u.bad_eeprom;
      auto m = std::make_shared<telva_older_unit>(o);
      if (u.level) m->set_signal([level = u.level](int ch, uint64_t) { return int32_t(level * ch); });
      cfg = m->config();
      b = m;
    } else if (u.model == "ppadapter") {
      // The parallel-port adapter (pid 0x0100) or a USB unit on its protocol
      // (0x1002, 0x1004), running the firmware release `rel`.
      ppadapter::options po;
      po.product = u.product;
      po.release = u.release;
      po.serial = u.serial;
      auto m = std::make_shared<ppadapter>(po);
      if (!u.family.empty()) {
        std::string why;
        auto model = sim::parallel::make_unit_model(u.family, u.family_words, why);
        auto telva = std::dynamic_pointer_cast<sim::parallel::telva_unit>(model);
        // Needs both a Telva family and the matching product id; other combinations get no stored
        // block. The flag is set before the model is wrapped for the adapter.
        if (telva && po.product == ppadapter_ids::usb_telva) {
          telva->set_usb(true);
          m->set_stored_block(ppadapter::make_stored_block(
              telva->variant() != sim::parallel::telva_variant::ten_bit, "QL000001", "V1.00"));
        }
        m->set_family(behind_adapter(model));
      }
      cfg = m->config();
      b = m;
    }
    // Saved for the attach event, which has only the unit's name to work from.
    s.configs[u.name] = cfg;
    s.behaviours[u.name] = b;
    s.units[u.name] = attach_model(*sim->bus_, cfg, b);
  }
  s.events = plan.events;
  state* st = &s;  // the simulation stops the thread before its state goes
  // Started last, because the callback reads the maps that the loop above fills without locking.
  s.events_thread.start(s.events, [st](const sim_event_line& e) {
    std::lock_guard<std::mutex> g(st->m);
    // The reference lets the branches below change the map entry itself. Each tests whether the
    // unit is present, so a second detach, or a silent while detached, does nothing.
    std::shared_ptr<unit>& u = st->units[e.name];
    if (e.action == "detach" && u) {
      st->b->detach(u);
      u.reset();
    } else if (e.action == "attach" && !u) {
      // The same behaviour object is used again, so what it holds survives the unplugging.
      u = attach_model(*st->b, st->configs[e.name], st->behaviours[e.name]);
    } else if (e.action == "silent" && u) {
      u->silence(platform::constants::usb_ep_reply_in, e.on);
      u->silence(platform::constants::usb_ep_data_in, e.on);
      // These two are also told directly, besides the silenced pipes of the unit they run on.
      if (auto pp = std::dynamic_pointer_cast<ppadapter>(st->behaviours[e.name])) pp->silent(e.on);
      if (auto older = std::dynamic_pointer_cast<telva_older_unit>(st->behaviours[e.name])) older->silent(e.on);
    }
  });
  return sim;
}

// The callback holds a bare pointer to the state, so the thread has to end before the members are
// destroyed. s_ is still empty if start() leaves by an exception before creating it.
simulation::~simulation() {
  if (s_) s_->events_thread.stop();
}

// Returns null for an unknown name and also for a unit that is detached at the moment. After an
// attach event the entry holds the newly attached unit, so a pointer fetched earlier should be
// looked up again.
std::shared_ptr<unit> simulation::unit_named(const std::string& name) const {
  std::lock_guard<std::mutex> g(s_->m);
  auto it = s_->units.find(name);
  return it == s_->units.end() ? nullptr : it->second;
}

// Does not take the state's mutex, since the event callback needs it to make progress while the
// caller waits.
bool simulation::wait_for_events(uint32_t timeout_ms) {
  return s_->events_thread.wait(timeout_ms);
}

}  // namespace sim::usb
