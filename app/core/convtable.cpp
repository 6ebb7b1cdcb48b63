#include "app/core/convtable.h"

#include <cstdio>
#include <cstring>

#include "app/core/lang.h"
#include "app/core/prefs.h"
#include "app/core/sampling.h"

converter_row converter_table[converter_rows];
int32_t converter_count = 0;
int32_t converter_current = 0;

namespace {

// Clears every row's reconnect procedure once, at static initialisation.
struct rows_init {
  rows_init() {
    for (int row = 0; row < converter_rows; ++row) converter_row_init(row);
  }
} rows_init_once;

constexpr int position_none = converter_type_positions;

}  // namespace

// ---- the type table, by position ----
//
// position: type code (binding)
//   0:  0 (none)                     1:  1 (demo)                     2:  2 (Ivrel)
//   3:  3 (Hulst)                    4:  4 (Frell)                    5: 24 (USB Frell)
//   6:  5 (Quarn)                    7:  8 (Telva)                    8:  7 (USB Telva)
//   9:  6 (Orrin)                   10:  9 (Quarn family)            11: 10 (Morsk)
//  12: 11 (Telva family)            13: 12 (Quarn family)            14: 13 (Quarn family)
//  15: 14 (Dravo)                   16: 15 (Dravo family)            17: 16 (Pellar)
//  18: 17 (Pellar family)           19: 18 (Pellar family)           20: 22 (Nardo B)
//  21: 23 (Nardo A)                 22: 25 (Zibel)                   23: 26 (Sennet)
//  24: 19 (IP socket)               25: 20 (Ebbla)                   26: 29 (USB Ebbla)
//  27: 21 (Corvo)                   28: 27 (USB Corvo over USB)      29: 28 (USB Corvo over Ethernet)
//  30: 30 (Wolde over USB)          31: 31 (Wolde over Ethernet)

const int32_t converter_type_code[converter_type_positions] = {
     0,  1,  2,  3,  4, 24,  5,  8,  // positions 0..7
     7,  6,  9, 10, 11, 12, 13, 14,  // positions 8..15
    15, 16, 17, 18, 22, 23, 25, 26,  // positions 16..23
    19, 20, 29, 21, 27, 28, 30, 31,  // positions 24..31
};
const int32_t converter_type_stored[converter_type_positions] = {
        0,    99,     2,     3,     8,    81,    10,    11,  // positions 0..7
      111,  1000,    12,    16,    22,    40,    42,   100,  // positions 8..15
      101,   200,   212,   216,  3200,  2000,   900,  5000,  // positions 16..23
      255,    70,   256,   104,  1104, 11104,   105, 11105,  // positions 24..31
};
const int32_t converter_type_name_id[converter_type_positions] = {
      13,   60,  198,   61,    5,  800,   62,   63,  // positions 0..7
     410,  411,   64,    6,  179,   65,   66,   67,  // positions 8..15
      68,   69,  194,  195, 3200, 2000,  900, 5000,  // positions 16..23
     227,  236,  300,  237, 1104, 1105, 1081, 1091,  // positions 24..31
};
const uint8_t converter_type_serial[converter_type_positions] = {
    0, 0, 1, 1, 1, 0, 0, 0,  // positions 0..7
    0, 0, 0, 1, 0, 0, 0, 0,  // positions 8..15
    0, 0, 0, 0, 0, 0, 0, 0,  // positions 16..23
    0, 0, 0, 1, 0, 0, 0, 0,  // positions 24..31
};
const uint8_t converter_type_usb[converter_type_positions] = {
    0, 0, 0, 0, 0, 1, 0, 0,  // positions 0..7
    1, 1, 0, 0, 0, 0, 0, 0,  // positions 8..15
    0, 0, 0, 0, 1, 1, 1, 1,  // positions 16..23
    0, 0, 1, 0, 1, 0, 1, 0,  // positions 24..31
};
const uint8_t converter_type_ethernet[converter_type_positions] = {
    0, 0, 0, 0, 0, 0, 0, 0,  // positions 0..7
    0, 0, 0, 0, 0, 0, 0, 0,  // positions 8..15
    0, 0, 0, 0, 0, 0, 0, 0,  // positions 16..23
    0, 0, 0, 0, 0, 1, 0, 1,  // positions 24..31
};
const uint8_t converter_type_async[converter_type_positions] = {
    0, 0, 0, 0, 0, 1, 0, 0,  // positions 0..7
    1, 1, 0, 0, 0, 0, 0, 0,  // positions 8..15
    0, 0, 0, 0, 1, 1, 1, 1,  // positions 16..23
    0, 0, 1, 0, 0, 0, 0, 0,  // positions 24..31
};

