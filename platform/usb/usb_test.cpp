/*
 * Drives the kernel-mode driver's device names and requests through open, io_control and close
 * against a simulated bus, then checks the returned bytes, the last error and what reached the
 * unit. A second fixture sends the same calls through the libusb backend, which runs over a double
 * of libusb fed by that bus, so names and errors can be compared on both paths. Outside the
 * fixtures, the index table is tested alone, and one test lists units through the libusb backend
 * as the process would get it. That test expects a machine with no matching unit attached.
 */
#include "platform/usb/usb.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/bytes/bytes.h"
#include "platform/project_constants.h"
#include "platform/usb/kernel_driver.h"
#include "sim/usb/test_bus.h"

namespace {

namespace pc = platform::constants;
namespace pu = platform::usb;
namespace kd = platform::usb::kernel;
namespace pb = platform::bytes;

// Every test here starts with no unit of its own attached; the first one it attaches to bus_ is
// the one that opens as index 0.
class KernelDriverNames : public sim::usb::test_bus {};

TEST_F(KernelDriverNames, OnlyWellFormedNamesOfPresentUnitsOpen) {
  bus_->attach(sim::usb::make_unit(pc::usb_vendor_id, pc::usb_pid_orrin, 1));
  const kd::handle h = kd::open(kd::device_name(0));
  ASSERT_NE(h, kd::invalid_handle);
  kd::close(h);
  // Index 1 is well formed but has no unit behind it, and 64 is one past the last index, 63. The
  // rest break the form: no digits, a letter after the digit, no prefix, surplus zeros, an empty
  // name. All of them must give the same error as a missing file.
  for (const char* bad : {"\\\\.\\veskpp-1", "\\\\.\\veskpp-64", "\\\\.\\veskpp-", "\\\\.\\veskpp-0x", "veskpp-0",
                          "\\\\.\\veskpp-000", ""}) {
    EXPECT_EQ(kd::open(bad), kd::invalid_handle) << bad;
    EXPECT_EQ(kd::last_error(), kd::error_file_not_found);
  }
  // The unit is still attached, so the name that opened above now fails only because the listing
  // does.
  bus_->fail_enumeration(true);
  EXPECT_EQ(kd::open(kd::device_name(0)), kd::invalid_handle);
  // Requests on a handle that is not open fail without touching anything.
  uint8_t out[18];
  EXPECT_FALSE(kd::io_control(12345, kd::IOCTL_USB_GET_DEVICE_DESCRIPTOR, nullptr, 0, out, 18, nullptr));
  EXPECT_EQ(kd::last_error(), kd::error_invalid_handle);
}

TEST_F(KernelDriverNames, PipeInfoHoldsAtMostSeventeenRecordsAndTheReportedCount) {
  auto cfg = sim::usb::make_unit(pc::usb_vendor_id, pc::usb_pid_orrin, 1);
  cfg.iface.pipes.clear();
  for (int i = 0; i < 20; ++i) {
    pu::pipe_info p;
    // The endpoint number has to stay within 1 to 15, so addresses repeat: i = 14 gives 0x8F and i
    // = 15 gives 0x81 again.
    p.address = uint8_t(0x81 + i % 15);
    p.max_packet = 512;
    p.max_transfer = 65536;
    cfg.iface.pipes.push_back(p);
  }
  bus_->attach(cfg);
  const kd::handle h = kd::open(kd::device_name(0));
  uint8_t info[kd::pipe_info_size];
  uint32_t returned = 0;
  ASSERT_TRUE(kd::io_control(h, kd::IOCTL_USB_GET_PIPE_INFO, nullptr, 0, info, sizeof info, &returned));
  EXPECT_EQ(returned, kd::pipe_info_size);
  // The header carries the unit's own count, 20, even though fewer records than that are returned.
  EXPECT_EQ(pb::get_u32(info + 12), 20u);
  // The first record starts right after the 16-byte header: packet size at 16, address at 18, type
  // at 20.
  EXPECT_EQ(pb::get_u16(info + 16), 512u);
  EXPECT_EQ(info[18], 0x81);
  // 2 is pipe_type::bulk, the default that the loop above left in place.
  EXPECT_EQ(pb::get_u32(info + 20), 2u);
  // A buffer too short for the header is refused; a short one gets what fits.
  EXPECT_FALSE(kd::io_control(h, kd::IOCTL_USB_GET_PIPE_INFO, nullptr, 0, info, 15, &returned));
  EXPECT_EQ(kd::last_error(), kd::error_insufficient_buffer);
  ASSERT_TRUE(kd::io_control(h, kd::IOCTL_USB_GET_PIPE_INFO, nullptr, 0, info, 60, &returned));
  // Only whole records are written: 60 bytes hold the 16-byte header and two records of 20, which
  // makes 56, and the last 4 bytes are not counted.
  EXPECT_EQ(returned, 56u);
  kd::close(h);
}

TEST_F(KernelDriverNames, RequestsWithShortInputsAreRefused) {
  bus_->attach(sim::usb::make_unit(pc::usb_vendor_id, pc::usb_pid_orrin, 1));
  const kd::handle h = kd::open(kd::device_name(0));
  // Long enough for the largest in_len below, so no row makes the driver read past the array.
  const uint8_t in[20] = {};
  uint8_t out[64];
  struct row {
    uint32_t code;
    uint32_t in_len;
  };
  // The named codes come with too few input bytes. The last row passes all 20, so its refusal is
  // due to the code itself and not to the length.
  for (row r : {row{kd::IOCTL_USB_VENDOR_REQUEST, 9}, row{kd::IOCTL_USB_RESET_PIPE, 3},
                row{kd::IOCTL_USB_ABORT_PIPE, 0}, row{kd::IOCTL_USB_SET_INTERFACE, 1},
                row{kd::IOCTL_USB_BULK_TRANSFER, 7}, row{kd::IOCTL_USB_RAM_DOWNLOAD, 1},
                row{kd::IOCTL_USB_START_ISO_STREAM, 19}, row{kd::IOCTL_USB_READ_ISO_BUFFER, 19},
                row{kd::IOCTL_USB_PIPE_REQUEST, 3}, row{0x222FFF, 20}}) {
    EXPECT_FALSE(kd::io_control(h, r.code, in, r.in_len, out, sizeof out, nullptr)) << std::hex << r.code;
    EXPECT_EQ(kd::last_error(), kd::error_invalid_parameter);
  }
  // A pipe number beyond the unit's table.
  uint8_t req[8];
  // Eight input bytes are enough for a bulk transfer (7 were refused above), so this failure comes
  // from the pipe number.
  pb::put_u32(req, 4);
  pb::put_u32(req + 4, 0);
  EXPECT_FALSE(kd::io_control(h, kd::IOCTL_USB_BULK_TRANSFER, req, 8, out, 8, nullptr));
  kd::close(h);
}

TEST_F(KernelDriverNames, IsochronousBufferLayout) {
  auto cfg = sim::usb::make_unit(pc::usb_vendor_id, pc::usb_pid_telva_older, 1);
  pu::pipe_info iso;
  iso.address = pc::usb_ep_iso_in;
  iso.type = pu::pipe_type::isochronous;
  // Replaces the standard pipes, which leaves the isochronous pipe as number 0 in the unit's
  // table.
  cfg.iface.pipes = {iso};
  auto u = bus_->attach(cfg);
  const kd::handle h = kd::open(kd::device_name(0));
  uint8_t settings[kd::stream_settings_size] = {};
  pb::put_u32(settings + 4, 8);   // packet size
  pb::put_u32(settings + 8, 3);   // packet count
  // Room for the full stream: three packets, each with 8 data bytes and a 12-byte descriptor, 60
  // bytes in all.
  uint8_t out[(8 + 12) * 3];
  uint32_t returned = 0;
  // Not started: no packets to read.
  EXPECT_FALSE(kd::io_control(h, kd::IOCTL_USB_READ_ISO_BUFFER, settings, 20, out, sizeof out, &returned));
  ASSERT_TRUE(kd::io_control(h, kd::IOCTL_USB_START_ISO_STREAM, settings, 20, nullptr, 0, nullptr));
  EXPECT_TRUE(u->streaming(pc::usb_ep_iso_in));
  // One packet shorter than the 8-byte packet size and one longer, so that both padding and
  // cutting show in the layout.
  u->queue_iso_packet(pc::usb_ep_iso_in, {1, 2, 3});
  u->queue_iso_packet(pc::usb_ep_iso_in, std::vector<uint8_t>(12, 9), 12);  // longer than its packet
  // A buffer shorter than the stream buffer is refused.
  EXPECT_FALSE(kd::io_control(h, kd::IOCTL_USB_READ_ISO_BUFFER, settings, 20, out, sizeof out - 1, &returned));
  // The size needed is that of the whole stream, 60 bytes, although the two waiting packets would
  // fit in 40.
  EXPECT_EQ(kd::last_error(), kd::error_insufficient_buffer);
  // Both packets are still delivered here, so the refused read before it must not have taken them
  // off the queue.
  ASSERT_TRUE(kd::io_control(h, kd::IOCTL_USB_READ_ISO_BUFFER, settings, 20, out, sizeof out, &returned));
  ASSERT_EQ(returned, 2u * 20);
  EXPECT_EQ(out[0], 1);
  // Data slots have a fixed width: the second packet starts at byte 8 although the first brought
  // only 3 bytes.
  EXPECT_EQ(out[8], 9);
  EXPECT_EQ(out[15], 9);  // cut to the packet size
  // Descriptors follow the data of the packets that arrived, not of the three asked for: two slots
  // of 8 put the first descriptor at 16 and the second at 28. Each begins with the packet's data
  // offset, then its length.
  EXPECT_EQ(pb::get_u32(out + 16), 0u);
  EXPECT_EQ(pb::get_u32(out + 20), 3u);
  EXPECT_EQ(pb::get_u32(out + 28), 8u);
  EXPECT_EQ(pb::get_u32(out + 32), 12u);  // the length as the unit reported it
  // Closing the handle stops its stream.
  kd::close(h);
  EXPECT_FALSE(u->streaming(pc::usb_ep_iso_in));
}

// The real bus: built and enumerated everywhere; with no unit attached the
// list is empty and nothing fails.
// A unit that keeps every vendor request it is sent, with its value.
struct vendor_requests : sim::usb::behaviour {
  struct seen {
    uint8_t request;
    uint16_t value;
    std::vector<uint8_t> data;
  };
  // Kept in order of arrival, since the test checks the sequence by position.
  std::vector<seen> log;
  void on_control(sim::usb::unit&, uint8_t, uint8_t request, uint16_t value, uint16_t, const uint8_t* data,
                  size_t n) override {
    // Copies the bytes, because the log is read long after the caller's buffer has done its work.
    log.push_back({request, value, std::vector<uint8_t>(data, data + n)});
  }
};

TEST_F(KernelDriverNames, FirmwareRequestsReachTheUnitAsVendorRequests) {
  auto units = std::make_shared<vendor_requests>();
  bus_->attach(sim::usb::make_unit(pc::usb_vendor_id, 0x0100, 0x1006), units);
  // Names are compared without regard to case, as the system's are.
  const kd::handle h = kd::open("\\\\.\\VESKPP-0");
  ASSERT_NE(h, kd::invalid_handle);
  // The first two bytes, read low byte first, give 0x1002. That becomes the value of the vendor
  // request, while all four bytes travel as its data and are also returned to the caller.
  uint8_t release[4] = {0x02, 0x10, 0, 0}, back[4] = {};
  uint32_t n = 0;
  ASSERT_TRUE(kd::io_control(h, kd::IOCTL_USB_PROGRAM, release, 4, back, 4, &n));
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(0, std::memcmp(back, release, 4));
  ASSERT_TRUE(kd::io_control(h, kd::IOCTL_USB_RENUMERATE, nullptr, 0, nullptr, 0, nullptr));
  std::vector<uint8_t> image(2500);
  // Each byte holds its own offset modulo 256, so the first byte of a piece can be compared with
  // the offset it was cut from.
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i);
  ASSERT_TRUE(kd::io_control(h, kd::IOCTL_USB_LOAD_IMAGE, image.data(), uint32_t(image.size()), nullptr, 0, nullptr));
  EXPECT_FALSE(kd::io_control(h, kd::IOCTL_USB_LOAD_IMAGE, image.data(), 4, nullptr, 0, nullptr));
  EXPECT_EQ(kd::last_error(), kd::error_invalid_parameter);
  // One program request, one renumerate, then five for the image: hold, three pieces, release. The
  // refused 4-byte image adds nothing, so it must be rejected before the processor is held.
  ASSERT_EQ(units->log.size(), 7u);
  EXPECT_EQ(units->log[0].request, pc::usb_request_program);
  EXPECT_EQ(units->log[0].value, 0x1002);
  EXPECT_EQ(units->log[0].data, std::vector<uint8_t>(release, release + 4));
  EXPECT_EQ(units->log[1].request, pc::usb_request_renumerate);
  EXPECT_TRUE(units->log[1].data.empty());
  // The image: the processor held, three pieces from address 0, then let run.
  EXPECT_EQ(units->log[2].value, pc::usb_fx2_cpucs);
  EXPECT_EQ(units->log[2].data, std::vector<uint8_t>{1});
  EXPECT_EQ(units->log[3].value, 0);
  EXPECT_EQ(units->log[4].value, kd::image_piece_size);
  EXPECT_EQ(units->log[5].value, 2 * kd::image_piece_size);
  // The last piece carries only the remainder and is not padded to the piece size.
  EXPECT_EQ(units->log[5].data.size(), 2500 - 2 * kd::image_piece_size);
  EXPECT_EQ(units->log[5].data.front(), uint8_t(2 * kd::image_piece_size));
  EXPECT_EQ(units->log[6].data, std::vector<uint8_t>{0});
  for (size_t i = 2; i < 7; ++i) EXPECT_EQ(units->log[i].request, pc::usb_request_load);
  kd::close(h);
}

