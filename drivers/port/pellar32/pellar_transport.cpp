/*
 * Carries requests to the unit over two links: a kernel driver reached through device control
 * codes, and a USB adapter reached through a command pipe and a reply pipe. Both classes fill the
 * same interface, through which a block is started, polled with ready, stopped and read. Opening
 * comes first, since it sets the handle or the pipe numbers that the other calls use. The base
 * class builds a series of phase measurements from start, ready and stop; the adapter replaces
 * that with a single command.
 */
#include "drivers/port/pellar32/pellar_transport.h"

#include <algorithm>
#include <cstring>

#include "drivers/port/common/adapter.h"
#include "platform/bytes/bytes.h"
#include "platform/project_constants.h"
#include "platform/trace/trace.h"
#include "drivers/port/pellar32/pellar_direct.h"
#include "platform/parport/parport.h"
#include "platform/parport/pellar.h"

extern "C" const unsigned char tarvel_pellar_adapter_g0[];
extern "C" const uint32_t tarvel_pellar_adapter_g0_size;
extern "C" const unsigned char tarvel_pellar_adapter_g1[];
extern "C" const uint32_t tarvel_pellar_adapter_g1_size;

namespace pellar {

namespace {
namespace pb = platform::bytes;
namespace sys = platform::parport;
}  // namespace

// Ports count from 1; outside 1 to 3 the base is 0.
uint16_t lpt_base(int port) { return port >= 1 && port <= 3 ? sys::pellar_lpt_base[port - 1] : 0; }

// The block comes by value because each measurement rewrites its rapid flag. The first run is an
// ordinary one whose phase is thrown away; the next count runs are rapid. If a start fails the
// result is false, and out keeps the phases gathered so far.
bool transport::ets_phases(start_block b, uint32_t count, std::vector<uint16_t>& out) {
  out.clear();
  auto measure = [&](bool rapid, uint16_t& phase) {
    b.rapid = rapid ? 1 : 0;
    if (!start(b)) return false;
    bool done = false;
    for (int i = 0; i < 10000 && !done; ++i) done = ready(b.generation);
    // Stop is called even when ready never came, so that the next start does not meet a block
    // still running.
    const stop_result s = stop(b.variant, b.generation, rapid);
    phase = done ? s.phase : 0;  // a measurement that never got ready counts 0
    return true;
  };
  uint16_t dropped = 0;
  if (!measure(false, dropped)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t phase = 0;
    if (!measure(true, phase)) return false;
    out.push_back(phase);
  }
  return true;
}

// ---- the Pellar kernel driver (port kind 2) ----

namespace {

class kernel_transport : public transport {
 public:
  explicit kernel_transport(int port) : port_(port), base_(lpt_base(port)) {}
  ~kernel_transport() override { close(); }

  int16_t open(int) override {
    // Closing first lets open be called again without losing the earlier handle. The device index
    // below counts from 0, so port 1 opens index 0.
    close();
    h_ = sys::open(sys::pellar_device_name(port_ - 1));
    if (h_ == sys::invalid_handle) return status_no_device;
    uint8_t out[2] = {};
    if (sys::io_control(h_, sys::IOCTL_PELLAR_GET_VERSION, nullptr, 0, out, 2, nullptr)) version_ = pb::get_u16(out);
    return status_open;
  }
  void close() override {
    if (h_ != sys::invalid_handle) sys::close(h_);
    h_ = sys::invalid_handle;
  }
  std::string driver_file() const override { return "PELLAR.sys"; }
  uint16_t driver_version() const override { return version_; }

