#include "app/core/devices.h"

#include <cstdio>

#include "app/core/calc.h"
#include "app/core/bindings.h"
#include "app/core/helpers.h"
#include "app/core/outside.h"
#include "app/core/recording.h"
#include "app/core/sampling.h"
#include "platform/ui/ui.h"

namespace ui = platform::ui;

bool converter_dialog_busy = false;

namespace {

bool known_type(int type_code) { return type_code >= 1 && type_code <= 31; }

// A classic binding's open; on failure its status dialog shows why.
int open_or_status(int (*open)(int), int (*status)(int), int row) {
  const int opened = open(row);
  if (opened == 0) status(row);
  return opened;
}

void no_function_box(const char* dispatcher) {
  char text[80];
  std::snprintf(text, sizeof text, "No function for USB Ebbla in %s()", dispatcher);
  ui::message_box(nullptr, text, "Tarvel Development", ui::mb_ok | ui::mb_iconwarning);
}

void close_binding(int row, int type_code) {
  switch (type_code) {
    case 1: demo_device_close(row); break;
    case 2: ivrel_device_close(row); break;
    case 3: hulst_device_close(row); break;
    case 4: frell_device_close(row); break;
    case 5: case 9: case 12: case 13: quarn_device_close(row); break;
    case 6: orrin_device_close(row); break;
    case 7: usbtelva_device_close(row); break;
    case 8: case 11: telva_device_close(row); break;
    case 10: morsk_device_close(row); break;
    case 14: case 15: dravo_device_close(row); break;
    case 16: case 17: case 18: pellar_device_close(row); break;
    case 19: socket_device_close(row); break;
    case 20: ebbla_device_close(row); break;
    case 21: corvo_device_close(row); break;
    case 22: nardob_device_close(row); break;
    case 23: nardoa_device_close(row); break;
    case 24: usbfrell_device_close(row); break;
    case 25: zibel_device_close(row); break;
    case 26: sennet_device_close(row); break;
    case 27: case 28: usbcorvo_device_close(row); break;
    case 29: usbebbla_device_close(row); break;
    case 30: case 31: wolde_device_close(row); break;
    default: break;
  }
}

void reset_binding(int row, int type_code) {
  switch (type_code) {
    case 1: demo_device_reset(row); break;
    case 2: ivrel_device_reset(row); break;
    case 3: hulst_device_reset(row); break;
    case 4: frell_device_reset(row); break;
    case 5: case 9: case 12: case 13: quarn_device_reset(row); break;
    case 6: orrin_device_reset(row); break;
    case 7: usbtelva_device_reset(row); break;
    case 8: case 11: telva_device_reset(row); break;
    case 10: morsk_device_reset(row); break;
    case 14: case 15: dravo_device_reset(row); break;
    case 16: case 17: case 18: pellar_device_reset(row); break;
    case 19: socket_device_reset(row); break;
    case 20: ebbla_device_reset(row); break;
    case 21: corvo_device_reset(row); break;
    case 22: nardob_device_reset(row); break;
    case 23: nardoa_device_reset(row); break;
    case 24: usbfrell_device_reset(row); break;
    case 25: zibel_device_reset(row); break;
    case 26: sennet_device_reset(row); break;
    case 27: case 28: usbcorvo_device_reset(row); break;
    case 29: usbebbla_device_reset(row); break;
    case 30: case 31: wolde_device_reset(row); break;
    default: break;
  }
}

void request_binding(int row, int type_code) {
  switch (type_code) {
    case 1: demo_device_request(row); break;
    case 2: ivrel_device_request(row); break;
    case 3: hulst_device_request(row); break;
    case 4: frell_device_request(row); break;
    case 5: case 9: case 12: case 13: quarn_device_request(row); break;
    case 6: orrin_device_request(row); break;
    case 7: usbtelva_device_request(row); break;
    case 8: case 11: telva_device_request(row); break;
    case 10: morsk_device_request(row); break;
    case 14: case 15: dravo_device_request(row); break;
    case 16: case 17: case 18: pellar_device_request(row); break;
    case 19: socket_device_request(row); break;
    case 20: ebbla_device_request(row); break;
    case 21: corvo_device_request(row); break;
    case 22: nardob_device_request(row); break;
    case 23: nardoa_device_request(row); break;
    case 24: usbfrell_device_request(row); break;
    case 25: zibel_device_request(row); break;
    case 26: {
      int stop = 0;
      sennet_device_request(row, &stop, 0);
      break;
    }
    case 27: case 28: usbcorvo_device_request(row); break;
    case 29: usbebbla_device_request(row); break;
    case 30: case 31: wolde_device_request(row); break;
    default: break;
  }
}

void collect_binding(int row, int type_code, int mode, bool recording_runs) {
  switch (type_code) {
    case 1: demo_device_request(row); break;
    case 5: case 9: case 12: case 13: quarn_device_collect(row); break;
    case 8: case 11: telva_device_collect(row); break;
    case 14: case 15: dravo_device_collect(row); break;
    case 20: ebbla_device_collect(row); break;
    case 7: usbtelva_device_collect(row); break;
    case 6:
      if (mode == 2) {
        orrin_device_collect(row);
        if (!recording_runs) orrin_read_single_values(row);
      } else {
        orrin_collect_quick(row);
      }
      break;
    case 29:
      if (mode == 2) {
        usbebbla_device_collect(row);
        if (!recording_runs) usbebbla_read_single_values(row);
      } else {
        usbebbla_collect_quick(row);
      }
      break;
    case 22:
      nardob_device_collect(row);
      if (!recording_runs) nardob_read_block_params();
      break;
    case 23:
      nardoa_device_collect(row);
      if (!recording_runs) nardoa_read_block_params();
      break;
    case 26: {
      // Outside a recording one request; while recording, requests until
      // the binding clears the flag (it starts no new conversion then).
      int stop = recording_runs ? 1 : 0;
      do {
        sennet_device_request(row, &stop, 0);
      } while (stop != 0);
      sennet_device_collect(row);
      break;
    }
    default: break;
  }
}

}  // namespace

