// What the bindings of the parallel-port converters (Dravo, Telva, Quarn,
// Ebbla) share: the driver library loaded by file name at the first open
// of its kind with its version check and freed with its last open row; the
// open, close, reset and status dialog of a row; the current unit of the
// driver selected by the row's port before every sequence of driver calls
// (block paths included); the round of measures, each one short block
// reduced to one value, collected in one call on an LPT port or started
// and fetched on later calls through the USB adapter; single readings when
// the sampling is quick; one streaming collection in fast sampling; the
// readings between blocks and the triggered block capture of the first
// converter row; and the settings sections "Unit %d" and "Unit %d Measure
// %d" read and written key by key from a table, every value read checked.
//
// A binding gives only what differs: its type codes, its driver's entries,
// its conversion of counts into readings, and the driver calls of each
// step (a `model`).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "app/bindings/classic/serial_binding.h"
#include "app/core/params.h"
#include "app/core/ui_types.h"

namespace parallel_binding {

using serial_binding::serial_driver;

constexpr int measures_capacity = 22, block_capacity = 22;

// One measure of the real-time list: a channel (from 0 or 1 by the
// model), a range index, the measurement kind (0 DC mean, 1 AC RMS, 2 dB,
// 3 frequency, 4 phase), the time its block covers, its parameter, (Ebbla)
// the scaling the driver applies and (Pellar) the range of the other
// channel that a phase is measured against.
struct measure {
  int32_t channel = 0;
  int32_t range = 0;
  int32_t kind = 0;
  int32_t scan_time = 0;  // microseconds
  int32_t param_no = 0;
  int32_t scaling = 0;
  int32_t reference = 0;
};

// The settings block of a row (allocated zeroed at the open).
struct settings {
  int32_t type_code;
  int32_t list_changed;  // set when the measures changed: the next round starts over
  int32_t capturing;     // a block capture or an adapter measure run is under way
  int32_t streaming;     // the fast-sampling collection runs
  uint32_t run_start;    // tick of the current adapter measure run
  int32_t samples;       // samples of that run
  int32_t current;       // the next measure
  int32_t channels;      // channels of the unit
  int32_t max_value;     // full-scale count (Telva)
  int32_t digital_output, led;  // output and LED modes (Ebbla)
  int32_t first_fetch;   // the first fetch of a streaming collection is still to come
  int32_t count;         // measures in use
  measure measures[measures_capacity];
  int32_t param_no[block_capacity];  // block parameter of each channel slot (0 none)
  int32_t range_a, range_b;          // block ranges of channels A and B (Dravo)
  int32_t total_time;                // block length, microseconds
  int32_t no_of_samples;
  int32_t trigger, falling, source;
  float threshold;
  int32_t delay, auto_trigger, auto_trigger_ms;
};

// A settings key of a row's section, read and written by its kind, its
// value checked against its limits on load (out of them: clamped).
enum class key_kind { integer, long_integer, boolean, real };
struct key {
  const char* name;
  key_kind kind;
  double def;
  double low, high;
  // The field it fills, by its place in the settings block or a measure.
  int32_t settings::*field = nullptr;
  float settings::*real_field = nullptr;
  int32_t measure::*measure_field = nullptr;
  int slot = -1;  // or the block parameter of this channel slot
};

// The block keys every model has alike, and "ParamNo1".."ParamNo<count>".
key trigger_key();
key falling_key();
key delay_key();
key auto_trigger_key();
key auto_trigger_ms_key();
std::vector<std::string> numbered_keys(const char* stem, int count);

// What the measurement dialogs of a model show and how they define a
// measure's parameter.
struct dialogs {
  int list_template = 0, list_help = 0;
  int details_template = 0, details_help = 0;
  int32_t scan_min = 10, scan_max = 60000000;
  measure fresh;  // a new measure (its channel follows the last measure's when `channel_follows`)
  bool channel_follows = false;
};

// The block capture's dialogs of a model: the block dialog in one of three
// shapes (channels A and B each with a name and a range; a list of
// channels each edited in the block channel dialog; one input), and the
// trigger dialog.
enum class block_shape { none, two_channels, channel_list, single };
struct block_dialogs {
  block_shape shape = block_shape::none;
  int block_template = 0, block_help = 0;
  int channel_template = 0;  // the block channel dialog (list shape)
  int trigger_template = 0, trigger_help = 0;
  int32_t samples_min = 10, samples_max = 100000;
  int32_t total_min = 1000, total_max = 100000000;  // microseconds
  bool total_min_per_sample = false;                 // at least 10 us a sample, not total_min
  int32_t fresh_total = 100000, fresh_samples = 1000;  // a block dialog opened on zeros
  bool threshold_integer = false;    // the threshold is a whole number clamped to its bounds
  bool threshold_keeps_old = false;  // a threshold outside its bounds keeps the old one
};

class model {
 public:
  explicit model(serial_driver& d) : driver(d) {}
  virtual ~model() = default;

