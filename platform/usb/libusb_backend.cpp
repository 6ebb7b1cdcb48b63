// Real units through libusb-1.0. Units with the maker's vendor id, or with
// an FX2 chip's default vendor id, are served as kernel-driver units, each
// keeping its index while it stays at its bus and port path. Bulk and
// interrupt transfers are libusb's asynchronous ones: each is submitted
// with its own time-out and waited for by handling the context's events,
// and an abort or reset of its pipe cancels it. Isochronous IN streams run
// on transfers kept in flight by a thread of their own; the frame number
// is the millisecond tick.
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
#include "platform/usb/libusb_api.h"
#include "platform/clock/clock.h"
#include "platform/usb/usb.h"

namespace platform::usb {

const libusb_api& real_libusb() {
  static const libusb_api api = {
      libusb_init,
      libusb_exit,
      libusb_get_device_list,
      libusb_free_device_list,
      libusb_get_device_descriptor,
      libusb_get_bus_number,
      libusb_get_device_address,
      libusb_get_port_numbers,
      libusb_open,
      libusb_close,
      libusb_get_device,
      libusb_get_active_config_descriptor,
      libusb_free_config_descriptor,
      libusb_set_auto_detach_kernel_driver,
      libusb_claim_interface,
      libusb_release_interface,
      libusb_set_interface_alt_setting,
      libusb_clear_halt,
      libusb_control_transfer,
      libusb_alloc_transfer,
      libusb_free_transfer,
      libusb_submit_transfer,
      libusb_cancel_transfer,
      libusb_handle_events_timeout_completed,
      libusb_error_name,
      [](int code) -> const char* { return libusb_strerror(code); },
  };
  return api;
}

std::vector<int> kernel_index_table::assign(const std::vector<std::string>& keys) {
  // Units that left free their index.
  std::vector<std::pair<std::string, int>> kept;
  for (auto& h : held_) {
    bool listed = false;
    for (const auto& k : keys) listed = listed || k == h.first;
    if (listed) kept.push_back(std::move(h));
  }
  held_ = std::move(kept);
  std::vector<int> out;
  for (const auto& k : keys) {
    int index = -1;
    for (const auto& h : held_)
      if (h.first == k) index = h.second;
    for (int i = 0; index < 0 && i < 64; ++i) {
      bool taken = false;
      for (const auto& h : held_) taken = taken || h.second == i;
      if (!taken) {
        index = i;
        held_.emplace_back(k, i);
      }
    }
    out.push_back(index);
  }
  return out;
}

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
    case LIBUSB_ERROR_OVERFLOW: return result::overflow;
    case LIBUSB_ERROR_PIPE: return result::stalled;
    case LIBUSB_ERROR_ACCESS: return result::refused;
    default: return result::failed;
  }
}

result from_status(libusb_transfer_status s) {
  switch (s) {
    case LIBUSB_TRANSFER_COMPLETED: return result::ok;
    case LIBUSB_TRANSFER_TIMED_OUT: return result::timed_out;
    case LIBUSB_TRANSFER_CANCELLED: return result::aborted;
    case LIBUSB_TRANSFER_STALL: return result::stalled;
    case LIBUSB_TRANSFER_NO_DEVICE: return result::gone;
    case LIBUSB_TRANSFER_OVERFLOW: return result::overflow;
    case LIBUSB_TRANSFER_ERROR: break;
  }
  return result::failed;
}

// A libusb context, kept while the bus or any of its units uses it.
struct context {
  const libusb_api* api = nullptr;
  libusb_context* ctx = nullptr;
  ~context() {
    if (ctx) api->exit(ctx);
  }
};

uint64_t id_of(const libusb_api& api, libusb_device* d) {
  return (uint64_t(api.get_bus_number(d)) << 8) | api.get_device_address(d);
}

void LIBUSB_CALL transfer_done(libusb_transfer* t) { *static_cast<int*>(t->user_data) = 1; }

