// The operations of the converter bindings, as the core calls them: one set
// per converter model, named `{model}_device_{op}`. The core reaches them
// only through its dispatchers (devices.h), by a switch on a row's type
// code.
//
// Every operation here has a weak "no model to call" definition in
// bindings_absent.cpp; a binding's own (strong) definitions take their
// place at link time. A binding includes this header, so that its
// definitions are checked against these declarations: the operations have
// C linkage, and a definition whose arguments differ does not compile.
//
// Arguments: row = converter row index 0..19; owner = the parent window of
// a dialog; index = a unit index counting the binding's free units only.
// Results are 1/0 (or nonzero/0) unless said otherwise.
#pragma once
#include <cstdint>

#include "app/core/convtable.h"
#include "app/core/ui_types.h"

extern "C" {

// ---------------------------------------------------------------------------
// Classic bindings: converters opened by port (types 1..5, 8..21).
//
//   open (row) -> 1 opened, 0 failed (the failure text in the row's status_text)
//   status (row) -> dialog result: the binding's status dialog for the row
//   close, reset (row)
//   setup (owner, row) -> dialog result
//   edit_param (owner, parameter number) -> nonzero when one of the
//       binding's rows feeds the parameter and its dialog was confirmed
//   request (row): one sampling pass
//   collect (row): readings of a running streaming run
//   stop_streaming (row)
//   block_capture (owner): one block capture of row 0 when row 0 is of the
//       binding's types
//   update_units (): re-labels temperature parameters
//   load_settings, save_settings (): the binding's own settings sections
// ---------------------------------------------------------------------------

// demo converter (type 1)
int demo_device_open(int row);
int demo_device_status(int row);
void demo_device_close(int row);
void demo_device_reset(int row);
int demo_device_setup(hwnd owner, int row);
int demo_device_edit_param(hwnd owner, int param);
void demo_device_request(int row);
void demo_device_block_capture(hwnd owner);
void demo_device_load_settings();
void demo_device_save_settings();

// Ivrel (type 2)
int ivrel_device_open(int row);
int ivrel_device_status(int row);
void ivrel_device_close(int row);
void ivrel_device_reset(int row);
int ivrel_device_setup(hwnd owner, int row);
int ivrel_device_edit_param(hwnd owner, int param);
void ivrel_device_request(int row);
void ivrel_device_update_units();
void ivrel_device_load_settings();
void ivrel_device_save_settings();

// Hulst (type 3)
int hulst_device_open(int row);
int hulst_device_status(int row);
void hulst_device_close(int row);
void hulst_device_reset(int row);
int hulst_device_setup(hwnd owner, int row);
int hulst_device_edit_param(hwnd owner, int param);
void hulst_device_request(int row);
void hulst_device_update_units();
void hulst_device_load_settings();
void hulst_device_save_settings();

// Frell (type 4)
int frell_device_open(int row);
int frell_device_status(int row);
void frell_device_close(int row);
void frell_device_reset(int row);
int frell_device_setup(hwnd owner, int row);
int frell_device_edit_param(hwnd owner, int param);
void frell_device_request(int row);
void frell_device_update_units();
void frell_device_load_settings();
void frell_device_save_settings();

// Quarn family (types 5, 9, 12, 13)
int quarn_device_open(int row);
int quarn_device_status(int row);
void quarn_device_close(int row);
void quarn_device_reset(int row);
int quarn_device_setup(hwnd owner, int row);
int quarn_device_edit_param(hwnd owner, int param);
void quarn_device_request(int row);
void quarn_device_collect(int row);
void quarn_device_stop_streaming(int row);
void quarn_device_block_capture(hwnd owner);
void quarn_device_load_settings();
void quarn_device_save_settings();

// Telva family (types 8, 11)
int telva_device_open(int row);
int telva_device_status(int row);
void telva_device_close(int row);
void telva_device_reset(int row);
int telva_device_setup(hwnd owner, int row);
int telva_device_edit_param(hwnd owner, int param);
void telva_device_request(int row);
void telva_device_collect(int row);
void telva_device_stop_streaming(int row);
void telva_device_block_capture(hwnd owner);
void telva_device_load_settings();
void telva_device_save_settings();

// Morsk (type 10)
int morsk_device_open(int row);
int morsk_device_status(int row);
void morsk_device_close(int row);
void morsk_device_reset(int row);
int morsk_device_setup(hwnd owner, int row);
int morsk_device_edit_param(hwnd owner, int param);
void morsk_device_request(int row);
void morsk_device_load_settings();
void morsk_device_save_settings();

// Dravo family (types 14, 15)
int dravo_device_open(int row);
int dravo_device_status(int row);
void dravo_device_close(int row);
void dravo_device_reset(int row);
int dravo_device_setup(hwnd owner, int row);
int dravo_device_edit_param(hwnd owner, int param);
void dravo_device_request(int row);
void dravo_device_collect(int row);
void dravo_device_stop_streaming(int row);
void dravo_device_block_capture(hwnd owner);
void dravo_device_load_settings();
void dravo_device_save_settings();

// Pellar family (types 16, 17, 18)
int pellar_device_open(int row);
int pellar_device_status(int row);
void pellar_device_close(int row);
void pellar_device_reset(int row);
int pellar_device_setup(hwnd owner, int row);
int pellar_device_edit_param(hwnd owner, int param);
void pellar_device_request(int row);
void pellar_device_block_capture(hwnd owner);
void pellar_device_load_settings();
void pellar_device_save_settings();

// IP-socket converter (type 19)
int socket_device_open(int row);
int socket_device_status(int row);
void socket_device_close(int row);
void socket_device_reset(int row);
int socket_device_setup(hwnd owner, int row);
int socket_device_edit_param(hwnd owner, int param);
void socket_device_request(int row);
void socket_device_load_settings();
void socket_device_save_settings();

// Ebbla (type 20)
int ebbla_device_open(int row);
int ebbla_device_status(int row);
void ebbla_device_close(int row);
void ebbla_device_reset(int row);
int ebbla_device_setup(hwnd owner, int row);
int ebbla_device_edit_param(hwnd owner, int param);
void ebbla_device_request(int row);
void ebbla_device_collect(int row);
void ebbla_device_stop_streaming(int row);
void ebbla_device_block_capture(hwnd owner);
void ebbla_device_update_units();
void ebbla_device_load_settings();
void ebbla_device_save_settings();

// Corvo on a serial port (type 21)
int corvo_device_open(int row);
int corvo_device_status(int row);
void corvo_device_close(int row);
void corvo_device_reset(int row);
int corvo_device_setup(hwnd owner, int row);
int corvo_device_edit_param(hwnd owner, int param);
void corvo_device_request(int row);
void corvo_device_update_units();
void corvo_device_load_settings();
void corvo_device_save_settings();

// ---------------------------------------------------------------------------
// Enumerated-unit bindings: units found by their binding (types 6, 7, 22..31).
//
//   count_units () -> number of free units after a synchronous enumeration
//   enum_step (out progress percent, out free count) -> 0 call again,
//       nonzero when the enumeration has ended (-1 failed)
//   unit_serial (index, out text, size) -> 1 and the serial, 0 none
//   unit_variant (index, out text or null, size) -> variant code with its
//       display name in out; 0 unknown variant (its text in out); -1 no such
//       unit (empty text)
//   variant_name (variant, out text of 256 characters or null) -> 1 known
//   open_unit (index, row, drop_rest) -> 1 opened into the row, 0 failed
//   keep_units (drop_now): marks the units rows use; with drop_now drops the rest
//   drop_units (): closes and erases the free units
//   unit_info (owner, index, row) or (owner, index) -> dialog result
//   disconnect (row): closes the row's unit for a reconnection (link state 2)
//   create_offline (variant) -> a new settings block for an absent unit
//   reconnect: the reconnect procedure kept in the row (reconnect_procedure)
//   collect, read_single_values, collect_quick (row); read_block_params ()
//   list_ethernet (list), add_ethernet (address or null, listening port,
//       list), open_ethernet (index, row, flag): the Ethernet units
// ---------------------------------------------------------------------------

// Orrin (type 6)
int orrin_device_count_units();
int orrin_device_enum_step(int16_t* progress, int32_t* count);
int orrin_device_unit_serial(int index, char* out, int size);
int orrin_device_unit_variant(int index, char* out, int size);
int orrin_device_variant_name(int variant, char* out);
int orrin_device_open_unit(int index, int row, int drop_rest);
void orrin_device_keep_units(uint8_t drop_now);
void orrin_device_drop_units();
int orrin_device_unit_info(hwnd owner, int index, int row);
void orrin_device_close(int row);
void orrin_device_reset(int row);
int orrin_device_setup(hwnd owner, int row);
int orrin_device_edit_param(hwnd owner, int param);
void orrin_device_request(int row);
void orrin_device_collect(int row);
void orrin_read_single_values(int row);
void orrin_collect_quick(int row);
void orrin_device_block_capture(hwnd owner);
void orrin_device_disconnect(int row);
void* orrin_device_create_offline(int variant);
int32_t orrin_device_reconnect(converter_row* table, int row, hwnd progress, int product_id);
void orrin_device_load_settings();
void orrin_device_save_settings();

// USB Telva (type 7): no parameter editing, no disconnect, offline rows or
// reconnection.
int usbtelva_device_count_units();
int usbtelva_device_enum_step(int16_t* progress, int32_t* count);
int usbtelva_device_unit_serial(int index, char* out, int size);
int usbtelva_device_unit_variant(int index, char* out, int size);
int usbtelva_device_variant_name(int variant, char* out);
int usbtelva_device_open_unit(int index, int row, int drop_rest);
void usbtelva_device_keep_units(uint8_t drop_now);
void usbtelva_device_drop_units();
int usbtelva_device_unit_info(hwnd owner, int index, int row);
void usbtelva_device_close(int row);
void usbtelva_device_reset(int row);
int usbtelva_device_setup(hwnd owner, int row);
void usbtelva_device_request(int row);
void usbtelva_device_collect(int row);
void usbtelva_device_block_capture(hwnd owner);
void usbtelva_device_load_settings();
void usbtelva_device_save_settings();

// Nardo B oscilloscopes (type 22)
int nardob_device_count_units();
int nardob_device_enum_step(int16_t* progress, int32_t* count);
int nardob_device_unit_serial(int index, char* out, int size);
int nardob_device_unit_variant(int index, char* out, int size);
int nardob_device_variant_name(int variant, char* out);
int nardob_device_open_unit(int index, int row, int drop_rest);
void nardob_device_keep_units(uint8_t drop_now);
void nardob_device_drop_units();
int nardob_device_unit_info(hwnd owner, int index, int row);
void nardob_device_close(int row);
void nardob_device_reset(int row);
int nardob_device_setup(hwnd owner, int row);
int nardob_device_edit_param(hwnd owner, int param);
void nardob_device_request(int row);
void nardob_device_collect(int row);
void nardob_read_block_params();
void nardob_device_block_capture(hwnd owner);
void nardob_device_disconnect(int row);
void* nardob_device_create_offline(int variant);
int32_t nardob_device_reconnect(converter_row* table, int row, hwnd progress, int product_id);
void nardob_device_load_settings();
void nardob_device_save_settings();

// Nardo A oscilloscopes (type 23)
int nardoa_device_count_units();
int nardoa_device_enum_step(int16_t* progress, int32_t* count);
int nardoa_device_unit_serial(int index, char* out, int size);
int nardoa_device_unit_variant(int index, char* out, int size);
int nardoa_device_variant_name(int variant, char* out);
int nardoa_device_open_unit(int index, int row, int drop_rest);
void nardoa_device_keep_units(uint8_t drop_now);
void nardoa_device_drop_units();
int nardoa_device_unit_info(hwnd owner, int index, int row);
void nardoa_device_close(int row);
void nardoa_device_reset(int row);
int nardoa_device_setup(hwnd owner, int row);
int nardoa_device_edit_param(hwnd owner, int param);
void nardoa_device_request(int row);
void nardoa_device_collect(int row);
void nardoa_read_block_params();
void nardoa_device_block_capture(hwnd owner);
void nardoa_device_disconnect(int row);
void* nardoa_device_create_offline(int variant);
int32_t nardoa_device_reconnect(converter_row* table, int row, hwnd progress, int product_id);
void nardoa_device_load_settings();
void nardoa_device_save_settings();

// USB Frell (type 24)
int usbfrell_device_count_units();
int usbfrell_device_enum_step(int16_t* progress, int32_t* count);
int usbfrell_device_unit_serial(int index, char* out, int size);
int usbfrell_device_unit_variant(int index, char* out, int size);
int usbfrell_device_variant_name(int variant, char* out);
int usbfrell_device_open_unit(int index, int row, int drop_rest);
void usbfrell_device_keep_units(uint8_t drop_now);
void usbfrell_device_drop_units();
int usbfrell_device_unit_info(hwnd owner, int index, int row);
void usbfrell_device_close(int row);
void usbfrell_device_reset(int row);
int usbfrell_device_setup(hwnd owner, int row);
int usbfrell_device_edit_param(hwnd owner, int param);
void usbfrell_device_request(int row);
void usbfrell_device_update_units();
void usbfrell_device_disconnect(int row);
void* usbfrell_device_create_offline(int variant);
int32_t usbfrell_device_reconnect(converter_row* table, int row, hwnd progress, int product_id);
void usbfrell_device_load_settings();
void usbfrell_device_save_settings();

// Zibel probes (type 25): the variant text has no size (256 characters)
// and an offline row needs no variant.
int zibel_device_count_units();
int zibel_device_enum_step(int16_t* progress, int32_t* count);
int zibel_device_unit_serial(int index, char* out, int size);
int zibel_device_unit_variant(int index, char* out);
int zibel_device_variant_name(int variant, char* out);
int zibel_device_open_unit(int index, int row, int drop_rest);
void zibel_device_keep_units(uint8_t drop_now);
void zibel_device_drop_units();
int zibel_device_unit_info(hwnd owner, int index, int row);
void zibel_device_close(int row);
void zibel_device_reset(int row);
int zibel_device_setup(hwnd owner, int row);
int zibel_device_edit_param(hwnd owner, int param);
void zibel_device_request(int row);
void zibel_device_update_units();
void zibel_device_disconnect(int row);
void* zibel_device_create_offline();
int32_t zibel_device_reconnect(converter_row* table, int row, hwnd progress, int product_id);
void zibel_device_load_settings();
void zibel_device_save_settings();

// Sennet family (type 26). The request takes an in/out stop flag (while it
// is set the request starts no new conversion and clears it) and a skip
// flag (set: return at once).
int sennet_device_count_units();
int sennet_device_enum_step(int16_t* progress, int32_t* count);
int sennet_device_unit_serial(int index, char* out, int size);
int sennet_device_unit_variant(int index, char* out, int size);
int sennet_device_variant_name(int variant, char* out);
int sennet_device_open_unit(int index, int row, int drop_rest);
void sennet_device_keep_units(uint8_t drop_now);
void sennet_device_drop_units();
int sennet_device_unit_info(hwnd owner, int index, int row);
void sennet_device_close(int row);
void sennet_device_reset(int row);
int sennet_device_setup(hwnd owner, int row);
int sennet_device_edit_param(hwnd owner, int param);
void sennet_device_request(int row, int* stop, int skip);
void sennet_device_collect(int row);
void sennet_device_disconnect(int row);
void* sennet_device_create_offline(int variant);
int32_t sennet_device_reconnect(converter_row* table, int row, hwnd progress, int product_id);
void sennet_device_load_settings();
void sennet_device_save_settings();

// USB Corvo over USB and over Ethernet (types 27, 28)
int usbcorvo_device_count_units();
int usbcorvo_device_unit_serial(int index, char* out, int size);
int usbcorvo_device_unit_variant(int index, char* out, int size);
int usbcorvo_device_variant_name(int variant, char* out);
int usbcorvo_device_open_unit(int index, int row, int drop_rest);
int usbcorvo_device_open_ethernet(int index, int row, int flag);
int usbcorvo_device_list_ethernet(ethernet_unit_list* list);
int usbcorvo_device_add_ethernet(const char* address, int listening_port, ethernet_unit_list* list);
void usbcorvo_device_keep_units(uint8_t drop_now);
void usbcorvo_device_drop_units();
int usbcorvo_device_unit_info(hwnd owner, int index, int row);
void usbcorvo_device_close(int row);
void usbcorvo_device_reset(int row);
int usbcorvo_device_setup(hwnd owner, int row);
int usbcorvo_device_edit_param(hwnd owner, int param);
void usbcorvo_device_request(int row);
void usbcorvo_device_disconnect(int row);
void* usbcorvo_device_create_offline(int variant);
int32_t usbcorvo_device_reconnect(converter_row* table, int row, hwnd progress, int product_id);
void usbcorvo_device_load_settings();
void usbcorvo_device_save_settings();

// USB Ebbla (type 29)
int usbebbla_device_count_units();
int usbebbla_device_enum_step(int16_t* progress, int32_t* count);
int usbebbla_device_unit_serial(int index, char* out, int size);
int usbebbla_device_unit_variant(int index, char* out, int size);
int usbebbla_device_variant_name(int variant, char* out);
int usbebbla_device_open_unit(int index, int row, int drop_rest);
void usbebbla_device_keep_units(uint8_t drop_now);
void usbebbla_device_drop_units();
int usbebbla_device_unit_info(hwnd owner, int index, int row);
void usbebbla_device_close(int row);
void usbebbla_device_reset(int row);
int usbebbla_device_setup(hwnd owner, int row);
int usbebbla_device_edit_param(hwnd owner, int param);
void usbebbla_device_request(int row);
void usbebbla_device_collect(int row);
void usbebbla_read_single_values(int row);
void usbebbla_collect_quick(int row);
void usbebbla_device_block_capture(hwnd owner);
void usbebbla_device_update_units();
void usbebbla_device_disconnect(int row);
void* usbebbla_device_create_offline(int variant);
int32_t usbebbla_device_reconnect(converter_row* table, int row, hwnd progress, int product_id);
void usbebbla_device_load_settings();
void usbebbla_device_save_settings();

// Wolde over USB and over Ethernet (types 30, 31)
int wolde_device_count_units();
int wolde_device_unit_serial(int index, char* out, int size);
int wolde_device_unit_variant(int index, char* out, int size);
int wolde_device_variant_name(int variant, char* out);
int wolde_device_open_unit(int index, int row, int drop_rest);
int wolde_device_open_ethernet(int index, int row, int flag);
int wolde_device_list_ethernet(ethernet_unit_list* list);
int wolde_device_add_ethernet(const char* address, int listening_port, ethernet_unit_list* list);
void wolde_device_keep_units(uint8_t drop_now);
void wolde_device_drop_units();
int wolde_device_unit_info(hwnd owner, int index, int row);
void wolde_device_close(int row);
void wolde_device_reset(int row);
int wolde_device_setup(hwnd owner, int row);
int wolde_device_edit_param(hwnd owner, int param);
void wolde_device_request(int row);
void wolde_device_disconnect(int row);
void* wolde_device_create_offline(int variant);
int32_t wolde_device_reconnect(converter_row* table, int row, hwnd progress, int product_id);
void wolde_device_load_settings();
void wolde_device_save_settings();

}  // extern "C"