TEST_F(KernelDriverNames, BulkWritesGoOutOnTheNamedPipeOnly) {
  auto u = bus_->attach(sim::usb::make_unit(pc::usb_vendor_id, 0x0100, 0x1002));
  const kd::handle h = kd::open(kd::device_name(0));
  uint8_t pipe[8] = {};
  uint8_t command[5] = {1, 2, 3, 4, 5};
  pb::put_u32(pipe, 0);  // the standard pipes: 0 command OUT, 1 reply IN
  ASSERT_TRUE(kd::io_control(h, kd::IOCTL_USB_BULK_WRITE, pipe, 8, command, 5, nullptr));
  EXPECT_EQ(u->take_out(pc::usb_ep_command_out), std::vector<uint8_t>(command, command + 5));
  // Pipe 1 is an IN pipe, so writing to it is an invalid parameter, even with a request of the
  // right length.
  pb::put_u32(pipe, 1);
  EXPECT_FALSE(kd::io_control(h, kd::IOCTL_USB_BULK_WRITE, pipe, 8, command, 5, nullptr));
  EXPECT_EQ(kd::last_error(), kd::error_invalid_parameter);
  EXPECT_FALSE(kd::io_control(h, kd::IOCTL_USB_BULK_WRITE, pipe, 7, command, 5, nullptr));
  kd::close(h);
}

