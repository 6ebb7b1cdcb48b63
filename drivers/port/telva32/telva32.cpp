// telva32: the Telva (11 channels, three variants) and the Tesca (22
// channels) on LPT1..LPT3, behind the USB-QL adapter (ports 101..110) and
// the USB Telva unit, through the shared parallel-port layer, the checking
// memory manager and the adapter path.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "drivers/port/common/adapter_unit.h"
#include "drivers/port/common/lpt_block.h"
#include "drivers/port/common/memmgr.h"
#include "drivers/port/common/parallel_driver.h"
#include "drivers/port/common/parallel_port.h"
#include "platform/clock/clock.h"
#include "platform/dynlib/dynlib.h"

// Drives units on three LPT ports and ten adapter ports through one process-wide driver object,
// which keeps a status, model and output byte for each port and a working set for the current one.
// An open starts the port or adapter, selects the unit, detects the model when code 11 or 111 was
// given, and tests that the unit answers. Selecting a unit loads its code tables, and readings and
// outputs then go to that unit. On LPT a block is collected inside the call that returns it; on an
// adapter it is fetched from the shared USB layer. The trigger and channel list belong to no unit,
// so block calls check them against the current table.
TARVEL_VERSION_RECORD(4, 4, 0, 0);

// C linkage keeps the export names unmangled, so a caller can look them up as plain strings in the
// loaded library.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

namespace pl = port::parallel;
namespace ad = port::adapter;
namespace lpt = port::lpt;
namespace pp = platform::parport;
namespace pk = platform::clock;

constexpr uint16_t driver_version = 0x404;
constexpr int max_channels = 22;

// Values 0 to 2 are missing here because they belong to the port layer: line_one hands them to its
// status_text. Of these four, only status_no_unit and status_found have a text of their own in
// line_one.
enum : int32_t { status_bad_model = 4, status_no_unit = 5, status_no_io_base = 6, status_found = 7 };

// One row per model code. A full scale of 0 means not yet known, and a request of 0 means that no
// LPT conversion is set up for the model.
struct model_row {
  int code;
  uint16_t max_value;
  uint32_t request;
  uint16_t vxd_offset;
  uint8_t parameter, output_bit;
};
// Code 11 is the Telva before detection, so it has no full scale, and 111 to 113 are what detect
// can make of it. Codes 121 and 122 are given only on adapter ports and so carry no conversion
// request.
constexpr model_row models[] = {
    {11, 0, pp::IOCTL_PORT_CONVERT_TELVA_A, 34, 204, 1},   {22, 1023, pp::IOCTL_PORT_CONVERT_TESCA, 28, 185, 64},
    {111, 1023, pp::IOCTL_PORT_CONVERT_TELVA_B, 26, 114, 1}, {112, 4095, pp::IOCTL_PORT_CONVERT_EBBLA, 32, 204, 1},
    {113, 4095, pp::IOCTL_PORT_CONVERT_TELVA_A, 34, 204, 1}, {121, 4095, 0, 34, 204, 1},
    {122, 4095, 0, 34, 204, 1},
};
const model_row* row_of(int code) {
  for (const auto& m : models)
    if (m.code == code) return &m;
  return nullptr;
}

// The code tables are indexed by channel - 1, and load_model pairs each with its length. A length
// changed here must be changed there too, since channel_limit trusts that number and not the
// array.
constexpr uint8_t lpt_111[] = {0x00, 0x40, 0x20, 0x60, 0x10, 0x50, 0x30, 0x70, 0x08, 0x48, 0x28, 0x68, 0x18, 0x58};
constexpr uint8_t usb_111[] = {0x00, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xD0};
constexpr uint8_t lpt_112[] = {0x50, 0x90, 0x10, 0xE0, 0x60, 0xA0, 0x20, 0xC0, 0x40, 0x80, 0x00, 0xD0, 0x30, 0xB0};
constexpr uint8_t usb_112[] = {0xA0, 0x90, 0x80, 0x70, 0x60, 0x50, 0x40, 0x30, 0x20, 0x10, 0x00, 0xB0, 0xC0, 0xD0};
constexpr uint8_t lpt_22[] = {0x02, 0x0C, 0x04, 0x08, 0x00, 0x09, 0x05, 0x01, 0x0E, 0x06, 0x0A, 0x02, 0x0C, 0x0A,
                              0x06, 0x0E, 0x01, 0x05, 0x09, 0x00, 0x08, 0x04, 0x0D, 0x03, 0x0B, 0x0D, 0x03, 0x0B};
