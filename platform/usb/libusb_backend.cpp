// Real units through libusb-1.0. Units with the maker's vendor id, or with
// an FX2 chip's default vendor id, are served as kernel-driver units in bus
// order. Isochronous streams run on transfers kept in flight by a thread of
// their own; the frame number is the millisecond tick.
#include <libusb-1.0/libusb.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/project_constants.h"
#include "platform/trace/trace.h"
#include "platform/clock/clock.h"
#include "platform/usb/usb.h"

namespace platform::usb {

namespace {

namespace pc = platform::constants;

bool served(uint16_t vendor) {
  if (vendor == pc::usb_vendor_id) return true;
  for (uint16_t v : pc::usb_fx2_vendor_ids)
    if (vendor == v) return true;
  return false;
}

result from_libusb(int rc) {
  switch (rc) {
    case LIBUSB_SUCCESS: return result::ok;
    case LIBUSB_ERROR_TIMEOUT: return result::timed_out;
    case LIBUSB_ERROR_NO_DEVICE: return result::gone;
    case LIBUSB_ERROR_INTERRUPTED: return result::aborted;
    case LIBUSB_ERROR_NOT_SUPPORTED: return result::not_supported;
    default: return result::failed;
  }
}

// An isochronous IN stream: a few transfers kept in flight, their packets
// queued for the reads (at most about a second of them).
class iso_stream {
 public:
  static constexpr int transfers = 4;
  static constexpr int packets_per_transfer = 32;
  static constexpr size_t queue_limit = 1000;

  iso_stream(libusb_context* ctx, libusb_device_handle* h, uint8_t address, uint32_t packet_size)
      : ctx_(ctx), address_(address) {
    const int max = libusb_get_max_iso_packet_size(libusb_get_device(h), address);
    packet_ = max > 0 ? uint32_t(max) : packet_size;
    for (int i = 0; i < transfers; ++i) {
      libusb_transfer* t = libusb_alloc_transfer(packets_per_transfer);
      if (!t) continue;
      buffers_.emplace_back(size_t(packet_) * packets_per_transfer);
      libusb_fill_iso_transfer(t, h, address, buffers_.back().data(), int(buffers_.back().size()),
                               packets_per_transfer, &iso_stream::done, this, 1000);
      libusb_set_iso_packet_lengths(t, packet_);
      transfers_.push_back(t);
    }
  }
  ~iso_stream() {
    stop();
    for (libusb_transfer* t : transfers_) libusb_free_transfer(t);
  }

  result start() {
    for (libusb_transfer* t : transfers_) {
      if (libusb_submit_transfer(t) == 0) ++in_flight_;
    }
    if (in_flight_ == 0) return result::failed;
    events_ = std::thread([this] {
      while (in_flight_ > 0) {
        timeval tv{0, 100000};
        libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
      }
    });
    return result::ok;
  }

  void stop() {
    stopping_ = true;
    for (libusb_transfer* t : transfers_) libusb_cancel_transfer(t);
    if (events_.joinable()) events_.join();
  }

