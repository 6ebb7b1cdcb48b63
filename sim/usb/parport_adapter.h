// The USB-to-parallel-port adapter (the USB-QL) as a unit on the simulated
// bus, and the two USB units that speak its protocol (the USB Telva unit and
// the USB Quarn unit). What it models, on the wire:
//
// Identity. The maker's vendor id, product 0x0100 for the adapter (0x1002
// the USB Telva unit, 0x1004 the USB Quarn unit), and the firmware release
// it runs as the descriptor's release (bcdDevice, offset 12). Interface 0
// takes alternate setting 1 only. Its pipe table, in order: 0 the
// isochronous stream IN (0x86), 1 the command pipe OUT (0x01), 2 the reply
// pipe IN (0x81); the kernel driver's pipe numbers 0, 1 and 2 are these
// positions.
//
// Firmware. The adapter runs one family's firmware at a time, named by its
// release: 0x1001 Quarn 8-bit, 0x1002 Telva and Ebbla, 0x1004 Quarn 12-bit,
// 0x1005 Tesca, 0x1006 Dravo, 0x1008 and 0x1009 Pellar (a release the
// family supplies the commands of). The kernel driver's firmware requests
// reach it as vendor control requests (type 0x40): IOCTL_USB_PROGRAM with
// a 4-byte release as "program", IOCTL_USB_RENUMERATE as "renumerate", and
// IOCTL_USB_PROGRAM with an image or IOCTL_USB_LOAD_IMAGE as a "load" of the
// image into RAM from address 0:
// - 0xB0 "program": value = the wanted release (the 4-byte little-endian
//   release may follow as data and then wins). The adapter stores that
//   firmware, leaves the bus and comes back after the re-plug delay with
//   the new release. An unknown release, or a USB unit, refuses it: nothing
//   changes.
// - 0xB1 "renumerate": leaves the bus and comes back after the re-plug
//   delay with the firmware it has stored.
// - 0xA0 "load" (an image): value 0x7F92 or 0xE600 with one byte holds (1)
//   or runs (0) the processor; any other value is a RAM address and the
//   data go there while the processor is held. Run after a hold: the image
//   is taken when it carries the placeholder marker ("TARVEL-PLACEHOLDER-FW",
//   then the release as u16 little-endian; 0 there names a USB unit's own
//   release 0x0001, and an adapter refuses it), and the unit comes back
//   after the re-plug delay with that release; without the marker it is
//   refused and the unit stays. A hold starts with cleared RAM.
//
// Commands (bulk OUT on pipe 1) and replies (bulk IN on pipe 2), by firmware:
// - Telva, Tesca, Ebbla and the USB Telva unit: byte 0 command (0 stop,
//   1 start the stream, 2 one single conversion), byte 1 variant byte - 1
//   (Ebbla: 1), bytes 2-3 the divider (little-endian), byte 4 the output
//   byte, byte 5 the number of converted channels, bytes 6.. their codes.
//   A single conversion of the first code answers 10 bytes: byte 1 = low
//   seven bits << 1, byte 2 = high seven bits << 1, the others 0 (the
//   reading is (byte 2 >> 1) x 128 + (byte 1 >> 1)). The USB Telva unit also
//   takes command 4 (answers its 64-byte stored block) and command 5 with one
//   argument byte (answers one byte, 1).
// - Dravo: 5 bytes: command (1 start, 0 stop), range byte, mode, divider
//   low, divider high. Mode bit 4 (16): identify, 10 bytes with the
//   accessory flag in byte 0. Mode bit 2 (4): a single conversion, 10 bytes
//   with channel A's then B's 12-bit two's-complement reading as
//   sign-extended little-endian 16-bit words at bytes 0 and 2. Otherwise a
//   start: mode bit 3 (8) the accessory, bits 0-1 the channel selector
//   (0 A, 1 B, 2 both).
// - Quarn and the USB Quarn unit: 3 bytes: command (1 start, 0 stop),
//   divider low, divider high. The USB Quarn unit also takes command 3
//   (answers its 64-byte stored block) and command 4 with one argument byte
//   (answers one byte, 1).
//
// The stream. While the firmware streams and the isochronous pipe is
// started, one frame a millisecond of the platform clock; the unit converts
// 4000000 / (65536 - divider) times a second (Telva: one listed channel
// after the other, so each gets that divided by the channel count; Dravo:
// one point of A, B or both; Quarn: one reading), and a frame carries the
// conversions of its millisecond, whole, at most as many as its stride
// holds (Telva 100 bytes, Dravo 220, Quarn 64). Bytes per reading:
// - Telva: three: (slot << 1) | 1, (low seven bits << 1) | 1, high seven
//   bits << 1; the slot is the channel's position in the start command.
// - Dravo: two: (low seven bits << 1) | 1, then (bits 7-11 << 1), plus 64
//   for channel B when both channels are converted; a point of both is A
//   then B.
// - Quarn 0x1001 and the USB Quarn unit: one byte, the 8-bit reading.
//   Quarn 0x1004: two: (low seven bits << 1) | 1, high seven bits << 1.
//
// Faults: silent (commands taken, nothing answered, no frames), replies of
// the wrong length, frames of a fixed length (shorter than, equal to or
// longer than the stride, readings cut at the frame's end), frames whose
// descriptor claims more or fewer bytes than they carry, unplugging now or
// after a number of frames of a stream, re-plugging after a delay, and a
// programming that needs a renumeration before it shows.
//
// The bytes and the pacing the Telva protocol shares with the older USB
// Telva unit (telva_older_unit.h, a model of its own under the same product
// id with its 17-byte commands) are telva_wire.h's; the frames and their
// faults are iso_frames.h's.
//
// Left out: what the kernel driver does inside (its buffering of frames
// the host does not read: a catch-up delivers at most a second of them),
// the Pellar firmware's commands (the Pellar family answers them:
// parport_families.h), the alternate
// setting's effect on the stream (the stream runs whether or not it was
// set), and the frame-number request, which the bus answers itself.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/project_constants.h"
#include "sim/usb/iso_frames.h"
#include "sim/usb/sim_usb.h"
#include "sim/usb/telva_wire.h"

