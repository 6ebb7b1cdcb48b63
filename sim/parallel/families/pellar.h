// A Pellar unit at the message level: the operations every transport
// performs on it (identify, init, calibration memory read and write,
// gate-array configuration, start, ready, stop, block read, ETS phase
// measurements). On an LPT port it is reached through the
// Pellar kernel driver's device "\\.\PELLAR<n>" (pellar_sys.h, the requests
// of platform/parport/pellar.h); behind the USB-to-parallel-port adapter
// through the adapter's Pellar firmware commands (sim/usb/parport_families.h).
//
// Identity. Variant 3..13 and hardware version 59..62 (any byte can be set,
// to try the driver's refusals); the generation is 1 for variant 13, else
// 0. The counter range f (8192 for variants 3 to 5, 32768 for 6 to 12,
// 65535 for 13) and the calibration memory's addressing mode (4 for
// variants 11 and 13, 1 for the others) follow the variant.
//
// Calibration memory (128 bytes, layout 3): made for the
// variant (pellar_nvr_fields, make_nvr): checksum 0xDEAD plus the sum of
// bytes 2 to 127 as signed bytes; tag "PL"; layout 3; interleave flag
// (default set for variants 8, 11 and 13); batch (default "A1234");
// offsets: the zero code z of every channel and range (below); gains 16384
// (unity) everywhere; memory size (8 for variants 3 to 5, 32 for 6 to 12,
// 128 for 13); calibration date text (default "12Mar05", NUL-terminated);
// relay flag (default set for variants 5 to 13); interleave corrections 0;
// byte 112-113 2048; fastest interval in ns (default 100 for variants 3
// and 4, 20 for 5, 10 for 6 to 8 and 10 to 12, 1000 for 9, 5 for 13); byte
// 116 = 3; byte 117 the variant. Reads and writes take the variant's
// addressing mode only (another mode reads 0xFF bytes and writes nothing,
// with a complaint); addresses wrap at 128 bytes.
//
// Configuration. Generation 0 takes 1854 bytes, generation 1 11968; the
// content is never looked at (the driver carries placeholder images). Any
// other size, or a request naming another variant or generation, is refused
// (and is a complaint). A start before a configuration was taken fails
// (its ok flag 0, no complaint), as the gate array's configured check does.
//
// Counters and the block. The unit's sample memory is a ring of R = min(f,
// memory size x 1024) positions, addressed by counter index x (0..R-1; on
// generation 1 the requests carry counter states of the 17-bit sequence,
// which the unit turns into indices and back: lfsr17_state/lfsr17_index,
// the Pellar driver's 17-bit sequence). A start's counts are read as the
// Pellar driver computes them:
// - generation 0: the counter starts at the first count A and arms the
//   trigger at f/2 (so (f/2 - A) mod f samples come first); the trigger
//   fires `trigger_wait` samples after arming (default 0); the unit stops
//   `post_trigger` samples after the trigger (default 0; the gate array's
//   trigger-delay steps r x q are built into its configuration stream,
//   which the unit does not read: a test that wants a triggered block to
//   line up with the trigger sets it to r x q). Stop position
//   P = (f/2 + trigger_wait + post_trigger) mod R; latency lambda = 5.
// - generation 1: a = index of the first count, b = index of the second;
//   from the write position W of the previous stop (0 at first) the unit
//   counts (f - a) mod f samples, arms, waits `trigger_wait` samples when
//   the mode byte's trigger bit (8) is set, then counts (f - b) mod f
//   samples and stops: P = (W + (f - a) + wait + (f - b)) mod R, and
//   post = (f - b) mod f; latency lambda = T(t) of the start's timebase t
//   (-1, 3, 5, 6, 6, ... for t = 0, 1, 2, 3 and up).
// STOP answers P (generation 1: its counter state) and the ETS phase state.
// The word at position x then holds the sample
//     k(x) = post - ((P - x) mod R) + lambda
// (k = 0 is the trigger's sample), so that a driver reading from
// P + its read offset finds sample k = delay x c / 100 + i
// at its value i of a triggered block. A read goes on from the position of
// PREPARE_READ, one position a sample, wrapping at R.
//
// The signal. Slot 0 (channel A's converter) and slot 1 (B's) read, at
// unity calibration (the unit's own calibration memory), the value
//     v_s(k) = step x u_s(k),  u_0(k) = (k mod 200) - 100,
//                              u_1(k) = 99 - (k mod 200)
// (k mod 200 taken from 0 to 199 also for negative k), step 16, or 256 on
// variant 9; or a fixed value set for the slot (set_value, `a=`/`b=`
// words), clamped to what the raw layout can carry. Raw layouts, per
// position (as the driver's value conversion reads them): variants 3 to 7,
// 10 and 12 one 16-bit word of two bytes, slot 0 low, slot 1 high, each
// code >> 4; variants 8 and 11 one 12-bit two's-complement code a word, variant 9 one
// 16-bit two's-complement code a word (for these three the word at an even
// position carries slot 0 and at an odd one slot 1); variant 13 one 24-bit
// word a sample, bits 0-11 slot 0, bits 12-23 slot 1, sent in 4 bytes (the
// fourth 0). The code of value v is z + v, z the zero code (2048 for the
// 8-bit layouts and variant 13, 0 for variants 8, 9 and 11), except on the
// inverted converters (variants 6, 7 and 13), whose code is 2L - z - v
// (L = 2047) with z 2046 on variants 6 and 7; so the driver's conversion
// with the unit's own calibration memory gives back v.
//
// ETS phase. Each stop of generation 1 answers the 14-bit sequence's state
// of phase index p_j = lo + (j x 797) mod (hi - lo + 1), j counting the
// stops and ETS measurements (default lo 400, hi 1000: 601 phases, none
// twice in a row of 601 when 797 is prime to hi - lo + 1), which spreads
// the phases evenly over lo..hi, densely enough that every 20 phase counts
// inside hold more than 2 % of them, as the driver's ETS calibration looks
// for its edges; the
// samples themselves do not move with the phase. Generation 0 answers 0.
//
// Ready. A started block is ready at the `ready_after`-th ready request
// after its start (default 2: the first request answers not ready).
//
// Knobs for tests: never ready; unplugged mid-run (after the n-th start
// from now the unit stops answering, as `silent`); a reply length off by
// `delta` bytes for the next `count` replies (the transports apply it);
// a calibration memory whose checksum is wrong; a unit that forgets its
// configuration; a gate array that takes none. A unit that does not answer (silent, unplugged) reads:
// identify result 7 with variant and hardware version 255, init/start/
// configure/ready 0, stop all ones (generation 0: 0x7FFF, generation 1:
// 0x1FFFF and phase 0x3FFF), calibration memory and samples 0xFF bytes.
//
// The direct parallel-port protocol (pellar_wire.cpp): the same unit
// answers the PC's own clocking of the port's registers (data = base,
// status = base + 1, control = base + 2), decoded write by write and
// answered on S3, S4 and S7, each step ending in the operations above:
// - the controller's bytes on data lines 0-2: data 4 asks to send a byte
//   (S3 goes high), then eight bits least significant first, a 1 as data 1
//   then 0, a 0 as 3 then 2, and a closing 1 then 0; data 6 asks for a byte,
//   then 3, and S3 shows its bits most significant first, one a fall of
//   data line 0. Bytes: 2 and 6 init 0 and 1; 64 and 128 answer the variant
//   and the hardware version; 0, 4 and 8 take the next byte as a control
//   byte (0: bits 24-31, 4: bits 0-7, 8: bits 8-15 of the control word
//   its next start carries); an odd byte is the frequency prescaler code
//   and the byte after it the divider; 16 then 32 ask for a generation-0
//   configuration (answered 1, or 0 by a unit that takes none), whose
//   stream follows from data 0xC0 on, a bit a fall of data line 7 (1 when
//   line 6 is low), most significant first, 1854 bytes.
// - generation 0's registers: a bit a rise of data line 7, its value on
//   line 6, line 3 high for every bit but the last of a transfer; the first
//   four bits are the address. Register 10 takes the counter (the value's
//   bits as sent: variant 10 keeps them without the two low ones),
//   register 8 the level (seven bits, its top seven), register 11 shows
//   the counter (after a configuration the last one written, after a stop
//   the stop position) on S7 before each clock, 16 bits on variants 6 to
//   12, else 14. Data 8 then 0 outside a transfer starts a block from the
//   counter and level; a one-bit transfer of a 1 (data 0xC0) stops it; S7
//   high is ready. A block read: data 0x18, and each rise of line 7 with
//   line 4 (0x98) takes the next word (the first from the counter), each
//   with line 5 (0xA8, 0xA0) the next of its four nibbles on S4..S7,
//   nibble j carrying the word's bits 4i + 3 - j.
// - generation 1's registers: data 0x40 opens a transfer, a bit a fall of
//   data line 6 with line 5 high (0x60 to 0x20 a 1, 0xE0 to 0xA0 a 0), the
//   first four bits the address: registers 14 (timebase), 10 (second count),
//   9 (mode byte), 12 (an exchange: the 17-bit register shows its old bits
//   on S7 before each clock and takes the new ones; while a block runs the
//   exchange stops it first, and shows the stop position's counter state,
//   register 11 the ETS phase state), 11 (14 bits on S7), 13 (the mode
//   sequence: 0x5E, 10 zeros, the level byte, 2 zeros; an end between its
//   groups is let pass); address 8 and then data 0x30 start a block from
//   the first count (the last exchange), second count, mode, level and
//   timebase; S4 high is ready. Address 15 starts a block read from the
//   last exchange's state: a first word of zeros, then a sample a word,
//   each word six nibbles on S4..S7, low nibble first, one a change of the
//   data between 0x20 and 0x60. Data 8 then 0 outside a transfer starts an
//   11968-byte configuration stream, a bit a fall of data line 6 (1 when
//   line 7 is low). The configured check reads back what a configured gate
//   array keeps; an unconfigured one shows 0.
// - the calibration memory on the control register: control line 3 low
//   (written 0) selects it, a bit a rise of line 2 with its value on line 1
//   inverted (control 4 a 1, 6 a 0), a start bit, then 8 command bits (10 on
//   variants 11 and 13: addressing mode 4): read 10, write 01, write enable
//   00 11..., write disable 00 00... and the word address; a read shows a
//   0 and then the word's 16 bits on S3, one a clock; a write's 16 bits
//   take effect when it is deselected (control 8), if enabled. Word i holds
//   bytes 2i (low) and 2i + 1 (high).
// Every status read while a block runs counts as a ready request. The
// protocol's waits are not modelled: the unit answers at once.
//
// Words of a simulation-file line (`unit=pellar` on a `parallel` line, or
// `family=pellar` on an adapter's `usb` line): variant=N (3..13, default
// 13), hw=N (59..62 by the Part; any byte), memory=N (memory size in units
// of 1024 samples), fastest=NS, batch=TEXT (5 characters), date=TEXT (up
// to 7 characters), interleave=0|1, relays=0|1, a=V, b=V (fixed values),
// wait=N (trigger_wait), post=N (post_trigger), ready=N (ready_after),
// nvr=bad, never_ready, noconfig (refuses every configuration), unplug=N
// (unplugged after the N-th start), silent.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/parport/pellar.h"
#include "sim/parallel/families/unit_model.h"

