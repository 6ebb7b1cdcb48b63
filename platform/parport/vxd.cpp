#include "platform/parport/vxd.h"

#include <cctype>
#include <mutex>

#include "platform/bytes/bytes.h"

namespace platform::parport::vxd {

namespace {

namespace pb = platform::bytes;

struct offset_code {
  uint16_t offset;
  uint32_t code;
};
constexpr offset_code offsets[] = {
    {12, IOCTL_PORT_CONVERT_QUARN_A}, {20, IOCTL_PORT_CONVERT_QUARN_B},       {22, IOCTL_PORT_CONVERT_DRAVO},
    {24, IOCTL_PORT_CONVERT_DRAVO_ADAPTER}, {26, IOCTL_PORT_CONVERT_TELVA_B}, {28, IOCTL_PORT_CONVERT_TESCA},
    {32, IOCTL_PORT_CONVERT_EBBLA},   {34, IOCTL_PORT_CONVERT_TELVA_A}};

// The granted ports: the back end and its three LPT ports.
struct granted {
  std::shared_ptr<backend> b;
  std::shared_ptr<port> lpt[lpt_count];
  uint16_t io_base = 0;
};
std::mutex m;
granted state;
handle open_handle = invalid_handle;

// The LPT port whose registers hold `address`, with m held.
port* lpt_of(uint16_t address) {
  for (auto& p : state.lpt) {
    if (!p) continue;
    const uint16_t base = p->base_address();
    if (base && address >= base && address <= base + 2) return p.get();
  }
  return nullptr;
}

}  // namespace

uint32_t code_of_offset(uint16_t offset) {
  for (const auto& o : offsets)
    if (o.offset == offset) return o.code;
  return 0;
}

handle open(const std::string& name) {
  std::string lower;
  for (char c : name) lower += char(std::tolower(static_cast<unsigned char>(c)));
  std::shared_ptr<backend> b = current();
  if (lower != "\\\\.\\vesk" || !b || !b->vxd_present()) return invalid_handle;
  std::lock_guard<std::mutex> g(m);
  state.b = b;
  for (int i = 0; i < lpt_count; ++i) state.lpt[i] = b->open(i + 1);
  state.io_base = b->vxd_io_base();
  return open_handle = 0x7E57;
}

void close(handle h) {
  std::lock_guard<std::mutex> g(m);
  if (h == open_handle) open_handle = invalid_handle;
}

bool io_control(handle h, uint32_t code, void* out_v, uint32_t out_len, uint32_t* returned) {
  if (returned) *returned = 0;
  std::lock_guard<std::mutex> g(m);
  if (h != open_handle || h == invalid_handle || !out_v || out_len < 2) return false;
  auto* out = static_cast<uint8_t*>(out_v);
  if (code == VXD_IOCTL_GET_VERSION) pb::put_u16(out, state.b->driver_version());
  else if (code == VXD_IOCTL_GET_IO_BASE) pb::put_u16(out, state.io_base);
  else return false;
  if (returned) *returned = 2;
  return true;
}

uint8_t in8(uint16_t address) {
  std::lock_guard<std::mutex> g(m);
  port* p = lpt_of(address);
  return p ? p->read(address) : 0xFF;
}

void out8(uint16_t address, uint8_t value) {
  std::lock_guard<std::mutex> g(m);
  if (port* p = lpt_of(address)) p->write(address, value);
}

uint16_t in16(uint16_t address, const registers& r) {
  std::unique_lock<std::mutex> g(m);
  if (!state.io_base || address < state.io_base) return 0xFFFF;
  const uint16_t offset = uint16_t(address - state.io_base);
  if (offset == abort_port) return state.b->vxd_abort_word();
  if (offset == base_address_port) {
    if (r.ax < 1 || r.ax > lpt_count || !state.lpt[r.ax - 1]) return 0;
    return state.lpt[r.ax - 1]->base_address();
  }
  const uint32_t code = code_of_offset(offset);
  port* p = code ? lpt_of(r.ax) : nullptr;
  if (!p) return 0xFFFF;
  uint8_t request[request_size] = {};
  pb::put_u16(request, r.ax);
  request[2] = r.bh;
  request[3] = r.bl;
  request[4] = r.cl;
  conversion c;
  g.unlock();
  return p->convert(code, request, c) ? c.reading : uint16_t(0xFFFF);
}

uint32_t in32(uint16_t address) {
  static const realtime_counter own(vxd_counter_frequency);
  std::lock_guard<std::mutex> g(m);
  if (!state.io_base || address != state.io_base + counter_port) return 0xFFFFFFFFu;
  uint32_t t = 0;
  return state.b->vxd_counter(t) ? t : own.now();
}

}  // namespace platform::parport::vxd