  result read(uint32_t max_packets, std::vector<iso_packet>& out) {
    std::lock_guard<std::mutex> g(m_);
    while (!queue_.empty() && out.size() < max_packets) {
      out.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    return out.empty() && gone_ ? result::gone : result::ok;
  }

 private:
  static void LIBUSB_CALL done(libusb_transfer* t) {
    auto* s = static_cast<iso_stream*>(t->user_data);
    if (t->status == LIBUSB_TRANSFER_NO_DEVICE) s->gone_ = true;
    if (t->status == LIBUSB_TRANSFER_COMPLETED) {
      std::lock_guard<std::mutex> g(s->m_);
      for (int i = 0; i < t->num_iso_packets; ++i) {
        const libusb_iso_packet_descriptor& d = t->iso_packet_desc[i];
        iso_packet p;
        const uint8_t* data = libusb_get_iso_packet_buffer_simple(t, unsigned(i));
        const uint32_t n = d.actual_length < s->packet_ ? d.actual_length : s->packet_;
        if (data) p.data.assign(data, data + n);
        p.length = d.actual_length;
        p.status = d.status == LIBUSB_TRANSFER_COMPLETED ? 0 : 1;
        s->queue_.push_back(std::move(p));
        if (s->queue_.size() > queue_limit) s->queue_.pop_front();
      }
    }
    if (!s->stopping_ && !s->gone_ && t->status != LIBUSB_TRANSFER_CANCELLED && libusb_submit_transfer(t) == 0) return;
    --s->in_flight_;
  }

  libusb_context* ctx_;
  uint8_t address_;
  uint32_t packet_ = 0;
  std::vector<libusb_transfer*> transfers_;
  std::vector<std::vector<uint8_t>> buffers_;
  std::atomic<int> in_flight_{0};
  std::atomic<bool> stopping_{false}, gone_{false};
  std::mutex m_;
  std::deque<iso_packet> queue_;
  std::thread events_;
};

class libusb_unit : public device {
 public:
  libusb_unit(libusb_context* ctx, libusb_device_handle* h) : ctx_(ctx), h_(h) {}
  ~libusb_unit() override {
    streams_.clear();
    if (claimed_ >= 0) libusb_release_interface(h_, claimed_);
    libusb_close(h_);
  }

  result get_descriptor(uint8_t type, uint8_t index, uint16_t language, std::vector<uint8_t>& out) override {
    out.assign(255, 0);
    const int n = type == LIBUSB_DT_STRING
                      ? libusb_get_string_descriptor(h_, index, language, out.data(), int(out.size()))
                      : libusb_get_descriptor(h_, type, index, out.data(), int(out.size()));
    if (n < 0) {
      out.clear();
      return from_libusb(n);
    }
    out.resize(size_t(n));
    return result::ok;
  }

  result get_interface(interface_info& out) override {
    libusb_config_descriptor* config = nullptr;
    const int rc = libusb_get_active_config_descriptor(libusb_get_device(h_), &config);
    if (rc != 0) return from_libusb(rc);
    out = interface_info{};
    if (config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0) {
      const int alt = alternate_ < config->interface[0].num_altsetting ? alternate_ : 0;
      const libusb_interface_descriptor& d = config->interface[0].altsetting[alt];
      out.number = d.bInterfaceNumber;
      out.alternate = d.bAlternateSetting;
      out.cls = d.bInterfaceClass;
      out.subclass = d.bInterfaceSubClass;
      out.protocol = d.bInterfaceProtocol;
      for (int i = 0; i < d.bNumEndpoints; ++i) {
        const libusb_endpoint_descriptor& e = d.endpoint[i];
        pipe_info p;
        p.address = e.bEndpointAddress;
        p.max_packet = e.wMaxPacketSize & 0x7FF;
        p.interval = e.bInterval;
        p.type = static_cast<pipe_type>(e.bmAttributes & 3);
        p.max_transfer = 65536;
        out.pipes.push_back(p);
        std::lock_guard<std::mutex> g(m_);
        types_[p.address] = p.type;
      }
    }
    libusb_free_config_descriptor(config);
    return result::ok;
  }

  result set_interface(uint8_t number, uint8_t alternate) override {
    if (claimed_ != number) {
      if (claimed_ >= 0) libusb_release_interface(h_, claimed_);
      claimed_ = -1;
      libusb_set_auto_detach_kernel_driver(h_, 1);
      const int rc = libusb_claim_interface(h_, number);
      if (rc != 0) return from_libusb(rc);
      claimed_ = number;
    }
    alternate_ = alternate;
    return from_libusb(libusb_set_interface_alt_setting(h_, number, alternate));
  }

  result transfer(uint8_t address, uint8_t* data, uint32_t length, uint32_t timeout_ms, uint32_t& moved) override {
    moved = 0;
    pipe_type type = pipe_type::bulk;
    {
      std::lock_guard<std::mutex> g(m_);
      auto it = types_.find(address);
      if (it != types_.end()) type = it->second;
    }
    int done = 0;
    const int len = length > 0x7FFFFFFF ? 0x7FFFFFFF : int(length);
    const int rc = type == pipe_type::interrupt
                       ? libusb_interrupt_transfer(h_, address, data, len, &done, timeout_ms)
                       : libusb_bulk_transfer(h_, address, data, len, &done, timeout_ms);
    moved = done > 0 ? uint32_t(done) : 0;
    return from_libusb(rc);
  }