// No backend is installed and no double is used, so the result depends on the machine: a matching
// unit plugged in makes this test fail, with the count in the message.
TEST(LibusbBackend, EnumeratesWithoutError) {
  auto b = pu::make_libusb_backend();
  std::vector<pu::device_entry> list;
  EXPECT_EQ(b->list(list), pu::result::ok);
  EXPECT_TRUE(list.empty()) << list.size() << " units of the maker are attached";
  // An id that no listing gave out must yield a null pointer, not a failure of another kind.
  EXPECT_EQ(b->open(0xFFFFFFFF), nullptr);
  const pu::driver_version v = b->kernel_driver_version();
  EXPECT_EQ(v.major, 1);
  EXPECT_EQ(v.minor, 13);
  // On the generic driver's side, the same: no unit, no error.
  auto g = pu::make_libusb_backend(true);
  EXPECT_EQ(g->list(list), pu::result::ok);
  EXPECT_TRUE(list.empty());
}

}  // namespace

namespace {

TEST_F(KernelDriverNames, ArrivalsOnTheSimulatedBusReachTheListenersWithVendorAndProduct) {
  std::vector<std::string> heard;
  // The listener writes to a local by reference, so it has to be removed before this test returns.
  const int id = pu::add_arrival_listener([&heard](const std::string& path) { heard.push_back(path); });
  auto cfg = sim::usb::make_unit(pc::usb_vendor_id, pc::usb_pid_orrin, 1);
  cfg.instance = "7&2c&0&1";
  auto u = bus_->attach(cfg);
  bus_->detach(u);
  pu::remove_arrival_listener(id);
  // The same unit arrives again after the removal; the count of one below proves that this arrival
  // was not passed on.
  bus_->attach(cfg);
  ASSERT_EQ(heard.size(), 1u) << "a detach is no arrival; a removed listener hears nothing";
  // Vendor and product appear as four lower-case hex digits, the instance goes in unchanged, and
  // the class GUID in braces closes the path.
  EXPECT_EQ(heard[0], "\\\\?\\usb#vid_f3a7&pid_100c#7&2c&0&1#{A5DCBF10-6530-11D2-901F-00C04FB951ED}");
}

}  // namespace