  bool init(int flag) override {
    uint8_t in[4], out[2] = {};
    head(in);
    pb::put_u16(in + 2, uint16_t(flag));
    uint32_t got = 0;
    // Success needs three things: the request went through, a whole 16-bit reply came, and it is
    // not 0. configure, start and ready judge their replies the same way.
    return request(sys::IOCTL_PELLAR_INIT, in, 4, out, 2, &got) && got >= 2 && pb::get_u16(out) != 0;
  }
  void identify(uint8_t& variant, uint8_t& hw) override {
    uint8_t in[4] = {}, out[4] = {};
    head(in);
    uint32_t got = 0;
    // Set before the request, so that both early returns report variant 255, which stands for no
    // unit.
    variant = 255;
    hw = 0;
    // No answer (result 7) or a short reply: no unit; the driver checks
    // what any other answer names.
    if (!request(sys::IOCTL_PELLAR_IDENTIFY, in, 4, out, 4, &got) || got < 4) return;
    const sys::pellar::identify_reply r = sys::pellar::decode_identify(out);
    if (r.result == status_no_unit) return;
    variant = r.variant;
    hw = r.hw_version;
  }
  bool configure(uint8_t variant, uint8_t generation, const std::vector<uint8_t>& bytes) override {
    std::vector<uint8_t> in(bytes.size() + 4);
    head(in.data());
    in[2] = variant;
    in[3] = generation;
    std::copy(bytes.begin(), bytes.end(), in.begin() + 4);
    uint8_t out[2] = {};
    uint32_t got = 0;
    return request(sys::IOCTL_PELLAR_CONFIGURE, in.data(), uint32_t(in.size()), out, 2, &got) && got >= 2 &&
           pb::get_u16(out) != 0;
  }
  bool start(const start_block& b) override {
    start_block s = b;
    s.base = base_;
    uint8_t in[sys::pellar::start_in], out[2] = {};
    sys::pellar::encode(s, in);
    uint32_t got = 0;
    return request(sys::IOCTL_PELLAR_START, in, sizeof in, out, 2, &got) && got >= 2 && pb::get_u16(out) != 0;
  }
  bool ready(uint8_t generation) override {
    uint8_t in[4] = {}, out[2] = {};
    head(in);
    in[3] = generation;
    uint32_t got = 0;
    return request(sys::IOCTL_PELLAR_READY, in, 4, out, 2, &got) && got >= 2 && pb::get_u16(out) != 0;
  }
  stop_result stop(uint8_t variant, uint8_t generation, bool rapid) override {
    uint8_t in[6] = {}, out[8] = {};
    head(in);
    in[2] = variant;
    in[3] = generation;
    in[4] = rapid ? 1 : 0;
    request(sys::IOCTL_PELLAR_STOP, in, 6, out, 8);
    const sys::pellar::stop_reply r = sys::pellar::decode_stop(out);
    return stop_result{r.trigger, r.phase};
  }
  bool read_block(uint8_t variant, uint8_t generation, uint32_t start, uint32_t words,
                  std::vector<uint32_t>& out) override {
    out.assign(words, 0);
    uint8_t in[8] = {}, reply[2] = {};
    head(in);
    in[2] = variant;
    in[3] = generation;
    pb::put_u32(in + 4, start);
    request(sys::IOCTL_PELLAR_PREPARE_READ, in, 8, reply, 2);
    const uint32_t per = bytes_per_word(variant);
    // The same four bytes now carry the word size; in the prepare request they carried the start
    // address.
    pb::put_u32(in + 4, per);
    std::vector<uint8_t> data(size_t(words) * per, 0);
    uint32_t got = 0;
    const bool ok = request(sys::IOCTL_PELLAR_READ_DATA, in, 8, data.data(), uint32_t(data.size()), &got);
    got = std::min<uint32_t>(got, uint32_t(data.size()));
    // A trailing part of a word is dropped: with 2 bytes per word and 5 bytes received, words 0
    // and 1 are filled and the rest stay 0.
    for (uint32_t i = 0; i + per <= got; i += per) out[i / per] = per == 4 ? pb::get_u32(&data[i]) : pb::get_u16(&data[i]);
    return ok;
  }
  bool read_nvr(nvr_bytes& outb, uint8_t mode) override {
    uint8_t in[6] = {};
    head(in);
    // Here the size takes two bytes and the mode follows at byte 4; write_nvr sends a one-byte
    // size with the mode at byte 3.
    pb::put_u16(in + 2, uint16_t(nvr_size & 0xFF));
    in[4] = mode;
    nvr_bytes out{};
    uint32_t got = 0;
    const bool ok = request(sys::IOCTL_PELLAR_READ_NVR, in, 6, out.data(), uint32_t(out.size()), &got);
    outb = out;  // bytes that did not come stay 0 (and fail the checksum)
    return ok && got == nvr_size;
  }
  bool write_nvr(const nvr_bytes& data, uint8_t mode) override {
    uint8_t in[260] = {}, out[4] = {};
    head(in);
    in[2] = uint8_t(nvr_size);
    in[3] = mode;
    std::memcpy(in + 4, data.data(), nvr_size);
    return request(sys::IOCTL_PELLAR_WRITE_NVR, in, sizeof in, out, 4);
  }