// The pending transfers of one unit, shared by all its open handles: an
// abort or reset through any handle cancels them, as the kernel driver's
// does for the pipe.
struct in_flight {
  std::mutex m;
  std::multimap<uint8_t, libusb_transfer*> transfers;
};

// An isochronous IN stream: a few transfers kept in flight, their packets
// queued for the reads (at most about a second of them).
class iso_stream {
 public:
  static constexpr int transfers = 4;
  static constexpr int packets_per_transfer = 32;
  static constexpr size_t queue_limit = 1000;

  iso_stream(const libusb_api& api, libusb_context* ctx, libusb_device_handle* h, uint8_t address, uint32_t packet_size)
      : api_(api), ctx_(ctx), address_(address), packet_(packet_size ? packet_size : 1023) {
    for (int i = 0; i < transfers; ++i) {
      libusb_transfer* t = api_.alloc_transfer(packets_per_transfer);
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
    for (libusb_transfer* t : transfers_) api_.free_transfer(t);
  }

  result start() {
    for (libusb_transfer* t : transfers_) {
      if (api_.submit_transfer(t) == 0) ++in_flight_;
    }
    if (in_flight_ == 0) return result::failed;
    events_ = std::thread([this] {
      while (in_flight_ > 0) {
        timeval tv{0, 100000};
        api_.handle_events_timeout_completed(ctx_, &tv, nullptr);
      }
    });
    return result::ok;
  }

  void stop() {
    stopping_ = true;
    for (libusb_transfer* t : transfers_) api_.cancel_transfer(t);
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
    if (!s->stopping_ && !s->gone_ && t->status != LIBUSB_TRANSFER_CANCELLED && s->api_.submit_transfer(t) == 0) return;
    --s->in_flight_;
  }

  const libusb_api& api_;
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
  libusb_unit(std::shared_ptr<context> c, libusb_device_handle* h, std::shared_ptr<in_flight> pending)
      : c_(std::move(c)), api_(*c_->api), h_(h), pending_(std::move(pending)) {}
  ~libusb_unit() override {
    streams_.clear();
    if (claimed_ >= 0) api_.release_interface(h_, claimed_);
    api_.close(h_);
  }

  result get_descriptor(uint8_t type, uint8_t index, uint16_t language, std::vector<uint8_t>& out) override {
    out.assign(255, 0);
    const int n = api_.control_transfer(h_, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                        uint16_t(type << 8 | index), type == LIBUSB_DT_STRING ? language : 0,
                                        out.data(), uint16_t(out.size()), 1000);
    if (n < 0) {
      out.clear();
      return from_libusb(n);
    }
    out.resize(size_t(n));
    return result::ok;
  }

  result get_interface(interface_info& out) override {
    libusb_config_descriptor* config = nullptr;
    const int rc = api_.get_active_config_descriptor(api_.get_device(h_), &config);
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
    api_.free_config_descriptor(config);
    return result::ok;
  }

  result set_interface(uint8_t number, uint8_t alternate) override {
    if (claimed_ != number) {
      if (claimed_ >= 0) api_.release_interface(h_, claimed_);
      claimed_ = -1;
      api_.set_auto_detach_kernel_driver(h_, 1);
      const int rc = api_.claim_interface(h_, number);
      if (rc != 0) return from_libusb(rc);
      claimed_ = number;
    }
    alternate_ = alternate;
    return from_libusb(api_.set_interface_alt_setting(h_, number, alternate));
  }

  result transfer(uint8_t address, uint8_t* data, uint32_t length, uint32_t timeout_ms, uint32_t& moved) override {
    moved = 0;
    pipe_type type = pipe_type::bulk;
    {
      std::lock_guard<std::mutex> g(m_);
      auto it = types_.find(address);
      if (it != types_.end()) type = it->second;
    }
    libusb_transfer* t = api_.alloc_transfer(0);
    if (!t) return result::failed;
    int completed = 0;
    const int len = length > 0x7FFFFFFF ? 0x7FFFFFFF : int(length);
    // libusb's 0 waits for ever: the shortest wait it has is 1 ms.
    const unsigned int wait = timeout_ms == 0 ? 1u : timeout_ms;
    if (type == pipe_type::interrupt)
      libusb_fill_interrupt_transfer(t, h_, address, data, len, transfer_done, &completed, wait);
    else
      libusb_fill_bulk_transfer(t, h_, address, data, len, transfer_done, &completed, wait);
    {
      // Submitted under the lock, so an abort sees every transfer that runs.
      std::lock_guard<std::mutex> g(pending_->m);
      const int rc = api_.submit_transfer(t);
      if (rc != 0) {
        api_.free_transfer(t);
        return from_libusb(rc);
      }
      pending_->transfers.emplace(address, t);
    }
    while (!completed) {
      timeval tv{0, 100000};
      api_.handle_events_timeout_completed(c_->ctx, &tv, &completed);
    }
    {
      std::lock_guard<std::mutex> g(pending_->m);
      for (auto it = pending_->transfers.begin(); it != pending_->transfers.end(); ++it)
        if (it->second == t) {
          pending_->transfers.erase(it);
          break;
        }
    }
    moved = t->actual_length > 0 ? uint32_t(t->actual_length) : 0;
    const result r = from_status(t->status);
    api_.free_transfer(t);
    return r;
  }

  result reset_pipe(uint8_t address) override {
    cancel(address);
    return from_libusb(api_.clear_halt(h_, address));
  }
  result abort_pipe(uint8_t address) override {
    cancel(address);
    return result::ok;
  }

  result control_out(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index, const uint8_t* data,
                     uint16_t length) override {
    std::vector<uint8_t> copy(data, data + length);
    const int rc = api_.control_transfer(h_, request_type, request, value, index, copy.data(), length, 5000);
    return rc == length ? result::ok : rc < 0 ? from_libusb(rc) : result::failed;
  }

  result iso_start(uint8_t address, uint32_t packet_size, uint32_t) override {
    if (!(address & 0x80)) return result::not_supported;  // only IN streams are read here
    std::lock_guard<std::mutex> g(stream_m_);
    streams_.erase(address);
    auto st = std::make_unique<iso_stream>(api_, c_->ctx, h_, address, packet_size);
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
  // Cancels the pipe's pending transfers; each then ends as cancelled.
  void cancel(uint8_t address) {
    std::lock_guard<std::mutex> g(pending_->m);
    auto range = pending_->transfers.equal_range(address);
    for (auto it = range.first; it != range.second; ++it) api_.cancel_transfer(it->second);
  }

  std::shared_ptr<context> c_;
  const libusb_api& api_;
  libusb_device_handle* h_;
  int claimed_ = -1;
  int alternate_ = 0;
  std::mutex m_;
  std::map<uint8_t, pipe_type> types_;
  std::shared_ptr<in_flight> pending_;
  std::mutex stream_m_;
  std::map<uint8_t, std::unique_ptr<iso_stream>> streams_;
};

class libusb_bus : public backend {
 public:
  libusb_bus(const libusb_api& api, bool generic) : c_(std::make_shared<context>()), api_(api), generic_(generic) {
    c_->api = &api;
    const int rc = api.init(&c_->ctx);
    if (rc != 0) {
      c_->ctx = nullptr;
      trace::linef("usb: libusb could not start (%s); no real units", api.error_name(rc));
    }
  }

  result list(std::vector<device_entry>& out) override {
    out.clear();
    if (!c_->ctx) return result::ok;  // no bus on this machine: no units
    libusb_device** devs = nullptr;
    const ssize_t n = api_.get_device_list(c_->ctx, &devs);
    if (n < 0) return from_libusb(int(n));
    std::vector<libusb_device*> units;
    std::vector<libusb_device_descriptor> descriptors;
    std::vector<std::string> keys;
    for (ssize_t i = 0; i < n; ++i) {
      libusb_device_descriptor d{};
      if (api_.get_device_descriptor(devs[i], &d) != 0 || !served(d.idVendor)) continue;
      units.push_back(devs[i]);
      descriptors.push_back(d);
      // The unit's place: its bus and the ports from the root on.
      std::string key = std::to_string(api_.get_bus_number(devs[i]));
      uint8_t ports[8];
      const int depth = api_.get_port_numbers(devs[i], ports, int(sizeof ports));
      for (int p = 0; p < depth; ++p) key += (p ? "." : "-") + std::to_string(ports[p]);
      if (depth <= 0) key += "@" + std::to_string(api_.get_device_address(devs[i]));
      keys.push_back(key);
    }
    std::vector<int> indices;
    if (!generic_) {
      std::lock_guard<std::mutex> g(m_);
      indices = indices_.assign(keys);
    }
    for (size_t i = 0; i < units.size(); ++i) {
      const libusb_device_descriptor& d = descriptors[i];
      device_entry e;
      e.id = id_of(api_, units[i]);
      if (generic_) {
        // On the generic driver's side: a device-interface path of the
        // maker's class, named by the unit's place on the bus.
        const auto& k = pc::usb_interface_class;
        char ids[64];
        std::snprintf(ids, sizeof ids, "\\\\?\\usb#vid_%04x&pid_%04x#%u-%u#", d.idVendor, d.idProduct,
                      unsigned(api_.get_bus_number(units[i])), unsigned(api_.get_device_address(units[i])));
        e.interface_class = guid_text(k.data1, k.data2, k.data3, k.data4);
        e.interface_path = ids + e.interface_class;
        e.service = "WinUSB";
      } else {
        if (indices[i] < 0) continue;  // more units than the driver has names
        e.kernel_index = indices[i];
        e.service = "veskpp";
      }
      char hw[64];
      std::snprintf(hw, sizeof hw, "USB\\VID_%04X&PID_%04X&REV_%04X", d.idVendor, d.idProduct, d.bcdDevice);
      e.hardware_id = hw;
      out.push_back(std::move(e));
    }
    api_.free_device_list(devs, 1);
    return result::ok;
  }

  std::shared_ptr<device> open(uint64_t id, result* why, std::string* detail) override {
    if (why) *why = result::gone;
    if (!c_->ctx) return nullptr;
    libusb_device** devs = nullptr;
    const ssize_t n = api_.get_device_list(c_->ctx, &devs);
    if (n < 0) return nullptr;
    std::shared_ptr<device> found;
    for (ssize_t i = 0; i < n; ++i) {
      if (id_of(api_, devs[i]) != id) continue;
      libusb_device_handle* h = nullptr;
      const int rc = api_.open(devs[i], &h);
      if (rc == 0) {
        std::shared_ptr<in_flight> pending;
        {
          std::lock_guard<std::mutex> g(m_);
          pending = pending_[id].lock();
          if (!pending) pending_[id] = pending = std::make_shared<in_flight>();
        }
        found = std::make_shared<libusb_unit>(c_, h, std::move(pending));
      } else {
        if (why) *why = from_libusb(rc);
        if (detail) *detail = std::string("libusb_open: ") + api_.error_name(rc) + " (" + api_.strerror(rc) + ")";
      }
      break;
    }
    api_.free_device_list(devs, 1);
    return found;
  }

  // The stand-in for the kernel driver answers with the version the
  // library asks for at least.
  driver_version kernel_driver_version() override { return {1, 13, 0}; }

 private:
  std::shared_ptr<context> c_;
  const libusb_api& api_;
  bool generic_;
  std::mutex m_;
  kernel_index_table indices_;
  std::map<uint64_t, std::weak_ptr<in_flight>> pending_;  // by unit, while a handle of it is open
};

}  // namespace

std::shared_ptr<backend> make_libusb_backend(bool generic_driver) {
  return std::make_shared<libusb_bus>(real_libusb(), generic_driver);
}

std::shared_ptr<backend> make_libusb_backend(const libusb_api& api, bool generic_driver) {
  return std::make_shared<libusb_bus>(api, generic_driver);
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
