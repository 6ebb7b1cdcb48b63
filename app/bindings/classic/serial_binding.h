// What the bindings of the serial-port loggers (Ivrel, Corvo, Frell, Hulst,
// Morsk) share: the driver library loaded by file name at the first open of
// its kind and freed with its last row, the open and close of a row with
// its settings block, the status dialog, the channel list dialog over a
// fixed set of channels, the edit of a channel on a working copy, the
// walk over the rows of one type, and the settings sections.
//
// Every driver's entry list starts with the same three entries: the driver
// version, the unit open (port) and the unit close (port).
#pragma once
#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "app/core/convtable.h"
#include "app/core/params.h"
#include "app/core/ui_types.h"

namespace platform::dynlib {
struct library;
}

namespace serial_binding {

// The first entries of every serial driver's list.
constexpr int entry_version = 0, entry_open = 1, entry_close = 2;

using version_fn = uint16_t (*)();
using open_fn = int16_t (*)(int16_t port);
using close_fn = void (*)(int16_t port);

class serial_driver {
 public:
  // `entries`: the plain export names, version, open and close first;
  // `profile_section`: the driver's section of the system profile, where
  // it reads its "Turnround" at each open (none: it has none).
  serial_driver(const char* file, uint16_t min_version, int max_port, std::vector<const char*> entries,
                const char* profile_section = nullptr);
  const char* profile_section() const { return profile_section_; }

  const char* file() const { return file_; }
  bool loaded() const { return lib_ != nullptr; }
  // Loads the library and binds every entry, unless it is loaded: false,
  // with the row's status text saying why (file missing, too old, an entry
  // missing), and the library not left loaded.
  bool load(int row);
  void unload();
  // Unloads it when no row of the type code is open.
  void release_unless_open(int type_code);

  template <typename F>
  F fn(int entry) const {
    return reinterpret_cast<F>(slots_[size_t(entry)]);
  }
  uint16_t version() const { return loaded() ? fn<version_fn>(entry_version)() : 0; }
  // A port the driver takes (the port travels as a 16-bit number): 1 up
  // to the highest port, and the adapter ports when it has them.
  bool port_ok(int port) const {
    return (port >= 1 && port <= max_port_) || (port >= adapter_first_ && port <= adapter_last_);
  }
  // The ports of the USB-to-parallel-port adapters the driver also takes.
  void set_adapter_ports(int first, int last) {
    adapter_first_ = first;
    adapter_last_ = last;
  }
  // The status text of a library that does not load, a format taking the
  // file name (default: language string 292).
  void set_missing_format(const char* format) { missing_format_ = format; }