  serial_driver& driver;
  std::vector<int> type_codes;
  int max_measures = 10;
  int block_channels = 1;          // channel slots with a block parameter
  int first_channel = 0;           // number of the first channel (0 or 1)
  uint32_t run_timeout_ms = 1000;  // an adapter measure run not ready by then is tried again
  int32_t measure_block = 1000;    // the most values of a measure's block
  bool call_limit = false;         // no new run once the call has taken 49 ms
  bool adapter_cycle_always = false;  // the measure cycle of the adapter on every port
  bool single_outside_recording = false;  // sampling mode 1 reads singly also while not recording
  int status_help = 0;
  size_t status_limit = 256;
  bool block_message = false;      // a block not captured is said in a message box
  int busy_text = 200;             // the busy dialog's text while a block is captured
  bool block_timeout_records = false;  // a block whose wait ran out records what the driver holds
  std::vector<key> unit_keys_measures;   // "Unit %d" keys with the measures
  std::vector<key> measure_keys;         // "Unit %d Measure %d"
  std::vector<key> unit_keys_block;      // "Unit %d" keys in block mode
  std::vector<key> unit_keys_always;     // "Unit %d" keys in every mode
  bool measures_loaded_in_mode0 = true;  // measures also read in sampling mode 0
  bool measures_saved_in_mode0 = true;   // and written there (they survive a save)
  // The key of each channel slot's block parameter (none: the slot's key
  // is among the block keys, by its `slot`).
  std::vector<std::string> block_param_keys;
  // The block parameters saved (loading reads them all).
  virtual int block_slots_saved(const settings&) const { return block_channels; }
  // A measure read from a file, after its keys' limits: false refuses it.
  virtual bool keep_measure(const settings&, measure&) const { return true; }
  // The block settings read from a file, after their keys' limits.
  virtual void check_block(settings&) const {}

  // ---- the measurement dialogs ----
  dialogs dialog;
  // The channel combo's texts (none: no channel choice), the range combo's
  // (range index from `first_range`; none: no range choice), the kinds
  // offered as language string ids with their values.
  virtual std::vector<std::string> channel_names(const settings&) const { return {}; }
  virtual std::vector<std::string> range_names(const settings&) const { return {}; }
  int first_range = 0;
  virtual std::vector<std::pair<int, int>> kinds(const settings&, const measure&) const {
    return {{91, 0}, {92, 1}, {93, 2}, {94, 3}};
  }
  // A details dialog of the model's own in place of the shared one, on the
  // edit copy of a row's measure: its result, or -1 when it has none.
  virtual int details_dialog(hwnd, int, measure&) { return -1; }
  // ---- the block dialogs ----
  block_dialogs block_dialog;
  // A block dialog of the model's own in place of the shared shapes: its
  // result, or -1 when it has none.
  virtual int block_dialog_own(hwnd) { return -1; }
  int block_setup_mode = 2;  // the set-up shows the block dialog from this sampling mode on
  bool keep_total_time = true;  // radio 130: the samples follow the total time the unit can give
  // The display range of a channel slot's block parameter.
  virtual param_range block_range(const settings&, int) const { return measure_range(settings{}, measure{}); }
  // A channel slot's name in the block list and dialogs.
  virtual std::string slot_name(const settings&, int slot) const { return "Channel " + std::to_string(slot + 1); }
  // The total time the unit can give for a block (0: no unit).
  virtual int32_t block_achieved(settings&, int32_t, int32_t) { return 0; }
  // The trigger sources (none: the unit has no choice) and the threshold's
  // bounds and decimals.
  virtual std::vector<std::string> trigger_sources(const settings&) const { return {}; }
  virtual void threshold_limits(const settings&, double& low, double& high, int& places) const {
    low = 0;
    high = 2500;
    places = 0;
  }