  result reset_pipe(uint8_t address) override { return from_libusb(libusb_clear_halt(h_, address)); }
  // A synchronous transfer ends at its time-out; nothing to cancel here.
  result abort_pipe(uint8_t) override { return result::ok; }

  result control_out(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index, const uint8_t* data,
                     uint16_t length) override {
    std::vector<uint8_t> copy(data, data + length);
    const int rc = libusb_control_transfer(h_, request_type, request, value, index, copy.data(), length, 5000);
    return rc == length ? result::ok : rc < 0 ? from_libusb(rc) : result::failed;
  }

  result iso_start(uint8_t address, uint32_t packet_size, uint32_t) override {
    if (!(address & 0x80)) return result::not_supported;  // only IN streams are read here
    std::lock_guard<std::mutex> g(stream_m_);
    streams_.erase(address);
    auto st = std::make_unique<iso_stream>(ctx_, h_, address, packet_size);
    const result r = st->start();
    if (r == result::ok) streams_[address] = std::move(st);
    return r;
  }
  result iso_stop(uint8_t address) override {
    std::lock_guard<std::mutex> g(stream_m_);
    streams_.erase(address);
    return result::ok;
  }
  result iso_read(uint8_t address, uint32_t max_packets, std::vector<iso_packet>& out) override {
    out.clear();
    std::lock_guard<std::mutex> g(stream_m_);
    auto it = streams_.find(address);
    if (it == streams_.end()) return result::failed;
    return it->second->read(max_packets, out);
  }
  // libusb does not give the bus's frame counter; frames are one a
  // millisecond, so the millisecond tick stands in for it.
  result frame_number(uint32_t& out) override {
    out = clock::tick_count();
    return result::ok;
  }

 private:
  libusb_context* ctx_;
  libusb_device_handle* h_;
  int claimed_ = -1;
  int alternate_ = 0;
  std::mutex m_;
  std::map<uint8_t, pipe_type> types_;
  std::mutex stream_m_;
  std::map<uint8_t, std::unique_ptr<iso_stream>> streams_;
};

class libusb_bus : public backend {
 public:
  explicit libusb_bus(bool generic) : generic_(generic) {
    const int rc = libusb_init(&ctx_);
    if (rc != 0) {
      ctx_ = nullptr;
      trace::linef("usb: libusb could not start (%s); no real units", libusb_error_name(rc));
    }
  }
  ~libusb_bus() override {
    if (ctx_) libusb_exit(ctx_);
  }

  result list(std::vector<device_entry>& out) override {
    out.clear();
    if (!ctx_) return result::ok;  // no bus on this machine: no units
    libusb_device** devs = nullptr;
    const ssize_t n = libusb_get_device_list(ctx_, &devs);
    if (n < 0) return from_libusb(int(n));
    int index = 0;
    for (ssize_t i = 0; i < n && index < 64; ++i) {
      libusb_device_descriptor d{};
      if (libusb_get_device_descriptor(devs[i], &d) != 0 || !served(d.idVendor)) continue;
      device_entry e;
      e.id = (uint64_t(libusb_get_bus_number(devs[i])) << 8) | libusb_get_device_address(devs[i]);
      if (generic_) {
        // On the generic driver's side: a device-interface path of the
        // maker's class, named by the unit's place on the bus.
        const auto& k = pc::usb_interface_class;
        char ids[64];
        std::snprintf(ids, sizeof ids, "\\\\?\\usb#vid_%04x&pid_%04x#%u-%u#", d.idVendor, d.idProduct,
                      unsigned(libusb_get_bus_number(devs[i])), unsigned(libusb_get_device_address(devs[i])));
        e.interface_class = guid_text(k.data1, k.data2, k.data3, k.data4);
        e.interface_path = ids + e.interface_class;
        e.service = "WinUSB";
      } else {
        e.kernel_index = index++;
        e.service = "veskpp";
      }
      char hw[64];
      std::snprintf(hw, sizeof hw, "USB\\VID_%04X&PID_%04X&REV_%04X", d.idVendor, d.idProduct, d.bcdDevice);
      e.hardware_id = hw;
      out.push_back(std::move(e));
    }
    libusb_free_device_list(devs, 1);
    return result::ok;
  }

