// "No model to call": a weak definition of every binding operation, used
// while a model's binding is not built into the program. Each does nothing
// and gives its failure result (0, -1, an empty text or no settings block);
// an open also leaves a text in the row's status_text saying that no model
// is built for the type. A binding's own definitions replace these at link
// time.
#include <cstdio>

#include "app/core/bindings.h"
#include "app/core/outside.h"

// Every definition below must match a declaration of bindings.h.
#pragma GCC diagnostic error "-Wmissing-declarations"

namespace {

int open_failed(int row) {
  if (converter_row_valid(row)) {
    converter_row& r = converter_table[row];
    std::snprintf(r.status_text, sizeof r.status_text, "No model is built for converter type %d",
                  int(r.type_code));
  }
  return 0;
}

int no_text(char* out, int size, int result) {
  if (out != nullptr && size > 0) out[0] = 0;
  return result;
}

}  // namespace

#define ABSENT [[gnu::weak]]

// The operation set of a classic binding.
#define ABSENT_CLASSIC(m)                                          \
  ABSENT int m##_device_open(int row) { return open_failed(row); } \
  ABSENT int m##_device_status(int) { return 0; }                  \
  ABSENT void m##_device_close(int) {}                             \
  ABSENT void m##_device_reset(int) {}                             \
  ABSENT int m##_device_setup(hwnd, int) { return 0; }             \
  ABSENT int m##_device_edit_param(hwnd, int) { return 0; }        \
  ABSENT void m##_device_load_settings() {}                        \
  ABSENT void m##_device_save_settings() {}

// The operations every enumerated binding has.
#define ABSENT_ENUMERATED(m)                                                                  \
  ABSENT int m##_device_count_units() { return 0; }                                           \
  ABSENT int m##_device_unit_serial(int, char* out, int size) { return no_text(out, size, 0); } \
  ABSENT int m##_device_variant_name(int, char* out) { return no_text(out, 1, 0); }           \
  ABSENT int m##_device_open_unit(int, int row, int) { return open_failed(row); }             \
  ABSENT void m##_device_keep_units(uint8_t) {}                                               \
  ABSENT void m##_device_drop_units() {}                                                      \
  ABSENT void m##_device_close(int) {}                                                        \
  ABSENT void m##_device_reset(int) {}                                                        \
  ABSENT int m##_device_setup(hwnd, int) { return 0; }                                        \
  ABSENT void m##_device_load_settings() {}                                                   \
  ABSENT void m##_device_save_settings() {}

#define ABSENT_ENUM_STEP(m)                                          \
  ABSENT int m##_device_enum_step(int16_t* progress, int32_t* count) { \
    if (progress != nullptr) *progress = 0;                          \
    if (count != nullptr) *count = 0;                                \
    return -1;                                                       \
  }
#define ABSENT_UNIT_VARIANT(m) \
  ABSENT int m##_device_unit_variant(int, char* out, int size) { return no_text(out, size, -1); }
#define ABSENT_UNIT_INFO_ROW(m) \
  ABSENT int m##_device_unit_info(hwnd, int, int) { return 0; }
#define ABSENT_RECONNECTION(m)                                                     \
  ABSENT int m##_device_edit_param(hwnd, int) { return 0; }                        \
  ABSENT void m##_device_disconnect(int) {}                                        \
  ABSENT int32_t m##_device_reconnect(converter_row*, int, hwnd, int) { return 0; }
#define ABSENT_CREATE_OFFLINE(m) \
  ABSENT void* m##_device_create_offline(int) { return nullptr; }
#define ABSENT_ETHERNET(m)                                                                  \
  ABSENT int m##_device_open_ethernet(int, int row, int) { return open_failed(row); }       \
  ABSENT int m##_device_list_ethernet(ethernet_unit_list*) { return 0; }                    \
  ABSENT int m##_device_add_ethernet(const char*, int, ethernet_unit_list*) { return 0; }

#define ABSENT_REQUEST(m) ABSENT void m##_device_request(int) {}
#define ABSENT_COLLECT(m) ABSENT void m##_device_collect(int) {}
#define ABSENT_STOP(m) ABSENT void m##_device_stop_streaming(int) {}
#define ABSENT_BLOCK(m) ABSENT void m##_device_block_capture(hwnd) {}
#define ABSENT_UNITS(m) ABSENT void m##_device_update_units() {}

// ---- classic bindings ----

ABSENT_CLASSIC(demo)
ABSENT_REQUEST(demo)
ABSENT_BLOCK(demo)

ABSENT_CLASSIC(ivrel)
ABSENT_REQUEST(ivrel)
ABSENT_UNITS(ivrel)

ABSENT_CLASSIC(hulst)
ABSENT_REQUEST(hulst)
ABSENT_UNITS(hulst)

ABSENT_CLASSIC(frell)
ABSENT_REQUEST(frell)
ABSENT_UNITS(frell)

ABSENT_CLASSIC(quarn)
ABSENT_REQUEST(quarn)
ABSENT_COLLECT(quarn)
ABSENT_STOP(quarn)
ABSENT_BLOCK(quarn)

ABSENT_CLASSIC(telva)
ABSENT_REQUEST(telva)
ABSENT_COLLECT(telva)
ABSENT_STOP(telva)
ABSENT_BLOCK(telva)

ABSENT_CLASSIC(morsk)
ABSENT_REQUEST(morsk)

ABSENT_CLASSIC(dravo)
ABSENT_REQUEST(dravo)
ABSENT_COLLECT(dravo)
ABSENT_STOP(dravo)
ABSENT_BLOCK(dravo)

