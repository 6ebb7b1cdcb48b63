#include "drivers/common/ebbla_scale/ebbla_scale.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/fs/file.h"
#include "platform/fs/fs.h"

namespace ebbla_scale {

namespace {

#include "drivers/common/ebbla_scale/ebbla_builtin.inc"

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool equal_nocase(const std::string& a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The standard decimal conversions, bounded: leading blanks skipped,
// reading stops at the first character that does not fit, nothing
// readable gives 0; only decimal digits (no hex, infinities or NaN).
double read_real(const char* s) {
  while (*s == ' ' || *s == '\t') ++s;
  const char* p = s;
  if (*p == '+' || *p == '-') ++p;
  if (!((*p >= '0' && *p <= '9') || (*p == '.' && p[1] >= '0' && p[1] <= '9'))) return 0;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) return 0;
  char* end = nullptr;
  const double v = std::strtod(s, &end);
  return std::isfinite(v) ? v : (v > 0 ? 1e300 : -1e300);
}

long read_integer(const char* s) {
  errno = 0;
  const long v = std::strtol(s, nullptr, 10);
  return v;
}

int16_t clamp16(double v) {
  if (!(v == v)) return 0;
  if (v > 32767) return 32767;
  if (v < -32768) return -32768;
  return int16_t(v);
}

int16_t clamp16(long v) { return int16_t(std::clamp(v, -32768L, 32767L)); }

// Rounded half away from zero.
int16_t rounded(double v) { return clamp16(v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5)); }

std::string cut(const std::string& s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }

// Whether read_lines reads this entry back as it stands.
bool readable(const entry& e) {
  if (e.key.size() >= line_field || e.value.size() + 1 >= line_field) return false;
  if (e.key.find_first_of("=\n") != std::string::npos || e.value.find('\n') != std::string::npos) return false;
  if (!e.key.empty() && (e.key[0] == '\t' || e.key[0] == '\r')) return false;
  if (!e.value.empty() && (e.value.back() == '\t' || e.value.back() == '\r')) return false;
  return !starts_with(e.key, "[Scale");
}

std::string decimal(int32_t v, int places) {
  int32_t div = 1;
  for (int i = 0; i < places; ++i) div *= 10;
  const bool negative = v < 0;
  const int64_t a = negative ? -int64_t(v) : int64_t(v);
  char out[32];
  if (places == 0)
    std::snprintf(out, sizeof out, "%s%lld", negative ? "-" : "", (long long)a);
  else
    std::snprintf(out, sizeof out, "%s%lld.%0*lld", negative ? "-" : "", (long long)(a / div), places,
                  (long long)(a % div));
  return out;
}

const int16_t identification[] = {330, 220, 150, 120, 110, 100, 91, 82, 75, 68, 62, 56, 51, 47, 43, 39, 36,
                                  33,  30,  27,  24,  22,  20,  18, 16, 15, 13, 11, 10, 7,  5,  3,  2,  1};

// n / d rounded to the nearest, halves away from zero (a falling segment
// rounds as a rising one does, so each point gives its own value).
int64_t rounded_quotient(int64_t n, int64_t d) {
  if (d < 0) n = -n, d = -d;
  return n < 0 ? (n - d / 2) / d : (n + d / 2) / d;
}

// The bracketing pair of a binary search over the points by `key`.
template <class Key>
void bracket(const std::vector<point>& p, int32_t x, Key key, size_t& lo, size_t& hi) {
  lo = 0;
  hi = p.size() - 1;
  const bool ascending = key(p[0]) < key(p[p.size() - 1]);
  while (hi - lo > 1) {
    const size_t mid = (lo + hi) / 2;
    if (ascending ? key(p[mid]) < x : x < key(p[mid])) lo = mid;
    else hi = mid;
  }
}

}  // namespace

// ---- finding and reading ----