// ---- rows ----

int device_open(int row, int type_code, int port) {
  if (!converter_row_valid(row) || !known_type(type_code)) return 0;
  converter_current = row;
  if (converter_row_is(row, type_code, port)) return 1;
  device_close(row);
  converter_row& r = converter_table[row];
  r.type_code = type_code;
  r.port = port;
  r.is_streaming = 0;
  r.status_text[0] = 0;
  switch (type_code) {
    case 1: return demo_device_open(row);
    case 2: return open_or_status(ivrel_device_open, ivrel_device_status, row);
    case 3: return open_or_status(hulst_device_open, hulst_device_status, row);
    case 4: return open_or_status(frell_device_open, frell_device_status, row);
    case 5: case 9: case 12: case 13: return open_or_status(quarn_device_open, quarn_device_status, row);
    case 8: case 11: return open_or_status(telva_device_open, telva_device_status, row);
    case 10: return open_or_status(morsk_device_open, morsk_device_status, row);
    case 14: case 15: return open_or_status(dravo_device_open, dravo_device_status, row);
    case 16: case 17: case 18: return open_or_status(pellar_device_open, pellar_device_status, row);
    case 19: return open_or_status(socket_device_open, socket_device_status, row);
    case 20: return open_or_status(ebbla_device_open, ebbla_device_status, row);
    case 21: return open_or_status(corvo_device_open, corvo_device_status, row);
    case 29: no_function_box("device_open"); return 0;
    default: return 0;  // enumerated units open with device_open_unit
  }
}

void device_status(hwnd, int row) {
  if (!converter_row_valid(row)) return;
  switch (converter_table[row].type_code) {
    case 1: demo_device_status(row); break;
    case 2: ivrel_device_status(row); break;
    case 3: hulst_device_status(row); break;
    case 4: frell_device_status(row); break;
    case 5: case 9: case 12: case 13: quarn_device_status(row); break;
    case 8: case 11: telva_device_status(row); break;
    case 10: morsk_device_status(row); break;
    case 14: case 15: dravo_device_status(row); break;
    case 16: case 17: case 18: pellar_device_status(row); break;
    case 19: socket_device_status(row); break;
    case 20: ebbla_device_status(row); break;
    case 21: corvo_device_status(row); break;
    case 29: no_function_box("device_status"); break;
    default: break;
  }
}