constexpr uint8_t usb_22[] = {0x40, 0x30, 0x20, 0x10, 0x00, 0x91, 0xA1, 0x81, 0x71, 0x61, 0x51,
                              0x41, 0x31, 0x50, 0x60, 0x70, 0x80, 0xA0, 0x90, 0x01, 0x11, 0x21};
// Also indexed by channel - 1, for LPT conversions only. It must stay as long as the longest LPT
// table, the 28 entries of lpt_22, because convert_lpt reads it with the same index.
constexpr uint8_t settling[] = {0x08, 0x08, 0x08, 0x08, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x08,
                                0x08, 0x08, 0x08, 0x08, 0x08, 0x10, 0x10, 0x10, 0x08, 0x08, 0x08, 0x10, 0x10, 0x10};

struct table {
  const uint8_t* codes;
  int size;
};

// The arrays hold what must survive a change of unit; the fields below them are the working set
// that set_unit refills. While open is true, row points to a model row and the tables match the
// current port, which is why the methods test open before they use them.
struct driver : pl::driver_core {
  driver() : pl::driver_core(port::memmgr::build::checking, status_no_io_base, ad::usb_units::stream_policy{}, nullptr) {}

  // Per unit: LPT 0..2 (port - 1), adapters 3..12 (port - 98).
  int32_t status[13] = {};
  int model[13] = {};
  uint8_t output[13] = {};

  // The current unit.
  const model_row* row = nullptr;
  table lpt_codes{}, usb_codes{};
  uint8_t output_byte = 0, settle = 0;
  int channels[max_channels + 1] = {};
  int channel_count = 0;
  lpt::trigger trig;
  int trigger_channel = 1;
  uint64_t ticks_per_sample = 0;
  uint32_t samples_per_second = 0;
  int async_port = 0;
};

// The driver's state, destroyed at unload (its units closed, its
// memory freed).
driver& drv() {
  static driver d;
  return d;
}

// Maps ports 1..3 to 0..2 and 101..110 to 3..12, so 101 gives 3 and 110 gives 12. Anything else
// gives -1, which must be tested before the arrays are indexed.
int index_of(int port) {
  if (pl::access::is_lpt(port)) return port - 1;
  if (port >= 101 && port <= 110) return port - 98;
  return -1;
}
bool on_adapter(int port) { return port >= 101 && port <= 110; }

void load_model(driver& d, int code) {
  d.row = row_of(code);
  // An unknown code falls back to the undetected Telva, so row is not null after this call.
  if (!d.row) d.row = row_of(11);
  if (d.row->code == 111) d.lpt_codes = {lpt_111, 14}, d.usb_codes = {usb_111, 14};
  else if (d.row->code == 22) d.lpt_codes = {lpt_22, 28}, d.usb_codes = {usb_22, 22};
  else d.lpt_codes = {lpt_112, 14}, d.usb_codes = {usb_112, 14};
  if (d.row->request) d.port.set_conversion(d.row->request, d.row->vxd_offset);
}

// The number of channels the current model's table has on its port.
int channel_limit(const driver& d) { return on_adapter(d.current) ? d.usb_codes.size : d.lpt_codes.size; }
// Every channel number from a caller has to pass here before it indexes a table, since the tables
// are read at channel - 1 with no further check.
bool channel_ok(const driver& d, int channel) { return d.open && channel >= 1 && channel <= channel_limit(d); }

// An LPT port can be selected only once its status is status_found, so an open must set the status
// before it calls this. When the selection is refused, the previous current unit, its tables and
// its output byte stay as they were.
bool set_unit(driver& d, int port) {
  const int i = index_of(port);
  if (i < 0) return false;
  bool ok;
  if (on_adapter(port)) ok = d.usb.select_usb_unit(port);
  else ok = d.status[i] == status_found && d.port.make_current(port);
  if (!ok) return false;
  d.current = port;
  if (!on_adapter(port)) d.port.set_port_status(port, status_found);
  load_model(d, d.model[i]);
  // The saved byte goes out with each LPT conversion, so loading it keeps this unit's output as it
  // was last set rather than taking over the previous unit's.
  d.output_byte = d.output[i];
  d.open = true;
  return true;
}