namespace sim::parallel {

namespace ppl = platform::parport::pellar;

// The two counter sequences of the Spartan generation, computed from their
// step rules.
// 17-bit: s -> ((2s) AND 0x1FFFF) OR (1 when bits 13 and 16 of s are equal),
// from 0, 131071 states; 14-bit: s -> ((2s + 1) XOR parity(s AND 0x2015))
// AND 0x3FFF, from 0, 16383 states. index -> state takes the index modulo
// the period; state -> index is -1 for a state not in the sequence.
uint32_t lfsr17_state(uint32_t index);
int32_t lfsr17_index(uint32_t state);
uint16_t lfsr14_state(uint32_t index);
int32_t lfsr14_index(uint32_t state);
constexpr uint32_t lfsr17_period = 131071;
constexpr uint32_t lfsr14_period = 16383;

// The fields the unit's calibration memory is made of.
struct pellar_nvr_fields {
  uint8_t variant = 13;
  bool interleave = true;
  std::string batch = "A1234";
  int16_t offset = 2048;  // every channel and range
  int16_t gain = 16384;   // every channel and range
  uint16_t memory = 128;  // in units of 1024 samples
  std::string date = "12Mar05";
  bool relays = true;
  uint16_t fastest_ns = 5;
  // The unit's defaults for a variant (above).
  static pellar_nvr_fields for_variant(uint8_t variant);
};

class pellar_unit : public unit_model {
 public:
  explicit pellar_unit(uint8_t variant = 13);