void device_close(int row) {
  if (!converter_row_valid(row)) return;
  converter_row& r = converter_table[row];
  close_binding(row, r.type_code);
  r.type_code = 0;
  r.port = 0;
  r.is_open = 0;
  views_notify(1);
}

void device_close_all() {
  for (int row = 0; row < converter_rows; ++row) {
    converter_row& r = converter_table[row];
    if (r.is_open) device_close(row);
    if (r.settings != nullptr) {
      mem_free(r.settings);
      r.settings = nullptr;
      r.type_code = 0;
      r.is_open = 0;
    }
  }
  converter_count = 0;
}

void device_reset_all() {
  const int count = converter_count_bounded();
  for (int row = 0; row < count; ++row) reset_binding(row, converter_table[row].type_code);
  converter_count = 0;
}

int device_setup(hwnd owner) {
  const int row = converter_current;
  if (!converter_row_valid(row)) return 0;
  switch (converter_table[row].type_code) {
    case 1: return demo_device_setup(owner, row);
    case 2: return ivrel_device_setup(owner, row);
    case 3: return hulst_device_setup(owner, row);
    case 4: return frell_device_setup(owner, row);
    case 5: case 9: case 12: case 13: return quarn_device_setup(owner, row);
    case 6: return orrin_device_setup(owner, row);
    case 7: return usbtelva_device_setup(owner, row);
    case 8: case 11: return telva_device_setup(owner, row);
    case 10: return morsk_device_setup(owner, row);
    case 14: case 15: return dravo_device_setup(owner, row);
    case 16: case 17: case 18: return pellar_device_setup(owner, row);
    case 19: return socket_device_setup(owner, row);
    case 20: return ebbla_device_setup(owner, row);
    case 21: return corvo_device_setup(owner, row);
    case 22: return nardob_device_setup(owner, row);
    case 23: return nardoa_device_setup(owner, row);
    case 24: return usbfrell_device_setup(owner, row);
    case 25: return zibel_device_setup(owner, row);
    case 26: return sennet_device_setup(owner, row);
    case 27: case 28: return usbcorvo_device_setup(owner, row);
    case 29: return usbebbla_device_setup(owner, row);
    case 30: case 31: return wolde_device_setup(owner, row);
    default: return 0;
  }
}

int device_edit_param(hwnd owner, int param) {
  if (converter_dialog_busy) return 0;
  converter_dialog_busy = true;
  // Every binding is asked, in this order, whatever the earlier ones said.
  int result = dravo_device_edit_param(owner, param);
  result |= pellar_device_edit_param(owner, param);
  result |= demo_device_edit_param(owner, param);
  result |= ebbla_device_edit_param(owner, param);
  result |= telva_device_edit_param(owner, param);
  result |= morsk_device_edit_param(owner, param);
  result |= hulst_device_edit_param(owner, param);
  result |= ivrel_device_edit_param(owner, param);
  result |= frell_device_edit_param(owner, param);
  result |= corvo_device_edit_param(owner, param);
  result |= quarn_device_edit_param(owner, param);
  result |= socket_device_edit_param(owner, param);
  result |= calc_edit_param(owner, param);
  result |= nardob_device_edit_param(owner, param);
  result |= nardoa_device_edit_param(owner, param);
  result |= usbfrell_device_edit_param(owner, param);
  result |= sennet_device_edit_param(owner, param);
  result |= zibel_device_edit_param(owner, param);
  result |= orrin_device_edit_param(owner, param);
  result |= usbebbla_device_edit_param(owner, param);
  result |= usbcorvo_device_edit_param(owner, param);
  result |= wolde_device_edit_param(owner, param);
  converter_dialog_busy = false;
  return result;
}