// One LPT conversion that names `channel` for the next reply.
void convert_lpt(driver& d, int channel) {
  // The settle value passed here is the one stored by the previous call, because this conversion
  // brings the reply for the channel named then. The value for the new channel is kept for the
  // next call.
  d.port.convert(d.lpt_codes.codes[channel - 1], d.output_byte, d.settle);
  d.settle = settling[channel - 1];
}

// On LPT the first conversion names the channel and brings a reply for whatever was named before;
// the second brings the wanted one. A refused channel gives 0, which a caller cannot tell from a
// reading of 0.
uint16_t get_value(driver& d, int channel) {
  if (!channel_ok(d, channel)) return 0;
  if (on_adapter(d.current)) return d.usb.park() ? d.usb.usb_get_single(d.usb_codes.codes[channel - 1]) : 0;
  convert_lpt(d, channel);
  convert_lpt(d, channel);
  return d.port.last_reading();
}

void write_data(driver& d, uint8_t v) { d.port.port_write_byte(d.port.lpt_base(), v); }
void write_control(driver& d, uint8_t v) { d.port.port_write_byte(d.port.control_address(), v); }

void set_do(driver& d, bool on) {
  if (!d.open) return;
  if (on_adapter(d.current)) {
    if (d.usb.park()) d.usb.usb_set_output_bit(0, on);
    return;
  }
  // The byte is stored before the write because later conversions send it again; a register write
  // alone would be undone by the next reading. For model 111 the register gets 114 with the output
  // off and 114 + 1 = 115 with it on.
  d.output_byte = on ? d.row->output_bit : 0;
  d.output[index_of(d.current)] = d.output_byte;
  write_data(d, uint8_t(d.row->parameter + d.output_byte));
}

void set_do2(driver& d, bool on) {
  if (!d.open) return;
  // The control register works the other way round from the first output: 0 switches this one on
  // and 1 switches it off.
  if (!on_adapter(d.current)) write_control(d, on ? 0 : 1);
  else if (d.usb.park()) d.usb.usb_set_output_bit(1, on);
}

// The model of a Telva: the USB unit by its stored block, otherwise by
// its internal channels 12 and 14.
int detect(driver& d) {
  const int i = index_of(d.current);
  if (d.model[i] >= 121) return d.usb.unit_of(d.current).ten_bit ? 121 : 122;
  // This reading is thrown away. It leaves channel 12 named, and 100 ticks pass before the
  // readings that count.
  get_value(d, 12);
  const uint32_t start = pk::tick_count();
  while (pk::elapsed(start, pk::tick_count()) < 100) pk::sleep_ms(1);
  uint16_t a[9], b[9];
  for (auto& v : a) v = get_value(d, 12);
  for (auto& v : b) v = get_value(d, 14);
  // Sorting keeps stray readings from deciding: the element at index 5 of nine has three at or
  // above it and five at or below it.
  std::sort(a, a + 9);
  std::sort(b, b + 9);
  // Channel 12 must lie within 2042..2054, or the unit is a 111 whatever channel 14 says. Inside
  // the band, 4095 on channel 14 gives 113, 4091..4094 gives 112 and 4090 or less gives 111; for
  // example 2048 with 4092 is a 112.
  if (a[5] >= 2042 && a[5] <= 2054) return b[5] > 4094 ? 113 : b[5] > 4090 ? 112 : 111;
  return 111;
}

