/*
 * Answers conversion requests for fourteen channels of a 12-bit unit that also has two sensor
 * sockets, a digital output and an LED. On the port, written() records the outputs and convert()
 * compares each request with them; behind the adapter the outputs arrive with every command in
 * adapter_reading(). Each path has its own code table to find the channel, and both end in take().
 * The public methods that touch the state lock m_; the protected overrides do not lock it
 * themselves.
 */
#include "sim/parallel/families/ebbla.h"

namespace sim::parallel {

namespace {
// A code's position is its channel, counted from 1, so the order matters. The tables differ: 0x10
// is channel 2 here and channel 6 behind the adapter. 0x00 is a real code, channel 7 in both.
const uint8_t lpt_codes[] = {0xE0, 0x10, 0x90, 0x50, 0x60, 0x80, 0x00, 0xA0, 0xC0, 0x20, 0x40, 0xD0, 0x30, 0xB0};
const uint8_t adapter_codes[] = {0x70, 0x80, 0x90, 0xA0, 0x60, 0x10, 0x00, 0x50, 0x30, 0x40, 0x20, 0xB0, 0xC0, 0xD0};

template <size_t N>
int find(const uint8_t (&t)[N], uint8_t code) {
  for (size_t i = 0; i < N; ++i)
    if (t[i] == code) return int(i) + 1;
  // Channels start at 1, so 0 can mean that no channel has this code.
  return 0;
}
}  // namespace

ebbla_unit::ebbla_unit() = default;

void ebbla_unit::plug_sensor(int socket, int32_t kilohms) {
  std::lock_guard<std::mutex> g(m_);
  if (socket == 1 || socket == 2) sockets_[socket - 1] = kilohms < 0 ? nothing_plugged : kilohms;
}

int32_t ebbla_unit::sensor(int socket) const {
  std::lock_guard<std::mutex> g(m_);
  return socket == 1 || socket == 2 ? sockets_[socket - 1] : nothing_plugged;
}

bool ebbla_unit::digital_output() const {
  std::lock_guard<std::mutex> g(m_);
  return do_;
}

bool ebbla_unit::led() const {
  std::lock_guard<std::mutex> g(m_);
  return led_;
}

int ebbla_unit::lpt_channel(uint8_t code) { return find(lpt_codes, code); }
int ebbla_unit::adapter_channel(uint8_t code) { return find(adapter_codes, code); }

uint16_t ebbla_unit::detect_reading(int32_t kilohms) {
  if (kilohms < 0) return 4095;
  const uint64_t r = uint64_t(kilohms);
  // 4095 x r / (r + 100) rounded up, as a divider with 100 kilohms: 0 gives 0, 100 gives 2047.5
  // and so 2048. The product needs 64 bits for large resistances.
  return uint16_t((4095 * r + r + 99) / (r + 100));
}

void ebbla_unit::written(int reg, uint8_t value) {
  if (reg == 0) {
    if (value != 0xCE && value != 0xCF)
      complain("data register " + hex(value) + " is neither 0xCE nor 0xCF (the digital output)");
    // Any value but 0xCF counts as off, including one just complained about.
    do_ = value == 0xCF;
    do_known_ = true;
  } else if (value == 4 || value == 6) {
    led_ = value == 4;
  } else {
    complain("control register " + hex(value) + " is neither 4 (LED on) nor 6 (off)");
  }
}

uint16_t ebbla_unit::convert(uint32_t code, const uint8_t control[3]) {
  if (code != pp::IOCTL_PORT_CONVERT_EBBLA) {
    complain("conversion request " + hex(code) + " is not an Ebbla conversion");
    return 0xFFFF;
  }
  // Until the first data write the output's state is unknown, and either 0 or 1 is accepted. A
  // mismatch is only reported; the conversion goes on.
  if (control[1] > 1 || (do_known_ && (control[1] == 1) != do_))
    complain("output byte " + hex(control[1]) + " is not the digital output as last written");
  if (control[2] != 0) complain("control byte " + hex(control[2]) + " at offset 4 is not 0");
  const int channel = lpt_channel(control[0]);
  if (!channel) {
    complain("multiplexer code " + hex(control[0]) + " names no channel");
    return 0xFFFF;
  }
  return take(channel, 4095);
}

int32_t ebbla_unit::adapter_reading(uint8_t code, uint8_t outputs, uint8_t variant) {
  std::lock_guard<std::mutex> g(m_);
  // The outputs are taken over first, so they change even when the unit does not answer or the
  // code names no channel.
  do_ = (outputs & 1) != 0;
  led_ = (outputs & 2) != 0;
  if (variant != 2) complain("adapter command byte 1 is " + std::to_string(int(variant) - 1) + ", not 1");
  // 0x3FFF lies above 4095, so it cannot be mistaken for a reading.
  if (!is_answering()) return 0x3FFF;
  const int channel = adapter_channel(code);
  if (!channel) {
    complain("adapter code " + hex(code) + " names no channel");
    return 0x3FFF;
  }
  return take(channel, 4095);
}

uint16_t ebbla_unit::default_level(int channel) const {
  switch (channel) {
    case 8: return 1000;
    case 9: return 3000;
    case 10: return detect_reading(sockets_[0]);
    case 11: return detect_reading(sockets_[1]);
    case 12: return 2047;
    case 13: return 1024;
    case 14: return 3071;
  }
  // Channels 1 to 7 read 400 to 2800 in steps of 400, so a mixed-up channel shows in its reading.
  return uint16_t(channel * 400);
}

bool ebbla_unit::option(const std::string& key, const std::string& value, bool flag, std::string& error) {
  // An unknown key returns false without touching the error text; a bad value for a known key sets
  // it below.
  if (flag || (key != "ext1" && key != "ext2")) return false;
  uint32_t kohm = 0;
  if (value == "none") {
    sockets_[key == "ext1" ? 0 : 1] = nothing_plugged;
  } else if (option_number(value, 100000, kohm)) {
    sockets_[key == "ext1" ? 0 : 1] = int32_t(kohm);
  } else {
    return error = key + " is a resistor in kilohms or none: " + value, false;
  }
  return true;
}

}  // namespace sim::parallel
