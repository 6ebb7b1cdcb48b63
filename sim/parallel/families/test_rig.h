// A test rig for the families' register models: a board installed as the
// platform's parallel-port back end with a model attached to LPT1 on a
// stepped counter, reached through the port kernel driver's requests of
// platform/parport as a driver reaches it.
#pragma once
#include <gtest/gtest.h>

#include <memory>

#include "platform/bytes/bytes.h"
#include "platform/parport/parport.h"
#include "sim/parallel/families/unit_model.h"
#include "sim/parallel/sim_parallel.h"

namespace sim::parallel::testing {

namespace pb = platform::bytes;

class lpt_rig {
 public:
  static constexpr uint16_t base = 0x378;
  // Counter steps: `per_conversion` counts a conversion, `per_read` a counter read.
  explicit lpt_rig(std::shared_ptr<unit_model> model, uint32_t per_conversion = 100, uint32_t per_read = 0)
      : model_(std::move(model)), board_(board::install()), port_(board_->port(1)) {
    port_->set_counter(counter_mode::stepped, 1000, per_conversion, per_read);
    unit_model::attach(*port_, model_);
    h_ = pp::open(pp::device_name(0));
  }
  ~lpt_rig() {
    pp::close(h_);
    board::uninstall();
  }
  lpt_rig(const lpt_rig&) = delete;
  lpt_rig& operator=(const lpt_rig&) = delete;

  // One conversion request (control bytes at offsets 2, 3 and 4): the
  // reading that came back, 0xFFFF... as the reply carries it; false from
  // `ok` when the request failed.
  uint16_t convert(uint32_t code, uint8_t b0, uint8_t b1 = 0, uint8_t b2 = 0, uint32_t* time = nullptr,
                   bool* ok = nullptr) {
    uint8_t r[8] = {};
    pb::put_u16(r, base);
    r[2] = b0;
    r[3] = b1;
    r[4] = b2;
    const bool done = pp::io_control(h_, code, r, 8, r, 8, nullptr);
    if (ok) *ok = done;
    if (time) *time = pb::get_u32(r);
    return pb::get_u16(r + 4);
  }
  // A byte to data (0), status (1) or control (2), and one read back.
  void write(int reg, uint8_t v) {
    uint8_t r[8] = {};
    pb::put_u16(r, uint16_t(base + reg));
    r[3] = v;
    ASSERT_TRUE(pp::io_control(h_, pp::IOCTL_PORT_WRITE_BYTE, r, 8, nullptr, 0, nullptr));
  }
  uint8_t read(int reg) {
    uint8_t r[8] = {};
    pb::put_u16(r, uint16_t(base + reg));
    EXPECT_TRUE(pp::io_control(h_, pp::IOCTL_PORT_READ_BYTE, r, 8, r, 8, nullptr));
    return r[0];
  }

  lpt_port& port() { return *port_; }
  board& the_board() { return *board_; }

 private:
  std::shared_ptr<unit_model> model_;
  std::shared_ptr<board> board_;
  std::shared_ptr<lpt_port> port_;
  pp::handle h_ = pp::invalid_handle;
};

}  // namespace sim::parallel::testing