// One timed block on LPT: each sample period lasts ticks-per-sample and
// averages the channels converted in it.
lpt::result collect(driver& d, uint32_t samples, int32_t* times, uint16_t* values) {
  pl::raised_priority raised(pl::raised_priority::scope::thread);
  const int listed = d.channel_count;
  // With one channel, and the trigger off or on that same channel, every conversion names the same
  // channel, so replies need no reordering and no extra slot.
  const bool single = listed == 1 && (!d.trig.enabled || d.trigger_channel == d.channels[0]);
  std::vector<int> conv(d.channels, d.channels + listed);
  int trigger_slot = 0;
  if (!single) {
    auto it = std::find(conv.begin(), conv.end(), d.trigger_channel);
    // A trigger channel that the caller did not list is converted as an extra last slot. Its
    // average feeds the trigger but is not stored, because only the first listed slots are copied
    // to the sample. The push can move the vector's storage, so the iterator is taken again.
    if (d.trig.enabled && it == conv.end()) conv.push_back(d.trigger_channel), it = conv.end() - 1;
    trigger_slot = d.trig.enabled ? int(it - conv.begin()) : 0;
  }
  const int n = int(conv.size());
  // The first reading: the trigger channel twice (and the pipeline primed).
  const int first_channel = single ? conv[0] : conv[trigger_slot];
  convert_lpt(d, first_channel);
  convert_lpt(d, first_channel);
  const int32_t first = d.port.last_reading();
  // Names the first slot, so that the first reply inside the loop belongs to it.
  if (!single) convert_lpt(d, conv[0]);
  uint32_t period_end = d.port.last_time();

  lpt::options o;
  o.count = samples;
  o.channels = listed;
  o.trig = d.trig;
  o.planned_ticks = d.ticks_per_sample * samples;
  std::vector<uint32_t> sums(static_cast<size_t>(n)), counts(static_cast<size_t>(n));
  auto take = [&](lpt::sample& s) {
    // The end moves on from the previous end and not from the time now, so a late conversion
    // shortens the next period instead of shifting all later samples.
    period_end += uint32_t(d.ticks_per_sample);
    std::fill(sums.begin(), sums.end(), 0);
    std::fill(counts.begin(), counts.end(), 0);
    uint16_t last_raw = 0;
    do {
      if (single) {
        convert_lpt(d, conv[0]);
        sums[0] += d.port.last_reading();
        ++counts[0];
        last_raw = d.port.last_reading();
      } else {
        // Each reply belongs to the request before it: send the codes
        // rotated by one so that the replies come in list order.
        for (int k = 0; k < n; ++k) {
          // With three slots, slot 0 is already named on entry: sending 1 brings 0, sending 2
          // brings 1 and sending 0 brings 2, which leaves slot 0 named for the next round.
          convert_lpt(d, conv[(k + 1) % n]);
          sums[size_t(k)] += d.port.last_reading();
          ++counts[size_t(k)];
        }
      }
      // Ends the whole collection, not just this sample, so a trigger that never comes cannot keep
      // the loop running.
      if (d.collector.overdue()) return false;
    } while (int32_t(d.port.last_time() - period_end) < 0);
    for (int c = 0; c < listed; ++c)
      s.values[c] = counts[size_t(c)] ? uint16_t(sums[size_t(c)] / counts[size_t(c)]) : uint16_t(0xFFFF);
    s.time = d.port.last_time();
    // With one channel the trigger sees the newest raw reading, while the stored value is the
    // average over the period.
    s.trigger_value = single ? last_raw
                             : (counts[size_t(trigger_slot)] ? int32_t(sums[size_t(trigger_slot)] / counts[size_t(trigger_slot)])
                                                            : 0xFFFF);
    return true;
  };
  return d.collector.run(o, first, take, times, values);
}

// Returns the block time that will be used, in microseconds, or 0 when refused; a refusal leaves
// the earlier channel list and timing in place. The trigger set at the time of the call counts
// toward the minimum, and changing it later does not recompute the timing.
uint32_t set_interval(driver& d, int32_t block_us, int samples, const int16_t* channels, int count) {
  if (!d.open || !channels || count < 1 || samples < 1 || block_us < 0) return 0;
  // The list is cut before it is checked, so entries after the 22nd are not looked at.
  if (count > max_channels) count = max_channels;
  for (int i = 0; i < count; ++i)
    if (!channel_ok(d, channels[i])) return 0;
  if (d.trig.enabled && !channel_ok(d, d.trigger_channel)) return 0;  // a trigger on no channel
  if (on_adapter(d.current)) {
    uint8_t codes[max_channels];
    for (int i = 0; i < count; ++i) codes[i] = d.usb_codes.codes[channels[i] - 1];
    d.channel_count = count;
    for (int i = 0; i < count; ++i) d.channels[i] = channels[i];
    return d.usb.usb_set_interval(uint32_t(block_us), uint32_t(samples), codes, count);
  }
  d.channel_count = count;
  bool listed = false;
  for (int i = 0; i < count; ++i) {
    d.channels[i] = channels[i];
    listed = listed || channels[i] == d.trigger_channel;
  }
  int conversions = 1;
  if (!(count == 1 && (!d.trig.enabled || listed))) conversions = count + (d.trig.enabled && !listed ? 1 : 0);
  uint64_t block = uint64_t(block_us);
  // Allows at least 100 us for each conversion. Ten samples of two channels, with the trigger on a
  // third, need 10 * 3 * 100 = 3000 us, so a request for 1000 us is raised to 3000.
  block = std::max<uint64_t>(block, uint64_t(samples) * conversions * 100);
  // With a 1 MHz counter, a block of 10000 us for 100 samples gives 100 ticks per sample.
  d.ticks_per_sample = block * d.port.counter_frequency() / 1000000 / uint64_t(samples);
  return uint32_t(std::min<uint64_t>(block, 0x7FFFFFFF));
}

