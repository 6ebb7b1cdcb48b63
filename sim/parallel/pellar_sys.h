// The Pellar family's kernel driver PELLAR.sys on the simulated board: the
// device object behind "\\.\PELLAR<n>" (platform/parport/pellar.h) for one
// LPT port, which performs each request on the Pellar unit plugged into
// that port (families/pellar.h) and lays its reply out as pellar.h gives
// it. The board gives one while its Pellar driver is installed
// (board::set_pellar_driver, default yes) and the port is there (base
// address not 0, not gone).
//
// A request whose base address is not the port's, or a port with no Pellar
// unit on it (nothing plugged, another family, or a unit that does not
// answer), is answered as an empty port answers the kernel driver's steps:
// identify result 7 with variant and hardware version 255, 0 as every flag
// (init, configure, start, ready, prepare), stop all ones (0x7FFF, or
// 0x1FFFF with phase 0x3FFF when the request names generation 1), 0xFF
// bytes for the calibration memory and the samples; a base that is not the
// port's is also a complaint of the unit on the port (unless the port has
// gone, base address 0, after the device was opened).
//
// Replies: GET_VERSION the board's Pellar driver version word; INIT,
// CONFIGURE, START, READY, PREPARE_READ a 16-bit flag (1 or 0); IDENTIFY,
// READ_NVR, STOP, READ_DATA as pellar.h lays them out; WRITE_NVR a 32-bit 1
// when the unit took the bytes, else 0. READ_DATA answers as many whole
// samples as the output holds. A unit's wrong-length fault makes the next
// reply that many bytes longer (zeros, as far as the output has room) or
// shorter.
#pragma once
#include <memory>

#include "platform/parport/pellar.h"
#include "sim/parallel/sim_parallel.h"

namespace sim::parallel {

class pellar_sys : public pp::pellar_device {
 public:
  // `b` outlives the device: the layer keeps the back end of every open
  // handle.
  pellar_sys(board& b, std::shared_ptr<lpt_port> port);
  bool request(uint32_t code, const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t out_len,
               uint32_t& returned, uint32_t& error) override;

 private:
  board& board_;
  std::shared_ptr<lpt_port> port_;
};

}  // namespace sim::parallel
