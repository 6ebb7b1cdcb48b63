// The logger models: what each answers to its command bytes. Tests reach
// their settings through `logger::with<...>`.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "sim/serial/sim_serial.h"

namespace sim::serial {

// The identify and version replies come at once; every measuring reply
// comes the logger's reply share of the window its driver waits for it
// (`logger::set_reply_share`).

// Ivrel humidity logger (2400 baud): 0x01 identify, 0x02 information
// block, one command per channel slot (2000 ms window), 0x41 and 0x40 i b
// to write the block.
struct ivrel_model : model {
  uint8_t type = 2;  // 2: one sensor, 4: four
  uint8_t version = 7;
  std::array<uint16_t, 9> raw{};  // the reading of each slot (1..8)
  std::array<uint8_t, 32> info{};
  bool write_armed = false;
  int write_state = 0;  // bytes of a 0x40 i b command still expected
  uint8_t write_index = 0;
  bool channels_silent = false;  // identifies, then answers no channel

  ivrel_model();
  void on_power(logger&, bool on) override { if (!on) write_armed = false, write_state = 0; }
  // Fills the block with the points and texts and a correct checksum.
  void set_info(uint16_t low, uint16_t high, const char* batch, uint16_t batch_no, const char* date);
  void on_byte(logger& l, uint8_t b) override;
};

// Hulst thermistor logger (2400 baud): 0x01 version, 0x02 and 0x03 the
// references, 0x04, 0x08 and 0x0C channels 1 to 3 (1500 ms windows); 0x10
// may be added to any command (quick convert).
struct hulst_model : model {
  uint8_t type = 3;
  uint8_t version = 2;
  uint16_t ref1 = 20082, ref2 = 43773;  // nominal for type 3
  std::array<uint16_t, 3> channel{30000, 30000, 30000};
  // Sets the type and its nominal references.
  void set_type(uint8_t t);
  void on_byte(logger& l, uint8_t b) override;
};

// Morsk converter (9600 baud): 0x01 the version (two bytes), any other
// byte a channel conversion (channel, resolution and option in the byte)
// answered with a sign character and the magnitude, high byte first, in
// the window of its resolution (750 ms at 16 bits).
struct morsk_model : model {
  uint16_t version = 0x0204;
  std::array<int32_t, 8> reading{};
  std::array<int, 8> resolution{};  // as last asked, per channel
  std::array<int, 8> option{};
  void on_byte(logger& l, uint8_t b) override;
};

// Frell thermocouple logger (9600 baud): 0x01 the version, 0x22 and 0x42
// (with the resolution code) the cold-junction reference and thermistor,
// (k - 1) x 0x20 with the code channel k (1000 ms windows); every reply is
// three bytes.
struct frell_model : model {
  uint16_t version = 0x0207;
  uint16_t reference = 20000, thermistor = 20000;  // equal: 25 degrees
  std::array<int32_t, 8> reading{};
  uint8_t last_code = 0xFF;  // the resolution code of the last command
  void on_byte(logger& l, uint8_t b) override;
};

// Corvo platinum-resistance logger (2400 baud). RTS off resets it; soon
// after RTS on it sends its 5-byte greeting. 0x00 polls (5 bytes), 0x01
// reads the 64-byte calibration memory, 0x04 k measures supply k, 0x03 m
// wakes it with the mains byte, 0x02 mask starts the stream of 5-byte
// records in measurement order, 0xAA then "U" i lo hi writes a word.
struct corvo_model : model {
  uint8_t version = 0x11;
  std::array<uint8_t, 64> memory{};
  std::array<int32_t, 16> measurement{};  // the raw value streamed per measurement
  std::array<std::vector<int32_t>, 16> series;  // when given, the values a measurement cycles through
  std::array<uint32_t, 4> supply_raw{};   // sent as raw + 0x20000000 for supplies 1 to 3
  uint32_t record_interval_ms = 2;
  bool streaming = false;
  bool stream_stopped = false;  // a knob: the logger stops sending records
  bool write_enabled = false;
  uint8_t mains = 0xFF;
  uint8_t mask = 0;
  int writes = 0;  // words written
  std::vector<uint8_t> sequence;

  corvo_model();
  // Four channel references (micro-ohms) and texts in the newer layout;
  // `old_layout` puts a zero word before the references.
  void set_memory(const std::array<int32_t, 4>& refs, bool old_layout = false);
  void on_power(logger& l, bool on) override;
  void on_byte(logger& l, uint8_t b) override;
  void on_idle(logger& l) override;

 private:
  int pending_ = 0;     // bytes of a command still expected
  uint8_t command_ = 0;
  std::vector<uint8_t> args_;
  size_t next_ = 0;
  std::array<size_t, 16> series_at_{};
  std::chrono::steady_clock::time_point last_record_{};
};

}  // namespace sim::serial
