/*
 * Simulates multiplexed converters in four variants that differ in request, channel codes, scale
 * and register bytes. A port conversion turns its code into a 1-based channel through the
 * request's table, checks the settling and output bytes against remembered state, and then takes a
 * level if the unit accepts the request. The adapter path uses its own code tables and sets both
 * outputs from one byte. Public accessors lock m_, whereas the protected hooks and
 * full_scale_locked() use the members directly and rely on the caller for locking.
 */
#include "sim/parallel/families/telva.h"

#include <iterator>

namespace sim::parallel {

namespace {

// In the code tables a position is a channel number less one: 0x40 stands second here, so it names
// channel 2.
const uint8_t lpt_ten_bit[] = {0x00, 0x40, 0x20, 0x60, 0x10, 0x50, 0x30, 0x70, 0x08, 0x48, 0x28, 0x68, 0x18, 0x58};
const uint8_t lpt_twelve_bit[] = {0x50, 0x90, 0x10, 0xE0, 0x60, 0xA0, 0x20, 0xC0, 0x40, 0x80, 0x00, 0xD0, 0x30, 0xB0};
// The lookup covers only the first 22 entries, so 0x0D, which first appears as the 23rd, names no
// channel.
const uint8_t lpt_tesca[] = {0x02, 0x0C, 0x04, 0x08, 0x00, 0x09, 0x05, 0x01, 0x0E, 0x06, 0x0A, 0x02, 0x0C, 0x0A,
                             0x06, 0x0E, 0x01, 0x05, 0x09, 0x00, 0x08, 0x04, 0x0D, 0x03, 0x0B, 0x0D, 0x03, 0x0B};
const uint8_t adapter_ten_bit[] = {0x00, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60,
                                   0x70, 0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xD0};
const uint8_t adapter_twelve_bit[] = {0xA0, 0x90, 0x80, 0x70, 0x60, 0x50, 0x40,
                                      0x30, 0x20, 0x10, 0x00, 0xB0, 0xC0, 0xD0};
const uint8_t adapter_tesca[] = {0x40, 0x30, 0x20, 0x10, 0x00, 0x91, 0xA1, 0x81, 0x71, 0x61, 0x51,
                                 0x41, 0x31, 0x50, 0x60, 0x70, 0x80, 0xA0, 0x90, 0x01, 0x11, 0x21};
const uint8_t settling_table[] = {0x08, 0x08, 0x08, 0x08, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                                  0x10, 0x10, 0x10, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x10,
                                  0x10, 0x10, 0x08, 0x08, 0x08, 0x10, 0x10, 0x10};
constexpr int telva_channels = 14, tesca_channels = 22;

struct table {
  const uint8_t* codes;
  int size;
};

// Takes the length from the array type, so a table's size cannot drift from its contents.
template <size_t N>
table of(const uint8_t (&t)[N]) {
  return {t, int(N)};
}

table lpt_table(uint32_t request) {
  switch (request) {
    case pp::IOCTL_PORT_CONVERT_TELVA_B: return of(lpt_ten_bit);
    case pp::IOCTL_PORT_CONVERT_TELVA_A:
    case pp::IOCTL_PORT_CONVERT_EBBLA: return of(lpt_twelve_bit);
    case pp::IOCTL_PORT_CONVERT_TESCA: return {lpt_tesca, tesca_channels};
  }
  // A request without a table gets size 0 as well as null, so find() returns 0 without touching
  // the pointer.
  return {nullptr, 0};
}

// Returns the 1-based position of the first match, or 0 for none. On the Tesca, 0x02 stands at
// positions 1 and 12 and therefore always gives channel 1.
int find(const table& t, uint8_t code) {
  for (int i = 0; i < t.size; ++i)
    if (t.codes[i] == code) return i + 1;
  return 0;
}

const char* request_name(uint32_t request) {
  switch (request) {
    case pp::IOCTL_PORT_CONVERT_TELVA_A: return "TELVA_A";
    case pp::IOCTL_PORT_CONVERT_TELVA_B: return "TELVA_B";
    case pp::IOCTL_PORT_CONVERT_EBBLA: return "EBBLA";
    case pp::IOCTL_PORT_CONVERT_TESCA: return "TESCA";
    case pp::IOCTL_PORT_CONVERT_DRAVO: return "DRAVO";
    case pp::IOCTL_PORT_CONVERT_DRAVO_ADAPTER: return "DRAVO_ADAPTER";
    case pp::IOCTL_PORT_CONVERT_QUARN_A: return "QUARN_A";
    case pp::IOCTL_PORT_CONVERT_QUARN_B: return "QUARN_B";
  }
  return "?";
}

}  // namespace

telva_unit::telva_unit(telva_variant v) : variant_(v) {}

telva_variant telva_unit::variant() const {
  std::lock_guard<std::mutex> g(m_);
  return variant_;
}

// Does not lock, so that code already holding m_ can use it; full_scale() is the locking form.
uint16_t telva_unit::full_scale_locked() const {
  return variant_ == telva_variant::twelve_bit_first || variant_ == telva_variant::twelve_bit_second ? 4095 : 1023;
}

uint16_t telva_unit::full_scale() const {
  std::lock_guard<std::mutex> g(m_);
  return full_scale_locked();
}

uint32_t telva_unit::own_request() const {
  switch (variant()) {
    case telva_variant::tesca: return pp::IOCTL_PORT_CONVERT_TESCA;
    case telva_variant::ten_bit: return pp::IOCTL_PORT_CONVERT_TELVA_B;
    case telva_variant::twelve_bit_first: return pp::IOCTL_PORT_CONVERT_EBBLA;
    case telva_variant::twelve_bit_second: break;
  }
  return pp::IOCTL_PORT_CONVERT_TELVA_A;
}

uint8_t telva_unit::parameter_byte() const {
  switch (variant()) {
    case telva_variant::tesca: return 185;
    case telva_variant::ten_bit: return 114;
    default: return 204;
  }
}

uint8_t telva_unit::output_bit() const { return variant() == telva_variant::tesca ? 64 : 1; }

bool telva_unit::output1() const {
  std::lock_guard<std::mutex> g(m_);
  return out1_;
}

bool telva_unit::output2() const {
  std::lock_guard<std::mutex> g(m_);
  return out2_;
}

int telva_unit::lpt_channel(uint32_t request, uint8_t code) { return find(lpt_table(request), code); }

void telva_unit::set_usb(bool on) {
  std::lock_guard<std::mutex> g(m_);
  usb_ = on;
}

bool telva_unit::usb() const {
  std::lock_guard<std::mutex> g(m_);
  return usb_;
}

// The USB setting is tested first and overrides the variant's own table. Both accessors called
// here lock m_, so this must not be called with m_ held.
int telva_unit::adapter_channel(uint8_t code) const {
  if (usb()) return find(of(adapter_twelve_bit), code);
  switch (variant()) {
    case telva_variant::tesca: return find(of(adapter_tesca), code);
    case telva_variant::ten_bit: return find(of(adapter_ten_bit), code);
    default: return find(of(adapter_twelve_bit), code);
  }
}

uint8_t telva_unit::settling(int channel) {
  return channel >= 1 && channel <= int(std::size(settling_table)) ? settling_table[channel - 1] : 0;
}

void telva_unit::written(int reg, uint8_t value) {
  const bool tesca = variant_ == telva_variant::tesca;
  const uint8_t bit = tesca ? 64 : 1;
  const uint8_t parameter = tesca ? 185 : variant_ == telva_variant::ten_bit ? 114 : 204;
  if (reg == 0) {
    // Clearing the output bit leaves the parameter byte: on a 12-bit Telva both 204 and 205 reduce
    // to 204. After a complaint output 1 still follows the bit.
    if ((value & ~bit) != parameter)
      complain("data register " + hex(value) + " is not the parameter byte " + hex(parameter) + " plus output bit " +
               hex(bit));
    out1_ = (value & bit) != 0;
    out1_known_ = true;
  } else if (value == 0 || value == 1) {
    // The control bit is inverted, 0 meaning on. A value other than 0 or 1 leaves output 2 as it
    // was.
    out2_ = value == 0;
  } else {
    complain("control register " + hex(value) + " is neither 0 (output 2 on) nor 1 (off)");
  }
}

uint16_t telva_unit::convert(uint32_t code, const uint8_t control[3]) {
  const table t = lpt_table(code);
  // Leaves before the previous channel and request are updated, so a foreign request does not
  // disturb the next settling check.
  if (!t.codes) {
    complain(std::string("a ") + request_name(code) + " request is not a Telva or Tesca conversion");
    return 0xFFFF;
  }
  const int channel = find(t, control[0]);
  // The settling byte belongs to the channel the previous request named;
  // on the Tesca a code two channels share may name either.
  if (previous_channel_ && control[2] != 0) {
    const table prev = lpt_table(previous_request_);
    const uint8_t prev_code = prev.codes[previous_channel_ - 1];
    bool fits = false;
    // Every channel sharing the previous code is tried, because previous_channel_ holds only the
    // first. Tesca code 0x02 accepts 0x08 from channel 1 and 0x10 from channel 12.
    for (int i = 0; i < prev.size; ++i) fits = fits || (prev.codes[i] == prev_code && settling(i + 1) == control[2]);
    if (!fits)
      complain("settling byte " + hex(control[2]) + " is not channel " + std::to_string(previous_channel_) + "'s " +
               hex(settling(previous_channel_)));
  }
  const uint8_t bit = variant_ == telva_variant::tesca ? 64 : 1;
  // Until the data register has been written, output 1 has no known state and the byte is not
  // checked. Only the output bit is compared, not the parameter bits.
  if (out1_known_ && ((control[1] & bit) != 0) != out1_)
    complain("output byte " + hex(control[1]) + " does not carry output 1 as last written");
  // Stored before the refusals below, so a refused request still counts as the previous one. An
  // unknown code stores 0, which turns off the next settling check.
  previous_channel_ = channel;
  previous_request_ = code;
  if (!channel) {
    complain("code " + hex(control[0]) + " names no channel of a " + request_name(code) + " request");
    return 0xFFFF;
  }
  const bool tesca = variant_ == telva_variant::tesca;
  // Chosen here rather than through own_request(), which locks m_.
  const uint32_t own = tesca                                           ? pp::IOCTL_PORT_CONVERT_TESCA
                       : variant_ == telva_variant::ten_bit            ? pp::IOCTL_PORT_CONVERT_TELVA_B
                       : variant_ == telva_variant::twelve_bit_first   ? pp::IOCTL_PORT_CONVERT_EBBLA
                                                                       : pp::IOCTL_PORT_CONVERT_TELVA_A;
  // On a 112, TELVA_A with code 0xD0 names channel 12 and is answered, while 0x90 names channel 2
  // and is refused.
  const bool detection = !tesca && code == pp::IOCTL_PORT_CONVERT_TELVA_A && (channel == 12 || channel == 14);
  if (code != own && !detection) {
    complain(std::string("a ") + request_name(code) + " request of channel " + std::to_string(channel) +
             " is not this unit's (" + request_name(own) + ")");
    return 0xFFFF;
  }
  return take(channel, full_scale_locked());
}

int32_t telva_unit::adapter_reading(uint8_t code, uint8_t outputs, bool) {
  // Must come before the lock: adapter_channel() locks m_ itself, and a std::mutex cannot be
  // locked twice by one thread.
  const int channel = adapter_channel(code);
  std::lock_guard<std::mutex> g(m_);
  // The outputs are set before the tests below, so they change even when the unit is silent or the
  // code names no channel. out1_known_ stays as it was.
  out1_ = (outputs & 1) != 0;
  out2_ = (outputs & 2) != 0;
  if (!is_answering()) return 0x3FFF;
  if (!channel) {
    complain("adapter code " + hex(code) + " names no channel");
    return 0x3FFF;
  }
  if (usb_ && variant_ == telva_variant::ten_bit) {
    // Read before take(), so the low bits come from the count as it stood before this conversion.
    // A reading of 512 with a count of 5 gives 2048 + 1 = 2049.
    const uint64_t k = count_of(channel);
    const uint16_t v = take(channel, 1023);
    // A value above 1023 is handed on unscaled; the largest scaled result is 1023 x 4 + 3 = 4095.
    return v > 1023 ? v : int32_t(v) * 4 + int32_t(k % 4);
  }
  return take(channel, full_scale_locked());
}

uint16_t telva_unit::default_level(int channel) const {
  switch (variant_) {
    case telva_variant::tesca: return uint16_t(channel * 40);
    case telva_variant::ten_bit:
      if (channel == 12) return 512;
      if (channel == 14) return 1023;
      return uint16_t(channel * 64);
    case telva_variant::twelve_bit_first:
    case telva_variant::twelve_bit_second: break;
  }
  if (channel == 12) return 2048;
  if (channel == 14) return variant_ == telva_variant::twelve_bit_second ? 4095 : 4092;
  return uint16_t(channel * 256);
}

bool telva_unit::has_channel(int channel) const {
  return channel >= 1 && channel <= (variant_ == telva_variant::tesca ? tesca_channels : telva_channels);
}

bool telva_unit::option(const std::string& key, const std::string& value, bool flag, std::string& error) {
  // Assigns and returns true in one step, marking the word as understood.
  if (flag && key == "usb") return usb_ = true;
  // False with error untouched means the word is not this unit's, whereas an unknown variant also
  // fills error.
  if (flag || key != "variant") return false;
  if (value == "111" || value == "10bit") variant_ = telva_variant::ten_bit;
  else if (value == "112") variant_ = telva_variant::twelve_bit_first;
  else if (value == "113") variant_ = telva_variant::twelve_bit_second;
  else if (value == "22" || value == "tesca") variant_ = telva_variant::tesca;
  else return error = "variant is 111, 112, 113 or 22: " + value, false;
  return true;
}

}  // namespace sim::parallel