namespace sim::usb {

namespace ppadapter_ids {
// Product ids.
constexpr uint16_t adapter = 0x0100;
constexpr uint16_t usb_telva = 0x1002;
constexpr uint16_t usb_quarn = 0x1004;
// Firmware releases (bcdDevice).
constexpr uint16_t blank = 0x0000;       // no firmware of a family
constexpr uint16_t usb_unit = 0x0001;    // a USB unit running its image
constexpr uint16_t quarn8 = 0x1001;
constexpr uint16_t telva = 0x1002;       // also the Ebbla's
constexpr uint16_t quarn12 = 0x1004;
constexpr uint16_t tesca = 0x1005;
constexpr uint16_t dravo = 0x1006;
constexpr uint16_t pellar0 = 0x1008;
constexpr uint16_t pellar1 = 0x1009;
// Pipes, in the order of the pipe table.
constexpr uint8_t iso_in = platform::constants::usb_ep_iso_in;
constexpr uint8_t command_out = platform::constants::usb_ep_command_out;
constexpr uint8_t reply_in = platform::constants::usb_ep_reply_in;
// Vendor control requests.
constexpr uint8_t request_load = platform::constants::usb_request_load;
constexpr uint8_t request_program = platform::constants::usb_request_program;
constexpr uint8_t request_renumerate = platform::constants::usb_request_renumerate;
constexpr uint16_t cpucs = platform::constants::usb_fx2_cpucs;  // also 0xE600
// Stream frames: stride and frames of one read, by firmware.
constexpr uint32_t telva_stride = telva_wire::stride, telva_frames = telva_wire::frames_per_read;
constexpr uint32_t dravo_stride = 220, dravo_frames = 200;
constexpr uint32_t quarn_stride = 64, quarn_frames = 400;
constexpr uint32_t frame_descriptor_size = 12;
constexpr uint32_t stored_block_size = telva_wire::block_size;
}  // namespace ppadapter_ids

enum class pp_protocol { none, telva, dravo, quarn8, quarn12, pellar };

// One conversion the unit behind the adapter makes.
struct pp_conversion {
  pp_protocol protocol = pp_protocol::none;
  uint8_t code = 0;      // Telva: the channel code; Dravo: 0 A, 1 B; Quarn: 0
  uint64_t n = 0;        // this channel's conversions since its stream started (0 up); 0 for a single
  bool single = false;
  uint8_t variant = 0;   // Telva: the variant byte (byte 1 + 1)
  uint8_t outputs = 0;   // Telva: the output byte
  uint8_t range = 0;     // Dravo: the range byte
  bool accessory = false;  // Dravo: mode bit 3
};

// The converter family plugged behind the adapter. Its calls come with the
// adapter's lock held: it must not call back into the adapter. The default
// is a signal
// tests can predict: v = (16 x code + n) mod 4096; Telva sends v, Quarn
// 8-bit n mod 256 and 12-bit n mod 4096, Dravo the two's-complement value
// v - 2048 (code 0 for A, 1 for B).
class pp_family {
 public:
  virtual ~pp_family() = default;
  // Telva, Quarn: the unsigned reading (at most 14 bits); Dravo: the signed
  // 12-bit value -2048..2047.
  virtual int32_t reading(const pp_conversion& c);
  // Dravo: the accessory flag the identify command answers.
  virtual uint8_t accessory() { return 0; }
  // A command of a firmware this model does not speak (Pellar): true when
  // the family took it; `reply` (when not empty) goes to the reply pipe.
  virtual bool command(uint16_t release, const uint8_t* data, size_t n, std::vector<uint8_t>& reply);
};

class ppadapter : public behaviour {
 public:
  struct options {
    uint16_t product = ppadapter_ids::adapter;  // adapter, usb_telva or usb_quarn
    uint16_t release = ppadapter_ids::telva;    // the firmware it arrives with
    uint32_t replug_ms = 500;                   // how long a re-plug keeps it away
    std::string serial;                         // a serial string, when given
  };
  explicit ppadapter(const options& o);
  ~ppadapter() override;

