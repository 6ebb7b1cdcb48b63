// The USB bus as the drivers see it: device-interface enumeration and the
// kernel-mode USB driver's device names and requests (kernel_driver.h), over
// one narrow table of operations that a backend implements. Two backends:
// the simulated bus of the device models (sim/usb, installed by tests and
// simulated runs) and libusb-1.0 for real units on this machine.
//
// Transfers block at most the time-out they are given and end at once when
// their pipe is aborted or reset from another thread, so an overlapped
// (asynchronous) form can be built above the table by running a transfer
// on a worker and signalling its completion.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::usb {

enum class pipe_type : uint32_t { control = 0, isochronous = 1, bulk = 2, interrupt = 3 };

struct pipe_info {
  uint16_t max_packet = 64;
  uint8_t address = 0;  // bit 7 set = IN
  uint8_t interval = 0;
  pipe_type type = pipe_type::bulk;
  uint32_t max_transfer = 4096;
};

struct interface_info {
  uint8_t number = 0;
  uint8_t alternate = 0;
  uint8_t cls = 0xFF;
  uint8_t subclass = 0;
  uint8_t protocol = 0;
  std::vector<pipe_info> pipes;
};

// `overflow`: a packet came that was longer than the room left in the
// read (the packet is lost); `stalled`: the pipe is halted until it is
// reset; `refused`: the system refused to open the unit (permissions).
enum class result { ok, failed, timed_out, aborted, gone, not_supported, overflow, stalled, refused };

// One isochronous packet as the bus delivered it; `length` is the length the
// bus reported for it (a faulty bus may report more than it carries).
struct iso_packet {
  std::vector<uint8_t> data;
  uint32_t length = 0;
  uint32_t status = 0;
};

struct driver_version {
  uint16_t major = 0;
  uint16_t minor = 0;
  uint16_t third = 0;
};

// One attached unit as the backend lists it.
struct device_entry {
  uint64_t id = 0;             // unique for one arrival of a unit
  int kernel_index = -1;       // 0..63 when the kernel-mode driver serves it
  std::string interface_path;  // its device-interface path when the generic driver serves it
  std::string interface_class; // the class GUID text of that interface, "{...}"
  std::string service;         // the serving driver's service name
  std::string hardware_id;     // "USB\VID_xxxx&PID_xxxx&REV_xxxx"
};

// An open unit. Every operation may be called from several threads (a
// transfer on one, an abort or reset of the same pipe on another).
class device {
 public:
  virtual ~device() = default;
  // Standard descriptors: type 1 device (18 bytes), type 3 string (raw,
  // with its length and type bytes).
  virtual result get_descriptor(uint8_t type, uint8_t index, uint16_t language, std::vector<uint8_t>& out) = 0;
  virtual result get_interface(interface_info& out) = 0;
  virtual result set_interface(uint8_t number, uint8_t alternate) = 0;
  // A bulk or interrupt transfer in the pipe's direction; `moved` is set.
  virtual result transfer(uint8_t address, uint8_t* data, uint32_t length, uint32_t timeout_ms, uint32_t& moved) = 0;
  virtual result reset_pipe(uint8_t address) = 0;
  virtual result abort_pipe(uint8_t address) = 0;
  // A vendor control transfer to the device.
  virtual result control_out(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                             const uint8_t* data, uint16_t length) = 0;
  virtual result iso_start(uint8_t address, uint32_t packet_size, uint32_t packet_count) = 0;
  virtual result iso_stop(uint8_t address) = 0;
  // The packets that arrived since the last read, at most `max_packets`.
  virtual result iso_read(uint8_t address, uint32_t max_packets, std::vector<iso_packet>& out) = 0;
  virtual result frame_number(uint32_t& out) = 0;
};

class backend {
 public:
  virtual ~backend() = default;
  // The attached units; failed when the enumeration itself fails.
  virtual result list(std::vector<device_entry>& out) = 0;
  // Opens a listed unit; nullptr when it is gone or cannot be opened, with
  // `why` (when given) set to the reason.
  virtual std::shared_ptr<device> open(uint64_t id, result* why = nullptr, std::string* detail = nullptr) = 0;
  virtual driver_version kernel_driver_version() = 0;
};

// The simulated units of a run: `current` first has platform::simfile
// load the simulation file that TARVEL_SIM names; its "usb" family
// installs the simulated bus.

// Installs a backend for the whole process (nullptr restores the default:
// libusb-1.0). Handles opened before keep their old backend's devices.
void install(std::shared_ptr<backend> b);
std::shared_ptr<backend> current();

// The libusb-1.0 backend: units with the maker's vendor id or an FX2 chip's
// default vendor id, served as kernel-driver units (each keeps its index
// while it stays attached at its bus and port path), or (with
// `generic_driver`) as units on the generic driver, by device-interface
// path. The default backend takes the second form when the environment
// variable TARVEL_USB_GENERIC is set. Transfers are libusb's asynchronous
// ones: each has its own time-out, and an abort or reset cancels them.
std::shared_ptr<backend> make_libusb_backend(bool generic_driver = false);

// The libusb calls the backend makes, so that a double with libusb's
// behaviour can stand in for the library in tests (libusb_api.h).
struct libusb_api;
std::shared_ptr<backend> make_libusb_backend(const libusb_api& api, bool generic_driver);

// Kernel-driver indices keyed to units: a unit keeps the index it was
// given while its key (bus and port path) stays on the list; a new unit
// takes the lowest free index.
class kernel_index_table {
 public:
  // The indices of `keys` (a listing, in bus order; -1 past 64 units).
  // Keys not on the list free their index.
  std::vector<int> assign(const std::vector<std::string>& keys);

 private:
  std::vector<std::pair<std::string, int>> held_;
};

// Device-interface enumeration: the present interfaces of a class (GUID
// text "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", case-insensitive), in bus
// order. False when the enumeration fails.
bool enumerate_interfaces(const std::string& class_guid, std::vector<device_entry>& out);

// The GUID text of a class, upper-case, with braces.
std::string guid_text(uint32_t d1, uint16_t d2, uint16_t d3, const uint8_t d4[8]);

// ---- device arrival notices ----
// A listener hears the device-interface path of every USB device that
// arrives ("\\?\usb#vid_xxxx&pid_xxxx#<instance>#{<usb device class>}"), on
// the thread that noticed the arrival (the simulated bus's attach, or the
// libusb hot-plug thread where the system has hot-plug), so it should only
// post a message. The first listener starts libusb's hot-plug watch when the
// default backend is in use and the system offers it.
using arrival_listener = std::function<void(const std::string& device_path)>;
int add_arrival_listener(arrival_listener listener);  // an id for remove
void remove_arrival_listener(int id);
// Tells every listener of an arrival (the backends call it).
void notify_arrival(const std::string& device_path);
// The path an arrival notice names for a device.
std::string arrival_path(uint16_t vendor, uint16_t product, const std::string& instance);
// Starts libusb's hot-plug watch; false when the system has no hot-plug.
bool start_libusb_hotplug();
void stop_libusb_hotplug();

}  // namespace platform::usb