// Returns the block time, or 0 when nothing was collected. The values buffer must hold samples
// times the number of listed channels, interleaved sample by sample.
int32_t times_and_values(driver& d, int32_t* times, int16_t* values, int samples) {
  if (!d.open || !values || samples < 1) return 0;
  if (on_adapter(d.current)) return d.usb.usb_get_values(times, reinterpret_cast<uint16_t*>(values), uint32_t(samples));
  if (d.channel_count < 1 || (d.trig.enabled && !channel_ok(d, d.trigger_channel))) return 0;
  for (int i = 0; i < d.channel_count; ++i)  // a list made for another unit's table
    if (!channel_ok(d, d.channels[i])) return 0;
  std::vector<int32_t> own;
  // The collection always writes times, so a caller who wants none gets a buffer that lives for
  // this call.
  if (!times) own.resize(size_t(samples)), times = own.data();
  const lpt::result r = collect(d, uint32_t(samples), times, reinterpret_cast<uint16_t*>(values));
  return r.collected ? r.block_us : 0;
}

// Steps 5.. of the open, after the port (or adapter) is open.
bool finish_open(driver& d, int port, int code, bool measure) {
  const int i = index_of(port);
  // Set ahead of set_unit, which refuses an LPT port that is not marked as found.
  d.status[i] = status_found;
  if (!on_adapter(port)) d.port.set_port_status(port, status_found);
  // A provisional model until detection: 111 on an adapter becomes 121, which sends detect to the
  // stored block, while 111 on LPT becomes 11, which sends it to the readings.
  d.model[i] = on_adapter(port) && code == 111 ? 121 : (code == 111 ? 11 : code);
  d.output[i] = 0;
  if (!set_unit(d, port)) return false;
  if (code == 11 || code == 111) {
    if (!on_adapter(port)) write_control(d, 0);
    d.model[i] = detect(d);
    if (on_adapter(port)) d.usb.unit_of(port).variant = uint8_t(d.model[i] - 110);
    // Selects the unit again to load the row and tables of the detected model; until then the
    // provisional ones are in force.
    set_unit(d, port);
  }
  set_do(d, true);
  set_do2(d, true);
  if (measure && !on_adapter(port)) {
    // The speed test borrows the shared trigger and channel list, so both are put back afterwards.
    const lpt::trigger saved = d.trig;
    const int saved_count = d.channel_count, saved_channel = d.channels[0];
    d.trig = lpt::trigger{};
    d.channel_count = 1;
    d.channels[0] = 1;
    d.ticks_per_sample = 59;
    int32_t shortest = 0;
    std::vector<int32_t> t(100);
    std::vector<uint16_t> v(100);
    for (int k = 0; k < 5; ++k) {
      const lpt::result r = collect(d, 100, t.data(), v.data());
      // Keeps the shortest of five runs, the one least disturbed by other work on the machine.
      if (r.collected && (shortest == 0 || r.block_us < shortest)) shortest = r.block_us;
    }
    // 100 samples in a given number of microseconds, so a shortest block of 5000 us gives 20000
    // samples per second. The lower limit of 1 prevents a division by zero when no run succeeded.
    d.samples_per_second = uint32_t(100000000 / std::max<int32_t>(shortest, 1));
    d.trig = saved;
    d.channel_count = saved_count;
    d.channels[0] = saved_channel;
  }
  get_value(d, 1);
  // A reading of 0xFFFF means that nothing answered. The open is then taken back, although
  // detection and the outputs have already run.
  if (get_value(d, 1) == 0xFFFF) {
    d.status[i] = status_no_unit;
    if (!on_adapter(port)) d.port.set_port_status(port, status_no_unit);
    d.open = false;
    return false;
  }
  return true;
}

bool model_ok(int code) { return code == 11 || code == 22 || code == 111; }

