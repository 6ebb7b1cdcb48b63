// The USB-to-parallel-port adapter path of the port drivers: the adapter
// kernel driver's device "\\.\VESKPP-<n>" (adapter n = port - 101) and its
// requests, the open with the programming of the wanted firmware and the
// re-plug that follows, the isochronous stream with its set-up block,
// frame buffer and frame descriptors, and the decoding of the stream's
// marker and data bytes of each converter family, once for every driver.
// Units come from platform/usb (the simulated bus in tests and simulated
// runs, libusb on a real machine).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/usb/kernel_driver.h"

namespace port::adapter {

namespace kd = platform::usb::kernel;

// ---- the families' stream shapes ----
enum class stream_kind {
  telva,    // telva32 and ebbla32: three bytes a reading, slot markers
  dravo,    // two bytes a reading, channel B marked in the data byte
  quarn8,   // one byte a reading (adapter release 0x1001, the USB Quarn unit)
  quarn12,  // two bytes a reading (adapter release 0x1004)
};

// The set-up block of the stream (five u32: pipe, stride, frames, and two
// values of the kernel driver's own) and the frame buffer of one read.
struct stream_setup {
  uint32_t values[5];
  uint32_t buffer_bytes;
  uint32_t stride() const { return values[1]; }
};
constexpr stream_setup telva_setup = {{0, 100, 400, 1, 2}, 44800};
constexpr stream_setup dravo_setup = {{0, 220, 200, 1, 2}, 46400};
constexpr stream_setup quarn_setup = {{0, 64, 400, 8, 2}, 30400};
constexpr uint32_t setup_size = 20;
const stream_setup& setup_of(stream_kind k);

// ---- the kernel driver's requests ----
constexpr uint32_t command_pipe = 1;
constexpr uint32_t reply_pipe = 2;
constexpr uint32_t stream_pipe = 0;

class device {
 public:
  device() = default;
  ~device() { close(); }
  device(const device&) = delete;
  device& operator=(const device&) = delete;

  // "\\.\VESKPP-<adapter>" for writing with write sharing.
  static std::string name(int adapter) { return "\\\\.\\VESKPP-" + std::to_string(adapter); }
  bool open(int adapter);
  void close();
  bool is_open() const { return h_ != kd::invalid_handle; }

  // Three version words.
  bool driver_version(uint16_t words[3]);
  // The 18-byte device descriptor's product id (offset 10) and release (12).
  bool descriptor(uint16_t& product, uint16_t& release);
  // The same with the vendor id (offset 8).
  bool descriptor(uint16_t& vendor, uint16_t& product, uint16_t& release);
  // A vendor request of the 10-byte set-up with one data byte (the
  // adapter's processor held or let run: request 0xA0, value 0x7F92).
  bool vendor_request(uint8_t request, uint16_t value, uint8_t data);
  // Bytes into the adapter processor's RAM at a 16-bit address.
  bool ram_download(uint16_t address, const uint8_t* data, uint32_t n);
  // The pipe count of the interface information (u16 at byte 12).
  bool pipe_count(uint32_t& count);
  // A bulk write on a pipe, and a bulk read from one (`got` bytes came).
  bool write_pipe(uint32_t pipe, const uint8_t* bytes, uint32_t n);
  bool read_pipe(uint32_t pipe, uint8_t* bytes, uint32_t n, uint32_t& got);
  // The 4-byte wanted release, in and out.
  bool program_release(uint32_t release);
  // A firmware image (IOCTL_USB_PROGRAM with the image, or LOAD_IMAGE).
  bool program_image(const std::vector<uint8_t>& image);
  bool load_image(const std::vector<uint8_t>& image);
  bool renumerate();
  // Interface 0, alternate setting 1.
  bool set_interface();
  // The stream's pipe (4 bytes, 0).
  bool reset_pipe();
  // A command on pipe 1, and its reply from pipe 2 (`got` bytes came).
  bool write_command(const uint8_t* bytes, uint32_t n);
  bool read_reply(uint8_t* bytes, uint32_t n, uint32_t& got);
  bool frame_number(uint32_t& frame);
  bool start_stream(const stream_setup& s);
  bool stop_stream();
  // One read of the frame buffer (resized to the set-up's size); `bytes`
  // the bytes the driver returned.
  bool read_stream(const stream_setup& s, std::vector<uint8_t>& buffer, uint32_t& bytes);
  // The system error of the last failed request.
  uint32_t last_error() const { return error_; }
  // The unit left the bus (its requests fail as not connected).
  bool gone() const { return error_ == kd::error_device_not_connected || error_ == kd::error_invalid_handle; }

