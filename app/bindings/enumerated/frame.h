// The frame every enumerated-unit binding stands on: the binding's driver
// library loaded at first use by its file name (version checked, every
// entry bound), the list of the units the driver has opened for this
// process, the synchronous and asynchronous enumeration, the opening of a
// free unit into a converter row, keeping and dropping units, closing and
// disconnecting rows, offline rows, the reconnect procedure that re-finds a
// lost unit by its serial, and the unit-information dialog.
//
// A binding describes itself with a `binding_profile` (type code, driver
// file, minimum version, the entries it binds, its variants, its product
// id) and derives from `binding` for what only it knows: its per-row
// settings record, what it reads into it when a unit comes, its settings
// sections and its reset. The unit calls (unit information, open,
// asynchronous open with progress, close) are the first five entries of
// every profile, in one of two driver shapes: the status-returning shape
// (every call returns a status, results come through out-arguments) or the
// handle-returning shape (the open returns the handle, 0 when no unit is
// left and -1 on failure, and the driver's last error is a decimal
// unit-information line).
//
// Every operation runs on the user-interface thread; the unit list has no
// lock (the per-tick work reads the rows, never the list).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "app/core/convtable.h"
#include "app/core/ui_types.h"

namespace platform::dynlib {
struct library;
}

namespace enumerated {

// A unit-information line 3 text, the variant code a row stores for it
// and the language text of its display name.
struct variant_entry {
  const char* line3;
  int32_t code;
  int name_id;
};

enum class driver_shape { status_returning, handle_returning };

struct binding_profile {
  int32_t type_code;
  const char* driver_file;  // "orrin.dll"
  const char* min_version;  // as unit-information line 0 gives it
  // Entry names in binding order; the first five are the unit information,
  // open, asynchronous open, open progress and close of the unit.
  std::vector<const char*> entries;
  std::vector<variant_entry> variants;
  int product_id;  // the USB product id the reconnect procedure answers; 0 none
  int help_topic;  // of the unit-information dialog; 0 none
  driver_shape shape = driver_shape::status_returning;
  // The length of the text the driver's version is read into.
  int16_t version_size = 20;
  // Line 3 holds the variant code as a decimal number (not one of the
  // variants' texts).
  bool numbered_variants = false;
  // Handle-returning shape: the unit-information line of handle 0 that
  // holds the last open's error as a decimal number, the line of a unit
  // that holds the unit's error code, and the code that says the unit is
  // gone.
  int32_t error_line = 0;
  int32_t unit_error_line = 0;
  uint32_t error_gone = 0;
  // The statuses (or last errors) that the driver-error message names
  // with texts of their own: the driver could not start, and the system
  // is not supported.
  uint32_t error_could_not_start = 1;
  uint32_t error_not_supported = 11;
  // The type code of the binding's units reached over Ethernet (0: none);
  // such a unit keeps it in its entry and gives it to its row.
  int32_t ethernet_type_code = 0;
};

// Where a handle-returning driver keeps its errors and what they say: the
// profile's error lines and codes.
struct handle_errors {
  int32_t open_line;   // of handle 0: the last open's error
  int32_t unit_line;   // of a unit: its error code
  uint32_t gone;       // the unit's code that says it is gone
  uint32_t could_not_start;
  uint32_t not_supported;
};

// The profile of a handle-returning driver with those errors.
binding_profile handle_returning(binding_profile p, const handle_errors& e);

// The settings sections of a row's unit and of its measures ("Unit 1",
// "Unit 1 Measure 1" for row 0 and measure 0).
std::string unit_section(int row);
std::string measure_section(int row, int measure);

// The sample times of a block capture: `samples` samples over the granted
// time of the block (us), the trigger `delay` in percent of the block.
// Sample j lies at (j + E - samples) x granted / samples, E the extent
// with the delay; the times are kept in the finest unit in which the last
// one fits.
struct block_times {
  block_times(int32_t samples, int32_t delay, int32_t granted_us);
  int32_t dt;     // the interval between samples, in `units`
  int units;      // the data file's time-unit code
  // Sample j's time, to the nearest unit.
  int32_t at(int64_t j) const;

 private:
  int64_t samples_, extent_, granted_ns_, ns_per_unit_;
  int32_t in_units(int64_t ns_times_samples) const;
};

// Marks the row lost, which starts its reconnection; only a row in the
// normal state becomes lost: one that the reconnection has meanwhile
// closed, taken offline or suspended keeps its state.
void mark_row_lost(int row);

// Window message to a reconnection's progress bar: the percentage done.
constexpr uint32_t msg_progress_position = 1026;

// Driver statuses the frame looks at.
constexpr uint32_t status_ok = 0;
constexpr uint32_t status_no_open_running = 6;
constexpr uint32_t status_not_responding = 7;
constexpr uint32_t status_os_not_supported = 11;

class binding {
 public:
  explicit binding(binding_profile profile);
  virtual ~binding();
  binding(const binding&) = delete;
  binding& operator=(const binding&) = delete;

  const binding_profile& profile() const { return profile_; }
  bool is_own_type(int type_code) const {
    return type_code == profile_.type_code || (profile_.ethernet_type_code != 0 && type_code == profile_.ethernet_type_code);
  }