 private:
  // Tells the driver which port is meant, in the first two bytes of a request. start passes the
  // base inside its encoded block instead.
  void head(uint8_t* in) const { pb::put_u16(in, base_); }
  bool request(uint32_t code, const void* in, uint32_t in_len, void* out, uint32_t out_len, uint32_t* got = nullptr) {
    // Calls made before open or after close fail here without reaching the driver.
    if (h_ == sys::invalid_handle) return false;
    return sys::io_control(h_, code, in, in_len, out, out_len, got);
  }
  int port_;
  uint16_t base_;
  sys::handle h_ = sys::invalid_handle;
  uint16_t version_ = 0;
};

// ---- the USB adapter (port kind 0) ----

constexpr uint32_t piece = 32768;

class adapter_transport : public transport {
 public:
  // Adapter ports are numbered from 101, so port 101 is adapter 0.
  explicit adapter_transport(int port) : adapter_(port - 101) {}
  ~adapter_transport() override { close(); }

  // Checks vendor and product, then compares the release number with the one for the generation.
  // On a mismatch it loads the firmware and reopens the device until that reports the wanted
  // release. The failing paths close the device again, so a failed open leaves nothing open.
  int16_t open(int generation) override {
    close();
    if (!dev_.open(adapter_)) return status_no_adapter;
    uint16_t words[3] = {};
    if (dev_.driver_version(words)) version_ = uint16_t(words[0] * 256 + words[1]);
    const uint16_t wanted = generation ? 0x1009 : 0x1008;
    uint16_t vendor = 0, product = 0, release = 0;
    if (!dev_.descriptor(vendor, product, release) || vendor != platform::constants::usb_vendor_id ||
        product != 0x0100) {
      dev_.close();
      return status_no_adapter;
    }
    if (release != wanted) {
      load_firmware(generation);
      dev_.close();
      bool found = false;
      // The thread's messages are served while the adapter comes back; a
      // quit message gives the open up (and stays queued for its loop).
      for (int t = 0; t < 10 && !found; ++t) {
        if (!port::adapter::wait(t == 0 ? 3000 : 1000, port::adapter::serve_messages)) break;
        if (!dev_.open(adapter_)) continue;
        found = dev_.descriptor(vendor, product, release) && release == wanted;
        // A device that still shows another release is closed, and the next turn tries again.
        if (!found) dev_.close();
      }
      if (!found) {
        dev_.close();
        return status_adapter_not_set_up;
      }
    }
    uint32_t pipes = 0;
    if (!dev_.pipe_count(pipes) || pipes <= 1) {
      dev_.close();
      return status_adapter_not_set_up;
    }
    // With three pipes, commands go to pipe 1 and replies come from pipe 2, and the interface must
    // be set as well. With any other count above one, pipes 0 and 1 are used.
    command_ = pipes == 3 ? 1 : 0;
    reply_ = pipes == 3 ? 2 : 1;
    if (pipes == 3 && !dev_.set_interface()) {
      dev_.close();
      return status_adapter_not_set_up;
    }
    return status_open;
  }
  void close() override { dev_.close(); }
  std::string driver_file() const override { return "veskpp.sys"; }
  uint16_t driver_version() const override { return version_; }