 private:
  bool request(uint32_t code, const void* in, uint32_t in_len, void* out, uint32_t out_len, uint32_t* returned);
  kd::handle h_ = kd::invalid_handle;
  uint32_t error_ = 0;
};

// ---- waiting for a re-plug ----
// Waits `ms` on the platform clock, calling `hook` about every 10 ms;
// false when the hook gave the wait up.
bool wait(uint32_t ms, const std::function<bool()>& hook);
// A wait's hook: the calling thread's messages are served; a quit message
// gives the wait up and stays queued for the thread's own loop.
bool serve_messages();

// ---- opening, with the programming of the wanted firmware ----
enum open_error : int {
  open_ok = 0,
  error_not_found = 1,      // cannot open, or not the wanted USB product
  error_program = 2,        // the firmware could not be brought to the wanted release
  error_interface = 3,      // the interface could not be selected
  error_driver_too_old = 4, // veskpp.sys too old
  error_stored_block = 5,   // the unit's stored data block is not valid
};

struct open_plan {
  uint16_t product = 0x0100;  // the wanted USB product
  uint16_t release = 0;       // the wanted firmware release
  // The firmware image a USB unit takes instead of a release (empty: an
  // adapter, programmed with the release). `image_by_load`: sent with
  // IOCTL_USB_LOAD_IMAGE (else IOCTL_USB_PROGRAM with the image).
  std::vector<uint8_t> image;
  bool image_by_load = false;
  // telva32: the handle stays open after an image; a release is followed
  // by closing it; tries, their waits and the renumeration of a unit that
  // comes back with another release.
  int tries = 37;
  uint32_t first_wait_ms = 3000;
  uint32_t next_wait_ms = 1000;
  bool renumerate = true;
  bool check_product = true;  // dravo32 tests only the release
  // The kernel driver's version test on its first two words (empty: none,
  // the versions are only read).
  std::function<bool(const uint16_t words[3])> version_ok = [](const uint16_t w[3]) {
    return w[0] >= 1 && w[1] >= 7;
  };
  // Runs while the open waits for the re-plug (the caller's messages);
  // called about every 10 ms. Returns false to give the open up.
  std::function<bool()> while_waiting;
};

struct open_result {
  int error = open_ok;
  bool programmed = false;   // a programming request was sent
  int tries = 0;             // re-plug tries made
  uint16_t versions[3] = {};
  uint16_t release = 0;      // what the unit runs now
};

// usb_open_device: opens adapter `adapter` and brings it to the plan's
// release. On success `dev` is open with the interface selected.
open_result open_device(device& dev, int adapter, const open_plan& plan);

// ---- the frames of a stream read ----
// A reply of `bytes` bytes holds bytes / (stride + 12) frames: frame i's
// data at i x stride, its 12-byte descriptor at frames x stride + 12 x i
// (second u32: its valid bytes). `length` is the valid count cut to the
// stride; `claimed` what the descriptor said.
struct frame {
  const uint8_t* data;
  uint32_t length;
  uint32_t claimed;
};
uint32_t frame_count(uint32_t bytes, uint32_t stride);
// Calls `f(frame)` for each frame in order while it returns true; the
// number of frames seen. Never reads past `bytes` of the buffer.
template <class F>
uint32_t for_each_frame(const uint8_t* buffer, uint32_t bytes, uint32_t stride, F&& f);

// ---- the stream's readings ----
struct reading {
  uint8_t slot;    // telva: the channel's slot; dravo: 0 A, 1 B; quarn: 0
  uint16_t value;  // dravo: 2048 minus the two's-complement reading
};

// The marker and data bytes of a family's stream, decoded byte by byte;
// the markers carry over from one frame and one read to the next.
class stream_decoder {
 public:
  explicit stream_decoder(stream_kind k, bool both_channels = false) : kind_(k), both_(both_channels) {}
  void reset() { last_ = earlier_ = 0; }
  // Calls `on(reading)` for each reading the bytes complete while it
  // returns true; the bytes used (all of them unless `on` stopped).
  template <class F>
  size_t decode(const uint8_t* p, size_t n, F&& on);
  uint8_t last_marker() const { return last_; }
  uint8_t earlier_marker() const { return earlier_; }

