/*
 * Produces the bit streams that configure the unit's gate array. For generation 0, build_stream
 * picks a template by variant and timebase, copies its stream and lets apply set or clear single
 * bits for the current options; configuration_stream then swaps in FORCE.BIT or saves OUT.BIT when
 * asked. For generation 1, spartan_image returns one of two ready images or one read from
 * force.BIT. The process-wide service_state, guarded by its mutex, remembers the notice and the
 * replaced images.
 */
#include "drivers/port/pellar32/pellar_gate.h"

#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/ui/ui.h"

// Eight 32-bit little-endian byte offsets open this block, one per table; a table ends where the
// next begins.
extern "C" const unsigned char tarvel_pellar_gate_arrays[];
extern "C" const uint32_t tarvel_pellar_gate_arrays_size;
extern "C" const unsigned char tarvel_pellar_spartan[];
extern "C" const uint32_t tarvel_pellar_spartan_size;
extern "C" const unsigned char tarvel_pellar_spartan_double[];
extern "C" const uint32_t tarvel_pellar_spartan_double_size;

namespace pellar {

namespace {

constexpr size_t table_count = 8;

struct service_state {
  std::mutex m;
  bool noticed = false;
  std::optional<std::vector<uint8_t>> forced[2];  // Spartan images a force.BIT replaced
};
service_state& service() {
  static service_state s;
  return s;
}

// One flag covers every text, so after the first notice the later ones stay silent. The lock is
// released before the box opens, or other callers would wait on it until the user answers.
void notice_once(const char* text) {
  auto& s = service();
  {
    std::lock_guard<std::mutex> g(s.m);
    if (s.noticed) return;
    s.noticed = true;
  }
  platform::ui::message_box(nullptr, text, "INFO", platform::ui::mb_ok | platform::ui::mb_iconinformation);
}

// The 16-bit words of template table `index`.
struct table {
  const uint8_t* p = nullptr;
  size_t words = 0;
  // Past the end it reads as 0, which apply takes for no list, so offsets found in the data can be
  // followed before they are checked.
  uint16_t word(size_t i) const { return i < words ? uint16_t(p[2 * i] | p[2 * i + 1] << 8) : 0; }
};

table table_at(size_t index) {
  table t;
  const uint8_t* d = tarvel_pellar_gate_arrays;
  const size_t size = tarvel_pellar_gate_arrays_size;
  if (index >= table_count || size < 4 * table_count) return t;
  auto at = [&](size_t i) { return size_t(d[4 * i] | d[4 * i + 1] << 8 | d[4 * i + 2] << 16 | size_t(d[4 * i + 3]) << 24); };
  const size_t from = at(index), to = index + 1 < table_count ? at(index + 1) : size;
  if (from >= to || to > size) return t;
  t.p = d + from;
  t.words = (to - from) / 2;
  return t;
}

// Returns -1 for a variant with no template. The timebase limit of 4 for variants 6, 7 and 12 must
// match the one in build_stream, because their two templates number the options differently.
int table_of(int variant, int timebase, bool double_rate) {
  switch (variant) {
    case 3:
    case 4:
    case 5: return double_rate ? 1 : 0;
    case 8: return 2;
    case 9: return 3;
    case 10: return 4;
    case 11: return 5;
    case 6:
    case 7:
    case 12: return timebase > 4 ? 6 : 7;
  }
  return -1;
}

// Applies option k's patch list for value v; values and offsets outside
// the table are ignored.
void apply(const table& t, std::vector<uint8_t>& stream, int k, int v) {
  const int options = t.word(0);
  if (k < 0 || k >= options || v < 0) return;
  // Word 1 + k leads to option k's array, and entry v of that array leads to the list: a count,
  // then that many patches.
  const size_t array = t.word(size_t(1 + k));
  const size_t list = t.word(array + size_t(v));
  if (array == 0 || list == 0 || array + size_t(v) >= t.words || list >= t.words) return;
  const size_t count = t.word(list);
  for (size_t i = 0; i < count && list + 1 + i < t.words; ++i) {
    // Bits 4 and up hold the byte offset, bits 1 to 3 the bit number and bit 0 its new value:
    // 0x0123 sets bit 1 of byte 18.
    const uint16_t e = t.word(list + 1 + i);
    const size_t byte = e >> 4;
    const int bit = (e >> 1) & 7;
    if (byte >= stream.size()) continue;
    if (e & 1) stream[byte] = uint8_t(stream[byte] | 1 << bit);
    else stream[byte] = uint8_t(stream[byte] & ~(1 << bit));
  }
}

}  // namespace

std::vector<uint8_t> build_stream(int variant, const gate_settings& s) {
  const int index = table_of(variant, s.timebase, s.double_rate);
  if (index < 0) return {};
  const table t = table_at(size_t(index));
  const size_t start = size_t(1 + t.word(0));
  if (t.words < start + stream_size / 2) return {};
  std::vector<uint8_t> stream(t.p + 2 * start, t.p + 2 * start + stream_size);
  const int q = s.steps, d = s.direction, nd = s.direction == 0 ? 1 : 0, c = s.selection, src = s.source;
  const int tb = s.timebase;
  std::vector<std::pair<int, int>> o;
  switch (variant) {
    case 3:
    case 4:
    case 5: o = {{0, (s.double_rate ? 19 : 18) - tb}, {1, src}, {2, q}, {3, d}}; break;
    case 8:
    case 9:
    case 11: {
      const int wide = variant == 11 ? 3 : 2, other = variant == 11 ? 4 : 3;
      if (s.interleave == 2) o = {{2, wide}, {1, src}};
      else o = {{2, c}, {1, src == 2 ? 2 : other}};
      o.push_back({3, q});
      o.push_back({4, variant == 9 ? d : nd});
      o.push_back({0, (variant == 8 ? 17 : variant == 11 ? 19 : 14) - tb});
      break;
    }
    case 10: o = {{1, src}, {2, q}, {3, nd}, {0, 19 - tb}}; break;
    case 6:
    case 7:
    case 12:
      if (tb > 4) {
        // Option 1 is patched twice, first with value 2 and then for the direction, so where both
        // lists name the same bit the direction wins. At tb 5, option 0 gets 21 - 5 = 16.
        if (!s.double_rate) o.push_back({1, 2});
        o.insert(o.end(), {{0, 21 - tb}, {3, src}, {2, q}, {1, nd}});
      } else {
        if (!s.double_rate) o.push_back({3, 2});
        o.insert(o.end(), {{0, 7 - tb}, {1, src}, {2, q}, {3, nd}});
      }
      break;
  }
  for (const auto& [k, v] : o) apply(t, stream, k, v);
  return stream;
}

std::vector<uint8_t> configuration_stream(int variant, const gate_settings& s, bool force_bit, bool write_bit) {
  std::vector<uint8_t> stream = build_stream(variant, s);
  if (stream.empty()) return stream;
  if (force_bit) {
    if (FILE* f = std::fopen("FORCE.BIT", "rb")) {
      std::vector<uint8_t> forced(stream_size);
      // A file too short to hold a stream leaves the built one.
      if (std::fseek(f, 118, SEEK_SET) == 0 && std::fread(forced.data(), 1, stream_size, f) == stream_size) {
        stream = std::move(forced);
        notice_once("Using FORCE.BIT");
      }
      std::fclose(f);
    }
  }
  if (write_bit) {
    if (FILE* f = std::fopen("OUT.BIT", "wb")) {
      // The zeros stand where the FORCE.BIT branch skips a header, so this file renamed to
      // FORCE.BIT reads back as the same stream. With both options on, a forced stream is what
      // gets saved.
      const std::vector<uint8_t> zeros(118, 0);
      std::fwrite(zeros.data(), 1, zeros.size(), f);
      std::fwrite(stream.data(), 1, stream.size(), f);
      std::fclose(f);
      notice_once("Using OUT.BIT");
    }
  }
  return stream;
}

std::vector<uint8_t> spartan_image(bool double_rate, bool force_bit) {
  auto& s = service();
  const int k = double_rate ? 1 : 0;
  std::vector<uint8_t> image;
  {
    std::lock_guard<std::mutex> g(s.m);
    // An image once replaced stays in use for its rate, even in later calls without force_bit.
    if (s.forced[k]) image = *s.forced[k];
  }
  if (image.empty()) {
    const unsigned char* p = double_rate ? tarvel_pellar_spartan_double : tarvel_pellar_spartan;
    const uint32_t n = double_rate ? tarvel_pellar_spartan_double_size : tarvel_pellar_spartan_size;
    image.assign(p, p + n);
  }
  if (!force_bit) return image;
  FILE* f = std::fopen("force.BIT", "rb");
  if (!f) {
    platform::ui::message_box(nullptr, "force.BIT file missing", "Spartan_Configure", platform::ui::mb_ok);
    return image;
  }
  std::vector<uint8_t> forced(spartan_size);
  if (std::fseek(f, 71, SEEK_SET) == 0 && std::fread(forced.data(), 1, spartan_size, f) == spartan_size) {
    // Copied first, because the move below empties forced. The guard ends with this block, before
    // notice_once locks the same mutex, which one thread must not lock twice.
    image = forced;
    std::lock_guard<std::mutex> g(s.m);
    s.forced[k] = std::move(forced);
  }
  std::fclose(f);
  notice_once("Using FORCE.BIT");
  return image;
}

void reset_service_files() {
  auto& s = service();
  std::lock_guard<std::mutex> g(s.m);
  s.noticed = false;
  s.forced[0].reset();
  s.forced[1].reset();
}

}  // namespace pellar