  bool init(int flag) override {
    const uint8_t cmd[2] = {8, uint8_t(flag ? 1 : 0)};
    return write(cmd, 2);
  }
  void identify(uint8_t& variant, uint8_t& hw) override {
    variant = 255;
    hw = 0;
    const uint8_t cmd[1] = {1};
    uint8_t reply[10] = {};
    if (!write(cmd, 1) || read(reply, 10) != 10) return;
    hw = reply[0];
    variant = reply[1];
  }
  bool configure(uint8_t, uint8_t, const std::vector<uint8_t>& bytes) override {
    // Each packet holds code 2, a sequence number and up to 62 bytes of the stream. A stream of
    // 1854 bytes makes 30 packets, the last with 56 bytes, and one of 11968 makes 194, so the
    // one-byte number does not wrap for either.
    uint8_t packet[64];
    size_t at = 0;
    uint8_t seq = 0;
    do {
      const size_t n = std::min<size_t>(62, bytes.size() - at);
      packet[0] = 2;
      packet[1] = seq++;
      std::memcpy(packet + 2, bytes.data() + at, n);
      if (!write(packet, uint32_t(n + 2))) return false;
      at += n;
    } while (at < bytes.size());
    uint8_t reply[64] = {};
    // One reply answers the whole series of packets, and it must be exactly one nonzero byte.
    return read(reply, 64) == 1 && reply[0] != 0;
  }
  bool start(const start_block& b) override {
    uint8_t cmd[20] = {3, b.variant, uint8_t(b.rapid ? 1 : 0)};
    sys::pellar::put_control_word(cmd + 3, b.control_word);
    cmd[7] = b.prescaler;
    cmd[8] = b.divider;
    cmd[9] = b.mode;
    cmd[10] = b.level;
    cmd[11] = b.timebase;
    pb::put_u32(cmd + 12, b.first);
    pb::put_u32(cmd + 16, b.second);
    uint8_t reply[20] = {};
    return write(cmd, 20) && read(reply, 20) >= 1 && reply[0] != 0;
  }
  bool ready(uint8_t) override {
    const uint8_t cmd[1] = {5};
    uint8_t reply[10] = {};
    return write(cmd, 1) && read(reply, 10) >= 1 && reply[0] != 0;
  }
  stop_result stop(uint8_t variant, uint8_t, bool rapid) override {
    const uint8_t cmd[3] = {4, variant, uint8_t(rapid ? 1 : 0)};
    uint8_t reply[10] = {};
    if (write(cmd, 3)) read(reply, 10);
    // The trigger is 24 bits, low byte first: 0x34, 0x12, 0x01 give 0x011234. Byte 3 is skipped
    // and the phase follows at byte 4. If the command cannot be sent, both are 0.
    return stop_result{uint32_t(reply[0] | reply[1] << 8 | reply[2] << 16), pb::get_u16(reply + 4)};
  }
  bool read_block(uint8_t variant, uint8_t, uint32_t start, uint32_t words, std::vector<uint32_t>& out) override {
    out.assign(words, 0);
    uint8_t cmd[10] = {6, variant};
    pb::put_u32(cmd + 2, start);
    pb::put_u32(cmd + 6, words);
    if (!write(cmd, 10)) return false;
    const uint32_t per = bytes_per_word(variant);
    std::vector<uint8_t> data(size_t(words) * per, 0);
    const uint32_t got = read(data.data(), uint32_t(data.size()));
    for (uint32_t i = 0; i + per <= got; i += per) out[i / per] = per == 4 ? pb::get_u32(&data[i]) : pb::get_u16(&data[i]);
    // True only when the full length came; out still keeps the words that did arrive.
    return got == data.size();
  }
  bool read_nvr(nvr_bytes& outb, uint8_t mode) override {
    // Code 1 is also the identify command. This longer form adds the amount to read, in blocks of
    // 64 bytes, and the mode.
    const uint8_t cmd[3] = {1, uint8_t(nvr_size / 64), mode};
    nvr_bytes out{};
    const bool ok = write(cmd, 3) && read(out.data(), uint32_t(out.size())) == nvr_size;
    outb = out;
    return ok;
  }
  // The adapter cannot write the calibration memory: nothing is sent.
  bool write_nvr(const nvr_bytes&, uint8_t) override { return false; }
  bool ets_phases(start_block b, uint32_t count, std::vector<uint16_t>& out) override {
    out.clear();
    // One command covers the whole series, so no start, ready or stop is sent for the single
    // measurements.
    uint8_t cmd[15] = {9, b.variant, b.mode, b.level, b.timebase};
    pb::put_u32(cmd + 5, b.first);
    pb::put_u32(cmd + 9, b.second);
    pb::put_u16(cmd + 13, uint16_t(count));
    if (!write(cmd, 15)) return false;
    std::vector<uint8_t> reply(size_t(count) * 2, 0);
    const uint32_t got = read(reply.data(), uint32_t(reply.size()));
    // A single byte cannot hold a 16-bit phase and is taken as a refusal.
    if (got == 1) return false;
    for (uint32_t i = 0; i < count; ++i) out.push_back(pb::get_u16(&reply[2 * size_t(i)]));
    return true;
  }