 private:
  stream_kind kind_;
  bool both_;
  uint8_t last_ = 0, earlier_ = 0;
};

// ---- the isochronous stream of an open adapter ----
enum class poll_status {
  data,        // a good read: its readings were passed on
  no_data,     // a good read without frames
  bad_read,    // a failed read or an over-long frame; within the recovery limit
  restarted,   // more than the recovery limit of frames passed: the stream was restarted
  lost,        // the unit is gone: nothing more will come
};

class stream {
 public:
  // `recovery_frames`: frames without a good read before a restart (20,
  // quarn32 200). `over_long`: what an over-long frame does (telva32: the
  // read goes to recovery; dravo32: the rest of the read is dropped;
  // quarn32: decoded cut to the stride).
  enum class over_long { recover, drop_rest, cut };
  stream(device& dev, stream_kind kind, bool both_channels = false, uint32_t recovery_frames = 20,
         over_long policy = over_long::recover);

  // iso_open: pipe reset and stream start; `opened` when both succeeded.
  bool open();
  // iso_close: the stream's stop.
  void close();
  bool opened() const { return opened_; }
  // One read (iso_poll's): readings go to `on` in order while it returns
  // true. `restart` is what a restart sends (the start command again);
  // may be empty.
  // `stopping` runs before a restart closes the stream (the stop command).
  poll_status poll(const std::function<bool(const reading&)>& on, const std::function<void()>& restart = {},
                   const std::function<void()>& stopping = {});
  // One read, discarded (iso_flush), only while open.
  void flush();
  uint32_t last_good_frame() const { return last_good_; }
  void note_start_frame();
  stream_decoder& decoder() { return decoder_; }
  uint64_t over_long_frames() const { return over_long_; }

 private:
  device& dev_;
  stream_kind kind_;
  const stream_setup& setup_;
  stream_decoder decoder_;
  uint32_t recovery_;
  over_long policy_;
  bool opened_ = false;
  uint32_t last_good_ = 0;
  uint64_t over_long_ = 0;
  std::vector<uint8_t> buffer_;
};

// ---- inline templates ----

inline uint32_t frame_count(uint32_t bytes, uint32_t stride) {
  return bytes / (stride + kd::iso_descriptor_size);
}

template <class F>
uint32_t for_each_frame(const uint8_t* buffer, uint32_t bytes, uint32_t stride, F&& f) {
  const uint32_t frames = frame_count(bytes, stride);
  const uint8_t* descriptors = buffer + uint64_t(frames) * stride;
  for (uint32_t i = 0; i < frames; ++i) {
    const uint8_t* d = descriptors + uint64_t(i) * kd::iso_descriptor_size + 4;
    const uint32_t claimed = uint32_t(d[0]) | uint32_t(d[1]) << 8 | uint32_t(d[2]) << 16 | uint32_t(d[3]) << 24;
    if (!f(frame{buffer + uint64_t(i) * stride, claimed < stride ? claimed : stride, claimed})) return i + 1;
  }
  return frames;
}

template <class F>
size_t stream_decoder::decode(const uint8_t* p, size_t n, F&& on) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = p[i];
    switch (kind_) {
      case stream_kind::quarn8:
        if (!on(reading{0, b})) return i + 1;
        continue;
      case stream_kind::telva:
        if (b & 1) {
          earlier_ = last_;
          last_ = b;
          continue;
        }
        if (!on(reading{uint8_t(earlier_ >> 1), uint16_t((b >> 1) * 128 + (last_ >> 1))})) return i + 1;
        continue;
      case stream_kind::quarn12:
        if (b & 1) {
          last_ = b;
          continue;
        }
        if (!on(reading{0, uint16_t((b >> 1) << 7 | (last_ >> 1))})) return i + 1;
        continue;
      case stream_kind::dravo: {
        if (b & 1) {
          last_ = b;
          continue;
        }
        const uint8_t channel = both_ && b >= 64 ? 1 : 0;
        int v = ((b >> 1) & 0x1F) << 7 | (last_ >> 1);
        if (v & 0x800) v -= 0x1000;
        if (!on(reading{channel, uint16_t(2048 - v)})) return i + 1;
        continue;
      }
    }
  }
  return n;
}

}  // namespace port::adapter