  // ---- identity ----
  // A new variant also makes the calibration memory the variant's own.
  void set_variant(uint8_t variant);
  void set_hw_version(uint8_t v);
  uint8_t variant() const;
  uint8_t hw_version() const;
  uint8_t generation() const;
  uint8_t nvr_mode() const;
  uint32_t counter_range() const;  // f
  uint32_t ring() const;           // R
  uint32_t configuration_size() const;  // 1854 or 11968

  // ---- calibration memory ----
  static constexpr size_t nvr_size = 128;
  using nvr_image = std::array<uint8_t, nvr_size>;
  // 0xDEAD plus bytes 2..127 as signed bytes, modulo 65536.
  static uint16_t nvr_checksum(const nvr_image& nvr);
  // A layout-3 memory with its checksum.
  static nvr_image make_nvr(const pellar_nvr_fields& f);
  nvr_image nvr() const;
  void set_nvr(const nvr_image& nvr);  // kept as given (checksum not mended)
  void spoil_nvr_checksum();           // the stored checksum no longer matches
  uint32_t nvr_writes() const;

  // ---- the signal ----
  static int32_t signal(int slot, int64_t k, uint32_t step);
  int32_t value(int slot, int64_t k) const;        // the fixed value, else the signal
  void set_value(int slot, std::optional<int32_t> v);
  int16_t zero_code() const;
  // The raw word at a position of the ring as the unit sends it (2 bytes
  // on generation 0, the 24-bit word on generation 1).
  uint32_t word_at(uint32_t position) const;
  // The sample k that a position holds after the last block.
  int64_t sample_at(uint32_t position) const;
  // Where the last block stopped (counter index) and how many samples
  // came after its trigger.
  uint32_t stop_position() const;
  uint32_t post_samples() const;

