// The converter table: the up to 20 converters the user has configured, one
// row each, and the converter type table that describes the 31 converter
// types (the number stored for each in settings files, the language text of
// its display name, and whether it sits on a serial port, on USB or on
// Ethernet and whether its units are found by asynchronous enumeration).
//
// Bindings address a row by its index 0..19. Every function here that takes
// a row index checks it: an index outside 0..19 is no row.
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "app/core/ui_types.h"

constexpr int converter_rows = 20;

// Link states of a row (`link_state`).
constexpr int32_t link_normal = 0;
constexpr int32_t link_lost = 1;            // the binding saw the unit fail while polling
constexpr int32_t link_closed = 2;          // closed for reconnection, settings kept
constexpr int32_t link_offline = 3;         // offline, waiting for the unit to come back
constexpr int32_t link_given_up = 4;        // the user closed the lost-contact window
constexpr int32_t link_suspended = 6;       // closed at a power suspend
constexpr int32_t link_resumed = 7;         // marked at power resume, waiting for reconnection
constexpr int32_t link_host_not_found = 8;  // IP-socket converter: host not found

struct converter_row;

// The reconnection procedure an enumerated binding keeps in a row: called
// with (converter table, row, progress-bar window, USB product id of a
// device that has just arrived or -1); the low 16 bits of the result are
// nonzero when the row's unit was opened again.
using reconnect_procedure = int32_t (*)(converter_row* table, int row, hwnd progress, int product_id);

// One row of the converter table. `is_open` and `link_state` are atomic:
// the per-tick work reads them on the sampling thread while the
// reconnection changes them on the user-interface thread.
struct converter_row {
  int32_t type_code = 0;  // converter type code 1..31; 0 = empty row
  int32_t port = 0;       // port number, or the driver's unit handle of an enumerated unit
  char serial[80] = {};   // serial number text of an enumerated unit
  int32_t variant = 0;    // variant code of an enumerated unit (USB Corvo, Wolde: 105 = over Ethernet)
  std::atomic<int32_t> is_open{0};
  int32_t is_streaming = 0;  // the open converter can deliver fast readings
  void* settings = nullptr;  // the binding's per-row settings block, owned by the row
  char status_text[80] = {};  // the converter's last failure text, empty when none
  char ip_text[16] = {};      // dotted IPv4 address of a unit reached over Ethernet
  int32_t listening_port = 0;  // UDP port of such a unit (low 16 bits used)
  std::atomic<int32_t> link_state{link_normal};
  reconnect_procedure reconnect_proc = nullptr;
};

extern converter_row converter_table[converter_rows];
// Rows in use: rows 0..converter_count-1 ([General] NoOfConverters).
extern int32_t converter_count;
// The row that device_open last worked on and that the converter dialogs edit.
extern int32_t converter_current;

// True for a row index 0..19.
bool converter_row_valid(int row);
// Clears the row's reconnect procedure (run for every row at start).
void converter_row_init(int row);
// Empties the row: every field zero or empty. The settings block is not
// freed; the caller frees it first when it owns it.
void converter_row_clear(int row);

// One unit of an enumerated binding's unit list (each such binding keeps
// its own list, in the order the units were found). A listed unit stays
// open in its driver until its entry is dropped. Entries whose in-use mark
// is clear are the free ones; unit indexes count free entries only.
struct enumerated_unit {
  uint16_t handle = 0;     // the driver's unit handle
  int32_t type_code = 0;   // the unit's converter type code
  char serial[80] = {};    // the driver's unit-information line 4
  int32_t row = -1;        // the converter row that uses the unit, -1 = none
  uint16_t in_use = 0;     // set by the binding's keep operation for every entry a row uses
};