std::vector<std::string> find_scale_files(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = opendir(folder.empty() ? "." : folder.c_str());
  if (!d) return {};
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() < 4 || !equal_nocase(name.substr(name.size() - 4), ".ebq")) continue;
    struct stat st;
    if (stat(platform::fs::join(folder, name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (auto& n : names) n = platform::fs::join(folder, n);
  return names;
}

bool read_file(const std::string& path, size_t limit, std::string& text) {
  text.clear();
  const int fd = platform::fs::open_regular_for_reading(path);
  if (fd < 0) return false;
  text.resize(limit);
  size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::read(fd, text.data() + got, limit - got);
    if (n <= 0) break;
    got += size_t(n);
  }
  ::close(fd);
  text.resize(got);
  return true;
}

// ---- the line form ----

std::vector<section> read_lines(const std::string& text) {
  std::vector<section> out;
  size_t pos = 0;
  const size_t n = text.size();
  while (pos < n) {
    while (pos < n && (text[pos] == '\t' || text[pos] == '\r' || text[pos] == '\n')) ++pos;
    if (pos >= n) break;
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = n;
    size_t last = end;
    while (last > pos && (text[last - 1] == '\t' || text[last - 1] == '\r')) --last;
    const std::string line = text.substr(pos, last - pos);
    pos = end;
    if (starts_with(line, "[Scale")) {
      section s;
      s.number = int32_t(std::clamp(read_integer(line.c_str() + 6), long(INT32_MIN), long(INT32_MAX)));
      out.push_back(std::move(s));
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos || out.empty()) continue;
    entry e{line.substr(0, eq), line.substr(eq + 1)};
    if (e.key.size() >= line_field || line.size() - eq >= line_field) continue;
    out.back().entries.push_back(std::move(e));
  }
  return out;
}

std::string write_lines(const std::vector<section>& sections) {
  std::string out;
  for (const section& s : sections) {
    out += "[Scale" + std::to_string(s.number) + "]\r\n";
    for (const entry& e : s.entries)
      if (readable(e)) out += e.key + "=" + e.value + "\r\n";
  }
  return out;
}

bool write_file(const std::string& path, const std::vector<section>& sections) {
  const std::string text = write_lines(sections);
  return platform::fs::replace_whole_file(path, text.data(), text.size());
}

// ---- ebbla32's records ----

const std::vector<scaling>& builtin() {
  static const std::vector<scaling> records = make_builtin();
  return records;
}

table builtin_table() {
  table t;
  t.records = builtin();
  return t;
}

int add_file_records(const std::string& text, table& t) {
  int added = 0;
  for (const section& sec : read_lines(text)) {
    if (t.records.size() >= max_records || t.pool_used + record_bytes > pool_bytes) break;
    scaling s;
    s.number = clamp16(long(sec.number));
    size_t bytes = record_bytes;
    double multiplier = 1;  // grows with every Places line of the section
    bool places_ok = true, full = false;
    for (const entry& e : sec.entries) {
      const char* v = e.value.c_str();
      const std::string& k = e.key;
      if (equal_nocase(k, "LongName")) {
        s.long_name = cut(e.value, long_name_size);
      } else if (equal_nocase(k, "ShortName")) {
        s.short_name = cut(e.value, short_name_size);
      } else if (equal_nocase(k, "Units")) {
        s.units = cut(e.value, units_size);
      } else if (equal_nocase(k, "Resistor")) {
        s.code = clamp16(std::trunc(read_real(v)));
      } else if (equal_nocase(k, "OutOfRange")) {
        s.rule = uint8_t(std::clamp(read_integer(v), 0L, 255L));
      } else if (equal_nocase(k, "Places")) {
        const long p = read_integer(v);
        if (p < 0 || p > 4) {
          places_ok = false;
          continue;
        }
        s.places = uint8_t(p);
        for (long i = 0; i < p; ++i) multiplier *= 10;
      } else if (equal_nocase(k, "Fast")) {
        s.fast = (v[0] == 'Y' || v[0] == 'y') ? 1 : 0;
      } else if (equal_nocase(k, "Method")) {
        s.method = uint8_t(std::clamp(read_integer(v), 0L, 255L));
      } else if (equal_nocase(k, "MinValue")) {
        s.min = rounded(read_real(v) * multiplier);
      } else if (equal_nocase(k, "MaxValue")) {
        s.max = rounded(read_real(v) * multiplier);
      } else if (equal_nocase(k, "NoOfPoints")) {
        const long n = read_integer(v);
        if (n < 0 || n > 65535) continue;
        const size_t need = size_t(n) * point_bytes;
        if (t.pool_used + bytes + need > pool_bytes) {
          full = true;
          break;
        }
        bytes += need;
        s.points.assign(size_t(n), point{});
      } else if (starts_with(k, "Raw") || starts_with(k, "Scaled")) {
        const bool raw = starts_with(k, "Raw");
        const long i = read_integer(k.c_str() + (raw ? 3 : 6));
        if (i < 1 || size_t(i) > s.points.size()) continue;
        point& p = s.points[size_t(i - 1)];
        if (raw) p.raw = uint16_t(std::clamp(std::trunc(read_real(v) * 4095 / 2.5), 0.0, 65535.0));
        else p.scaled = rounded(read_real(v) * multiplier);
      }
    }
    if (full) break;
    if (!places_ok) continue;  // no divider for these places: the record is refused
    t.pool_used += bytes;
    t.records.push_back(std::move(s));
    ++added;
  }
  return added;
}

table load_folder(const std::string& folder) {
  table t = builtin_table();
  for (const std::string& path : find_scale_files(folder)) {
    std::string text;
    if (!read_file(path, file_read_limit, text)) continue;
    add_file_records(text, t);
  }
  return t;
}

section to_section(const scaling& s) {
  section out;
  out.number = s.number;
  auto add = [&](const std::string& k, const std::string& v) { out.entries.push_back({k, v}); };
  add("LongName", s.long_name);
  add("ShortName", s.short_name);
  add("Units", s.units);
  add("Resistor", std::to_string(s.code));
  add("OutOfRange", std::to_string(s.rule));
  add("Method", std::to_string(s.method));
  add("Fast", s.fast ? "Yes" : "No");
  add("Places", std::to_string(s.places));
  add("MinValue", decimal(s.min, s.places));
  add("MaxValue", decimal(s.max, s.places));
  if (!s.points.empty()) {
    add("NoOfPoints", std::to_string(s.points.size()));
    for (size_t i = 0; i < s.points.size(); ++i) {
      char volts[32];
      // Just above the count's own voltage: it truncates back to the count.
      std::snprintf(volts, sizeof volts, "%.7f", (s.points[i].raw + 0.5) * 2.5 / 4095);
      add("Raw" + std::to_string(i + 1), volts);
      add("Scaled" + std::to_string(i + 1), decimal(s.points[i].scaled, s.places));
    }
  }
  return out;
}

// ---- arithmetic ----

int16_t raw_to_value(const scaling& s, uint16_t r) {
  const auto& p = s.points;
  if (p.empty()) return no_value;
  size_t lo, hi;
  bracket(p, r, [](const point& q) { return int32_t(q.raw); }, lo, hi);
  const point& a = p[lo].raw <= p[hi].raw ? p[lo] : p[hi];
  const point& b = p[lo].raw <= p[hi].raw ? p[hi] : p[lo];
  const uint16_t c = a.raw, d = b.raw;
  const int16_t f = a.scaled, g = b.scaled;
  switch (s.rule) {
    case rule_refuse:
      if (r < c || r > d) return no_value;
      break;
    case rule_clamp: r = std::clamp(r, c, d); break;
    case rule_extrapolate: break;
    default: return f;
  }
  // A pair with equal raw values cannot be interpolated.
  if (c == d) return f;
  const int16_t dg = int16_t(g - f), dr = int16_t(r - c), dc = int16_t(d - c);
  if (dc == 0) return f;
  return int16_t(f + int32_t(rounded_quotient(int32_t(dg) * int32_t(dr), dc)));
}

uint16_t value_to_raw(const scaling& s, int16_t v) {
  const auto& p = s.points;
  if (p.empty()) return 2048;
  const int16_t e = p.front().scaled, t = p.back().scaled;
  if (e < t) {
    if (v < e) return p.front().raw;
    if (v > t) return p.back().raw;
  } else {
    if (v > e) return p.front().raw;
    if (v < t) return p.back().raw;
  }
  size_t lo, hi;
  bracket(p, v, [](const point& q) { return int32_t(q.scaled); }, lo, hi);
  const point& a = p[lo].scaled <= p[hi].scaled ? p[lo] : p[hi];
  const point& b = p[lo].scaled <= p[hi].scaled ? p[hi] : p[lo];
  // A pair with equal scaled values cannot be interpolated.
  if (a.scaled == b.scaled) return a.raw;
  const int32_t ds = int32_t(b.scaled) - a.scaled;
  const int64_t r = a.raw + rounded_quotient((int64_t(b.raw) - a.raw) * (int64_t(v) - a.scaled), ds);
  return uint16_t(std::clamp<int64_t>(r, 0, 65535));
}

int16_t scale_reading(const scaling& s, uint16_t r, int16_t ph_temperature, int unit) {
  switch (s.method) {
    case method_table: return raw_to_value(s, r);
    case method_ph: {
      const int32_t b = int32_t(ph_temperature) + 2731;
      if (b <= 0) return no_value;  // a temperature below absolute zero has no pH
      const int32_t x = ((int32_t(r) - 2048) * 2981 + b / 2) / b;
      const int32_t y = (x * 4775 + 5000) / 10000;
      return int16_t(std::clamp(700 - y, 0, 1400));
    }
    case method_temperature: {
      const int16_t v = raw_to_value(s, r);
      if (v == no_value) return v;
      if (unit == fahrenheit) return clamp16(long((9 * int32_t(v) + 2) / 5 + 320));
      if (unit == kelvin) return clamp16(long(int32_t(v) + 2731));
      return v;
    }
    case method_resistance:
      if (r >= 4045) return 10000;
      return clamp16(long(uint32_t(r) * 100u / (4095u - r)));
    default: return no_value;
  }
}

uint16_t threshold_to_raw(const scaling& s, int16_t v, int16_t ph_temperature, int unit) {
  switch (s.method) {
    case method_ph: {
      const int32_t y = ((700 - int32_t(v)) * 10000 + 2387) / 4775;
      const int32_t r = 2048 + (y * (int32_t(ph_temperature) + 2731) + 1490) / 2981;
      return uint16_t(std::clamp(r, 0, 4095));
    }
    case method_temperature: {
      int32_t c = v;
      if (unit == fahrenheit) c = ((int32_t(v) - 320) * 5 + 4) / 9;
      else if (unit == kelvin) c = int32_t(v) - 2731;
      return value_to_raw(s, clamp16(long(c)));
    }
    case method_table: return value_to_raw(s, v);
    default: return 2048;
  }
}

int16_t identify(uint16_t m) {
  if (m >= 4000) return 10000;
  const int32_t r = int32_t(uint32_t(m) * 100u / (4095u - m));
  int16_t code = 1000;
  int32_t best = std::abs(r - 1000);
  for (int16_t e : identification) {
    if (std::abs(r - e) < best) {
      best = std::abs(r - e);
      code = e;
    }
  }
  return code;
}

void temperature_range(int unit, int16_t& min, int16_t& max) {
  switch (unit) {
    case fahrenheit: min = 0, max = 2500; break;
    case kelvin: min = 2000, max = 4000; break;
    default: min = 0, max = 1000; break;
  }
}

// ---- the joined form ----

std::string gather_scale_text(const std::string& folder) {
  std::string out;
  for (const std::string& path : find_scale_files(folder)) {
    // Opened for reading and updating: a file that cannot be (a read-only
    // one) is skipped.
    platform::fs::file f = platform::fs::file::open(path, platform::fs::access::read_write,
                                                    platform::fs::share::read_write,
                                                    platform::fs::disposition::open_existing);
    if (!f.is_open()) continue;
    std::string text;
    const int64_t size = f.size();
    if (size <= 0) continue;
    text.resize(size_t(std::min<int64_t>(size, int64_t(joined_text_limit))));
    const long long got = f.read_at(0, text.data(), text.size());
    text.resize(got > 0 ? size_t(got) : 0);
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      const bool last = end == std::string::npos;
      if (last) end = text.size();
      size_t stop = end;
      if (stop > pos && text[stop - 1] == '\r') --stop;
      const std::string line = text.substr(pos, stop - pos) + '\r';
      if (out.size() + line.size() >= joined_text_limit) return out;
      out += line;
      pos = last ? end : end + 1;
    }
  }
  return out;
}