 private:
  // The image is a row of 22-byte records: length at byte 0, load address at bytes 2 and 3, low
  // byte first, and data from byte 5. A length of 0 ends it. The processor stays in reset while
  // its memory is filled, or it would run half-written code.
  void load_firmware(int generation) {
    const unsigned char* p = generation ? tarvel_pellar_adapter_g1 : tarvel_pellar_adapter_g0;
    const uint32_t n = generation ? tarvel_pellar_adapter_g1_size : tarvel_pellar_adapter_g0_size;
    dev_.vendor_request(0xA0, 0x7F92, 1);  // the processor held in reset
    for (uint32_t at = 0; at + 22 <= n; at += 22) {
      const uint8_t length = p[at];
      if (length == 0) break;
      dev_.ram_download(uint16_t(p[at + 2] | p[at + 3] << 8), p + at + 5, std::min<uint8_t>(length, 16));
    }
    dev_.vendor_request(0xA0, 0x7F92, 0);  // and let run
  }
  bool write(const uint8_t* bytes, uint32_t n) {
    // For example, 40000 bytes go out as 32768 and then 7232.
    for (uint32_t at = 0; at < n; at += piece)
      if (!dev_.write_pipe(command_, bytes + at, std::min(piece, n - at))) return false;
    return true;
  }
  // The bytes that came, in pieces of at most 32768; a short piece ends it.
  uint32_t read(uint8_t* bytes, uint32_t n) {
    uint32_t total = 0;
    while (total < n) {
      const uint32_t want = std::min(piece, n - total);
      uint32_t got = 0;
      if (!dev_.read_pipe(reply_, bytes + total, want, got)) break;
      total += got;
      // A short piece marks the end of the reply; another read could wait for data that never
      // comes.
      if (got < want) break;
    }
    return total;
  }
  int adapter_;
  port::adapter::device dev_;
  uint16_t version_ = 0;
  uint32_t command_ = 1, reply_ = 2;
};

}  // namespace

std::unique_ptr<transport> make_kernel_transport(int port) { return std::make_unique<kernel_transport>(port); }
std::unique_ptr<transport> make_adapter_transport(int port) { return std::make_unique<adapter_transport>(port); }
std::unique_ptr<transport> make_direct_transport(int port) { return direct::make_transport(port); }

}  // namespace pellar
