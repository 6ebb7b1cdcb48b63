// The simulation file of a run (TARVEL_SIM): one text file that attaches
// device models to a normal run, with timed events. Line based; '#' starts a
// comment; words are separated by blanks; numbers are decimal or 0x-hex.
//
//   usb NAME [kernel|generic] [vid=N] pid=N [rel=N] [serial=TEXT]
//       [model=plain|stm32|fx2|orrin|zibel|ppadapter|usbebbla|corvo|wolde|telva1002]
//       [version=A.B.C.D] [page=1024|2048] [variant=N] [level=N] [sot=N] [sorh=N] [sensor1=OHMS] [sensor2=OHMS]
//       [sensor3=OHMS] [eeprom=good|bad] [family=NAME [FAMILY WORDS...]]
//   at MS NAME detach | at MS NAME attach | at MS NAME silent on|off
//
// A `usb` line attaches a unit to the simulated bus when the run starts
// (kernel-driver binding unless `generic`); an stm32 model answers the
// version command and runs its bootloader (page size `page`), an fx2 model
// shows the FX2's unconfigured identity until its RAM image is loaded and
// then comes back as vid/pid/rel; a zibel model is a humidity probe (an
// FX2 unit) whose measurements read the raw values sot and sorh; an orrin
// model is a current Telva/Orrin unit of `variant` (an STM32 unit; its
// serial goes into its EEPROM); a ppadapter model (the parallel-port
// adapter, or a USB unit on its protocol) carries the parallel-port
// converter family `family`; the words after `family=` are the family's
// (sim/usb/parport_families.h); a usbebbla model is a USB Ebbla unit (an
// STM32 unit with 2048-byte pages, firmware 1.1.0.0 unless `version` says
// otherwise) whose serial (at most 9 characters) goes into its EEPROM
// record, whose sockets 1 to 3 hold sensors identified by resistors of
// sensorN ohms (none without the key), whose EEPROM checksum is wrong with
// eeprom=bad, and whose hardware channels other than the identification
// lines read level x c when `level` is given; a corvo or wolde model is
// that logger (sim/usb/corvo_unit.h); a telva1002 model is the older USB
// Telva unit (product 0x1002 without pid=, sim/usb/telva_older_unit.h)
// whose serial (at most 10 characters) goes into its EEPROM, whose
// EEPROM variant code is `variant` (0 TelvaA unless given, 1 TelvaB, any
// other code as given), whose check word is wrong with eeprom=bad and
// whose channel c reads level x c when `level` is given. An `at` line runs its event
// MS milliseconds after the start. Other families of device models add their
// own leading words to the same file: their lines, and events for units
// that no `usb` line names, are left to them.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/usb/sim_usb.h"

namespace sim::usb {

struct sim_unit_line {
  std::string name;
  bool generic = false;
  uint16_t vendor = 0;
  uint16_t product = 0;
  uint16_t release = 1;
  std::string serial;
  std::string model = "plain";
  std::array<uint8_t, 4> version{1, 0, 0, 0};
  uint32_t page = 1024;
  uint8_t variant = 4;  // model=orrin: 3 or 4; model=telva1002: its EEPROM's variant code
  uint16_t level = 0;  // model=orrin: channel c reads level x c (0: the moving signal)
  int32_t level_wide = 0;  // model=corvo|wolde: input c reads level x c (0: the product's default)
  int16_t sot = 7000, sorh = 1500;  // model=zibel: its raw temperature and humidity
  std::string family;                // model=ppadapter: the converter family behind it
  std::vector<std::string> family_words;
  std::array<uint32_t, 3> sensors{};  // model=usbebbla: the sockets' resistors in ohms (0: none)
  bool bad_eeprom = false;            // model=usbebbla: its EEPROM checksum is wrong
  bool have_version = false;          // `version` was given
  bool have_variant = false;          // `variant` was given
};

struct sim_event_line {
  uint32_t at_ms = 0;
  std::string action;  // detach, attach, silent
  std::string name;
  bool on = true;
};

struct sim_plan {
  std::vector<sim_unit_line> units;
  std::vector<sim_event_line> events;
};

// Reads a simulation text; false with a text naming the line when a line
// is not understood (nothing is attached then).
bool parse_sim_text(const std::string& text, sim_plan& plan, std::string& error);

// A running simulation: the bus it installed, its units and the thread of
// its timed events.
class simulation {
 public:
  ~simulation();
  // Installs a bus with the plan's units and starts its events.
  static std::unique_ptr<simulation> start(const sim_plan& plan);
  std::shared_ptr<bus> the_bus() const { return bus_; }
  std::shared_ptr<unit> unit_named(const std::string& name) const;
  // Waits until every event has run (at most `timeout_ms`); true when they have.
  bool wait_for_events(uint32_t timeout_ms);

 private:
  struct state;
  std::shared_ptr<state> s_;
  std::shared_ptr<bus> bus_;
};

}  // namespace sim::usb