namespace {

int32_t type_of_resistor(long r, int32_t current) {
  switch (r) {
    case 1: return 0;
    case 2: return 1;
    case 3: return 2;
    case 5: return 3;
    case 7: return 4;
    case 10: return 5;
    case 1000: return 12;
    case 1100: return 11;
    case 1200: return 6;
    case 1300: return 7;
    case 1400: return 9;
    case 1500: return 18;
    case 1600: return 8;
    default: return current;
  }
}

float range_volts(const scale_record& r) {
  if (r.type != type_oscilloscope) return 2.5f;
  switch (r.scope_range) {
    case 0: return 1.25f;
    case 1: return 2.5f;
    case 2: return 5.0f;
    default: return 10.0f;
  }
}

constexpr size_t max_value_chars = 99;
constexpr size_t max_points = 4096;

}  // namespace

bool parse_scale_text(const std::string& text, std::vector<scale_record>& out) {
  out.clear();
  std::vector<size_t> starts;
  for (size_t p = text.find("[Scale"); p != std::string::npos && starts.size() < max_sections;
       p = text.find("[Scale", p + 6))
    starts.push_back(p);
  if (starts.empty()) return false;
  for (size_t si = 0; si < starts.size(); ++si) {
    const size_t begin = starts[si] + 6;
    const size_t end = si + 1 < starts.size() ? starts[si + 1] : text.size();
    scale_record r;
    bool gain_set = false;
    size_t pos = begin;
    // The value of a key at `at`: the rest of its line (within the section).
    auto value_at = [&](size_t at, size_t& next) {
      size_t stop = text.find('\r', at);
      if (stop == std::string::npos || stop > end) stop = end;
      next = stop;
      return text.substr(at, std::min(stop - at, max_value_chars));
    };
    auto key = [&](const char* k) { return text.compare(pos, std::strlen(k), k) == 0 && pos + std::strlen(k) <= end; };
    while (pos < end) {
      size_t next = pos + 1;
      static const char* const keys[] = {"Resistor=", "LongName=", "ShortName=", "Units=",  "MinValue=",
                                         "MaxValue=", "OutOfRange=", "Places=",  "Method=", "ScopeRange=",
                                         "NoOfPoints=", "Offset=",   "Gain="};
      int matched = -1;
      for (int k = 0; k < int(std::size(keys)); ++k)
        if (key(keys[k])) {
          matched = k;
          break;
        }
      if (matched >= 0) {
        const std::string v = value_at(pos + std::strlen(keys[matched]), next);
        const char* c = v.c_str();
        switch (matched) {
          case 0: r.type = type_of_resistor(read_integer(c), r.type); break;
          case 1: r.long_name = cut(v, record_text_size); break;
          case 2: r.short_name = cut(v, record_text_size); break;
          case 3: r.units = cut(v, record_text_size); break;
          case 4: r.min = float(read_real(c)); break;
          case 5: r.max = float(read_real(c)); break;
          case 6: r.out_of_range = uint32_t(std::clamp(read_integer(c), long(INT32_MIN), long(INT32_MAX))); break;
          case 7: r.places = clamp16(read_integer(c)); break;
          case 8: r.method = clamp16(read_integer(c)); break;
          case 9: r.scope_range = v == "1.25V" ? 0 : v == "2.5V" ? 1 : v == "5V" ? 2 : 3; break;
          case 10: {
            const long n = read_integer(c);
            r.points.assign(n > 0 && size_t(n) <= max_points ? size_t(n) : 0, scale_record::fpoint{});
            break;
          }
          case 11: r.offset = clamp16(std::trunc(read_real(c) / range_volts(r) * 4095)); break;
          case 12:
            r.gain = float(r.type == type_oscilloscope ? read_real(c) / 2950 * range_volts(r) : read_real(c) / 4095 * 2.5);
            gain_set = r.gain != 0;
            break;
        }
      } else if (key("Raw") || key("Scaled")) {
        const bool raw = key("Raw");
        const size_t at = pos + (raw ? 3 : 6);
        size_t line_end = text.find('\r', at);
        if (line_end == std::string::npos || line_end > end) line_end = end;
        const size_t eq = text.find('=', at);
        if (eq != std::string::npos && eq < line_end) {
          const std::string number = text.substr(at, eq - at);
          const long i = read_integer(number.c_str());
          const std::string v = value_at(eq + 1, next);
          if (i >= 1 && size_t(i) <= r.points.size()) {
            const double x = read_real(v.c_str());
            auto& p = r.points[size_t(i - 1)];
            if (raw) {
              double counts = r.type == type_oscilloscope ? x / range_volts(r) * 2950 : x / 2.5 * 4095;
              if (counts > 4095) counts = 4095;
              if (r.type == type_ph || r.type == type_oscilloscope) counts -= 2048;
              p.raw = float(counts);
            } else {
              p.scaled = float(x);
            }
          }
        }
      }
      pos = next;
    }
    // Records the scalings cannot use are refused.
    if (r.places < -4 || r.places > 4) continue;
    if (r.method == 1 && !gain_set) continue;
    if (r.method == 0 && r.points.empty()) continue;
    if (r.method == 0 && r.points.size() < 2 && (r.out_of_range & 0xFFFF) == 4) continue;
    const double m = std::pow(10.0, r.places);
    r.min = float(r.min * m);
    r.max = float(r.max * m);
    for (auto& p : r.points) p.scaled = float(p.scaled * m);
    out.push_back(std::move(r));
  }
  return true;
}