  // ---- the driver ----
  // 1 loaded, 0 failed (its message shown).
  int load_driver();
  // 0 when the driver is (now) not loaded, 1 when units keep it loaded.
  int free_driver();
  bool driver_loaded() const { return library_ != nullptr; }
  // The bound entry `i` of the profile's list (nullptr while not loaded).
  template <typename F>
  F entry(size_t i) const {
    return i < entries_.size() ? reinterpret_cast<F>(entries_[i]) : nullptr;
  }
  // The driver-error message for a status (handle-returning shape: for
  // the driver's last error, whatever the status).
  virtual void driver_error(uint32_t status);
  // The driver's version text, read before its other entries are bound:
  // the entry that gives it (named in the message when it is missing) and
  // the read through it. By default line 0 of handle 0 of the
  // unit-information entry.
  virtual const char* version_entry() const { return profile_.entries[0]; }
  virtual void read_version(void* entry, char* out, int16_t size);

  // The driver's unit calls in the status-returning form, whatever the
  // driver's shape (virtual so that a test can stand in for the driver).
  virtual uint32_t driver_info(int16_t handle, char* out, int16_t size, int32_t line);
  virtual uint32_t driver_open(int16_t& handle);
  virtual uint32_t driver_open_async(int16_t& started);
  virtual uint32_t driver_open_progress(int16_t& handle, int16_t& percent, int16_t& complete);
  virtual void driver_close(int16_t handle);
  // A unit-information line as text ("" when it cannot be had).
  std::string info_line(int16_t handle, int32_t line);
  // Handle-returning shape: the last error of the handle (0: of the last
  // open), as its information line gives it (a driver with an entry of
  // its own for it gives it there).
  virtual uint32_t last_error(int16_t handle);
  // Handle-returning shape: whether the unit's error code says it is gone.
  bool unit_gone(int16_t handle);

  // ---- the unit list ----
  const std::vector<enumerated_unit>& units() const { return units_; }
  int free_unit_count() const;
  // The list position of free unit i, -1 when there is none.
  int free_unit_index(int i) const;

  int count_units();
  int enum_step(int16_t* percent, int32_t* count);
  int unit_serial(int index, char* out, int size);
  int unit_variant(int index, char* out, int size);
  int variant_name(int variant, char* out, int size = 256);
  // The variant code of a unit-information line 3 (0: not a variant of
  // the profile's).
  int variant_of_line(const std::string& line3) const;
  int open_unit(int index, int row, int drop_rest);
  void keep_units(bool drop_now);
  void drop_units();
  void close(int row);
  int unit_info(hwnd owner, int index, int row);
  // The dialog's text for a unit: its information lines 0, 2, 1, 3, 4 and 5,
  // each after its label ("" for handle 0). A binding may label its lines
  // its own way.
  virtual std::string unit_info_text(int16_t handle);
  void disconnect(int row);
  int32_t reconnect(converter_row* table, int row, hwnd progress, int product_id);
  void* create_offline(int variant);

  // ---- what the model gives ----
  // A new per-row settings record for the variant (owned by the row).
  virtual void* new_settings(int32_t variant) = 0;
  virtual void delete_settings(void* settings) = 0;
  // A unit has been (re)opened into the row, whose settings record exists:
  // read what the record keeps of the unit (its full-scale count).
  virtual void unit_attached(int row) { (void)row; }
  // Reads the binding's settings sections for the row (a binding may read
  // every row of its own).
  virtual void load_row_settings(int row) = 0;
  // Deletes the row's parameters and clears its running state.
  virtual void reset(int row) = 0;
  // Clears the row's running marks before its unit is closed for a
  // reconnection.
  virtual void stop_marks(int row) { (void)row; }
  // The procedure the frame stores in the rows it opens.
  virtual reconnect_procedure reconnect_proc() const = 0;
  // A unit the driver has just opened, before it is listed (an
  // enumeration's or a reconnection's).
  virtual void unit_found(int16_t handle) { (void)handle; }
  // Releases the unit of a row that is closed: by default the driver's
  // close of a unit the row still holds (row_unit_held).
  virtual void release_row_unit(int row);

 protected:
  // The unit list itself, for a binding that lists or re-finds units its
  // own way (over Ethernet, by serial).
  std::vector<enumerated_unit>& unit_list() { return units_; }
  // Appends a unit the driver has just opened: its serial from line 4, no
  // row, free, of the type code given (the profile's when 0).
  void append_unit(int16_t handle, std::vector<enumerated_unit>& list, int32_t type_code = 0);
  // The row's settings record, or nullptr.
  static void* row_settings(int row);
  // Whether the closed row's unit is still open in the driver: it has a
  // handle and (handle-returning shape) the row is in normal contact; a
  // lost or disconnected unit has been closed or is gone.
  bool row_unit_held(int row) const;

 private:
  bool handles() const { return profile_.shape == driver_shape::handle_returning; }

  binding_profile profile_;
  platform::dynlib::library* library_ = nullptr;
  std::vector<void*> entries_;
  std::vector<enumerated_unit> units_;
  bool async_running_ = false;
};

}  // namespace enumerated