bool open_unit(driver& d, int port, int code) {
  const int i = index_of(port);
  if (i < 0) return false;
  if (on_adapter(port)) {
    if (!model_ok(code)) {
      d.status[i] = status_bad_model;
      return false;
    }
    d.port.note_adapter(port);
    if (!d.usb.open_sync(port, code)) return false;
  } else {
    // The port is opened before the model code is looked at, so a missing port or driver is
    // reported ahead of a bad model.
    if (!d.port.open(port)) {
      d.status[i] = d.port.port_status(port);
      return false;
    }
    if (!model_ok(code)) {
      d.status[i] = status_bad_model;
      d.port.set_port_status(port, status_bad_model);
      return false;
    }
  }
  return finish_open(d, port, code, true);
}

void close_unit(driver& d, int port) {
  const int i = index_of(port);
  if (i < 0) return;
  if (on_adapter(port)) {
    // The outputs are switched off while the adapter can still be reached. This makes the closing
    // unit the current one, so afterwards no unit is open until another is selected.
    if (set_unit(d, port)) {
      set_do(d, false);
      set_do2(d, false);
    }
    d.usb.usb_close_unit(port);
    d.status[i] = 0;
  } else if (d.status[i] == status_found) {
    d.port.close(port);
    d.status[i] = 0;
  }
  const int c = index_of(d.current);
  // Closing an LPT port that is not current leaves the current unit usable; closing the current
  // one clears open.
  d.open = c >= 0 && d.status[c] == status_found && (!on_adapter(d.current) || d.usb.select_usb_unit(d.current));
}

std::string line_one(const driver& d, int port) {
  const int i = index_of(port);
  char t[80];
  switch (d.status[i]) {
    case 0:
    case 1:
    case 2: return d.port.status_text(port);
    case status_no_unit: std::snprintf(t, sizeof t, "TELVA/Tesca not found on LPT%d", port); return t;
    case status_found:
      if (d.model[i] == 22) std::snprintf(t, sizeof t, "Tesca on LPT%d", port);
      else std::snprintf(t, sizeof t, "Telva V%d on LPT%d", d.model[i] % 10, port);
      return t;
  }
  return "Unknown error";
}

// Its constructor calls drv(), so the driver object is complete before this one is and is
// destroyed after it. That order lets the destructor still use the driver to close the LPT ports
// before the memory manager exits.
struct attach {
  attach() { drv().mm.init(); }
  ~attach() {
    driver& d = drv();
    for (int p = 1; p <= 3; ++p)
      if (d.status[p - 1] == status_found) d.port.close(p), d.status[p - 1] = 0;
    d.mm.exit();
  }
} at_load;

}  // namespace

EXPORT uint16_t telva_get_driver_version() { return driver_version; }
EXPORT int16_t telva_apply_fix(int16_t, int16_t) { return 0; }

EXPORT int16_t telva_open_unit(int16_t port, int16_t model) { return open_unit(drv(), port, model) ? 1 : 0; }

// Starts an adapter open and returns at once; telva_open_usb_unit_progress must be polled to
// finish it. There is one async_port, so one such open is tracked at a time.
EXPORT int16_t telva_open_usb_unit_async(int16_t port, int16_t model) {
  driver& d = drv();
  const int c = index_of(d.current);
  if (!on_adapter(port)) {
    if (c >= 0) d.status[c] = 1;
    return -1;
  }
  if (!model_ok(model)) {
    if (c >= 0) d.status[c] = status_bad_model;
    return -1;
  }
  d.port.note_adapter(port);
  d.async_port = port;
  d.status[index_of(port)] = 0;
  d.model[index_of(port)] = model == 111 ? 121 : model;
  return d.usb.usb_open_unit(port, model);
}

EXPORT int16_t telva_open_usb_unit_progress(int16_t* percent) {
  driver& d = drv();
  int p = 0;
  const int r = d.async_port ? d.usb.open_progress(&p) : ad::progress_failed;
  if (percent) *percent = int16_t(p);
  if (r == ad::progress_opening) return 0;
  if (r == ad::progress_failed) return -1;
  const int port = d.async_port;
  // Cleared before the last steps, so a later poll reports failure instead of finishing the same
  // open twice.
  d.async_port = 0;
  // The stored 121 stands for a requested 111 and is turned back, because finish_open expects the
  // caller's code.
  return finish_open(d, port, d.model[index_of(port)] == 121 ? 111 : d.model[index_of(port)], false) ? 1 : 0;
}

EXPORT void telva_close_unit(int16_t port) { close_unit(drv(), port); }
EXPORT int16_t telva_set_unit(int16_t port) { return set_unit(drv(), port) ? 1 : 0; }

