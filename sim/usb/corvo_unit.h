// The Corvo and Wolde loggers: one model of the logger itself (its inputs,
// its 128-byte calibration memory, its channel mask, mains setting and
// network settings, and the 20-byte data packets it sends while an input
// converts), and the USB face of it: an STM32 unit (firmware_units.h) that
// answers on its command pipe
//   0x01                      firmware version, 8 bytes (the STM32 unit's)
//   0xC0 mask [x x]           channel mask (0xC0 0x00 stops), no answer
//   0xC1 hz [x x]             mains 60 Hz (1) or 50 Hz (0), answers 0x00
//   0xC3 offset len data..    writes calibration memory, no answer
//   0xC4 offset hi lo         answers hi x 256 + lo bytes from offset
//   0xC5 off ip ip ip ip lo hi   network settings (off 0x00: Ethernet on)
//   0xC6                      answers ip ip ip ip hi lo disabled
//   0xC7 / 0xC8               Ethernet on / off
// and sends data packets on its data pipe while converting. The Ethernet
// face is sim/net/corvo_ethernet.h; both can share one logger.
//
// Readings are predictable: reading k (from 0, counted per input since
// the last channel mask) of input c gives the sub-readings of signal(c, k).
// By default a Corvo input c reads s0 = 0, s1 = ref, s2 = 0,
// s3 = level x c + k x step (so resistance = s3 / ref x its calibration
// word), a Wolde input c four equal sub-readings level x c + k x step.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/usb/firmware_units.h"

namespace sim::usb {

enum class logger_kind { corvo, wolde };

// What tells the two products apart.
struct logger_product {
  logger_kind kind;
  uint16_t product_id;
  int inputs;
  const char* tag;                  // the discovery answer's product tag
  std::array<uint8_t, 4> firmware;  // the firmware the drivers want
  int32_t level;                    // default signal per input
};
const logger_product& product_of(logger_kind k);

class corvo_logger {
 public:
  struct options {
    logger_kind kind = logger_kind::corvo;
    std::string serial = "AB123/456";  // at most 10 characters
    std::string date = "12Mar26";      // at most 8 characters
    std::array<uint32_t, 4> calibration{100000000, 100000000, 100000000, 100000000};  // micro-ohms
    std::array<uint8_t, 6> mac{0x00, 0x0C, 0x5E, 0x10, 0x20, 0x30};
    uint16_t type_word = 1;
    // Network settings the unit holds (read and written over USB).
    uint32_t ip = 0x7F000001;  // host byte order
    uint16_t port = 5000;
    bool ethernet = true;
    // Signal (see above); level 0 takes the product's default.
    int32_t level = 0, ref = 1000000, step = 0;
    // Milliseconds between two packets while converting (0: no pacing).
    uint32_t period_ms = 20;
  };
  explicit corvo_logger(const options& o);

  const logger_product& product() const { return product_; }
  options settings() const;

  // Calibration memory.
  static std::array<uint8_t, 128> make_eeprom(const options& o);
  static void seal(std::array<uint8_t, 128>& image);  // check word into bytes 126-127
  std::array<uint8_t, 128> eeprom() const;
  void set_eeprom(const std::array<uint8_t, 128>& image);
  // Writes bytes into it (bounded to the 128 bytes); reads `n` bytes from `offset` (zeros past its end).
  void write_eeprom(size_t offset, const uint8_t* data, size_t n);
  std::vector<uint8_t> read_eeprom(size_t offset, size_t n) const;

  // Configuration.
  void set_mask(uint8_t mask);
  void set_mains(bool sixty);
  uint8_t mask() const;
  bool converting() const;  // an input of the mask enabled
  bool sixty_hertz() const;
  uint32_t masks_taken() const;  // channel masks received
  uint32_t mains_taken() const;

  // Network settings.
  struct network {
    uint32_t ip;
    uint16_t port;
    bool ethernet;
  };
  network net() const;
  void set_net(uint32_t ip, uint16_t port, bool ethernet_on);
  void set_ethernet(bool on);

  // Readings.
  using signal_fn = std::function<std::array<int32_t, 4>(int input, uint64_t k)>;
  void set_signal(signal_fn f);
  std::array<int32_t, 4> signal(int input, uint64_t k) const;
  // One data packet of `input`'s sub-readings (input 1 up).
  static std::vector<uint8_t> encode_packet(int input, const std::array<int32_t, 4>& sub);
  // One 5-byte group's 32-bit value, as the unit writes it (clamped to
  // -2^28 .. 2^29 - 1).
  static void encode_value(uint8_t* four, int32_t v);
  // The packets due by the platform clock (at most `limit`), in the
  // order of the enabled inputs, one input after the other.
  std::vector<std::vector<uint8_t>> due_packets(size_t limit);
  uint64_t readings_sent(int input) const;  // since the last mask

 private:
  const logger_product& product_;
  options o_;
  mutable std::mutex m_;
  std::array<uint8_t, 128> eeprom_{};
  signal_fn signal_;
  uint8_t mask_ = 0;
  bool sixty_ = false;
  uint32_t masks_ = 0, mains_ = 0;
  network net_{};
  std::array<uint64_t, 4> sent_{};
  uint64_t packets_ = 0;       // packets since the mask
  uint32_t since_tick_ = 0;    // when the mask came
  size_t next_input_ = 0;
};

// The USB face of a logger.
class corvo_unit : public stm32_unit {
 public:
  corvo_unit(std::shared_ptr<corvo_logger> logger, std::array<uint8_t, 4> firmware, bool generic = false);
  // A unit with its own logger of these options, whose firmware is what the drivers want.
  explicit corvo_unit(const corvo_logger::options& o, bool generic = false);
  static std::shared_ptr<unit> attach(bus& b, const std::shared_ptr<corvo_unit>& model) {
    return stm32_unit::attach(b, model);
  }

  corvo_logger& logger() { return *logger_; }
  std::shared_ptr<corvo_logger> shared_logger() { return logger_; }

  // What the unit was told: each command-pipe write, in order.
  std::vector<std::vector<uint8_t>> commands() const;
  // Faults: the next `count` answers on the reply pipe come back with
  // their first byte changed.
  void garble_replies(int count) { garble_ = count; }

  void on_out(unit& u, uint8_t address, const uint8_t* data, size_t n) override;

 private:
  void reply(unit& u, std::vector<uint8_t> bytes);
  std::shared_ptr<corvo_logger> logger_;
  mutable std::mutex m_;
  std::vector<std::vector<uint8_t>> log_;
  std::atomic<int> garble_{0};
};

}  // namespace sim::usb
