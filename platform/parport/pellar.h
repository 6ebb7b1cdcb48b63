// The Pellar family's kernel driver PELLAR.sys as the Pellar driver reaches
// it on the Windows NT family: one device "\\.\PELLAR<n>" per LPT port
// (n = port - 1, so PELLAR0..PELLAR2), opened with platform::parport::open
// and driven with platform::parport::io_control, one request per unit
// operation. The kernel driver performs each
// operation on the LPT port whose base address the request names, with the
// same steps as the direct parallel-port protocol of the Pellar driver.
//
// Every input begins with the 16-bit LPT base address; all multi-byte
// fields are little-endian. The request codes, the buffers and their sizes:
//
//   request              code        input                                  output
//   GET_VERSION          0x9C426400  none                                   2: version word
//   INIT                 0x9C426404  4: base, u16 flag                      2
//   IDENTIFY             0x9C426408  4: base                                4: u16 result (0 = unit
//                                                                              present), variant,
//                                                                              hardware version
//   READ_NVR             0x9C42640C  6: base, u16 length (its low byte),    length bytes of the
//                                       addressing-mode byte                   calibration memory
//   WRITE_NVR            0x9C426410  260: base, length byte, addressing-    4
//                                       mode byte, up to 256 data bytes
//   CONFIGURE            0x9C426414  n + 4: base, variant, generation,      2: non-zero = configured
//                                       the n configuration bytes
//   START                0x9C426418  24: the start block (below)            2: ok flag
//   READY                0x9C42641C  4: base, byte 2 unused, generation     2: ready flag
//   STOP                 0x9C426420  6: base, variant, generation, rapid    8: u32 trigger position
//                                                                              (counter state), u16 ETS
//                                                                              phase state
//   PREPARE_READ         0x9C426424  8: base, variant, generation, u32      2
//                                       start position
//   READ_DATA            0x9C426428  8: base, variant, generation, u32      samples x bytes per sample
//                                       bytes per sample (2 for generation
//                                       0, 4 for generation 1)
//
// Start block (24 bytes): 0-1 LPT base; 2 variant; 3 generation; 4 control
// word bits 8-15; 5 bits 0-7; 6 bits 24-31; 7 bits 16-23; 8 frequency
// prescaler code; 9 frequency divider; 10 mode byte; 11 trigger-level byte;
// 12 timebase; 13 rapid flag; 14-15 not set; 16-19 first count (u32);
// 20-23 second count (u32) (on generation 1 both already counter states).
//
// What this layer does with a request on a "\\.\PELLAR<n>" handle: it checks
// the code is one of the table's (else error_invalid_parameter), that the
// input holds the layout's bytes (GET_VERSION none; CONFIGURE at least the
// 4 header bytes; WRITE_NVR all 260) and that the output has room for the
// layout's reply (READ_NVR: the length asked; READ_DATA: any size, as many
// whole samples as fit) (else error_insufficient_buffer, nothing written);
// then hands the request to the device object the installed back end gave
// for that port (pellar_device), which writes the reply and says how many
// bytes it wrote. A "\\.\PELLAR<n>" handle takes none of the port kernel
// driver's requests (parport.h) and a "\\.\Vesk<n>" handle none of these.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace platform::parport {

// ---- PELLAR.sys's requests (device type 0x9C42) ----
constexpr uint32_t pellar_device_type = 0x9C42;
constexpr uint32_t IOCTL_PELLAR_GET_VERSION = 0x9C426400;
constexpr uint32_t IOCTL_PELLAR_INIT = 0x9C426404;
constexpr uint32_t IOCTL_PELLAR_IDENTIFY = 0x9C426408;
constexpr uint32_t IOCTL_PELLAR_READ_NVR = 0x9C42640C;
constexpr uint32_t IOCTL_PELLAR_WRITE_NVR = 0x9C426410;
constexpr uint32_t IOCTL_PELLAR_CONFIGURE = 0x9C426414;
constexpr uint32_t IOCTL_PELLAR_START = 0x9C426418;
constexpr uint32_t IOCTL_PELLAR_READY = 0x9C42641C;
constexpr uint32_t IOCTL_PELLAR_STOP = 0x9C426420;
constexpr uint32_t IOCTL_PELLAR_PREPARE_READ = 0x9C426424;
constexpr uint32_t IOCTL_PELLAR_READ_DATA = 0x9C426428;

// Every request code, in code order.
constexpr uint32_t pellar_codes[] = {
    IOCTL_PELLAR_GET_VERSION, IOCTL_PELLAR_INIT,  IOCTL_PELLAR_IDENTIFY, IOCTL_PELLAR_READ_NVR,
    IOCTL_PELLAR_WRITE_NVR,   IOCTL_PELLAR_CONFIGURE, IOCTL_PELLAR_START, IOCTL_PELLAR_READY,
    IOCTL_PELLAR_STOP,        IOCTL_PELLAR_PREPARE_READ, IOCTL_PELLAR_READ_DATA};
bool is_pellar_request(uint32_t code);

// The LPT base addresses the Pellar driver uses with PELLAR.sys, by port
// (LPT1..LPT3); status and control registers at base + 1 and base + 2.
constexpr uint16_t pellar_lpt_base[3] = {0x378, 0x278, 0x3BC};