ABSENT_CLASSIC(pellar)
ABSENT_REQUEST(pellar)
ABSENT_BLOCK(pellar)

ABSENT_CLASSIC(socket)
ABSENT_REQUEST(socket)

ABSENT_CLASSIC(ebbla)
ABSENT_REQUEST(ebbla)
ABSENT_COLLECT(ebbla)
ABSENT_STOP(ebbla)
ABSENT_BLOCK(ebbla)
ABSENT_UNITS(ebbla)

ABSENT_CLASSIC(corvo)
ABSENT_REQUEST(corvo)
ABSENT_UNITS(corvo)

// ---- enumerated-unit bindings ----

ABSENT_ENUMERATED(orrin)
ABSENT_ENUM_STEP(orrin)
ABSENT_UNIT_VARIANT(orrin)
ABSENT_UNIT_INFO_ROW(orrin)
ABSENT_RECONNECTION(orrin)
ABSENT_CREATE_OFFLINE(orrin)
ABSENT_REQUEST(orrin)
ABSENT_COLLECT(orrin)
ABSENT_BLOCK(orrin)
ABSENT void orrin_read_single_values(int) {}
ABSENT void orrin_collect_quick(int) {}

ABSENT_ENUMERATED(usbtelva)
ABSENT_ENUM_STEP(usbtelva)
ABSENT_UNIT_VARIANT(usbtelva)
ABSENT_UNIT_INFO_ROW(usbtelva)
ABSENT_REQUEST(usbtelva)
ABSENT_COLLECT(usbtelva)
ABSENT_BLOCK(usbtelva)

ABSENT_ENUMERATED(nardob)
ABSENT_ENUM_STEP(nardob)
ABSENT_UNIT_VARIANT(nardob)
ABSENT_UNIT_INFO_ROW(nardob)
ABSENT_RECONNECTION(nardob)
ABSENT_CREATE_OFFLINE(nardob)
ABSENT_REQUEST(nardob)
ABSENT_COLLECT(nardob)
ABSENT_BLOCK(nardob)
ABSENT void nardob_read_block_params() {}

ABSENT_ENUMERATED(nardoa)
ABSENT_ENUM_STEP(nardoa)
ABSENT_UNIT_VARIANT(nardoa)
ABSENT_UNIT_INFO_ROW(nardoa)
ABSENT_RECONNECTION(nardoa)
ABSENT_CREATE_OFFLINE(nardoa)
ABSENT_REQUEST(nardoa)
ABSENT_COLLECT(nardoa)
ABSENT_BLOCK(nardoa)
ABSENT void nardoa_read_block_params() {}

ABSENT_ENUMERATED(usbfrell)
ABSENT_ENUM_STEP(usbfrell)
ABSENT_UNIT_VARIANT(usbfrell)
ABSENT_UNIT_INFO_ROW(usbfrell)
ABSENT_RECONNECTION(usbfrell)
ABSENT_CREATE_OFFLINE(usbfrell)
ABSENT_REQUEST(usbfrell)
ABSENT_UNITS(usbfrell)

ABSENT_ENUMERATED(zibel)
ABSENT_ENUM_STEP(zibel)
ABSENT int zibel_device_unit_variant(int, char* out) { return no_text(out, 1, -1); }
ABSENT_UNIT_INFO_ROW(zibel)
ABSENT_RECONNECTION(zibel)
ABSENT void* zibel_device_create_offline() { return nullptr; }
ABSENT_REQUEST(zibel)
ABSENT_UNITS(zibel)

ABSENT_ENUMERATED(sennet)
ABSENT_ENUM_STEP(sennet)
ABSENT_UNIT_VARIANT(sennet)
ABSENT_UNIT_INFO_ROW(sennet)
ABSENT_RECONNECTION(sennet)
ABSENT_CREATE_OFFLINE(sennet)
ABSENT_COLLECT(sennet)
// Clears the stop flag, as the real request does when it returns, so that
// a caller waiting for that goes on.
ABSENT void sennet_device_request(int, int* stop, int) {
  if (stop != nullptr) *stop = 0;
}

ABSENT_ENUMERATED(usbcorvo)
ABSENT_UNIT_VARIANT(usbcorvo)
ABSENT_UNIT_INFO_ROW(usbcorvo)
ABSENT_RECONNECTION(usbcorvo)
ABSENT_CREATE_OFFLINE(usbcorvo)
ABSENT_ETHERNET(usbcorvo)
ABSENT_REQUEST(usbcorvo)

ABSENT_ENUMERATED(usbebbla)
ABSENT_ENUM_STEP(usbebbla)
ABSENT_UNIT_VARIANT(usbebbla)
ABSENT_UNIT_INFO_ROW(usbebbla)
ABSENT_RECONNECTION(usbebbla)
ABSENT_CREATE_OFFLINE(usbebbla)
ABSENT_REQUEST(usbebbla)
ABSENT_COLLECT(usbebbla)
ABSENT_BLOCK(usbebbla)
ABSENT_UNITS(usbebbla)
ABSENT void usbebbla_read_single_values(int) {}
ABSENT void usbebbla_collect_quick(int) {}

ABSENT_ENUMERATED(wolde)
ABSENT_UNIT_VARIANT(wolde)
ABSENT_UNIT_INFO_ROW(wolde)
ABSENT_RECONNECTION(wolde)
ABSENT_CREATE_OFFLINE(wolde)
ABSENT_ETHERNET(wolde)
ABSENT_REQUEST(wolde)

// The IP-socket converter's service and server: nothing to start, serve or
// stop while its binding is not built.
ABSENT void socket_startup() {}
ABSENT void socket_shutdown() {}
ABSENT void socket_server_step() {}
