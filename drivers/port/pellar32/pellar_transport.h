// The three ways to a Pellar unit behind one interface: the Pellar kernel
// driver's requests (port kind 2), the USB adapter with the driver's own
// firmware and packet commands (port kind 0), and the direct port protocol
// of the older Windows family (port kind 1, pellar_direct.h). Each operation is one dispatch step of the
// driver; the values a start carries come from the run computations.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "drivers/port/pellar32/pellar_calc.h"
#include "platform/parport/pellar.h"

namespace pellar {

enum port_kind : uint8_t { kind_adapter = 0, kind_direct = 1, kind_kernel = 2 };

// Statuses of a unit (its line-1 texts are the driver's).
enum status : int16_t {
  status_open = 0,
  status_no_device = 1,
  status_bad_variant = 2,
  status_bad_hw_version = 3,
  status_configure_failed = 5,
  status_nvr_defaults = 6,
  status_no_unit = 7,
  status_no_vxd = 9,
  status_no_adapter = 11,
  status_adapter_not_set_up = 12,
  status_ets_failed = 13,
};

// The values a start carries (counts, or counter states on generation 1);
// the kernel driver's start block, whose base the transport fills in.
using start_block = platform::parport::pellar::start_block;

struct stop_result {
  uint32_t trigger = 0;  // the trigger position (a counter state on generation 1)
  uint16_t phase = 0;    // the ETS phase state
};

class transport {
 public:
  virtual ~transport() = default;
  // Opens the way to the unit; a status (0 when open).
  virtual int16_t open(int generation) = 0;
  virtual void close() = 0;
  virtual std::string driver_file() const = 0;
  virtual uint16_t driver_version() const = 0;
  virtual bool init(int flag) = 0;
  // The variant (255: no answer) and hardware version.
  virtual void identify(uint8_t& variant, uint8_t& hw_version) = 0;
  virtual bool configure(uint8_t variant, uint8_t generation, const std::vector<uint8_t>& bytes) = 0;
  virtual bool start(const start_block& b) = 0;
  virtual bool ready(uint8_t generation) = 0;
  virtual stop_result stop(uint8_t variant, uint8_t generation, bool rapid) = 0;
  // `words` raw words from a start position (a count, or a counter state
  // on generation 1); words that did not come stay 0.
  virtual bool read_block(uint8_t variant, uint8_t generation, uint32_t start, uint32_t words,
                          std::vector<uint32_t>& out) = 0;
  virtual bool read_nvr(nvr_bytes& out, uint8_t mode) = 0;
  // False when nothing was written.
  virtual bool write_nvr(const nvr_bytes& in, uint8_t mode) = 0;
  // `count` ETS phase states of starts with the block's values; false on a
  // failure. The default repeats start, ready (at most 10000 polls) and
  // stop: one full start dropped, then rapid ones.
  virtual bool ets_phases(start_block b, uint32_t count, std::vector<uint16_t>& out);
};

// The LPT base addresses the kernel driver's requests carry.
uint16_t lpt_base(int port);
std::unique_ptr<transport> make_kernel_transport(int port);
std::unique_ptr<transport> make_adapter_transport(int port);
std::unique_ptr<transport> make_direct_transport(int port);

}  // namespace pellar