// ---- the libusb backend over a double with libusb's behaviour ----

#include <fstream>
#include <sstream>

#include "platform/testing/temp_folder.h"
#include "platform/trace/trace.h"
#include "sim/usb/libusb_double.h"

namespace {

// A call here passes from the kernel-driver layer to the libusb backend, then to the double, and
// ends at the units on bus_. Tests therefore still attach and detach on the simulated bus.
class LibusbOverDouble : public sim::usb::test_bus {
 protected:
  void SetUp() override {
    sim::usb::test_bus::SetUp();
    // The base SetUp has to run first, because the double is built on the bus_ it provides.
    double_ = std::make_unique<sim::usb::libusb_double>(bus_);
    double_->install(false);
  }
  void TearDown() override {
    // Undoes SetUp in reverse: the backend is uninstalled before the double goes, so no installed
    // backend is left calling into a destroyed library.
    pu::install(nullptr);
    double_.reset();
    sim::usb::test_bus::TearDown();
  }
  std::shared_ptr<sim::usb::unit> attach(uint16_t product) {
    return bus_->attach(sim::usb::make_unit(pc::usb_vendor_id, product, 1));
  }
  // The product id of the unit behind a kernel device name, 0 when none.
  static uint16_t product_at(int index) {
    const kd::handle h = kd::open(kd::device_name(index));
    if (h == kd::invalid_handle) return 0;
    uint8_t d[18] = {};
    uint32_t n = 0;
    kd::io_control(h, kd::IOCTL_USB_GET_DEVICE_DESCRIPTOR, nullptr, 0, d, sizeof d, &n);
    kd::close(h);
    // The product id lies at bytes 10 and 11 of the standard 18-byte device descriptor. The result
    // of io_control need not be checked, since n stays short of 18 when the request fails.
    return n == 18 ? pb::get_u16(d + 10) : 0;
  }
  std::unique_ptr<sim::usb::libusb_double> double_;
};

TEST_F(LibusbOverDouble, AUnitKeepsItsKernelNameWhileItStaysAttached) {
  auto a = attach(0x1001);
  auto b = attach(0x1002);
  auto c = attach(0x1003);
  EXPECT_EQ(product_at(0), 0x1001);
  EXPECT_EQ(product_at(1), 0x1002);
  EXPECT_EQ(product_at(2), 0x1003);
  // The first one leaves: the others keep their names; its name is free
  // and goes to the next unit that arrives.
  bus_->detach(a);
  EXPECT_EQ(product_at(0), 0);
  EXPECT_EQ(product_at(1), 0x1002);
  EXPECT_EQ(product_at(2), 0x1003);
  attach(0x1004);
  EXPECT_EQ(product_at(0), 0x1004);
  // A unit that re-enumerates at its port (a new address) keeps its name.
  b->reenumerate(sim::usb::make_unit(pc::usb_vendor_id, 0x1005, 1), 0);
  EXPECT_EQ(product_at(1), 0x1005);
  EXPECT_EQ(product_at(2), 0x1003);
}

TEST(KernelIndexTable, IndicesFollowTheUnitsNotTheirPlaceInTheList) {
  pu::kernel_index_table t;
  EXPECT_EQ(t.assign({"1-1", "1-2", "1-3"}), (std::vector<int>{0, 1, 2}));
  // "1-1" is gone, which frees index 0, yet the others do not move down to fill it.
  EXPECT_EQ(t.assign({"1-2", "1-3"}), (std::vector<int>{1, 2}));
  // "1-4" is first in the list and gets 0 because that is the lowest free index, not because of
  // its position.
  EXPECT_EQ(t.assign({"1-4", "1-2", "1-3"}), (std::vector<int>{0, 1, 2}));
  std::vector<std::string> many;
  for (int i = 0; i < 66; ++i) many.push_back("2-" + std::to_string(i));
  // None of the earlier keys is in this listing. Their indices must be freed before new ones are
  // dealt out, or entry 63 could not get 63.
  const std::vector<int> got = t.assign(many);
  EXPECT_EQ(got[63], 63);
  EXPECT_EQ(got[64], -1);  // no more names
}

// A unit the user may not open is named in the trace with the reason, and
// the open fails as access denied, not as a missing unit; on both buses.
TEST_F(LibusbOverDouble, AUnitThatDoesNotOpenIsTracedWithTheReason) {
  platform::testing::temp_folder folder{"tarvel-usb-trace"};
  const std::string file = folder.path() + "/trace.txt";
  ASSERT_TRUE(platform::trace::open(file));
  auto u = attach(pc::usb_pid_orrin);
  bus_->refuse_open(u, true);
  EXPECT_EQ(kd::open(kd::device_name(0)), kd::invalid_handle);
  EXPECT_EQ(kd::last_error(), kd::error_access_denied);
  // The refusal was set on the unit, so it still holds when the double is bypassed. TearDown
  // replaces this backend as well.
  pu::install(bus_);  // the simulated bus itself
  EXPECT_EQ(kd::open(kd::device_name(0)), kd::invalid_handle);
  EXPECT_EQ(kd::last_error(), kd::error_access_denied);
  // The trace is closed before it is read back, so that both messages are in the file.
  platform::trace::close();
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("usb: \\\\.\\veskpp-0 (USB\\VID_F3A7&PID_100C&REV_0001) could not be opened: "
                            "libusb_open: LIBUSB_ERROR_ACCESS (Access denied (insufficient permissions))"),
            std::string::npos)
      << text.str();
  // Matches only the simulated bus's message: in the libusb one, the text after the colon starts
  // with "libusb_open".
  EXPECT_NE(text.str().find("could not be opened: access denied"), std::string::npos) << text.str();
  // Lifting the refusal lets the same name open, which shows that nothing else was in the way.
  bus_->refuse_open(u, false);
  const kd::handle h = kd::open(kd::device_name(0));
  EXPECT_NE(h, kd::invalid_handle);
  kd::close(h);
}

}  // namespace
