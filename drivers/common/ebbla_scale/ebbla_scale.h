// The Ebbla loggers' sensor scale files ("*.ebq" beside the driver) and
// the parallel-port driver's scaling records made from them.
//
// A scale file is text cut into sections that begin with "[Scale"; within
// a section "Key=Value" lines describe one scaling: its names and units,
// the sensor code it serves ("Resistor"), its range, decimal places,
// method, out-of-range rule and a table of points (raw volts against
// scaled values). Both Ebbla drivers read these files: ebbla32 line by
// line, each file by itself (read_lines), UsbEbbla as one joined text with
// keys found anywhere in a section (gather_scale_text, parse_scale_text).
//
// Everything read from a file is checked against the limits of the
// records it fills: texts are cut to their fields, counts and places
// outside their ranges refuse the record or the line, and the table and
// pool limits stop the reading, never overrun it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace ebbla_scale {

// ---- finding and reading the files ----

// The scale files of `folder`: every regular file whose name ends in
// ".ebq" without regard to case, as full paths in name order.
std::vector<std::string> find_scale_files(const std::string& folder);

// Reads at most `limit` bytes of a file into `text`; false when it does
// not open.
bool read_file(const std::string& path, size_t limit, std::string& text);

// ---- the line form (ebbla32) ----

// One "Key=Value" line of a section, as written.
struct entry {
  std::string key, value;
};
struct section {
  int32_t number = 0;  // the decimal number after "[Scale"
  std::vector<entry> entries;
};

// Key and "=" plus value must each stay shorter than this.
constexpr size_t line_field = 30;

// The sections of one file's text, by the driver's line rules: leading
// tabs, carriage returns and line feeds before a line are skipped,
// trailing tabs and carriage returns dropped; "[Scale" (case-sensitive)
// at a line's start begins a section; any other line counts only inside
// a section, with "=" in it, a key shorter than 30 characters and "="
// plus value shorter than 30. Other lines are dropped.
std::vector<section> read_lines(const std::string& text);

// The text of sections that read_lines reads back as the same sections
// (entries that read_lines would drop are left out).
std::string write_lines(const std::vector<section>& sections);
// Writes that text to `path` (beside and renamed); false on failure.
bool write_file(const std::string& path, const std::vector<section>& sections);

// ---- ebbla32's scaling records ----

struct point {
  uint16_t raw = 0;    // raw counts, 0..4095 for 0..2.5 V
  int16_t scaled = 0;  // value x 10^places
  bool operator==(const point&) const = default;
};

enum method : uint8_t { method_table = 0, method_ph = 1, method_temperature = 2, method_resistance = 3 };
enum rule : uint8_t { rule_refuse = 0, rule_clamp = 1, rule_extrapolate = 2 };

constexpr size_t long_name_size = 30, short_name_size = 7, units_size = 8;

struct scaling {
  int16_t number = 0;
  int16_t code = 0;  // sensor code: the identification resistor, or a built-in channel's code
  int16_t fast = 0;
  std::string long_name, short_name, units;  // at most 30, 7 and 8 characters
  int16_t min = 0, max = 0;
  uint8_t rule = 0, places = 0, method = 0;
  std::vector<point> points;
  bool operator==(const scaling&) const = default;
};

// The limits of the driver's table and of the pool the file records live in.
constexpr size_t max_records = 100;
constexpr size_t pool_bytes = 128000;
constexpr size_t record_bytes = 68;  // one record's place in the pool
constexpr size_t point_bytes = 4;    // one point's
constexpr size_t file_read_limit = 63998;

// The 15 built-in records, 901 to 915 in number order.
const std::vector<scaling>& builtin();

// The table: the built-in records, then the records of the files in the
// order found; `pool_used` counts the file records' bytes.
struct table {
  std::vector<scaling> records;
  size_t pool_used = 0;
};
table builtin_table();

// Adds the records of one file's text to `t` by the driver's rules
// (keys case-insensitive except the "Raw" and "Scaled" prefixes;
// Places scales the values after it; raw points are volts x 4095 / 2.5,
// truncated). A record with places above 4 is dropped when its section
// ends; reading stops at the table's or the pool's limit. The number of
// records added.
int add_file_records(const std::string& text, table& t);

// Reads every scale file of `folder` into a new table (built-ins first).
table load_folder(const std::string& folder);

// The section that add_file_records reads back as `s` (used to write a
// record out).
section to_section(const scaling& s);

// ---- arithmetic of the records ----

constexpr int16_t no_value = -32768;

// Table interpolation of raw counts by the record's rule; no_value
// outside a refusing table or without points.
int16_t raw_to_value(const scaling& s, uint16_t raw);
// The inverse, for trigger thresholds.
uint16_t value_to_raw(const scaling& s, int16_t value);

enum temperature_unit { celsius = 0, fahrenheit = 1, kelvin = 2 };

// A reading scaled by its record's method: `ph_temperature` in tenths of a
// degree Celsius (method 1), `unit` the temperature unit (method 2).
int16_t scale_reading(const scaling& s, uint16_t raw, int16_t ph_temperature, int unit);
// A threshold in scaled units back to raw counts (2048 where there is no inverse).
uint16_t threshold_to_raw(const scaling& s, int16_t value, int16_t ph_temperature, int unit);

// The sensor code of an identification reading (the median of the
// readings of a detect channel): 10000 for 4000 and above (nothing
// plugged), else the nearest identification resistor in kilohms (1000
// when none is nearer than that).
int16_t identify(uint16_t median);

// The temperature range of a unit in tenths of a degree.
void temperature_range(int unit, int16_t& min, int16_t& max);

// ---- the joined form (UsbEbbla) ----

// Sensor types of the joined form's records.
constexpr int32_t type_oscilloscope = 18, type_ph = 9;

struct scale_record {
  int32_t type = 0;
  std::string long_name, short_name, units;  // at most 19 characters each
  float min = 0, max = 0;
  int16_t places = 0, method = 0;
  uint32_t out_of_range = 0;  // rule in the low word, 0x20000 the Fahrenheit bit
  int16_t scope_range = 0;
  int16_t offset = 0;
  float gain = 0;
  struct fpoint {
    float raw = 0, scaled = 0;
  };
  std::vector<fpoint> points;
};

constexpr size_t joined_text_limit = 32767;
constexpr size_t max_sections = 199;
constexpr size_t record_text_size = 19;

// Every line of every scale file of `folder`, each followed by a carriage
// return, cut before the limit of the joined text.
std::string gather_scale_text(const std::string& folder);
// The records of a joined text, keys found anywhere in their section; at
// most 199. Records that cannot be used (places outside 0..4, a linear
// record without gain, a table without a point, a table of one point
// under the extrapolating rule) are refused. False when the text holds
// no section.
bool parse_scale_text(const std::string& text, std::vector<scale_record>& out);

// The USB Ebbla's built-in sensor curves known only by their length and
// ends (authored: tools/gen_ebbla_tables.py), raw ascending, in scaled units.
enum class usb_curve { sound_level, temperature_channel, temperature_probe, humidity, conductivity };
std::vector<scale_record::fpoint> usb_builtin_curve(usb_curve c);

// The USB Ebbla's 21 built-in scaling records in their table order, limits
// and points already in scaled units (the degree sign is the byte 0xB0).
const std::vector<scale_record>& usb_builtin_records();

// The folder (with its trailing '/') of the library that holds `anchor`,
// an address of its own code; empty when it cannot be told.
std::string module_folder(const void* anchor);

}  // namespace ebbla_scale