const int32_t converter_parallel_ports[converter_parallel_port_count] = {1, 2, 3, 101, 102, 103, 104};

// ---- rows ----

bool converter_row_valid(int row) { return row >= 0 && row < converter_rows; }

void converter_row_init(int row) {
  if (converter_row_valid(row)) converter_table[row].reconnect_proc = nullptr;
}

void converter_row_clear(int row) {
  if (!converter_row_valid(row)) return;
  converter_row& r = converter_table[row];
  r.type_code = 0;
  r.port = 0;
  std::memset(r.serial, 0, sizeof r.serial);
  r.variant = 0;
  r.is_open = 0;
  r.is_streaming = 0;
  r.settings = nullptr;
  std::memset(r.status_text, 0, sizeof r.status_text);
  std::memset(r.ip_text, 0, sizeof r.ip_text);
  r.listening_port = 0;
  r.link_state = link_normal;
  r.reconnect_proc = nullptr;
}

int converter_count_bounded() {
  if (converter_count < 0) return 0;
  return converter_count > converter_rows ? converter_rows : converter_count;
}

// ---- type lookups ----

int converter_type_position(int type_code) {
  for (int i = 0; i < converter_type_positions; ++i)
    if (converter_type_code[i] == type_code) return i;
  return position_none;
}

int converter_type_from_stored(int stored) {
  for (int code = 0; code < converter_type_positions; ++code)
    if (converter_type_stored[converter_type_position(code)] == stored) return code;
  return 1;
}

bool converter_stored_type_known(int stored) {
  for (int i = 0; i < converter_type_positions; ++i)
    if (converter_type_stored[i] == stored) return true;
  return false;
}

int converter_stored_type(int type_code) {
  const int position = converter_type_position(type_code);
  return position < position_none ? converter_type_stored[position] : -1;
}

int converter_type_name(int type_code) {
  const int position = converter_type_position(type_code);
  return converter_type_name_id[position < position_none ? position : 0];
}

namespace {
bool flag(const uint8_t (&table)[converter_type_positions], int type_code) {
  const int position = converter_type_position(type_code);
  return position < position_none && table[position] != 0;
}
}  // namespace

bool converter_type_is_serial(int type_code) { return flag(converter_type_serial, type_code); }
bool converter_type_is_usb(int type_code) { return flag(converter_type_usb, type_code); }
bool converter_type_is_ethernet(int type_code) { return flag(converter_type_ethernet, type_code); }
bool converter_type_is_async(int type_code) { return flag(converter_type_async, type_code); }

bool converter_type_is_classic(int type_code) {
  return (type_code >= 1 && type_code <= 5) || (type_code >= 8 && type_code <= 21);
}

bool converter_type_is_enumerated(int type_code) {
  return type_code == 6 || type_code == 7 || (type_code >= 22 && type_code <= 31);
}

bool converter_type_is_parallel(int type_code) {
  return converter_type_is_classic(type_code) && !converter_type_is_serial(type_code) && type_code != 1 &&
         type_code != 19;
}

// ---- type lists ----