  // ---- knobs ----
  void set_trigger_wait(uint32_t samples);
  void set_post_trigger(uint32_t samples);  // generation 0
  void set_ready_after(uint32_t requests);
  void set_never_ready(bool on);
  void unplug_after_starts(uint32_t n);     // 0: never
  void set_phase_range(uint32_t lo, uint32_t hi);
  void forget_configuration();
  // Its gate array takes no configuration (each is refused, no complaint).
  void refuse_configurations(bool on);
  void wrong_length(int delta, int count = 1);
  // The reply-length fault for the next reply (0 when none): the
  // transports call it once a reply.
  int take_length_fault();

  // ---- the operations (every transport) ----
  ppl::identify_reply identify();
  bool init(uint16_t flag);
  // `length` bytes from address 0 in addressing mode `mode`.
  std::vector<uint8_t> read_nvr(uint32_t length, uint8_t mode);
  bool write_nvr(const uint8_t* data, uint32_t length, uint8_t mode);
  bool configure(uint8_t variant, uint8_t generation, const uint8_t* bytes, size_t n);
  // A start: the start block's fields (its base is not looked at here).
  bool start(const ppl::start_block& s);
  bool ready();
  ppl::stop_reply stop(uint8_t variant, uint8_t generation, bool rapid);
  bool prepare_read(uint8_t variant, uint8_t generation, uint32_t position);
  // Up to `samples` samples of `bytes_per_sample` (2 or 4) from the read
  // position on; the bytes written.
  size_t read_data(uint8_t variant, uint8_t generation, uint32_t bytes_per_sample, uint8_t* out, size_t samples);
  // The next ETS phase state (what a stop would answer), for the adapter's
  // ETS phases command; 0 when the measurement never got ready.
  uint16_t ets_phase();

  // The command and argument bytes the controller took on the direct
  // protocol (the control word's bytes), in order.
  std::vector<std::pair<uint8_t, uint8_t>> control_bytes() const;

  // ---- what it was told ----
  // A complaint of a transport about a request meant for this unit.
  void note(const std::string& complaint);
  std::vector<uint16_t> inits() const;
  uint32_t configurations() const;              // configurations taken
  std::vector<uint8_t> last_configuration() const;
  std::vector<ppl::start_block> starts() const; // every start taken, in order
  uint32_t stops() const;
  uint32_t ready_requests() const;
  bool configured() const;
  bool started() const;
  bool gone() const;  // unplugged by unplug_after_starts

  // ---- unit_model ----
  bool answers_late() const override { return false; }
  uint32_t conversion_us() const override { return 0; }

 protected:
  uint16_t convert(uint32_t code, const uint8_t control[3]) override;
  uint16_t default_level(int) const override { return 0; }
  bool has_channel(int channel) const override { return channel == 0 || channel == 1; }
  bool option(const std::string& key, const std::string& value, bool flag, std::string& error) override;
  // The direct parallel-port protocol (pellar_wire.cpp).
  void written(int reg, uint8_t value) override;
  uint8_t drive_status(uint8_t data, uint8_t control) override;