EXPORT int16_t telva_get_unit_info(char* text, int16_t length, int16_t line, int16_t port) {
  driver& d = drv();
  return d.info(text, length, line, port, "TELVA/Tesca Driver V4.4", "TELVA/Tesca USB Driver V4.4", [&d](int p) { return line_one(d, p); },
                [&d](int p) { return d.status[p - 1] == status_found; }, d.samples_per_second);
}

EXPORT int16_t telva_get_type() { return drv().open ? int16_t(drv().row->code) : 0; }
EXPORT int16_t telva_max_value() { return drv().open ? int16_t(drv().row->max_value) : 0; }
EXPORT int16_t telva_is_streaming() { return drv().streaming(); }

EXPORT void telva_set_trigger(int16_t enabled, int16_t auto_trigger, int16_t auto_ms, int16_t channel,
                              int16_t direction, int16_t threshold, int16_t delay) {
  driver& d = drv();
  // Kept in the driver for LPT collections, and also passed on when an adapter unit is current.
  d.trig = lpt::make_trigger(enabled, auto_trigger, auto_ms, direction, threshold, delay);
  d.trigger_channel = channel;
  if (d.open && on_adapter(d.current)) {
    // A channel outside the table cannot trigger: the trigger is off.
    const bool ok = channel_ok(d, channel);
    d.usb.usb_set_trigger(enabled && ok, auto_trigger, uint16_t(auto_ms), ok ? d.usb_codes.codes[channel - 1] : 0,
                          direction, threshold, delay);
  }
}

EXPORT int32_t telva_set_interval(int32_t block_us, int16_t samples, const int16_t* channels, int16_t count) {
  return int32_t(set_interval(drv(), block_us, samples, channels, count));
}

EXPORT void telva_run(int16_t samples, int16_t method) { drv().run(samples, method); }
EXPORT int16_t telva_ready() { return drv().ready(); }
EXPORT void telva_stop() { drv().stop(); }

EXPORT int16_t telva_get_value(int16_t channel) { return int16_t(get_value(drv(), channel)); }

EXPORT void telva_get_value_and_time(int16_t channel, int32_t* time, int16_t* value) {
  driver& d = drv();
  if (!channel_ok(d, channel)) return;
  if (on_adapter(d.current)) {
    if (value) *value = int16_t(get_value(d, channel));
    return;
  }
  convert_lpt(d, channel);
  // The time is that of the conversion that names the channel, while the value arrives with the
  // next one.
  const uint32_t t = d.port.last_time();
  convert_lpt(d, channel);
  if (time) *time = int32_t(t);
  if (value) *value = int16_t(d.port.last_reading());
}

EXPORT int32_t telva_get_values(int16_t* values, int16_t samples) {
  return times_and_values(drv(), nullptr, values, samples);
}
EXPORT int32_t telva_get_times_and_values(int32_t* times, int16_t* values, int16_t samples) {
  if (!times) return 0;
  return times_and_values(drv(), times, values, samples);
}

EXPORT void telva_set_do(int16_t state) { set_do(drv(), state != 0); }
EXPORT void telva_set_do2(int16_t state) { set_do2(drv(), state != 0); }

EXPORT int16_t telva_labview_single(float* volts, int16_t port, int16_t channel, int16_t model) {
  driver& d = drv();
  if (!volts) return 0;
  // The channel limit here is the number of inputs, not the table length: on LPT the model number
  // itself, 11 or 22, and on an adapter 11.
  const bool ok = (pl::access::is_lpt(port) && (model == 11 || model == 22) && channel >= 1 && channel <= model) ||
                  (on_adapter(port) && (model == 11 || model == 111) && channel >= 1 && channel <= 11);
  if (!ok) return 0;
  const bool is_open = on_adapter(port) ? d.usb.unit_of(port).dev.is_open() : d.status[port - 1] == status_found;
  if (!is_open && !open_unit(d, port, model)) return 0;
  if (!set_unit(d, port)) return 0;
  const uint16_t r = get_value(d, channel);
  // Full scale is 2.5 V, so a reading of 512 on a 1023 unit gives about 1.251. A missing answer or
  // an unknown full scale leaves the caller's value untouched.
  if (r == 0xFFFF || !d.row->max_value) return 0;
  *volts = float(r * 2.5 / d.row->max_value);
  return 1;
}
