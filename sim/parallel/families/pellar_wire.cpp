// The Pellar unit's side of the direct parallel-port protocol: the
// controller's byte protocol on data lines 0-2 with S3, the register
// transfers of the two gate-array generations, their configuration streams
// and block reads, and the calibration memory's three wires on the control
// register, each decoded from the PC's register writes and answered on the
// status lines (families/pellar.h says what it takes). Every operation ends
// in the unit's message-level operations, so both ways of reaching the unit
// share its counters, signal and knobs.
#include <algorithm>

#include "sim/parallel/families/pellar.h"

namespace sim::parallel {

namespace {
constexpr int no_argument = -1;
constexpr size_t control_bytes_kept = 32;
constexpr int divider_argument = 0x101;  // the byte after a prescaler code
}  // namespace

uint32_t pellar_unit::tx_value(size_t from, size_t count) const {
  uint32_t v = 0;
  for (size_t i = from; i < from + count && i < w_.tx.size(); ++i) v = v << 1 | w_.tx[i];
  return v;
}

void pellar_unit::written(int reg, uint8_t v) {
  if (!answers()) return;
  if (reg == 2) {
    nvr_wire(v);
    w_.control = v;
    return;
  }
  if (reg != 0) return;
  const uint8_t before = w_.data;
  w_.data = v;
  if (w_.stream) {
    if (gen() == 0 && (before & 0x80) && !(v & 0x80)) stream_bit(!(v & 0x40));
    if (gen() == 1 && (before & 0x40) && !(v & 0x40)) stream_bit(!(v & 0x80));
    return;
  }
  if (gen() == 0 && w_.stream_armed && v == 0xC0) {
    w_.stream_armed = false;
    w_.stream = true;
    w_.stream_bytes.clear();
    w_.stream_bits = 0;
    return;
  }
  // The controller's bytes use data lines 0-2 only; a register transfer
  // of the Spartan generation or a block read they meet has ended.
  const bool byte_protocol = (v < 8 && before < 8) || v == 4 || v == 6;
  if (byte_protocol) {
    w_.reading = false;
    if (gen() == 1 && w_.in_tx) {
      if (!w_.tx.empty()) execute1();
      w_.in_tx = false;
    }
    if (!w_.in_tx) {
      controller(before, v);
      return;
    }
  }
  w_.argument = no_argument;  // a divider that did not come
  if (gen() == 0)
    register0(before, v);
  else
    register1(before, v);
}

// ---- the controller's byte protocol ----

void pellar_unit::controller(uint8_t before, uint8_t v) {
  using bm = wire::byte_mode;
  if (v == 4) {  // the PC sends a byte
    w_.mode = bm::taking;
    w_.bits = 0;
    w_.byte = 0;
    return;
  }
  if (v == 6) {  // the PC takes a byte
    w_.mode = bm::giving;
    w_.bits = 0;
    w_.byte = w_.reply;
    return;
  }
  const bool falling = (before & 1) && !(v & 1);
  if (!falling) return;
  if (w_.mode == bm::taking) {
    if (w_.bits < 8) {
      w_.byte = uint8_t(w_.byte | ((v & 2) ? 0 : 1) << w_.bits);
      ++w_.bits;
    } else {
      w_.mode = bm::idle;
      command(w_.byte);
    }
  } else if (w_.mode == bm::giving) {
    if (++w_.bits > 8) w_.mode = bm::idle;
  }
}

void pellar_unit::command(uint8_t b) {
  if (w_.argument != no_argument) {
    if (w_.argument == divider_argument) w_.divider = b;
    else w_.control_bytes.emplace_back(uint8_t(w_.argument), b);
    if (w_.control_bytes.size() > control_bytes_kept)
      w_.control_bytes.erase(w_.control_bytes.begin());
    w_.argument = no_argument;
    return;
  }
  if (b & 1) {  // a frequency prescaler code; its divider follows
    w_.prescaler = b;
    w_.argument = divider_argument;
    return;
  }
  switch (b) {
    case 2: init_locked(0); break;
    case 6: init_locked(1); break;
    case 64: w_.reply = variant_; break;
    case 128: w_.reply = hw_; break;
    case 0:
    case 4:
    case 8: w_.argument = b; break;
    case 16: break;  // the configuration request's first step
    case 32:
      w_.reply = refuse_ || gen() != 0 ? 0 : 1;
      w_.stream_armed = w_.reply != 0;
      break;
    default: complain("controller command " + std::to_string(b));
  }
}

// ---- configuration streams ----

void pellar_unit::stream_bit(bool bit) {
  w_.stream_byte = uint8_t(w_.stream_byte << 1 | (bit ? 1 : 0));
  if (++w_.stream_bits < 8) return;
  w_.stream_bits = 0;
  w_.stream_bytes.push_back(w_.stream_byte);
  const size_t want = gen() ? ppl::image_size_generation1 : ppl::stream_size_generation0;
  if (w_.stream_bytes.size() < want) return;
  w_.stream = false;
  configure_locked(variant_, gen(), w_.stream_bytes.data(), w_.stream_bytes.size());
  w_.stream_bytes.clear();
}

// ---- starting a block ----

void pellar_unit::start_from_wire() {
  ppl::start_block s;
  s.variant = variant_;
  s.generation = gen();
  uint8_t bytes[4] = {0, 0, 0, 0};  // bits 24-31, 16-23, 8-15, 0-7
  for (const auto& [cmd, arg] : w_.control_bytes) {
    if (cmd == 0) bytes[0] = arg;
    else if (cmd == 8) bytes[2] = arg;
    else if (cmd == 4) bytes[3] = arg;
  }
  s.control_word = uint32_t(bytes[0]) << 24 | uint32_t(bytes[2]) << 8 | bytes[3];
  s.prescaler = w_.prescaler;
  s.divider = w_.divider;
  s.level = w_.level;
  if (gen() == 0) {
    s.first = w_.reg10;
  } else {
    s.first = w_.reg12;
    s.second = w_.reg10;
    s.mode = w_.reg9;
    s.timebase = w_.reg14;
  }
  start_locked(s);
}

// ---- generation 0's registers ----

void pellar_unit::register0(uint8_t before, uint8_t v) {
  const bool rise = !(before & 0x80) && (v & 0x80);
  if (w_.reading) {
    if (v & 0x30) {
      if (rise && (v & 0x10)) {  // the next word
        if (w_.counter_written) prepare_read_locked(variant_, 0, w_.reg10);
        w_.counter_written = false;
        uint8_t b[2] = {0xFF, 0xFF};
        read_data_locked(variant_, 0, 2, b, 1);
        w_.word = uint32_t(b[0]) | uint32_t(b[1]) << 8;
        w_.nibble = 0;
      } else if (rise && (v & 0x20)) {
        ++w_.nibble;
      }
      return;
    }
    w_.reading = false;
  }
  if (!w_.in_tx && (v & 0x30) && !(v & 0x40)) {
    w_.reading = true;
    return;
  }
  if (!w_.in_tx && before == 0x08 && v == 0x00) {
    start_from_wire();
    return;
  }
  if (!rise) return;
  if (!w_.in_tx) {
    w_.in_tx = true;
    w_.tx.clear();
    w_.addr = -1;
    w_.presenting = false;
  }
  w_.tx.push_back((v >> 6) & 1);
  if (w_.tx.size() == 4) {
    w_.addr = int(tx_value(0, 4));
    if (w_.addr == 11) {
      w_.presenting = true;
      w_.out_value = w_.reg11;
      w_.out_bits = variant_ >= 6 && variant_ <= 12 ? 16 : 14;
      w_.out_index = 0;
    }
  } else if (w_.tx.size() > 4 && w_.presenting) {
    ++w_.out_index;
  }
  if (!(v & 0x08)) {
    w_.in_tx = false;
    w_.presenting = false;
    execute0();
  }
}

void pellar_unit::execute0() {
  const size_t n = w_.tx.size();
  if (n < 4) {
    if (n == 1 && w_.tx[0] == 1) {  // stop
      w_.reg11 = stop_locked(variant_, 0, false).trigger;
      return;
    }
    complain("a register transfer of " + std::to_string(n) + " bits");
    return;
  }
  const uint32_t value = tx_value(4, n - 4);
  switch (w_.addr) {
    case 10:
      // Variant 10's counter counts in fours: its two low bits (which the
      // PC writes as ones) are not kept.
      w_.reg10 = variant_ == 10 ? value & ~3u : value;
      w_.counter_written = true;
      if (configured_) w_.reg11 = w_.reg10;  // the configured check reads it back
      break;
    case 11: break;
    case 8: w_.level = uint8_t(value << 1); break;
    default: complain("a write of register " + std::to_string(w_.addr));
  }
}

// ---- generation 1's registers ----

void pellar_unit::register1(uint8_t before, uint8_t v) {
  if (w_.reading) {
    if (v == 0x20 || v == 0x60) {
      if (v == before) return;
      ++w_.nibbles;
      if (w_.nibbles % 6 == 0) {  // the next sample
        uint8_t b[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        read_data_locked(variant_, 1, 4, b, 1);
        w_.word = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16;
      }
      return;
    }
    w_.reading = false;
  }
  if ((!w_.in_tx || w_.tx.empty()) && before == 8 && v == 0) {  // the configuration stream follows
    w_.stream = true;
    w_.stream_bytes.clear();
    w_.stream_bits = 0;
    return;
  }
  if (v == 0x40) {
    // A mode sequence runs on over an end between its groups of bits.
    if (w_.in_tx && w_.addr == 13 && w_.tx.size() < 4 + 28) return;
    if (w_.in_tx && !w_.tx.empty()) execute1();
    w_.in_tx = true;
    w_.tx.clear();
    w_.addr = -1;
    w_.presenting = false;
    return;
  }
  if (w_.in_tx && w_.addr == 8 && w_.tx.size() == 4 && v == 0x30) {
    w_.in_tx = false;
    start_from_wire();
    return;
  }
  const bool clock = w_.in_tx && (before & 0x60) == 0x60 && (v & 0x60) == 0x20;
  if (!clock) return;
  w_.tx.push_back((v & 0x80) ? 0 : 1);
  if (w_.tx.size() == 4) {
    w_.addr = int(tx_value(0, 4));
    if (w_.addr == 12) {
      if (started_) {  // the exchange stops the block and shows where it stopped
        const ppl::stop_reply r = stop_locked(variant_, 1, false);
        w_.reg12 = r.trigger;
        w_.reg11 = r.phase;
      }
      w_.presenting = true;
      w_.out_value = configured_ ? w_.reg12 : 0;
      w_.out_bits = 17;
      w_.out_index = 0;
    } else if (w_.addr == 11) {
      w_.presenting = true;
      w_.out_value = w_.reg11;
      w_.out_bits = 14;
      w_.out_index = 0;
    } else if (w_.addr == 15) {
      w_.in_tx = false;
      w_.reading = true;
      w_.nibbles = 0;
      w_.word = 0;  // the first word is the pipeline's, dropped by the PC
      prepare_read_locked(variant_, 1, w_.reg12);
    }
  } else if (w_.tx.size() > 4 && w_.presenting) {
    ++w_.out_index;
  }
}

void pellar_unit::execute1() {
  const size_t n = w_.tx.size();
  if (n < 4) {
    complain("a register transfer of " + std::to_string(n) + " bits");
    return;
  }
  const uint32_t value = tx_value(4, n - 4);
  switch (w_.addr) {
    case 14: w_.reg14 = uint8_t(value); break;
    case 10: w_.reg10 = value; break;
    case 12: w_.reg12 = value; break;
    case 9: w_.reg9 = uint8_t(value); break;
    case 13:
      if (n - 4 != 28 || tx_value(4, 8) != 0x5E) complain("a mode sequence of " + std::to_string(n - 4) + " bits");
      w_.level = uint8_t(tx_value(4 + 18, 8));
      break;
    case 8:
    case 11: break;
    default: complain("a write of register " + std::to_string(w_.addr));
  }
}

// ---- the calibration memory's wires ----

void pellar_unit::nvr_wire(uint8_t c) {
  const uint8_t before = w_.control;
  const size_t k = variant_ == 11 || variant_ == 13 ? 10 : 8;  // command bits
  if (c & 8) {  // deselected: a write that came whole takes place
    const auto& b = w_.nvr_bits;
    if (w_.nvr_selected && b.size() == 1 + k + 16) {
      uint32_t cmd = 0, word = 0;
      for (size_t i = 1; i <= k; ++i) cmd = cmd << 1 | b[i];
      for (size_t i = 1 + k; i < b.size(); ++i) word = word << 1 | b[i];
      if (cmd >> (k - 2) == 1 && w_.nvr_write_enabled) {
        const uint32_t a = (cmd & ((1u << (k - 2)) - 1)) % (nvr_size / 2);
        nvr_[2 * a] = uint8_t(word);
        nvr_[2 * a + 1] = uint8_t(word >> 8);
        ++nvr_writes_;
      }
    }
    w_.nvr_selected = false;
    w_.nvr_bits.clear();
    w_.nvr_read_bit = -1;
    w_.nvr_out = false;
    return;
  }
  w_.nvr_selected = true;
  if ((before & 4) || !(c & 4)) return;  // bits are taken on the clock's rise
  const uint8_t bit = (c & 2) ? 0 : 1;
  if (w_.nvr_read_bit >= 0) {
    ++w_.nvr_read_bit;
    w_.nvr_out = w_.nvr_read_bit <= 16 && ((w_.nvr_word >> (16 - w_.nvr_read_bit)) & 1);
    return;
  }
  w_.nvr_bits.push_back(bit);
  if (w_.nvr_bits.size() != 1 + k) return;
  if (w_.nvr_bits[0] != 1) complain("a calibration memory command without its start bit");
  uint32_t cmd = 0;
  for (size_t i = 1; i <= k; ++i) cmd = cmd << 1 | w_.nvr_bits[i];
  const uint32_t op = cmd >> (k - 2), a = cmd & ((1u << (k - 2)) - 1);
  if (op == 2) {  // read: a dummy 0, then the word's 16 bits
    const uint32_t i = a % (nvr_size / 2);
    w_.nvr_word = uint16_t(nvr_[2 * i] | nvr_[2 * i + 1] << 8);
    w_.nvr_read_bit = 0;
    w_.nvr_out = false;
  } else if (op == 0) {
    const uint32_t sub = a >> (k - 4);
    if (sub == 3) w_.nvr_write_enabled = true;
    else if (sub == 0) w_.nvr_write_enabled = false;
  }
}

// ---- the status lines ----

uint8_t pellar_unit::drive_status(uint8_t, uint8_t) {
  if (gone_) return 0xFF;
  using bm = wire::byte_mode;
  uint8_t s = 0;
  if (w_.nvr_selected) s |= w_.nvr_out ? 0x08 : 0;
  else if (w_.mode == bm::taking) s |= 0x08;
  else if (w_.mode == bm::giving && w_.bits < 8) s |= uint8_t(((w_.byte >> (7 - w_.bits)) & 1) << 3);
  const bool bit = w_.presenting && w_.out_index < w_.out_bits &&
                   ((w_.out_value >> (w_.out_bits - 1 - w_.out_index)) & 1);
  if (gen() == 0) {
    if (w_.reading) {
      const int j = std::min(w_.nibble, 3);
      for (int i = 0; i < 4; ++i) s |= uint8_t(((w_.word >> (4 * i + 3 - j)) & 1) << (4 + i));
    } else if (w_.presenting && w_.in_tx) {
      s |= bit ? 0x80 : 0;
    } else if (started_ && ready_locked()) {
      s |= 0x80;
    }
  } else {
    if (w_.reading) {
      s |= uint8_t(((w_.word >> (4 * (w_.nibbles % 6))) & 0xF) << 4);
    } else if (w_.presenting && w_.in_tx) {
      s |= bit ? 0x80 : 0;
    } else if (started_ && ready_locked()) {
      s |= 0x10;
    }
  }
  return s;
}

std::vector<std::pair<uint8_t, uint8_t>> pellar_unit::control_bytes() const {
  std::lock_guard<std::mutex> g(m_);
  return w_.control_bytes;
}

}  // namespace sim::parallel