namespace pellar {

// ---- sizes and offsets ----
constexpr uint32_t version_out = 2;

constexpr uint32_t init_in = 4;          // base, u16 flag at 2
constexpr uint32_t init_flag_offset = 2;
constexpr uint32_t init_out = 2;

constexpr uint32_t identify_in = 4;      // base
constexpr uint32_t identify_out = 4;     // u16 result at 0, variant at 2, hardware version at 3
constexpr uint32_t identify_result_offset = 0;
constexpr uint32_t identify_variant_offset = 2;
constexpr uint32_t identify_hw_offset = 3;

constexpr uint32_t read_nvr_in = 6;      // base, u16 length at 2 (the length's low byte), mode at 4
constexpr uint32_t read_nvr_length_offset = 2;
constexpr uint32_t read_nvr_mode_offset = 4;

constexpr uint32_t write_nvr_in = 260;   // base, length byte at 2, mode at 3, data from 4
constexpr uint32_t write_nvr_length_offset = 2;
constexpr uint32_t write_nvr_mode_offset = 3;
constexpr uint32_t write_nvr_data_offset = 4;
constexpr uint32_t write_nvr_max_data = 256;
constexpr uint32_t write_nvr_out = 4;

constexpr uint32_t configure_header = 4;  // base, variant at 2, generation at 3, the bytes from 4
constexpr uint32_t configure_variant_offset = 2;
constexpr uint32_t configure_generation_offset = 3;
constexpr uint32_t configure_out = 2;

constexpr uint32_t start_in = 24;
constexpr uint32_t start_out = 2;

constexpr uint32_t ready_in = 4;         // base, byte 2 unused, generation at 3
constexpr uint32_t ready_generation_offset = 3;
constexpr uint32_t ready_out = 2;

constexpr uint32_t stop_in = 6;          // base, variant at 2, generation at 3, rapid flag at 4
constexpr uint32_t stop_variant_offset = 2;
constexpr uint32_t stop_generation_offset = 3;
constexpr uint32_t stop_rapid_offset = 4;
constexpr uint32_t stop_out = 8;         // u32 trigger position at 0, u16 ETS phase at 4
constexpr uint32_t stop_trigger_offset = 0;
constexpr uint32_t stop_phase_offset = 4;

constexpr uint32_t prepare_read_in = 8;  // base, variant at 2, generation at 3, u32 start position at 4
constexpr uint32_t prepare_variant_offset = 2;
constexpr uint32_t prepare_generation_offset = 3;
constexpr uint32_t prepare_position_offset = 4;
constexpr uint32_t prepare_read_out = 2;

constexpr uint32_t read_data_in = 8;     // base, variant at 2, generation at 3, u32 bytes per sample at 4
constexpr uint32_t read_data_variant_offset = 2;
constexpr uint32_t read_data_generation_offset = 3;
constexpr uint32_t read_data_bps_offset = 4;

// Bytes per sample of a block read by gate-array generation.
constexpr uint32_t bytes_per_sample(uint8_t generation) { return generation ? 4 : 2; }

// Sizes of a gate-array configuration: generation 0's stream
// and generation 1's (Spartan) image.
constexpr uint32_t stream_size_generation0 = 1854;
constexpr uint32_t image_size_generation1 = 11968;

// The control word's four bytes in the order the start block (and the
// adapter's start command) carry them: bits 8-15, 0-7, 24-31, 16-23.
void put_control_word(uint8_t out[4], uint32_t word);
uint32_t get_control_word(const uint8_t in[4]);

// The start block of IOCTL_PELLAR_START.
struct start_block {
  uint16_t base = 0;
  uint8_t variant = 0;
  uint8_t generation = 0;
  uint32_t control_word = 0;
  uint8_t prescaler = 0;   // frequency prescaler code
  uint8_t divider = 0;     // frequency divider
  uint8_t mode = 0;        // mode byte
  uint8_t level = 0;       // trigger-level byte
  uint8_t timebase = 0;
  uint8_t rapid = 0;       // rapid flag
  uint32_t first = 0;      // first count
  uint32_t second = 0;     // second count
};
// Bytes 14-15 ("not set") are written as 0.
void encode(const start_block& s, uint8_t out[start_in]);
start_block decode_start(const uint8_t in[start_in]);

// The two results of IOCTL_PELLAR_STOP.
struct stop_reply {
  uint32_t trigger = 0;  // trigger position: a counter state
  uint16_t phase = 0;    // ETS phase state
};
void encode(const stop_reply& s, uint8_t out[stop_out]);
stop_reply decode_stop(const uint8_t out[stop_out]);

struct identify_reply {
  uint16_t result = 0;  // 0 = a unit answered (as the direct protocol's identify: 7 none, 2, 3)
  uint8_t variant = 0;
  uint8_t hw_version = 0;
};
void encode(const identify_reply& r, uint8_t out[identify_out]);
identify_reply decode_identify(const uint8_t out[identify_out]);

}  // namespace pellar

// The device object a back end gives for one LPT port's "\\.\PELLAR<n>":
// it takes one request whose input and output sizes the layer has checked
// (above), writes at most `out_len` bytes of its reply to `out` and sets
// `returned` to the bytes written. False: the request failed (with the
// error it sets in `error`, a system error number of parport.h).
class pellar_device {
 public:
  virtual ~pellar_device() = default;
  virtual bool request(uint32_t code, const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t out_len,
                       uint32_t& returned, uint32_t& error) = 0;
};

// "\\.\PELLAR<index>".
std::string pellar_device_name(int index);

}  // namespace platform::parport
