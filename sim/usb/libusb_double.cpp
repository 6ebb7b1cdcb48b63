#include "sim/usb/libusb_double.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/bytes/bytes.h"
#include "platform/clock/clock.h"
#include "platform/sync/sync.h"

namespace sim::usb {

namespace pb = platform::bytes;

struct device_rec {
  uint64_t id = 0;
  uint8_t port = 0;
  std::shared_ptr<unit> u;
  int refs = 1;
};

struct handle_rec {
  device_rec* dev = nullptr;
  std::shared_ptr<pu::device> sim;
};

struct libusb_double::state {
  std::shared_ptr<bus> units;
  mutable std::mutex m;
  std::condition_variable cv;
  std::deque<libusb_transfer*> done;  // ended, callback not yet run
  std::map<libusb_transfer*, bool> running;  // pending transfers, and whether cancelled
  std::map<unit*, uint8_t> ports;
  uint8_t next_port = 1;
  int workers = 0, submitted = 0, cancelled = 0, handles = 0;
};

namespace {

// The installed double. A call that comes after it has gone (a request a
// caller gave up on, still running on a worker of the library) finds no
// unit rather than freed state.
std::mutex active_m;
std::shared_ptr<libusb_double::state> active;
int dummy_context = 0;

std::shared_ptr<libusb_double::state> current() {
  std::lock_guard<std::mutex> g(active_m);
  return active;
}

device_rec* rec(libusb_device* d) { return reinterpret_cast<device_rec*>(d); }
handle_rec* rec(libusb_device_handle* h) { return reinterpret_cast<handle_rec*>(h); }

void unref(device_rec* d) {
  if (--d->refs == 0) delete d;
}

int init(libusb_context** ctx) {
  if (ctx) *ctx = reinterpret_cast<libusb_context*>(&dummy_context);
  return 0;
}
void exit_(libusb_context*) {}

ssize_t get_device_list(libusb_context*, libusb_device*** list) {
  const auto sp = current();
  std::vector<std::pair<uint64_t, std::shared_ptr<unit>>> units;
  if (sp) units = sp->units->attached();
  auto** out = new libusb_device*[units.size() + 1];
  size_t n = 0;
  for (const auto& [id, u] : units) {
    auto* d = new device_rec;
    d->id = id;
    d->u = u;
    {
      std::lock_guard<std::mutex> g(sp->m);
      auto it = sp->ports.find(u.get());
      if (it == sp->ports.end()) it = sp->ports.emplace(u.get(), sp->next_port++).first;
      d->port = it->second;
    }
    out[n++] = reinterpret_cast<libusb_device*>(d);
  }
  out[n] = nullptr;
  *list = out;
  return ssize_t(n);
}

void free_device_list(libusb_device** list, int unref_devices) {
  if (!list) return;
  if (unref_devices)
    for (libusb_device** p = list; *p; ++p) unref(rec(*p));
  delete[] list;
}

int get_device_descriptor(libusb_device* dev, libusb_device_descriptor* out) {
  const std::vector<uint8_t> d = rec(dev)->u->config().descriptor;
  if (d.size() < 18) return LIBUSB_ERROR_IO;
  *out = libusb_device_descriptor{};
  out->bLength = d[0];
  out->bDescriptorType = d[1];
  out->bcdUSB = pb::get_u16(&d[2]);
  out->bMaxPacketSize0 = d[7];
  out->idVendor = pb::get_u16(&d[8]);
  out->idProduct = pb::get_u16(&d[10]);
  out->bcdDevice = pb::get_u16(&d[12]);
  out->iSerialNumber = d[16];
  out->bNumConfigurations = d[17];
  return 0;
}

uint8_t get_bus_number(libusb_device*) { return 1; }
// A new address at every arrival, as the bus gives one.
uint8_t get_device_address(libusb_device* dev) { return uint8_t(rec(dev)->id % 127 + 1); }

int get_port_numbers(libusb_device* dev, uint8_t* ports, int capacity) {
  if (capacity < 2) return LIBUSB_ERROR_OVERFLOW;
  ports[0] = 1;  // behind one hub
  ports[1] = rec(dev)->port;
  return 2;
}

int open(libusb_device* dev, libusb_device_handle** out) {
  const auto sp = current();
  if (!sp) return LIBUSB_ERROR_NO_DEVICE;
  pu::result why = pu::result::gone;
  std::shared_ptr<pu::device> sim = sp->units->open(rec(dev)->id, &why);
  if (!sim) return why == pu::result::refused ? LIBUSB_ERROR_ACCESS : LIBUSB_ERROR_NO_DEVICE;
  auto* h = new handle_rec{rec(dev), std::move(sim)};
  ++rec(dev)->refs;
  {
    std::lock_guard<std::mutex> g(sp->m);
    ++sp->handles;
  }
  *out = reinterpret_cast<libusb_device_handle*>(h);
  return 0;
}

void close(libusb_device_handle* h) {
  handle_rec* r = rec(h);
  unref(r->dev);
  delete r;
  if (const auto sp = current()) {
    std::lock_guard<std::mutex> g(sp->m);
    --sp->handles;
  }
}

libusb_device* get_device(libusb_device_handle* h) { return reinterpret_cast<libusb_device*>(rec(h)->dev); }

int get_active_config_descriptor(libusb_device* dev, libusb_config_descriptor** out) {
  const pu::interface_info info = rec(dev)->u->config().iface;
  auto* endpoints = new libusb_endpoint_descriptor[info.pipes.size() + 1]();
  for (size_t i = 0; i < info.pipes.size(); ++i) {
    endpoints[i].bLength = 7;
    endpoints[i].bDescriptorType = LIBUSB_DT_ENDPOINT;
    endpoints[i].bEndpointAddress = info.pipes[i].address;
    endpoints[i].bmAttributes = uint8_t(info.pipes[i].type);
    endpoints[i].wMaxPacketSize = info.pipes[i].max_packet;
    endpoints[i].bInterval = info.pipes[i].interval;
  }
  auto* alt = new libusb_interface_descriptor();
  alt->bLength = 9;
  alt->bDescriptorType = LIBUSB_DT_INTERFACE;
  alt->bInterfaceNumber = info.number;
  alt->bAlternateSetting = info.alternate;
  alt->bNumEndpoints = uint8_t(info.pipes.size());
  alt->bInterfaceClass = info.cls;
  alt->bInterfaceSubClass = info.subclass;
  alt->bInterfaceProtocol = info.protocol;
  alt->endpoint = endpoints;
  auto* iface = new libusb_interface();
  iface->altsetting = alt;
  iface->num_altsetting = 1;
  auto* c = new libusb_config_descriptor();
  c->bLength = 9;
  c->bDescriptorType = LIBUSB_DT_CONFIG;
  c->bNumInterfaces = 1;
  c->interface = iface;
  *out = c;
  return 0;
}

void free_config_descriptor(libusb_config_descriptor* c) {
  if (!c) return;
  delete[] c->interface->altsetting->endpoint;
  delete c->interface->altsetting;
  delete c->interface;
  delete c;
}

int status_of(pu::result r) {
  switch (r) {
    case pu::result::ok: return 0;
    case pu::result::gone: return LIBUSB_ERROR_NO_DEVICE;
    case pu::result::timed_out: return LIBUSB_ERROR_TIMEOUT;
    case pu::result::stalled: return LIBUSB_ERROR_PIPE;
    case pu::result::overflow: return LIBUSB_ERROR_OVERFLOW;
    case pu::result::not_supported: return LIBUSB_ERROR_NOT_SUPPORTED;
    case pu::result::refused: return LIBUSB_ERROR_ACCESS;
    case pu::result::aborted:
    case pu::result::failed: break;
  }
  return LIBUSB_ERROR_IO;
}

int set_auto_detach_kernel_driver(libusb_device_handle*, int) { return 0; }
int claim_interface(libusb_device_handle*, int) { return 0; }
int release_interface(libusb_device_handle*, int) { return 0; }
int set_interface_alt_setting(libusb_device_handle* h, int number, int alternate) {
  return status_of(rec(h)->sim->set_interface(uint8_t(number), uint8_t(alternate)));
}
int clear_halt(libusb_device_handle* h, unsigned char endpoint) {
  return status_of(rec(h)->sim->reset_pipe(endpoint));
}

int control_transfer(libusb_device_handle* h, uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                     unsigned char* data, uint16_t length, unsigned int) {
  pu::device& d = *rec(h)->sim;
  if (request_type & LIBUSB_ENDPOINT_IN) {
    if (request != LIBUSB_REQUEST_GET_DESCRIPTOR) return LIBUSB_ERROR_PIPE;
    std::vector<uint8_t> out;
    const pu::result r = d.get_descriptor(uint8_t(value >> 8), uint8_t(value), index, out);
    if (r != pu::result::ok) return r == pu::result::gone ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_ERROR_PIPE;
    const size_t n = std::min<size_t>(out.size(), length);
    if (n) std::memcpy(data, out.data(), n);
    return int(n);
  }
  const pu::result r = d.control_out(request_type, request, value, index, data, length);
  return r == pu::result::ok ? int(length) : status_of(r);
}

libusb_transfer* alloc_transfer(int iso_packets) {
  if (iso_packets != 0) return nullptr;
  return new libusb_transfer();
}
void free_transfer(libusb_transfer* t) { delete t; }

libusb_transfer_status transfer_status(pu::result r, bool cancelled) {
  if (cancelled) return LIBUSB_TRANSFER_CANCELLED;
  switch (r) {
    case pu::result::ok: return LIBUSB_TRANSFER_COMPLETED;
    case pu::result::timed_out: return LIBUSB_TRANSFER_TIMED_OUT;
    case pu::result::stalled: return LIBUSB_TRANSFER_STALL;
    case pu::result::overflow: return LIBUSB_TRANSFER_OVERFLOW;
    case pu::result::gone: return LIBUSB_TRANSFER_NO_DEVICE;
    default: return LIBUSB_TRANSFER_ERROR;
  }
}

int submit_transfer(libusb_transfer* t) {
  if (t->type != LIBUSB_TRANSFER_TYPE_BULK && t->type != LIBUSB_TRANSFER_TYPE_INTERRUPT) return LIBUSB_ERROR_NOT_SUPPORTED;
  const auto sp = current();
  if (!sp) return LIBUSB_ERROR_NO_DEVICE;
  libusb_double::state& s = *sp;
  std::shared_ptr<pu::device> sim = rec(t->dev_handle)->sim;
  {
    std::lock_guard<std::mutex> g(s.m);
    if (s.running.count(t)) return LIBUSB_ERROR_BUSY;
    s.running[t] = false;
    ++s.workers;
    ++s.submitted;
  }
  // The unit side of the transfer runs by itself; only event handling hands it back.
  std::thread([sp, &s, t, sim] {
    // In slices, so that a cancel made at any moment is seen; nothing but
    // a cancel ends the wait early (an abort of the unit's pipe does not).
    const uint32_t limit = t->timeout ? t->timeout : platform::sync::infinite;
    const uint32_t start = platform::clock::tick_count();
    uint32_t moved = 0;
    pu::result r = pu::result::timed_out;
    bool cancelled = false;
    for (;;) {
      {
        std::lock_guard<std::mutex> g(s.m);
        cancelled = s.running[t];
      }
      if (cancelled) break;
      const uint32_t spent = platform::clock::elapsed(start, platform::clock::tick_count());
      if (spent >= limit) {
        r = pu::result::timed_out;
        break;
      }
      const uint32_t slice = std::min<uint32_t>(limit - spent, 20);
      uint32_t got = 0;
      r = sim->transfer(t->endpoint, t->buffer + moved, uint32_t(t->length) - moved, slice, got);
      moved += got;
      if (r == pu::result::ok) break;
      if (r != pu::result::timed_out && r != pu::result::aborted) break;
      if (moved == uint32_t(t->length)) {
        r = pu::result::ok;
        break;
      }
    }
    std::lock_guard<std::mutex> g(s.m);
    t->actual_length = int(moved);
    t->status = transfer_status(r, cancelled || s.running[t]);
    s.running.erase(t);
    s.done.push_back(t);
    --s.workers;
    s.cv.notify_all();
  }).detach();
  return 0;
}

int cancel_transfer(libusb_transfer* t) {
  const auto sp = current();
  if (!sp) return LIBUSB_ERROR_NOT_FOUND;
  libusb_double::state& s = *sp;
  std::shared_ptr<pu::device> sim;
  {
    std::lock_guard<std::mutex> g(s.m);
    auto it = s.running.find(t);
    if (it == s.running.end() || it->second) return LIBUSB_ERROR_NOT_FOUND;
    it->second = true;
    ++s.cancelled;
    sim = rec(t->dev_handle)->sim;
  }
  sim->abort_pipe(t->endpoint);  // the unit side stops waiting
  return 0;
}

int handle_events_timeout_completed(libusb_context*, timeval* tv, int* completed) {
  const auto sp = current();
  if (!sp) {
    // Nothing is left to complete.
    if (completed) *completed = 1;
    return LIBUSB_ERROR_NO_DEVICE;
  }
  libusb_double::state& s = *sp;
  std::unique_lock<std::mutex> g(s.m);
  const auto limit = std::chrono::microseconds(tv ? int64_t(tv->tv_sec) * 1000000 + tv->tv_usec : 60000000);
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (!s.done.empty()) {
      std::deque<libusb_transfer*> ready;
      ready.swap(s.done);
      g.unlock();
      for (libusb_transfer* t : ready) t->callback(t);  // callbacks run inside event handling
      g.lock();
      s.cv.notify_all();
      return 0;
    }
    if (completed && *completed) return 0;
    if (s.cv.wait_until(g, until) == std::cv_status::timeout) return 0;
  }
}

const char* error_name(int code) {
  switch (code) {
    case LIBUSB_SUCCESS: return "LIBUSB_SUCCESS";
    case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
    default: return "LIBUSB_ERROR_OTHER";
  }
}

const char* strerror_(int code) {
  return code == LIBUSB_ERROR_ACCESS ? "Access denied (insufficient permissions)" : "Other error";
}

const platform::usb::libusb_api table = {
    init,
    exit_,
    get_device_list,
    free_device_list,
    get_device_descriptor,
    get_bus_number,
    get_device_address,
    get_port_numbers,
    open,
    close,
    get_device,
    get_active_config_descriptor,
    free_config_descriptor,
    set_auto_detach_kernel_driver,
    claim_interface,
    release_interface,
    set_interface_alt_setting,
    clear_halt,
    control_transfer,
    alloc_transfer,
    free_transfer,
    submit_transfer,
    cancel_transfer,
    handle_events_timeout_completed,
    error_name,
    strerror_,
};

}  // namespace

libusb_double::libusb_double(std::shared_ptr<bus> units) : s_(std::make_shared<state>()) {
  s_->units = std::move(units);
  std::lock_guard<std::mutex> g(active_m);
  active = s_;
}

libusb_double::~libusb_double() {
  std::unique_lock<std::mutex> g(s_->m);
  s_->cv.wait(g, [this] { return s_->workers == 0; });
  g.unlock();
  std::lock_guard<std::mutex> a(active_m);
  if (active == s_) active.reset();
}

const platform::usb::libusb_api& libusb_double::api() const { return table; }

void libusb_double::install(bool generic_driver) {
  pu::install(pu::make_libusb_backend(table, generic_driver));
}

int libusb_double::submitted() const {
  std::lock_guard<std::mutex> g(s_->m);
  return s_->submitted;
}
int libusb_double::cancelled() const {
  std::lock_guard<std::mutex> g(s_->m);
  return s_->cancelled;
}
int libusb_double::pending() const {
  std::lock_guard<std::mutex> g(s_->m);
  return int(s_->running.size() + s_->done.size());
}
int libusb_double::open_handles() const {
  std::lock_guard<std::mutex> g(s_->m);
  return s_->handles;
}

}  // namespace sim::usb
