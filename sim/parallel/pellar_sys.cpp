/*
 * Performs one driver request at a time on whatever unit the port holds at that moment. Each
 * request passes through the same steps: find the unit, drop it if the base address does not
 * match, let the switch build a reply, then fit that reply to the caller's output at a single
 * exit. The version request and unknown codes leave before that exit.
 */
#include "sim/parallel/pellar_sys.h"

#include <algorithm>
#include <cstring>

#include "platform/bytes/bytes.h"
#include "sim/parallel/families/pellar.h"

namespace sim::parallel {

namespace pb = platform::bytes;

pellar_sys::pellar_sys(board& b, std::shared_ptr<lpt_port> port) : board_(b), port_(std::move(port)) {}

bool pellar_sys::request(uint32_t code, const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t out_len,
                         uint32_t& returned, uint32_t& error) {
  returned = 0;
  error = 0;
  // Answered before in is read or the port is looked at, so it needs neither a base address nor a
  // unit.
  if (code == pp::IOCTL_PELLAR_GET_VERSION) {
    pb::put_u16(out, board_.pellar_version());
    returned = ppl::version_out;
    return true;
  }
  const uint16_t base = pb::get_u16(in);
  // Looked up for each request so that plugging and unplugging take effect; the shared pointer
  // keeps the unit alive until the request ends.
  auto unit = std::dynamic_pointer_cast<pellar_unit>(port_->unit());
  const uint16_t port_base = port_->base_address();
  if (unit && base != port_base) {
    // The kernel driver would drive the registers of another address (or
    // of a port that has gone).
    if (port_base)
      unit->note("a request for the port at " + hex(base) + " reached the unit on the port at " + hex(port_base));
    unit = nullptr;
  }
  // READY carries its generation at an offset of its own; the other requests that use one have it
  // in byte 3.
  const uint8_t generation = code == pp::IOCTL_PELLAR_READY ? in[ppl::ready_generation_offset] : in[3];
  const uint8_t variant = in_len > 2 ? in[2] : 0;

  // Built apart from out, so the request's fields stay readable even if in and out are the same
  // buffer.
  std::vector<uint8_t> reply;
  auto flag = [&](bool on) {
    reply.assign(2, 0);
    pb::put_u16(reply.data(), on ? 1 : 0);
  };
  switch (code) {
    case pp::IOCTL_PELLAR_INIT:
      flag(unit && unit->init(pb::get_u16(in + ppl::init_flag_offset)));
      break;
    case pp::IOCTL_PELLAR_IDENTIFY: {
      reply.assign(ppl::identify_out, 0);
      ppl::encode(unit ? unit->identify() : ppl::identify_reply{7, 255, 255}, reply.data());
      break;
    }
    case pp::IOCTL_PELLAR_READ_NVR: {
      const uint32_t length = pb::get_u16(in + ppl::read_nvr_length_offset);
      const uint8_t mode = in[ppl::read_nvr_mode_offset];
      reply = unit ? unit->read_nvr(length, mode) : std::vector<uint8_t>(length, 0xFF);
      break;
    }
    case pp::IOCTL_PELLAR_WRITE_NVR: {
      const uint32_t length = in[ppl::write_nvr_length_offset];
      const uint8_t mode = in[ppl::write_nvr_mode_offset];
      reply.assign(ppl::write_nvr_out, 0);
      pb::put_u32(reply.data(), unit && unit->write_nvr(in + ppl::write_nvr_data_offset, length, mode) ? 1 : 0);
      break;
    }
    case pp::IOCTL_PELLAR_CONFIGURE:
      flag(unit && unit->configure(variant, generation, in + ppl::configure_header, in_len - ppl::configure_header));
      break;
    case pp::IOCTL_PELLAR_START:
      flag(unit && unit->start(ppl::decode_start(in)));
      break;
    case pp::IOCTL_PELLAR_READY:
      flag(unit && unit->ready());
      break;
    case pp::IOCTL_PELLAR_STOP: {
      reply.assign(ppl::stop_out, 0);
      const ppl::stop_reply none = generation ? ppl::stop_reply{0x1FFFF, 0x3FFF} : ppl::stop_reply{0x7FFF, 0};
      ppl::encode(unit ? unit->stop(variant, generation, in[ppl::stop_rapid_offset] != 0) : none, reply.data());
      break;
    }
    case pp::IOCTL_PELLAR_PREPARE_READ:
      flag(unit && unit->prepare_read(variant, generation, pb::get_u32(in + ppl::prepare_position_offset)));
      break;
    case pp::IOCTL_PELLAR_READ_DATA: {
      const uint32_t bps = pb::get_u32(in + ppl::read_data_bps_offset);
      // Whole samples only: 10 bytes of output with a bps of 4 give 2 samples, 8 bytes. A bps of 0
      // gives none and avoids the division. The unit's result then becomes the reply's length in
      // bytes.
      const size_t samples = bps ? out_len / bps : 0;
      reply.assign(samples * bps, 0xFF);
      if (unit) reply.resize(unit->read_data(variant, generation, bps, reply.data(), samples));
      break;
    }
    default:
      error = pp::error_invalid_parameter;
      return false;
  }
  const int delta = unit ? unit->take_length_fault() : 0;
  // The sum is signed so that a shortening fault stops at 0. A 2-byte reply with a fault of +3 and
  // room for 8 returns 5 bytes; with -1 it returns 1. The resize below only grows the reply, so
  // the copy stays inside it.
  const size_t n = size_t(std::clamp<int64_t>(int64_t(reply.size()) + delta, 0, out_len));
  reply.resize(std::max(n, reply.size()), 0);
  std::memcpy(out, reply.data(), n);
  returned = uint32_t(n);
  return true;
}

}  // namespace sim::parallel