  // Attaches a unit with this behaviour and binds it (the stream's frames
  // go to the bound unit).
  static std::shared_ptr<unit> attach(bus& b, const std::shared_ptr<ppadapter>& model);
  // Binds a unit that was attached with this behaviour by other means.
  void bind(const std::shared_ptr<unit>& u);
  // Its configuration with the release it runs now.
  unit_config config() const;

  void set_family(std::shared_ptr<pp_family> f);
  // The stored 64-byte block of a USB unit; a valid one for a variant and
  // its two texts (offsets 19 and 29), and the check word into bytes 62-63.
  void set_stored_block(const std::array<uint8_t, 64>& block);
  static std::array<uint8_t, 64> make_stored_block(bool twelve_bit, const std::string& text19,
                                                   const std::string& text29);
  static void seal(std::array<uint8_t, 64>& block);

  // Queues the frames due by the platform clock now. A thread does this
  // every millisecond of real time; a test with a manual clock calls it
  // after advancing the clock, so that its next read finds them.
  void pump();
  // The frame counter of the stream: one per millisecond of the platform clock.
  uint32_t frame_number() const;

  // Faults.
  void silent(bool on);
  void wrong_length(int delta, int count = 1);  // the next `count` replies carry `delta` bytes more (or fewer)
  void frame_bytes(uint32_t n);                 // 0: natural frames; else every frame carries exactly n bytes
  void claim_extra(int32_t delta);              // each frame's descriptor claims `delta` bytes more than it carries
  void unplug();                                // leaves the bus (until replug)
  void replug(uint32_t delay_ms, int32_t release = -1);  // leaves now, comes back after the delay (with a release)
  void unplug_after_frames(uint32_t frames, int64_t replug_ms = -1);  // mid-stream, counted from its start
  void program_needs_renumerate(bool on);       // a programmed release shows only after a renumeration

  // What it was told and what it did.
  uint16_t release() const;
  uint16_t stored_release() const;
  pp_protocol protocol() const;
  std::vector<std::vector<uint8_t>> commands() const;  // each command-pipe write, in order
  bool converting() const;                             // its firmware streams
  uint16_t divider() const;
  std::vector<uint8_t> codes() const;                  // Telva: the start's channel codes
  uint8_t outputs() const;
  uint8_t variant() const;
  uint8_t range() const;
  uint8_t selector() const;
  uint32_t programs() const;      // program requests taken
  uint32_t renumerations() const;
  uint32_t images() const;        // images taken
  uint32_t refused() const;       // program requests and images refused
  uint64_t frames_sent() const;   // frames queued since the stream started
  uint64_t conversions() const;   // conversions sent since the stream started

  void on_out(unit& u, uint8_t address, const uint8_t* data, size_t n) override;
  void on_control(unit& u, uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                  const uint8_t* data, size_t n) override;

 private:
  struct stream_source;
  unit_config config_for(uint16_t release) const;
  pp_protocol protocol_of(uint16_t release) const;
  uint32_t stride() const;                      // with m_ held
  template <class T>
  T locked(const T& field) const {
    std::lock_guard<std::mutex> g(m_);
    return field;
  }
  bool unit_command(const uint8_t* d, size_t n, std::vector<uint8_t>& reply);
  void telva_command(const uint8_t* d, size_t n, std::vector<uint8_t>& reply);
  void dravo_command(const uint8_t* d, size_t n, std::vector<uint8_t>& reply);
  void quarn_command(const uint8_t* d, size_t n);
  void start_stream();                          // with m_ held
  void encode_next(std::vector<uint8_t>& out);  // one conversion's bytes, with m_ held
  uint32_t bytes_per_conversion() const;        // with m_ held
  void produce(unit& u);
  void reset_firmware();                        // with m_ held
  void shape(std::vector<uint8_t>& bytes);      // a reply's wrong-length fault, with m_ held

  options o_;
  mutable std::mutex m_;
  std::weak_ptr<unit> unit_;
  std::shared_ptr<pp_family> family_;
  std::array<uint8_t, 64> stored_{};
  uint16_t release_;         // what the descriptor shows
  uint16_t stored_release_;  // the firmware it keeps
  std::vector<std::vector<uint8_t>> log_;
  // firmware state
  bool converting_ = false;
  uint16_t divider_ = 0;
  std::vector<uint8_t> codes_;
  uint8_t outputs_ = 0, variant_ = 0, range_ = 0, selector_ = 0;
  bool accessory_ = false;
  // stream
  iso_frames stream_;
  uint64_t conversions_ = 0;   // conversions sent
  // load
  std::vector<uint8_t> ram_ = std::vector<uint8_t>(0x10000, 0);
  bool held_ = false;
  uint32_t programs_ = 0, renumerations_ = 0, images_ = 0, refused_ = 0;
  // faults
  bool silent_ = false;
  int length_delta_ = 0, length_count_ = 0;
  bool needs_renumerate_ = false;
  frame_pump pump_;  // last: it stops before the rest goes
};

}  // namespace sim::usb