// ---- the per-tick passes ----

void device_request() {
  deverror_window_show();
  // The first converter_count open rows, never beyond row 19.
  int visited = 0;
  for (int row = 0; row < converter_rows && visited < converter_count; ++row) {
    if (!converter_table[row].is_open) continue;
    ++visited;
    request_binding(row, converter_table[row].type_code);
  }
  calc_evaluate_all();
}

void device_collect() {
  const int mode = sampling_mode();
  const bool recording_runs = recording_active();
  const int count = converter_count_bounded();
  for (int row = 0; row < count; ++row)
    if (converter_table[row].is_open) collect_binding(row, converter_table[row].type_code, mode, recording_runs);
  calc_evaluate_all();
}

void device_stop_streaming() {
  const int count = converter_count_bounded();
  for (int row = 0; row < count; ++row) {
    if (!converter_table[row].is_open) continue;
    switch (converter_table[row].type_code) {
      case 5: case 9: case 12: case 13: quarn_device_stop_streaming(row); break;
      case 8: case 11: telva_device_stop_streaming(row); break;
      case 14: case 15: dravo_device_stop_streaming(row); break;
      case 20: ebbla_device_stop_streaming(row); break;
      default: break;
    }
  }
  calc_evaluate_all();
}

void device_block_capture(hwnd owner) {
  // Each binding acts only when row 0 holds one of its types.
  quarn_device_block_capture(owner);
  telva_device_block_capture(owner);
  dravo_device_block_capture(owner);
  pellar_device_block_capture(owner);
  nardob_device_block_capture(owner);
  nardoa_device_block_capture(owner);
  usbtelva_device_block_capture(owner);
  usbebbla_device_block_capture(owner);
  ebbla_device_block_capture(owner);
  orrin_device_block_capture(owner);
  demo_device_block_capture(owner);
}

void device_update_units() {
  usbfrell_device_update_units();
  ivrel_device_update_units();
  zibel_device_update_units();
  hulst_device_update_units();
  frell_device_update_units();
  corvo_device_update_units();
  ebbla_device_update_units();
  usbebbla_device_update_units();
}

// ---- enumerated units ----

int device_count_units(int type_code) {
  switch (type_code) {
    case 6: return orrin_device_count_units();
    case 7: return usbtelva_device_count_units();
    case 22: return nardob_device_count_units();
    case 23: return nardoa_device_count_units();
    case 24: return usbfrell_device_count_units();
    case 25: return zibel_device_count_units();
    case 26: return sennet_device_count_units();
    case 27: return usbcorvo_device_count_units();
    case 29: return usbebbla_device_count_units();
    case 30: return wolde_device_count_units();
    default: return -1;
  }
}

int device_enum_step(int type_code, int16_t* progress, int32_t* count) {
  switch (type_code) {
    case 6: return orrin_device_enum_step(progress, count);
    case 7: return usbtelva_device_enum_step(progress, count);
    case 22: return nardob_device_enum_step(progress, count);
    case 23: return nardoa_device_enum_step(progress, count);
    case 24: return usbfrell_device_enum_step(progress, count);
    case 25: return zibel_device_enum_step(progress, count);
    case 26: return sennet_device_enum_step(progress, count);
    case 29: return usbebbla_device_enum_step(progress, count);
    default: return -1;
  }
}

void device_drop_units(int type_code) {
  switch (type_code) {
    case 6: orrin_device_drop_units(); break;
    case 7: usbtelva_device_drop_units(); break;
    case 22: nardob_device_drop_units(); break;
    case 23: nardoa_device_drop_units(); break;
    case 24: usbfrell_device_drop_units(); break;
    case 25: zibel_device_drop_units(); break;
    case 26: sennet_device_drop_units(); break;
    case 27: usbcorvo_device_drop_units(); break;
    case 29: usbebbla_device_drop_units(); break;
    case 30: wolde_device_drop_units(); break;
    default: break;
  }
}