  // The display range of a measure's parameter.
  virtual param_range measure_range(const settings& s, const measure& m) const = 0;
  // The name of a measure whose name field was left empty.
  virtual std::string default_name(const settings&, const measure& m) const;

  bool is_own_type(int type_code) const;
  settings* block(int row) const;

  // ---- the driver calls every model has ----
  enum common_entry { e_version, e_open, e_close, e_set_unit, e_info, e_streaming, e_run, e_ready, e_stop };
  virtual bool set_unit(int row) const;
  virtual bool is_streaming() const;
  virtual bool ready() const;
  void stop() const;
  virtual void run(int32_t samples, int method) const;
  virtual void close_unit(int16_t port) const;
  int info_line(char* text, int length, int line, int port) const;

  // ---- what each model gives ----
  // The size of the model's settings block: a model with more settings
  // derives its block from `settings`.
  virtual size_t settings_size() const { return sizeof(settings); }
  // The status dialog shows the row's status text, when it has one, in
  // place of the driver's lines.
  bool status_text_first = false;
  // The fresh settings block of a row (before the driver is loaded).
  virtual void init(settings&) const {}
  // Before the driver's open (preferences handed to the driver).
  virtual void before_open(int, settings&) {}
  virtual int open_unit(int row, settings& s) = 0;
  virtual void after_open(int, settings&) {}
  // The parameters a reset or close deletes.
  virtual void delete_params_on_reset(settings&) {}

  // A measure's block: trigger off, range and interval set; the number of
  // samples to take (at most 1000).
  virtual int32_t prepare_measure(settings& s, const measure& m) = 0;
  // Fetch of a measure's block: values and times.
  virtual int32_t fetch_measure(settings& s, const measure& m, int32_t samples, int32_t* times, int16_t* values) = 0;
  // The block reduced to the measure's reading.
  virtual float reduce(settings& s, const measure& m, const int32_t* times, const int16_t* values, int32_t n) = 0;
  // What runs before a measure (outputs, scaling checks).
  virtual void before_measure(int, settings&, measure&) {}
  // After a measure's run was started on the adapter cycle, and when it
  // was not ready in time.
  virtual void after_run(settings&) {}
  virtual void run_timed_out(settings&) {}

  // Single readings: what is set before them, then one reading per measure.
  virtual void before_single(int, settings&) {}
  virtual float single(settings& s, measure& m) = 0;

  // Streaming: start the collection over the measures; fetch what came as
  // one value per measure per sample (sample-major); the number of samples.
  virtual bool stream_start(settings& s, int32_t interval_ms) = 0;
  virtual int32_t stream_fetch(settings& s, std::vector<float>& values) = 0;

