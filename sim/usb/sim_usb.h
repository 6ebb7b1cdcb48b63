// The simulated USB bus: units with descriptors, string descriptors and a
// pipe table, attached to and detached from a bus that the platform's USB
// layer serves from. A unit's behaviour is a small object that takes the
// OUT bytes of each pipe and queues IN bytes per pipe; device models plug
// in there. Units can be told to fail: a short transfer, a silent IN pipe,
// failing requests, a claim held elsewhere; the bus's whole enumeration can
// fail. Waits follow the platform clock, so a manual clock drives them.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/usb/usb.h"

namespace platform::sync {
class named_mutex;
}

namespace sim::usb {

namespace pu = platform::usb;

enum class binding { kernel, generic };

struct unit_config {
  std::vector<uint8_t> descriptor;        // the raw device descriptor
  std::map<uint8_t, std::string> strings; // string descriptors by index, sent as UTF-16LE
  pu::interface_info iface;
  binding bound = binding::kernel;
  std::string instance;                   // the instance part of its device-interface path
  std::string service;                    // the serving driver's service name (default by binding)
};

// An 18-byte standard device descriptor.
std::vector<uint8_t> device_descriptor(uint16_t vendor, uint16_t product, uint16_t release, uint8_t configurations = 1);
// The four bulk pipes of the units (command OUT, reply IN, data IN, second OUT).
std::vector<pu::pipe_info> standard_pipes(uint16_t max_packet = 64, uint32_t max_transfer = 4096);
// A unit with the standard pipes and, when given, a serial string (index 3).
unit_config make_unit(uint16_t vendor, uint16_t product, uint16_t release, const std::string& serial = "");

class unit;

// The pipes carry packets as a real bus does: the bytes a unit sends in one
// go leave as packets of the pipe's packet size, the last one short; an IN
// transfer ends at a short (or zero-length) packet or when it is full, and
// a packet longer than the room left in it overflows (the packet is lost).
// A transfer that gets part of its bytes and then nothing ends at its
// time-out with that part.
//
// What a unit does with what it is sent. Called without the unit's lock,
// so it may queue IN bytes or re-enumerate the unit.
class behaviour {
 public:
  virtual ~behaviour() = default;
  virtual void on_out(unit& u, uint8_t address, const uint8_t* data, size_t n);
  virtual void on_control(unit& u, uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                          const uint8_t* data, size_t n);
};

// The kinds of request a fault can fail.
enum class request { descriptor, interface, set_interface, transfer, reset, abort, control, iso, any };

class bus;

class unit {
 public:
  ~unit();
  // Bytes the unit sends on an IN pipe, as packets.
  void queue_in(uint8_t address, const std::vector<uint8_t>& bytes);
  // A zero-length packet (it ends the read that takes it).
  void queue_zlp(uint8_t address);
  // An isochronous packet; `reported_length` defaults to its size.
  void queue_iso_packet(uint8_t address, const std::vector<uint8_t>& bytes, int64_t reported_length = -1);
  // A source that makes IN bytes on demand: called (with the unit's lock
  // held, so it must only make bytes) when a read finds the pipe empty,
  // with the length the read asks for.
  using in_source = std::function<void(std::vector<uint8_t>& out, uint32_t wanted)>;
  void set_in_source(uint8_t address, in_source source);
  // Bytes received on an OUT pipe that no behaviour took (a default behaviour keeps them).
  std::vector<uint8_t> take_out(uint8_t address);
  // The lengths of the transfer requests made on a pipe, in order.
  std::vector<uint32_t> requests(uint8_t address) const;
  uint32_t resets(uint8_t address) const;
  size_t queued_in(uint8_t address) const;  // IN bytes not yet read
  uint32_t aborts(uint8_t address) const;
  std::vector<std::vector<uint8_t>> controls() const;  // the data of each vendor control transfer
  bool streaming(uint8_t address) const;