 private:
  const char* file_;
  const char* profile_section_;
  uint16_t min_version_;
  int max_port_;
  int adapter_first_ = 0, adapter_last_ = -1;
  const char* missing_format_ = nullptr;
  std::vector<const char*> names_;
  std::vector<void*> slots_;
  platform::dynlib::library* lib_ = nullptr;
};

// The row's status text (at most 79 characters).
void set_status(int row, const std::string& text);

// The settings block of an open row of the type, or nullptr.
template <typename S>
S* block(int row, int type_code) {
  if (!converter_row_valid(row) || converter_table[row].type_code != type_code) return nullptr;
  return static_cast<S*>(converter_table[row].settings);
}

// The open of a row: a fresh zero-filled settings block of `size` bytes
// (kept whether the open succeeds or not), the driver loaded at first use,
// then the unit opened on the row's port. `failed_text` is the status text
// of a logger that does not answer. Gives the row's open flag.
int open_row(int row, serial_driver& driver, size_t size, const std::string& failed_text);
// The close of a row: the unit closed when open, the settings block freed,
// the driver unloaded when no other row of the type is open. The binding
// deletes its channels' parameters first.
void close_row(int row, serial_driver& driver, int type_code);

// The request's gate on the driver's count of finished measuring cycles:
// `fresh` when it moved since `last_cycle` (which takes the new count),
// `none` when not, and `stale` once it has not moved (or could not be read)
// for longer than the logger's planned cycle time `cycle_ms` (the reply
// windows its driver allows one pass over what the row measures) plus
// `stale_margin_ms`: the logger stopped answering, and the binding stores
// the invalid value for its channels rather than holding their last
// readings as current. A healthy logger answering late in its windows
// never reads invalid.
enum class cycle_news { none, fresh, stale };
constexpr uint32_t stale_margin_ms = 5000;
cycle_news check_cycle(int row, bool got, uint32_t cycle, int32_t& last_cycle, uint32_t cycle_ms);
// The same with the driver's cycle count of the row's port (entry
// `cycle_entry`, taking (out count, port)).
cycle_news next_cycle(int row, const serial_driver& driver, int cycle_entry, int32_t& last_cycle,
                      uint32_t cycle_ms);
// The milliseconds the row's driver adds to each of its reply windows:
// the "Turnround" it read at the row's open (0 when unset).
uint32_t row_turnround(int row);

// Runs `f(row, settings)` for every row of the type that has a settings block.
template <typename S>
void for_each_row(int type_code, const std::function<void(int, S&)>& f) {
  for (int row = 0; row < converter_rows; ++row)
    if (S* s = block<S>(row, type_code)) f(row, *s);
}

// Deletes the parameter and clears the number.
void drop_param(int32_t& param_no);

// The settings sections "Unit %d" and "Unit %d Channel %d" (channel from 1).
std::string unit_section(int row);
std::string channel_section(int row, int channel);

// ---- what every serial binding does alike over its settings block S
// (fields `last_cycle` and `channel[]`, each channel with `param_no`) ----

// The close: the parameters of the channels in use deleted, then
// `close_row`.
template <typename S, typename Used>
void close_channels(int row, serial_driver& driver, int type_code, Used used) {
  if (S* s = block<S>(row, type_code))
    for (auto& c : s->channel)
      if (used(c)) drop_param(c.param_no);
  close_row(row, driver, type_code);
}

// The edit of a parameter: `edit(row, settings, channel)` for every
// channel of every row of the type that feeds it; the last result.
template <typename S, typename Edit>
int edit_param_rows(int type_code, int param, Edit edit) {
  if (param <= 0) return 0;
  int result = 0;
  for_each_row<S>(type_code, [&](int row, S& s) {
    for (int c = 0; c < int(std::size(s.channel)); ++c)
      if (s.channel[c].param_no == param) result = edit(row, s, c);
  });
  return result;
}

// `f(row, settings, channel, section)` for every channel of every row of
// the type, with its "Unit %d Channel %d" section.
template <typename S, typename F>
void for_each_channel_section(int type_code, F f) {
  for_each_row<S>(type_code, [&](int row, S& s) {
    for (int c = 0; c < int(std::size(s.channel)); ++c) f(row, s, c, channel_section(row, c + 1).c_str());
  });
}

// The save of a channel not in use deletes its section: false then.
bool keep_section(const char* section, bool used);

// The request's settings block: an open row of the type whose driver is
// loaded, or nullptr.
template <typename S>
S* request_block(int row, int type_code, const serial_driver& driver) {
  S* s = block<S>(row, type_code);
  return s && driver.loaded() && converter_table[row].is_open ? s : nullptr;
}

// A display range for `param_define`.
param_range make_range(const char* units, int width, int places, float min, float max);
// The temperature units of the preference: "°C" or "°F" (degree sign 0xB0).
const char* celsius_units();
// The ranges of a temperature and humidity probe's two channels (Ivrel,
// Zibel): channel 0 the temperature in the preference's units (0 to 70 °C
// or 30 to 160 °F), channel 1 the relative humidity (0 to 100 %); 7 wide
// with 2 places.
param_range climate_range(int channel);
// The list line of such a channel not in use, and the name proposed for it.
const char* climate_unused_line(int channel);
const char* climate_name(int channel);
// Hundredths of a degree Celsius from a driver as the preference shows
// them: value / 100, or value x 9 / 500 + 32 in Fahrenheit.
double temperature_from_hundredths(int32_t value);

// ---- settings ----

// A parameter number read from a file: 0..250.
int32_t read_param_no(const char* section);
int32_t read_clamped(const char* section, const char* key, int32_t def, int32_t low, int32_t high);

// ---- dialogs ----

// The status dialog (2064) of a row: `text` gives the text shown in 2001
// (the binding builds it from its driver when the library is loaded, else
// the row's status text); help topic 0 means no help command.
int status_dialog(int row, const std::function<std::string()>& text, int help_topic);
// The driver's unit-information lines 0..4 joined with CR LF: `line(i,
// buffer of 80)` gives a line's length; empty lines are left out unless
// `keep_empty`; the whole is cut to `limit` characters.
std::string join_info_lines(const std::function<int(int, char*)>& line, bool keep_empty, size_t limit);

// The channel list dialog of a row over a fixed number of channels.
class channel_list {
 public:
  virtual ~channel_list() = default;
  int row = -1;
  int template_id = 0;
  int help_topic = 0;            // 0: no help command
  int refresh_message = 1027;    // the private message that refills the list
  int selection = -1;            // the channel selected for Edit and Delete