int converter_type_list_for(bool demo_mode, int sampling_mode, bool socket_client, int* out, int size) {
  static constexpr int demo[] = {1};
  static constexpr int streaming[] = {1, 22, 23, 6, 26, 29};
  static constexpr int block[] = {1, 22, 23, 16, 17, 18, 6, 7, 8, 11, 20, 29, 5, 9, 12, 13, 14, 15};
  static constexpr int other[] = {1,  22, 23, 16, 17, 18, 24, 4,  6,  7,  8,  11, 20, 29, 5,
                                  9,  12, 13, 10, 21, 27, 28, 30, 31, 2,  25, 26, 3,  14, 15};
  const int* list = other;
  int count = int(sizeof other / sizeof other[0]);
  if (demo_mode) {
    list = demo;
    count = 1;
  } else if (sampling_mode == 2) {
    list = streaming;
    count = int(sizeof streaming / sizeof streaming[0]);
  } else if (sampling_mode == 3) {
    list = block;
    count = int(sizeof block / sizeof block[0]);
  }
  int n = 0;
  for (int i = 0; i < count && n < size; ++i) out[n++] = list[i];
  // The IP-socket converter comes last, only with the socket client on.
  if (!demo_mode && sampling_mode != 2 && sampling_mode != 3 && socket_client && n < size) out[n++] = 19;
  return n;
}

int converter_type_list(int* out, int size) {
  return converter_type_list_for(prefs.demo_mode, sampling_mode(), prefs.socket_client, out, size);
}

// ---- ports ----

int converter_port_string_id(int type_code, int port) {
  if (converter_type_is_serial(type_code))
    return port >= 1 && port <= converter_serial_port_count ? 7000 + port : 0;
  if (port >= 101 && port <= 104) return port - 31;
  if (port >= 0 && port <= 3) return 79 + port;
  return 0;
}

void converter_port_text(char* out, int size, int row) {
  if (out == nullptr || size <= 0) return;
  out[0] = 0;
  if (!converter_row_valid(row)) return;
  const converter_row& r = converter_table[row];
  if (converter_type_is_usb(r.type_code) || converter_type_is_ethernet(r.type_code)) {
    std::snprintf(out, size_t(size), "%.*s", int(sizeof r.serial), r.serial);
    return;
  }
  const int id = converter_port_string_id(r.type_code, r.port);
  if (id == 0 || lang_load_string(out, size, id) == 0) std::snprintf(out, size_t(size), "%d", int(r.port));
}

// ---- lookups over the rows ----

int converter_first_free_row() {
  for (int row = 0; row < converter_rows; ++row)
    if (!converter_table[row].is_open) return row;
  return converter_rows;
}

bool converter_row_is(int row, int type_code, int port) {
  if (!converter_row_valid(row)) return false;
  const converter_row& r = converter_table[row];
  return r.is_open && r.type_code == type_code && r.port == port;
}

bool converter_port_in_use(int row, int type_code, int port) {
  if (port == 0 || !converter_row_valid(row)) return false;
  const bool usb = converter_type_is_usb(type_code);
  const bool serial = converter_type_is_serial(type_code);
  for (int other = 0; other < converter_rows; ++other) {
    if (other == row) continue;
    const converter_row& r = converter_table[other];
    if (!r.is_open || r.port != port) continue;
    const bool other_usb = converter_type_is_usb(r.type_code);
    if (usb || other_usb) {
      if (r.type_code == type_code) return true;
    } else if (converter_type_is_serial(r.type_code) == serial) {
      return true;
    }
  }
  return false;
}

bool converter_single_streaming() {
  int open = 0;
  bool streaming = false;
  const int count = converter_count_bounded();
  for (int row = 0; row < count; ++row) {
    if (!converter_table[row].is_open) continue;
    ++open;
    if (converter_table[row].is_streaming) streaming = true;
  }
  return open == 1 && streaming;
}

int converter_nth_active_row(int n) {
  if (n < 0) return -1;
  for (int row = 0; row < converter_rows; ++row) {
    const converter_row& r = converter_table[row];
    if (r.is_open && r.link_state == link_normal && n-- == 0) return row;
  }
  return -1;
}