void device_close_enumerated() {
  for (int row = 0; row < converter_rows; ++row) {
    const int type_code = converter_table[row].type_code;
    if (converter_type_is_enumerated(type_code)) close_binding(row, type_code);
  }
  device_drop_all_units();
}

void device_drop_all_units() {
  nardob_device_drop_units();
  usbfrell_device_drop_units();
  zibel_device_drop_units();
  sennet_device_drop_units();
  usbcorvo_device_drop_units();
  usbebbla_device_drop_units();
  wolde_device_drop_units();
}

namespace {
// An empty text in the caller's buffer, and the failure result.
int empty_text(char* out, int size) {
  if (out != nullptr && size > 0) out[0] = 0;
  return 0;
}
// Copies a binding's text (of at most 256 characters) into the caller's buffer.
void copy_text(char* out, int size, const char* text) {
  if (out != nullptr && size > 0) std::snprintf(out, size_t(size), "%s", text);
}
}  // namespace

int device_unit_serial(int type_code, int index, char* out, int size) {
  switch (type_code) {
    case 6: return orrin_device_unit_serial(index, out, size);
    case 7: return usbtelva_device_unit_serial(index, out, size);
    case 22: return nardob_device_unit_serial(index, out, size);
    case 23: return nardoa_device_unit_serial(index, out, size);
    case 24: return usbfrell_device_unit_serial(index, out, size);
    case 25: return zibel_device_unit_serial(index, out, size);
    case 26: return sennet_device_unit_serial(index, out, size);
    case 27: return usbcorvo_device_unit_serial(index, out, size);
    case 29: return usbebbla_device_unit_serial(index, out, size);
    case 30: return wolde_device_unit_serial(index, out, size);
    default: return empty_text(out, size);
  }
}

int device_open_unit(int type_code, int index, int row, int drop_rest) {
  if (!converter_row_valid(row)) return 0;
  switch (type_code) {
    case 6: return orrin_device_open_unit(index, row, drop_rest);
    case 7: return usbtelva_device_open_unit(index, row, drop_rest);
    case 22: return nardob_device_open_unit(index, row, drop_rest);
    case 23: return nardoa_device_open_unit(index, row, drop_rest);
    case 24: return usbfrell_device_open_unit(index, row, drop_rest);
    case 25: return zibel_device_open_unit(index, row, drop_rest);
    case 26: return sennet_device_open_unit(index, row, drop_rest);
    case 27: return usbcorvo_device_open_unit(index, row, drop_rest);
    case 29: return usbebbla_device_open_unit(index, row, drop_rest);
    case 30: return wolde_device_open_unit(index, row, drop_rest);
    default: return 0;
  }
}

int device_open_unit_drop_rest(int type_code, int index, int row) {
  return device_open_unit(type_code, index, row, 1);
}

int device_open_ethernet(int type_code, int index, int row, int flag) {
  if (!converter_row_valid(row)) return 0;
  switch (type_code) {
    case 28: return usbcorvo_device_open_ethernet(index, row, flag);
    case 31: return wolde_device_open_ethernet(index, row, flag);
    default: return 0;
  }
}

void device_keep_units(int type_code, int drop_now) {
  const uint8_t drop = drop_now != 0 ? 1 : 0;
  switch (type_code) {
    case 6: orrin_device_keep_units(drop); break;
    case 7: usbtelva_device_keep_units(drop); break;
    case 22: nardob_device_keep_units(drop); break;
    case 23: nardoa_device_keep_units(drop); break;
    case 24: usbfrell_device_keep_units(drop); break;
    case 25: zibel_device_keep_units(drop); break;
    case 26: sennet_device_keep_units(drop); break;
    case 27: case 28: usbcorvo_device_keep_units(drop); break;
    case 29: usbebbla_device_keep_units(drop); break;
    case 30: case 31: wolde_device_keep_units(drop); break;
    default: break;
  }
}