  std::shared_ptr<device> open(uint64_t id) override {
    if (!ctx_) return nullptr;
    libusb_device** devs = nullptr;
    const ssize_t n = libusb_get_device_list(ctx_, &devs);
    if (n < 0) return nullptr;
    std::shared_ptr<device> found;
    for (ssize_t i = 0; i < n; ++i) {
      const uint64_t here = (uint64_t(libusb_get_bus_number(devs[i])) << 8) | libusb_get_device_address(devs[i]);
      if (here != id) continue;
      libusb_device_handle* h = nullptr;
      if (libusb_open(devs[i], &h) == 0) found = std::make_shared<libusb_unit>(ctx_, h);
      break;
    }
    libusb_free_device_list(devs, 1);
    return found;
  }

  // The stand-in for the kernel driver answers with the version the
  // library asks for at least.
  driver_version kernel_driver_version() override { return {1, 13, 0}; }

 private:
  libusb_context* ctx_ = nullptr;
  bool generic_;
};

}  // namespace

std::shared_ptr<backend> make_libusb_backend(bool generic_driver) {
  return std::make_shared<libusb_bus>(generic_driver);
}

namespace {

// libusb's hot-plug watch: a context of its own whose events a thread
// handles, telling the arrival listeners of every unit of the maker.
struct hotplug_watch {
  std::mutex m;
  libusb_context* ctx = nullptr;
  libusb_hotplug_callback_handle handle = 0;
  std::thread events;
  std::atomic<bool> stop{false};
};

hotplug_watch& watch() {
  static hotplug_watch w;
  return w;
}

int LIBUSB_CALL on_hotplug(libusb_context*, libusb_device* dev, libusb_hotplug_event, void*) {
  libusb_device_descriptor d{};
  if (libusb_get_device_descriptor(dev, &d) != LIBUSB_SUCCESS || !served(d.idVendor)) return 0;
  char instance[32];
  std::snprintf(instance, sizeof instance, "%u&%u", unsigned(libusb_get_bus_number(dev)),
                unsigned(libusb_get_device_address(dev)));
  notify_arrival(arrival_path(d.idVendor, d.idProduct, instance));
  return 0;
}

}  // namespace

bool start_libusb_hotplug() {
  hotplug_watch& w = watch();
  std::lock_guard<std::mutex> g(w.m);
  if (w.ctx != nullptr) return true;
  if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) return false;
  if (libusb_init(&w.ctx) != LIBUSB_SUCCESS) {
    w.ctx = nullptr;
    return false;
  }
  if (libusb_hotplug_register_callback(w.ctx, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, LIBUSB_HOTPLUG_NO_FLAGS,
                                       LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                                       LIBUSB_HOTPLUG_MATCH_ANY, on_hotplug, nullptr, &w.handle) !=
      LIBUSB_SUCCESS) {
    libusb_exit(w.ctx);
    w.ctx = nullptr;
    return false;
  }
  w.stop = false;
  libusb_context* ctx = w.ctx;
  w.events = std::thread([ctx, &w] {
    while (!w.stop) {
      timeval tv{0, 200000};
      libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
    }
  });
  trace::line("usb: hot-plug watch started");
  return true;
}

void stop_libusb_hotplug() {
  hotplug_watch& w = watch();
  std::lock_guard<std::mutex> g(w.m);
  if (w.ctx == nullptr) return;
  w.stop = true;
  libusb_interrupt_event_handler(w.ctx);  // the event thread sees the stop at once
  if (w.events.joinable()) w.events.join();
  libusb_hotplug_deregister_callback(w.ctx, w.handle);
  libusb_exit(w.ctx);
  w.ctx = nullptr;
}

}  // namespace platform::usb