  // Faults.
  void short_transfer(uint8_t address, uint32_t fewer);  // the next transfer moves `fewer` bytes less
  void silence(uint8_t address, bool on);                 // an IN pipe answers nothing
  // The pipe halts: every transfer on it fails until the pipe is reset.
  void stall(uint8_t address);
  bool stalled(uint8_t address) const;
  // What the unit sends on the pipe arrives `ms` after it was queued.
  void delay_in(uint8_t address, uint32_t ms);
  void fail_next(request kind, int count = 1);
  // Holds a claim of this name, as another process would.
  void hold_claim(const std::string& mutex_name);
  void release_claim();

  // Leaves the bus now and arrives again after `delay_ms` with `next`.
  void reenumerate(const unit_config& next, uint32_t delay_ms);
  unit_config config() const;
  int kernel_index() const;
  std::string interface_path() const;
  bool attached() const;

 private:
  friend class bus;
  friend class sim_device;
  // Bytes sent in one go: packets from `offset` on, visible from `due`.
  struct in_chunk {
    std::vector<uint8_t> bytes;
    size_t offset = 0;
    uint32_t due = 0;
    size_t left() const { return bytes.size() - offset; }
  };
  struct pipe_state {
    std::deque<in_chunk> in;
    size_t in_bytes = 0;
    std::vector<uint8_t> out;
    std::deque<pu::iso_packet> iso;
    std::vector<uint32_t> requests;
    in_source source;
    uint32_t resets = 0, aborts = 0, wakes = 0, fewer = 0, delay = 0;
    bool silent = false, streaming = false, halted = false;
  };
  explicit unit(bus* b);
  bool take_fault(request kind);  // with m_ held
  void push_in(uint8_t address, std::vector<uint8_t> bytes);  // with m_ held
  uint16_t packet_size(uint8_t address) const;              // with m_ held
  pipe_state& pipe(uint8_t address) { return pipes_[address]; }

  bus* bus_;
  mutable std::mutex m_;
  unit_config config_;
  std::shared_ptr<behaviour> behaviour_;
  std::map<uint8_t, pipe_state> pipes_;
  std::map<request, int> faults_;
  std::vector<std::vector<uint8_t>> controls_;
  std::unique_ptr<platform::sync::named_mutex> claim_;
  uint64_t arrival_ = 0;        // the id of its current arrival; 0 while away
  uint32_t due_tick_ = 0;       // when a pending arrival comes
  bool pending_ = false;
  int kernel_index_ = -1;
  bool refused_ = false;
};

class bus : public pu::backend {
 public:
  // A new, empty bus installed as the platform's USB backend.
  static std::shared_ptr<bus> install();
  // Restores the platform's default backend.
  static void uninstall();

  std::shared_ptr<unit> attach(const unit_config& config, std::shared_ptr<behaviour> b = nullptr);
  // The attached units with the ids of their current arrivals, in bus order.
  std::vector<std::pair<uint64_t, std::shared_ptr<unit>>> attached();
  void detach(const std::shared_ptr<unit>& u);
  void fail_enumeration(bool on);
  void set_kernel_driver_version(pu::driver_version v);

  pu::result list(std::vector<pu::device_entry>& out) override;
  std::shared_ptr<pu::device> open(uint64_t id, pu::result* why = nullptr, std::string* detail = nullptr) override;
  // The next opens of the unit are refused as the system refuses a unit
  // the user may not use.
  void refuse_open(const std::shared_ptr<unit>& u, bool on);
  pu::driver_version kernel_driver_version() override;

 private:
  friend class unit;
  void arrive(unit& u);      // with m_ held
  void arrive_due();         // attaches pending units whose time has come
  std::string path_of(const unit& u) const;
  std::string arrival_notice(const unit& u) const;  // with u's lock held

  std::mutex m_;
  std::vector<std::shared_ptr<unit>> units_;
  uint64_t next_arrival_ = 1;
  bool fail_enumeration_ = false;
  pu::driver_version version_{1, 13, 0};
};

}  // namespace sim::usb