// An Ethernet unit that the USB Corvo or Wolde binding offers the converter
// dialog and the settings loader.
struct ethernet_unit {
  char serial[11] = {};       // 10 characters and the terminating zero
  char ip_text[16] = {};      // dotted IPv4 address
  uint16_t listening_port = 0;
  uint16_t kind = 105;        // connection kind: 105 = over Ethernet
};
using ethernet_unit_list = std::vector<ethernet_unit>;

// ---- the converter type table ----

// Positions 0..31 of the type table; position 32 stands for "not in the table".
constexpr int converter_type_positions = 32;

// The table, as parallel arrays indexed by position.
extern const int32_t converter_type_code[converter_type_positions];
extern const int32_t converter_type_stored[converter_type_positions];   // "Type" in settings files
extern const int32_t converter_type_name_id[converter_type_positions];  // language text of the name
extern const uint8_t converter_type_serial[converter_type_positions];
extern const uint8_t converter_type_usb[converter_type_positions];
extern const uint8_t converter_type_ethernet[converter_type_positions];
extern const uint8_t converter_type_async[converter_type_positions];

// The position of a type code, or 32 when the code is not in the table.
int converter_type_position(int type_code);
// The first type code, in code order 0..31, whose stored number is
// `stored`; 1 (the demo converter) when none is.
int converter_type_from_stored(int stored);
// Whether some type stores the number.
bool converter_stored_type_known(int stored);
// The stored number of a type code, or -1 for a code not in the table.
int converter_stored_type(int type_code);
// The language text id of the type's display name (that of "none" for a
// code not in the table).
int converter_type_name(int type_code);
// The type's flags (false for a code not in the table).
bool converter_type_is_serial(int type_code);
bool converter_type_is_usb(int type_code);
bool converter_type_is_ethernet(int type_code);
bool converter_type_is_async(int type_code);
// Types 1..5 and 8..21, opened by port with device_open.
bool converter_type_is_classic(int type_code);
// Types 6, 7 and 22..31, whose units are found by their binding.
bool converter_type_is_enumerated(int type_code);
// The classic types on the parallel port (neither serial nor the demo or
// IP-socket converter).
bool converter_type_is_parallel(int type_code);

// The type codes offered to the user in the converter dialogs, in display
// order, for the DemoMode preference, the sampling mode and the [Socket]
// Client preference; gives the number written into `out` (at most `size`).
constexpr int converter_type_list_max = 31;
int converter_type_list_for(bool demo_mode, int sampling_mode, bool socket_client, int* out, int size);
// The same for the current preferences and sampling mode.
int converter_type_list(int* out, int size);

// Ports offered for parallel-port types (1..3, then the adapter ports
// 101..104) and the number of serial ports (1..20).
constexpr int converter_parallel_port_count = 7;
extern const int32_t converter_parallel_ports[converter_parallel_port_count];
constexpr int converter_serial_port_count = 20;
// The language text id that names a port of a type: serial ports 7001..7020,
// parallel ports 80..82, adapter ports 70..73, and 79 + port for port 0
// (the types without a port); 0 when the port has no text.
int converter_port_string_id(int type_code, int port);

// ---- lookups over the rows ----

// The text that names where the row's converter is: the serial text of a
// USB or Ethernet unit, else the language text of its port (a port that
// has no text is shown as its number). Empty for an index outside 0..19.
void converter_port_text(char* out, int size, int row);
// The first row whose is_open is 0, or 20 when all are open.
int converter_first_free_row();
// True when the row is open with exactly this type code and port.
bool converter_row_is(int row, int type_code, int port);
// True when another open row (not `row`) uses the same port: both of one
// USB type, or neither of a USB type and both on serial ports or both not.
// A port of 0 is never in use.
bool converter_port_in_use(int row, int type_code, int port);
// True when, among the rows in use, exactly one is open and an open row
// can deliver fast readings.
bool converter_single_streaming();
// The n-th (from 0) row that is open and in link state normal, or -1.
int converter_nth_active_row(int n);
// converter_count bounded to 0..20, for walks over the rows in use.
int converter_count_bounded();