  // Block mode: the readings between blocks, and the capture.
  virtual void block_readings(settings& s) = 0;
  // Starts the block (trigger, interval, run): false when there is nothing
  // to capture.
  virtual bool block_start(settings& s) = 0;
  // How long the wait may take (ms) and whether the limit applies.
  virtual void block_wait(const settings& s, uint32_t& limit_ms, bool& limited) const = 0;
  // After the wait, ended or not (the busy dialog closed).
  virtual void block_waited(settings&) {}
  // The fetched block: sample times (microseconds) and the values of each
  // sample in channel order; the number of samples.
  virtual int32_t block_fetch(settings& s, std::vector<int32_t>& times, std::vector<float>& values,
                              int& per_sample) = 0;
  // A fetched sample's time and the block's sample interval, in
  // nanoseconds: by default the driver's microsecond times and TotalTime
  // over the samples (a model timed by its timebase gives its own).
  virtual int64_t block_time_ns(const settings&, const std::vector<int32_t>& times, int32_t i) const {
    return int64_t(times[size_t(i)]) * 1000;
  }
  virtual int64_t block_interval_ns(const settings& s, int32_t n) const {
    return int64_t(s.total_time) * 1000 / (n > 0 ? n : 1);
  }
};

// ---- the operations, for a model ----
int open(model& m, int row);
void close(model& m, int row);
void reset(model& m, int row);
int status(model& m, int row);
void request(model& m, int row);
void single_read(model& m, int row);
void collect(model& m, int row);
void stop_streaming(model& m, int row);
void block_capture(model& m, hwnd owner);
void load_settings(model& m);
void save_settings(model& m);
// The set-up in sampling modes 0 and 1: the measurement list of the row.
int setup(model& m, hwnd owner, int row);
// The block dialog of the first row (sampling mode 3 and streaming), and
// its trigger dialog.
int block_setup(model& m, hwnd owner);
int trigger_setup(model& m, hwnd owner);
// The measures of every row of the model that feed the parameter: their
// details dialog; nonzero when one was confirmed.
int edit_param(model& m, hwnd owner, int param);

// The measure cycle on one call (LPT port) and over calls (adapter).
void measure_next(model& m, int row);
void measure_next_adapter(model& m, int row);

// ---- what the dialogs share ----
namespace dialog_help {
// Registers a dialog of a template id that the window registry holds.
void registry_set(int id, hwnd dlg);
// The help topic of a Help press: 1 shown, 0 when the dialog has none.
intptr_t help(hwnd dlg, int topic);
// Fills a combo or list with the texts and selects one (clamped).
void fill(hwnd dlg, int item, const std::vector<std::string>& texts, int selection);
std::string text(int id);
}  // namespace dialog_help

// ---- helpers ----
// samples = scan x 1000 / achieved when the scan time is shorter than the
// achieved time, else 1000; 64-bit, an achieved time of 0 gives 1000.
int32_t samples_for(int32_t scan_time, int32_t achieved);
// The driver's sample count of a block: the count asked, at most what a
// 16-bit count carries.
int16_t count16(int32_t n);
param_range make_range(const char* units, int width, int places, float min, float max);
std::string measure_section(int row, int measure);
// The driver value the Ebbla and Telva drivers give for no reading.
constexpr int16_t no_value = int16_t(0x8000);
// A driver value in display units (divided by the divider, at least 1), the
// no-value mark as the invalid reading.
float driver_reading(int16_t value, int divider);

}  // namespace parallel_binding

// The operations of a parallel-port binding as the core calls them
// (bindings.h), each on the binding's model; the edit of a parameter and
// the binding's own further operations are its own.
#define PARALLEL_BINDING_OPERATIONS(name, model_of)                                                     \
  extern "C" int name##_device_open(int row) { return parallel_binding::open(model_of(), row); }        \
  extern "C" int name##_device_status(int row) { return parallel_binding::status(model_of(), row); }    \
  extern "C" void name##_device_close(int row) { parallel_binding::close(model_of(), row); }            \
  extern "C" void name##_device_reset(int row) { parallel_binding::reset(model_of(), row); }            \
  extern "C" int name##_device_setup(hwnd owner, int row) {                                             \
    return parallel_binding::setup(model_of(), owner, row);                                             \
  }                                                                                                     \
  extern "C" void name##_device_request(int row) { parallel_binding::request(model_of(), row); }        \
  extern "C" void name##_device_collect(int row) { parallel_binding::collect(model_of(), row); }        \
  extern "C" void name##_device_stop_streaming(int row) { parallel_binding::stop_streaming(model_of(), row); } \
  extern "C" void name##_device_block_capture(hwnd owner) { parallel_binding::block_capture(model_of(), owner); } \
  extern "C" void name##_device_load_settings() { parallel_binding::load_settings(model_of()); }        \
  extern "C" void name##_device_save_settings() { parallel_binding::save_settings(model_of()); }