  virtual int count() const = 0;
  // The list line of a channel: its parameter's name, or the unused text.
  virtual std::string line(int channel) const = 0;
  virtual void remove(int channel) = 0;
  // The channel dialog of a channel; 1 when it was confirmed.
  virtual int edit(hwnd dlg, int channel) = 0;
  virtual void init(hwnd) {}
  virtual void refreshed(hwnd) {}
  // Further commands; true when handled.
  virtual bool command(hwnd, int /*id*/, int /*code*/) { return false; }
  virtual void confirmed(hwnd) {}
};
// Runs the list; 1 for OK, 0 for Cancel (deletions and edits stay either way).
int run_channel_list(hwnd owner, channel_list& list);
// The setup of a row: its list dialog when the row has its settings block.
int setup_list(hwnd owner, int row, bool has_block, channel_list& list, int template_id, int help_topic,
               int refresh_message = 1027);
// The list line of a channel not in use, from a format with the channel
// number ("Ch%d Unused").
std::string unused_line(const char* format, int channel);
// The status text of the drivers that describe themselves by version
// words: `driver_format` with the driver version's two bytes, then
// `unit_format` with the unit version's low byte (entry `unit_entry`,
// taking (out word, port)) or `unit_missing`.
std::string version_status(int row, const serial_driver& driver, int unit_entry, const char* driver_format,
                           const char* unit_format, const std::string& unit_missing);

// The edit of one channel record on a working copy: the copy is made, the
// dialog shown; OK copies it back (1); Cancel deletes a parameter that the
// dialog made meanwhile for a channel that had none (0).
template <typename R, typename Run>
int edit_on_copy(R& channel, R& work, Run run_dialog) {
  work = channel;
  const int result = run_dialog();
  if (result == 1) {
    channel = work;
    return 1;
  }
  if (channel.param_no == 0 && work.param_no != 0) drop_param(work.param_no);
  return 0;
}

// The commands every channel dialog handles alike: OK (1) reads the
// dialog and ends it with 1, Cancel (2) ends it with 0, Parameter (905)
// reads it and opens the dialog of the parameter `param_no` (the scaling
// button enabled, the sensor button as `allow_sensor`) and shows its name
// in 901, Help (900) opens the topic (0: no help). True when handled.
bool channel_dialog_command(hwnd dlg, int id, void (*read)(hwnd), const int32_t& param_no, int allow_sensor,
                            int help_topic);

// The name typed in a channel dialog's name field (at most 79 characters).
std::string name_field(hwnd dlg, int item);

}  // namespace serial_binding