 private:
  // with m_ held
  uint8_t gen() const { return variant_ == 13 ? 1 : 0; }
  uint32_t f() const;
  uint32_t ring_locked() const;
  uint32_t step() const { return variant_ == 9 ? 256 : 16; }
  int16_t zero() const;
  int32_t value_locked(int slot, int64_t k) const;
  int64_t sample_locked(uint32_t position) const;
  uint32_t word_locked(uint32_t position) const;
  bool init_locked(uint16_t flag);
  bool configure_locked(uint8_t variant, uint8_t generation, const uint8_t* bytes, size_t n);
  bool start_locked(const ppl::start_block& s);
  bool ready_locked();
  ppl::stop_reply stop_locked(uint8_t variant, uint8_t generation, bool rapid);
  bool prepare_read_locked(uint8_t variant, uint8_t generation, uint32_t position);
  size_t read_data_locked(uint8_t variant, uint8_t generation, uint32_t bps, uint8_t* out, size_t samples);
  uint16_t next_phase();
  bool answers() const;  // answering and not unplugged
  bool check(uint8_t variant, uint8_t generation, const char* request);
  void rebuild_nvr();  // the fields of the variant with the line's words over them

  // ---- the direct protocol's decoder (pellar_wire.cpp), with m_ held ----
  void controller(uint8_t before, uint8_t v);
  void command(uint8_t byte);
  void register0(uint8_t before, uint8_t v);
  void execute0();
  void register1(uint8_t before, uint8_t v);
  void execute1();
  void stream_bit(bool bit);
  void nvr_wire(uint8_t control);
  void start_from_wire();
  uint32_t tx_value(size_t from, size_t count) const;
  struct wire {
    uint8_t data = 0, control = 0x0C;  // the last values written
    // the controller's byte protocol
    enum class byte_mode { idle, taking, giving } mode = byte_mode::idle;
    int bits = 0;
    uint8_t byte = 0;
    uint8_t reply = 0xFF;   // what the next byte given answers
    int argument = -1;      // -1 none; else the command whose argument comes next
    std::vector<std::pair<uint8_t, uint8_t>> control_bytes;  // (command, argument), the newest 32
    uint8_t prescaler = 0, divider = 0;
    bool stream_armed = false;  // generation 0: the unit answered the configuration request
    // the configuration stream
    bool stream = false;
    std::vector<uint8_t> stream_bytes;
    int stream_bits = 0;
    uint8_t stream_byte = 0;
    // register transfers
    std::vector<uint8_t> tx;   // the bits of the transfer in progress
    bool in_tx = false;
    int addr = -1;             // its address once four bits came
    uint32_t out_value = 0;    // what a read or an exchange presents, most significant first
    int out_bits = 0, out_index = 0;
    bool presenting = false;
    uint32_t reg10 = 0, reg11 = 0, reg12 = 0;
    uint8_t reg9 = 0, reg14 = 0, level = 0;
    bool counter_written = false;  // generation 0: a block read starts at reg10
    // block reads
    bool reading = false;
    uint32_t word = 0;
    int nibble = 0, nibbles = 0;
    // the calibration memory's three wires
    bool nvr_selected = false;
    std::vector<uint8_t> nvr_bits;
    bool nvr_out = false;
    int nvr_read_bit = -1;       // >= 0 while a read presents bits
    uint16_t nvr_word = 0;
    bool nvr_write_enabled = false;
  };
  wire w_;

  // A simulation-file line's words over the variant's fields.
  struct overrides {
    std::optional<uint16_t> memory, fastest;
    std::optional<std::string> batch, date;
    std::optional<bool> interleave, relays;
    bool bad = false;
  };
  overrides over_;

  uint8_t variant_ = 13, hw_ = 62;
  pellar_nvr_fields fields_;
  nvr_image nvr_{};
  std::optional<int32_t> fixed_[2];
  // state
  bool configured_ = false, started_ = false;
  uint32_t polls_ = 0;
  uint32_t position_ = 0;   // P of the last block
  uint32_t post_ = 0;       // samples after its trigger
  int32_t latency_ = 5;
  uint32_t read_at_ = 0;
  uint64_t phases_ = 0;
  // knobs
  uint32_t wait_ = 0, post_trigger_ = 0, ready_after_ = 2;
  bool never_ready_ = false, gone_ = false, refuse_ = false;
  uint32_t unplug_after_ = 0;
  uint32_t phase_lo_ = 400, phase_hi_ = 1000;
  int length_delta_ = 0, length_count_ = 0;
  // log
  std::vector<uint16_t> inits_;
  uint32_t configurations_ = 0, stops_ = 0, ready_requests_ = 0, nvr_writes_ = 0;
  std::vector<uint8_t> last_configuration_;
  std::vector<ppl::start_block> starts_;
};

}  // namespace sim::parallel