void device_unit_info(hwnd owner, int type_code, int index, int row) {
  if (!converter_row_valid(row)) return;
  switch (type_code) {
    case 6: orrin_device_unit_info(owner, index, row); break;
    case 7: usbtelva_device_unit_info(owner, index, row); break;
    case 22: nardob_device_unit_info(owner, index, row); break;
    case 23: nardoa_device_unit_info(owner, index, row); break;
    case 24: usbfrell_device_unit_info(owner, index, row); break;
    case 25: zibel_device_unit_info(owner, index, row); break;
    case 26: sennet_device_unit_info(owner, index, row); break;
    case 27: case 28: usbcorvo_device_unit_info(owner, index, row); break;
    case 29: usbebbla_device_unit_info(owner, index, row); break;
    case 30: case 31: wolde_device_unit_info(owner, index, row); break;
    default: break;
  }
}

int device_unit_variant(int type_code, int index, char* out, int size) {
  switch (type_code) {
    case 6: return orrin_device_unit_variant(index, out, size);
    case 7: return usbtelva_device_unit_variant(index, out, size);
    case 22: return nardob_device_unit_variant(index, out, size);
    case 23: return nardoa_device_unit_variant(index, out, size);
    case 24: return usbfrell_device_unit_variant(index, out, size);
    case 25: {
      // This binding's text has no size: it gets a buffer of its own.
      char text[256] = {};
      const int variant = zibel_device_unit_variant(index, text);
      text[sizeof text - 1] = 0;
      copy_text(out, size, text);
      return variant;
    }
    case 26: return sennet_device_unit_variant(index, out, size);
    case 27: case 28: return usbcorvo_device_unit_variant(index, out, size);
    case 29: return usbebbla_device_unit_variant(index, out, size);
    case 30: case 31: return wolde_device_unit_variant(index, out, size);
    default: return empty_text(out, size);
  }
}

void device_disconnect(int row) {
  if (!converter_row_valid(row)) return;
  switch (converter_table[row].type_code) {
    case 6: orrin_device_disconnect(row); break;
    case 22: nardob_device_disconnect(row); break;
    case 23: nardoa_device_disconnect(row); break;
    case 24: usbfrell_device_disconnect(row); break;
    case 25: zibel_device_disconnect(row); break;
    case 26: sennet_device_disconnect(row); break;
    case 27: case 28: usbcorvo_device_disconnect(row); break;
    case 29: usbebbla_device_disconnect(row); break;
    case 30: case 31: wolde_device_disconnect(row); break;
    default: break;
  }
}

int device_variant_name(int type_code, int variant, char* out, int size) {
  // The bindings write up to 256 characters: they get a buffer of that size.
  char text[256] = {};
  int known = 0;
  switch (type_code) {
    case 6: known = orrin_device_variant_name(variant, text); break;
    case 7: known = usbtelva_device_variant_name(variant, text); break;
    case 22: known = nardob_device_variant_name(variant, text); break;
    case 23: known = nardoa_device_variant_name(variant, text); break;
    case 24: known = usbfrell_device_variant_name(variant, text); break;
    case 25: known = zibel_device_variant_name(variant, text); break;
    case 26: known = sennet_device_variant_name(variant, text); break;
    case 27: case 28: known = usbcorvo_device_variant_name(variant, text); break;
    case 29: known = usbebbla_device_variant_name(variant, text); break;
    case 30: case 31: known = wolde_device_variant_name(variant, text); break;
    default: return empty_text(out, size);
  }
  text[sizeof text - 1] = 0;
  copy_text(out, size, text);
  return known;
}

int device_list_ethernet(int type_code, ethernet_unit_list* list) {
  if (list == nullptr) return 0;
  switch (type_code) {
    case 28: return usbcorvo_device_list_ethernet(list);
    case 31: return wolde_device_list_ethernet(list);
    default: return 0;
  }
}

int device_add_ethernet(int type_code, const char* address, int listening_port, ethernet_unit_list* list) {
  if (list == nullptr) return 0;
  switch (type_code) {
    case 28: return usbcorvo_device_add_ethernet(address, listening_port, list);
    case 31: return wolde_device_add_ethernet(address, listening_port, list);
    default: return 0;
  }
}