// ---- the USB Ebbla's built-in curves ----

namespace {
struct scale_point {
  int16_t raw, scaled;
};
#include "drivers/common/ebbla_scale/usb_builtin_tables.inc"

template <size_t N>
std::vector<scale_record::fpoint> curve(const scale_point (&p)[N]) {
  std::vector<scale_record::fpoint> out;
  for (const scale_point& q : p) out.push_back({float(q.raw), float(q.scaled)});
  return out;
}
}  // namespace

std::vector<scale_record::fpoint> usb_builtin_curve(usb_curve c) {
  switch (c) {
    case usb_curve::sound_level: return curve(usb_sound_level);
    case usb_curve::temperature_channel: return curve(usb_temperature_channel);
    case usb_curve::temperature_probe: return curve(usb_temperature_probe);
    case usb_curve::humidity: return curve(usb_humidity);
    case usb_curve::conductivity: return curve(usb_conductivity);
  }
  return {};
}

namespace {
scale_record usb_record(int32_t type, const char* long_name, const char* short_name, const char* units, float min,
                        float max, int16_t places, int16_t method, uint32_t out_of_range, float gain,
                        std::vector<scale_record::fpoint> points) {
  scale_record r;
  r.type = type;
  r.long_name = long_name;
  r.short_name = short_name;
  r.units = units;
  r.min = min;
  r.max = max;
  r.places = places;
  r.method = method;
  r.out_of_range = out_of_range;
  r.gain = gain;
  r.points = std::move(points);
  return r;
}
}  // namespace

