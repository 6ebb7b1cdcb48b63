// What every parallel-port driver library holds: its memory manager, its
// port access layer, its adapters with the family's rules, the LPT block
// collector, and the current unit; and the exports that only switch
// between an LPT port and an adapter (streaming, run, ready, stop, the
// unit-information lines).
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "drivers/port/common/adapter_unit.h"
#include "drivers/port/common/lpt_block.h"
#include "drivers/port/common/memmgr.h"
#include "drivers/port/common/parallel_port.h"

namespace port::parallel {

struct driver_core {
  driver_core(memmgr::build b, int32_t vxd_no_io_base_status, const adapter::usb_units::stream_policy& policy,
              const adapter::family_rules* rules)
      : mm(b), port(config{110, 0, vxd_no_io_base_status}), usb(mm, policy, rules), collector(port, mm) {}

  memmgr::manager mm;
  access port;
  adapter::usb_units usb;
  lpt::collector collector;
  int current = 0;  // the current unit's port
  bool open = false;

  static bool on_adapter(int port) { return port >= adapter::first_port && port < adapter::first_port + adapter::unit_count; }
  bool adapter_current() const { return open && on_adapter(current); }

  // On an adapter its collection; on LPT the collection runs in the
  // fetch call (ready at once, stop ends a collection another thread runs).
  int16_t streaming() const { return adapter_current() ? 1 : 0; }
  void run(int16_t values, int16_t method) {
    if (adapter_current() && values > 0) usb.usb_run(uint32_t(values), method);
  }
  int16_t ready() { return adapter_current() ? (usb.ready() ? 1 : 0) : 1; }
  void stop() {
    if (adapter_current()) usb.stop();
    else lpt::collector::stop_all();
  }

  // The unit-information export with the driver's version lines, its
  // line 1 of an LPT port and whether that port's unit is found.
  int16_t info(char* text, int16_t length, int16_t line, int16_t port_number, const char* version_line,
               const char* usb_version_line, std::function<std::string(int)> line_one, std::function<bool(int)> found,
               uint32_t samples_per_second) {
    info_lines lines;
    lines.version_line = version_line;
    lines.usb_version_line = usb_version_line;
    lines.adapter_info = [this](char* t, int n, int l, int p) { return usb.usb_get_unit_info(t, n, l, p); };
    lines.line_one = std::move(line_one);
    lines.found = std::move(found);
    lines.samples_per_second = samples_per_second;
    return int16_t(unit_info(port, lines, text, length, line, port_number));
  }
};

}  // namespace port::parallel
