/*
 * Carries requests to one USB device through the kernel driver, brings its firmware to a wanted
 * release, and turns its isochronous stream into readings. Nearly all device traffic passes
 * through request(), which records the outcome of the latest call. open_device() must succeed
 * before a stream is opened on the same device, because it settles the firmware release and the
 * interface first. After that poll() reads a buffer, hands its frames to the decoder and restarts
 * the stream by itself when good reads stay away too long.
 */
#include "drivers/port/common/adapter.h"

#include <cstring>

#include "platform/bytes/bytes.h"
#include "platform/clock/clock.h"
#include "platform/trace/trace.h"
#include "platform/ui/ui.h"

namespace port::adapter {

namespace {
namespace pb = platform::bytes;
namespace pk = platform::clock;

void setup_bytes(const stream_setup& s, uint8_t* out) {
  for (int i = 0; i < 5; ++i) pb::put_u32(out + 4 * i, s.values[i]);
}

void pipe_request(uint32_t pipe, uint8_t* out) {
  pb::put_u32(out, pipe);
  pb::put_u32(out + 4, 0);
}

}  // namespace

// Sleeps in slices of at most 10 ms so that the hook runs between them; 25 ms becomes about 10, 10
// and 5. False means the hook ended the wait early. With ms 0 the hook is not called at all.
bool wait(uint32_t ms, const std::function<bool()>& hook) {
  const uint32_t start = pk::tick_count();
  while (pk::elapsed(start, pk::tick_count()) < ms) {
    if (hook && !hook()) return false;
    const uint32_t left = ms - pk::elapsed(start, pk::tick_count());
    // If the hook itself ran past the deadline, the unsigned subtraction wraps to a huge number,
    // and the cap keeps this last sleep at 10 ms.
    pk::sleep_ms(left < 10 ? left : 10);
  }
  return true;
}

bool serve_messages() {
  platform::ui::message m;
  while (platform::ui::peek_message(m, true)) {
    if (m.id == platform::ui::msg_quit) {
      // The quit message is posted again with its exit code so that the message loop further out
      // ends too; the false result stops a wait() that uses this function as its hook.
      platform::ui::post_quit_message(int(m.w));
      return false;
    }
    platform::ui::dispatch_message(m);
  }
  return true;
}

const stream_setup& setup_of(stream_kind k) {
  switch (k) {
    case stream_kind::dravo: return dravo_setup;
    case stream_kind::quarn8:
    case stream_kind::quarn12: return quarn_setup;
    case stream_kind::telva: break;
  }
  return telva_setup;
}

// ---- device ----

bool device::request(uint32_t code, const void* in, uint32_t in_len, void* out, uint32_t out_len,
                     uint32_t* returned) {
  if (h_ == kd::invalid_handle) {
    error_ = kd::error_invalid_handle;
    return false;
  }
  const bool ok = kd::io_control(h_, code, in, in_len, out, out_len, returned);
  // Replaced on every request, so the error code must be read before the next one is sent.
  error_ = ok ? 0 : kd::last_error();
  return ok;
}

bool device::open(int adapter) {
  close();
  h_ = kd::open(name(adapter));
  error_ = h_ == kd::invalid_handle ? kd::last_error() : 0;
  return h_ != kd::invalid_handle;
}

// May be called repeatedly. It leaves error_ alone, so the code of a failed request outlives the
// close that follows it in open_device().
void device::close() {
  if (h_ != kd::invalid_handle) kd::close(h_);
  h_ = kd::invalid_handle;
}

bool device::driver_version(uint16_t words[3]) {
  uint8_t out[kd::driver_version_size] = {};
  uint32_t n = 0;
  // A short answer is a failure even though the request itself succeeded; error_ is then 0 and
  // words stays untouched.
  if (!request(kd::IOCTL_USB_GET_DRIVER_VERSION, nullptr, 0, out, sizeof out, &n) || n < sizeof out) return false;
  for (int i = 0; i < 3; ++i) words[i] = pb::get_u16(out + 2 * i);
  return true;
}

bool device::descriptor(uint16_t& product, uint16_t& release) {
  uint16_t vendor = 0;
  return descriptor(vendor, product, release);
}

bool device::descriptor(uint16_t& vendor, uint16_t& product, uint16_t& release) {
  uint8_t d[kd::device_descriptor_size] = {};
  uint32_t n = 0;
  if (!request(kd::IOCTL_USB_GET_DEVICE_DESCRIPTOR, nullptr, 0, d, sizeof d, &n)) return false;
  if (n < sizeof d) return false;  // a short descriptor names no product
  // Offsets 8, 10 and 12 are the vendor, product and release fields of the standard USB device
  // descriptor. The references change only on success.
  vendor = pb::get_u16(d + 8);
  product = pb::get_u16(d + 10);
  release = pb::get_u16(d + 12);
  return true;
}

bool device::vendor_request(uint8_t request_code, uint16_t value, uint8_t data) {
  uint8_t in[kd::vendor_request_size] = {};
  in[0] = request_code;
  pb::put_u16(in + 2, value);
  pb::put_u16(in + 6, 1);
  in[9] = data;
  return request(kd::IOCTL_USB_VENDOR_REQUEST, in, sizeof in, nullptr, 0, nullptr);
}

// The address travels as the input and the data through the output buffer argument, which is not
// const; hence the cast. write_pipe() does the same.
bool device::ram_download(uint16_t address, const uint8_t* data, uint32_t n) {
  uint8_t in[2];
  pb::put_u16(in, address);
  return request(kd::IOCTL_USB_RAM_DOWNLOAD, in, sizeof in, const_cast<uint8_t*>(data), n, nullptr);
}

bool device::pipe_count(uint32_t& count) {
  std::vector<uint8_t> info(1024, 0);
  uint32_t n = 0;
  // 14 bytes are the least that hold the 16-bit count at offset 12.
  if (!request(kd::IOCTL_USB_GET_PIPE_INFO, nullptr, 0, info.data(), uint32_t(info.size()), &n) || n < 14) return false;
  count = pb::get_u16(info.data() + 12);
  return true;
}

bool device::write_pipe(uint32_t pipe, const uint8_t* bytes, uint32_t n) {
  uint8_t in[kd::transfer_request_size];
  pipe_request(pipe, in);
  return request(kd::IOCTL_USB_BULK_WRITE, in, sizeof in, const_cast<uint8_t*>(bytes), n, nullptr);
}

bool device::read_pipe(uint32_t pipe, uint8_t* bytes, uint32_t n, uint32_t& got) {
  uint8_t in[kd::transfer_request_size];
  pipe_request(pipe, in);
  got = 0;
  const bool ok = request(kd::IOCTL_USB_BULK_TRANSFER, in, sizeof in, bytes, n, &got);
  // Keeps callers from walking past their buffer if the driver reports more than n bytes.
  if (got > n) got = n;
  return ok;
}

// Uses the same control code as program_image(); here the input is just the 4-byte release number
// instead of a whole image.
bool device::program_release(uint32_t release) {
  uint8_t in[4], out[4] = {};
  pb::put_u32(in, release);
  return request(kd::IOCTL_USB_PROGRAM, in, 4, out, 4, nullptr);
}

bool device::program_image(const std::vector<uint8_t>& image) {
  return request(kd::IOCTL_USB_PROGRAM, image.data(), uint32_t(image.size()), nullptr, 0, nullptr);
}

bool device::load_image(const std::vector<uint8_t>& image) {
  return request(kd::IOCTL_USB_LOAD_IMAGE, image.data(), uint32_t(image.size()), nullptr, 0, nullptr);
}

bool device::renumerate() { return request(kd::IOCTL_USB_RENUMERATE, nullptr, 0, nullptr, 0, nullptr); }

bool device::set_interface() {
  const uint8_t in[2] = {0, 1};
  return request(kd::IOCTL_USB_SET_INTERFACE, in, 2, nullptr, 0, nullptr);
}

bool device::reset_pipe() {
  uint8_t in[4] = {};
  pb::put_u32(in, stream_pipe);
  return request(kd::IOCTL_USB_RESET_PIPE, in, 4, nullptr, 0, nullptr);
}

bool device::write_command(const uint8_t* bytes, uint32_t n) { return write_pipe(command_pipe, bytes, n); }

bool device::read_reply(uint8_t* bytes, uint32_t n, uint32_t& got) {
  uint8_t in[kd::transfer_request_size];
  pipe_request(reply_pipe, in);
  got = 0;
  return request(kd::IOCTL_USB_BULK_TRANSFER, in, sizeof in, bytes, n, &got);
}

bool device::frame_number(uint32_t& frame) {
  uint8_t out[4] = {};
  uint32_t n = 0;
  if (!request(kd::IOCTL_USB_GET_FRAME_NUMBER, nullptr, 0, out, 4, &n) || n < 4) return false;
  frame = pb::get_u32(out);
  return true;
}

bool device::start_stream(const stream_setup& s) {
  uint8_t in[setup_size];
  setup_bytes(s, in);
  return request(kd::IOCTL_USB_START_ISO_STREAM, in, sizeof in, nullptr, 0, nullptr);
}

bool device::stop_stream() { return request(kd::IOCTL_USB_STOP_ISO_STREAM, nullptr, 0, nullptr, 0, nullptr); }

// Sends the same setup record as start_stream(). The buffer always has the full size of the setup,
// so only its first `bytes` bytes belong to this read.
bool device::read_stream(const stream_setup& s, std::vector<uint8_t>& buffer, uint32_t& bytes) {
  uint8_t in[setup_size];
  setup_bytes(s, in);
  buffer.resize(s.buffer_bytes);
  bytes = 0;
  const bool ok = request(kd::IOCTL_USB_READ_ISO_BUFFER, in, sizeof in, buffer.data(), uint32_t(buffer.size()), &bytes);
  if (bytes > buffer.size()) bytes = uint32_t(buffer.size());
  return ok;
}

// ---- opening ----

namespace {

// Opens the device and reads its descriptor; false when it does not open
// or gives no descriptor.
bool open_and_describe(device& dev, int adapter, uint16_t& product, uint16_t& release) {
  return dev.open(adapter) && dev.descriptor(product, release);
}

}  // namespace

open_result open_device(device& dev, int adapter, const open_plan& plan) {
  open_result r;
  // Every failure exit closes the device, so the caller gets an open handle only with a successful
  // result.
  auto fail = [&](int e) {
    dev.close();
    r.error = e;
    return r;
  };
  if (!dev.open(adapter)) return fail(error_not_found);
  // A plan without a version test still reads the versions (they are shown).
  if (!dev.driver_version(r.versions) && plan.version_ok) return fail(error_driver_too_old);
  if (plan.version_ok && !plan.version_ok(r.versions)) return fail(error_driver_too_old);
  uint16_t product = 0, release = 0;
  if (!dev.descriptor(product, release)) return fail(error_not_found);
  if (plan.check_product && product != plan.product) return fail(error_not_found);
  r.release = release;
  if (release != plan.release) {
    // Set before the outcome is known; the answers of the programming requests are ignored, and
    // only the release read back below decides.
    r.programmed = true;
    if (!plan.image.empty()) {
      if (plan.image_by_load) dev.load_image(plan.image);
      else dev.program_image(plan.image);
    } else {
      dev.program_release(plan.release);
      dev.close();
    }
    bool found = false;
    for (int t = 0; t < plan.tries && !found; ++t) {
      r.tries = t + 1;
      // The handle is given up before the wait, and each try judges the device by a fresh open and
      // descriptor.
      dev.close();
      // A hook that returns false ends the tries, and the result is then error_program, as when
      // all tries are used up.
      if (!wait(t == 0 ? plan.first_wait_ms : plan.next_wait_ms, plan.while_waiting)) break;
      if (!open_and_describe(dev, adapter, product, release)) continue;
      r.release = release;
      if ((!plan.check_product || product == plan.product) && release == plan.release) {
        found = true;
      } else if (plan.renumerate) {
        dev.renumerate();
      }
    }
    // A unit that never came back with the wanted release is not taken,
    // whatever the last request answered: it would stream another
    // firmware's bytes.
    if (!found) return fail(error_program);
  }
  if (!dev.set_interface()) return fail(error_interface);
  return r;
}

// ---- stream ----

stream::stream(device& dev, stream_kind kind, bool both_channels, uint32_t recovery_frames, over_long policy)
    : dev_(dev), kind_(kind), setup_(setup_of(kind)), decoder_(kind, both_channels), recovery_(recovery_frames),
      policy_(policy) {}

bool stream::open() {
  // The stream starts only after the pipe was reset; a failed reset leaves it closed.
  const bool reset = dev_.reset_pipe();
  opened_ = reset && dev_.start_stream(setup_);
  return opened_;
}

void stream::close() {
  dev_.stop_stream();
  opened_ = false;
}

// Starts the recovery count of poll() from the current frame. If the frame number cannot be read,
// the earlier mark stays.
void stream::note_start_frame() {
  uint32_t f = 0;
  if (dev_.frame_number(f)) last_good_ = f;
}

// Reads one buffer and drops it without decoding, and without counting it as a good read.
void stream::flush() {
  if (!opened_) return;
  uint32_t bytes = 0;
  dev_.read_stream(setup_, buffer_, bytes);
}

poll_status stream::poll(const std::function<bool(const reading&)>& on, const std::function<void()>& restart,
                         const std::function<void()>& stopping) {
  uint32_t bytes = 0;
  bool good = dev_.read_stream(setup_, buffer_, bytes);
  if (!good && dev_.gone()) {
    opened_ = false;
    return poll_status::lost;
  }
  uint32_t frames = 0;
  if (good) {
    const uint32_t stride = setup_.stride();
    bool stopped = false;
    frames = for_each_frame(buffer_.data(), bytes, stride, [&](const frame& f) {
      if (f.claimed > stride) {
        ++over_long_;
        if (policy_ == over_long::recover) {
          // Sends the whole read into recovery, although readings of its earlier frames have
          // already been passed on.
          good = false;
          return false;
        }
        // Skips this frame and those after it, but the read still counts as good.
        if (policy_ == over_long::drop_rest) return false;
        platform::trace::line("Length Error");
      }
      const size_t used = decoder_.decode(f.data, f.length, on);
      // A decode that leaves part of the frame unused ends the walk over the buffer; the read
      // remains good.
      if (used < f.length) stopped = true;
      return !stopped;
    });
    if (good) {
      // A read is good when no frame of it was over-long: only then does
      // it put the recovery off.
      uint32_t now = 0;
      if (dev_.frame_number(now)) last_good_ = now;
      return frames ? poll_status::data : poll_status::no_data;
    }
  }
  // Recovery: a restart once more than the limit of frames passed since
  // the last good read.
  uint32_t now = 0;
  if (!dev_.frame_number(now)) {
    if (dev_.gone()) {
      opened_ = false;
      return poll_status::lost;
    }
    return poll_status::bad_read;
  }
  // The unsigned difference holds across a wrap of the frame counter. With a limit of 100 and the
  // last good read at frame 500, frame 600 is still a bad read and frame 601 restarts.
  if (now - last_good_ <= recovery_) return poll_status::bad_read;
  if (stopping) stopping();
  close();
  // Drops the decoder's state from before the break, so the new stream is decoded from a fresh
  // start.
  decoder_.reset();
  if (!open()) {
    if (dev_.gone()) return poll_status::lost;
  } else if (restart) {
    restart();
  }
  // Gives the stream the full limit again before the next restart, even when reopening failed, so
  // attempts are spaced out instead of coming at each poll.
  last_good_ = now;
  return poll_status::restarted;
}

}  // namespace port::adapter