const std::vector<scale_record>& usb_builtin_records() {
  static const std::vector<scale_record> records = [] {
    constexpr uint32_t f = 0x20000;  // the Fahrenheit bit
    const char* celsius = "\xB0" "C";
    const char* fahrenheit = "\xB0" "F";
    using c = usb_curve;
    std::vector<scale_record> r;
    r.push_back(usb_record(8, "Resistance", "Ohms", "kOhm", 0, 1000, 0, 10, 1, 0, {}));
    r.push_back(usb_record(7, "Sound Level", "SndL", "dBA", 500, 1000, 1, 0, 2, 0, usb_builtin_curve(c::sound_level)));
    r.push_back(usb_record(6, "Sound Waveform", "Sound", "", -1000, 1000, 1, 0, 1, 0, {{0, -1000}, {4095, 1000}}));
    r.push_back(usb_record(9, "pH", "pH", "", 0, 1400, 2, 2, 1, 0, {}));
    r.push_back(usb_record(9, "Voltage", "Volts", "V", -2000, 2000, 3, 1, 2, 1.221001f, {}));
    r.push_back(usb_record(11, "Temperature", "Temp", celsius, 0, 1000, 1, 0, 1, 0,
                           usb_builtin_curve(c::temperature_channel)));
    r.push_back(usb_record(10, "Temperature", "Temp", celsius, -100, 1050, 1, 0, 1, 0,
                           usb_builtin_curve(c::temperature_probe)));
    r.push_back(usb_record(12, "Light", "Light", "", 0, 1000, 1, 0, 1, 0, {{0, 0}, {4095, 1000}}));
    r.push_back(usb_record(13, "Humidity", "Hum", "%", 0, 1000, 1, 0, 1, 0, usb_builtin_curve(c::humidity)));
    r.push_back(usb_record(14, "Reed Switch", "Reed", "%", 0, 100, 0, 0, 1, 0,
                           {{200, 0}, {1638, 1}, {2867, 99}, {3900, 100}}));
    r.push_back(usb_record(15, "Conductivity", "Cond", "uS", 0, 20000, 0, 0, 1, 0, usb_builtin_curve(c::conductivity)));
    r.push_back(usb_record(17, "Oxygen", "O2", "%", 0, 1000, 1, 0, 4, 0, {{0, 0}, {3190, 1000}}));
    r.push_back(usb_record(16, "DO2 %", "DO2", "%", 0, 1000, 1, 0, 4, 0, {{400, 0}, {1294, 1000}}));
    r.push_back(usb_record(16, "DO2 mg/l", "DO2", "mg/l", 0, 1000, 1, 0, 4, 0, {{959, 0}, {1011, 100}}));
    r.push_back(usb_record(18, "+/-10 V", "Volts", "V", -10000, 10000, 3, 1, 2, 6.779661f, {}));
    r.push_back(usb_record(18, "+/-5 V", "Volts", "V", -5000, 5000, 3, 1, 2, 6.779661f, {}));
    r.push_back(usb_record(18, "+/-2.5 V", "Volts", "V", -2500, 2500, 3, 1, 2, 6.779661f, {}));
    r.push_back(usb_record(18, "+/-1.25 V", "Volts", "V", -1250, 1250, 3, 1, 2, 6.779661f, {}));
    r.push_back(usb_record(19, "No Sensor", "Volts", "V", 0, 2500, 3, 1, 2, 0.610501f, {}));
    r.push_back(usb_record(11, "Temperature", "Temp", fahrenheit, 0, 1000, 1, 0, 1 | f, 0,
                           usb_builtin_curve(c::temperature_channel)));
    r.push_back(usb_record(10, "Temperature", "Temp", fahrenheit, -100, 1050, 1, 0, 1 | f, 0,
                           usb_builtin_curve(c::temperature_probe)));
    return r;
  }();
  return records;
}

std::string module_folder(const void* anchor) {
  Dl_info info{};
  if (!anchor || !dladdr(anchor, &info) || !info.dli_fname) return "";
  const std::string path = info.dli_fname;
  const size_t cut = path.rfind('/');
  return cut == std::string::npos ? "" : path.substr(0, cut + 1);
}

}  // namespace ebbla_scale
