// Dialog field helpers: every dialog reads and writes its number fields and
// fills its drop-down lists through these, so limits are checked the same
// way everywhere, decimal numbers use the user's decimal separator
// (prefs.decimal_separator) and lists are filled from language texts by
// number. Fields are read as texts of at most 79 characters; list texts are
// language texts of at most 79 characters.
#pragma once
#include <cstdint>

#include "app/core/ui_types.h"

// Reads the field as a whole number, signed when `low` is negative, else
// unsigned (and compared unsigned). No number: false, `out` untouched.
// Otherwise `out` gets the value clamped to low..high (a value below low
// gives low first, even when low > high) and the result is true.
bool dlg_get_int_clamped(int& out, hwnd dlg, int item, int low, int high);
// Reads a signed decimal integer (no digits give 0). Below low: out = low,
// false; above high: out = high, false; else out = value, true.
bool dlg_get_long_checked(int32_t& out, hwnd dlg, int item, int32_t low, int32_t high);
// Reads a decimal number written with the user's separator (no number gives
// 0). With high <= low any value is accepted, else low <= value <= high.
// Accepted: out = value, true; else out untouched, false.
bool dlg_get_float_checked(float& out, hwnd dlg, int item, float low, float high);

void dlg_set_int(hwnd dlg, int item, int value);       // "%d"
void dlg_set_long(hwnd dlg, int item, int32_t value);  // "%ld"
// The value with `decimals` decimals and the user's separator.
void dlg_set_float(hwnd dlg, int item, double value, int decimals);

// Each fill empties the list first. The results are list indexes, or the
// list's error value (-1) when the selection is outside the list.

// Texts first_id .. last_id (none when last_id < first_id); selects `selection`.
int combo_fill_string_range(hwnd dlg, int item, int first_id, int last_id, int selection);
// Texts last_id down to first_id; selects `selection`.
int combo_fill_string_range_desc(hwnd dlg, int item, int first_id, int last_id, int selection);
// The numbers first .. last with "%d"; selects `selection`.
int combo_fill_numbers(hwnd dlg, int item, int first, int last, int selection);
// The texts of ids[0 .. count-1]. With values: selects the last entry whose
// value equals `current` (entry 0 when none does) and gives its value.
// Without: selects index `current` and gives `current`.
int combo_fill_string_list(hwnd dlg, int item, const int* ids, const int* values, int count,
                           int current);
// The texts of ids[0 .. count-1], then of ids[count + skip_start .. count +
// skip_end]: positions count .. count + skip_start - 1 of the id list are
// left out. `selection` is a position in the id list; gives the list's
// answer to the selection (-1 when nothing was selected).
int combo_fill_string_list_gap(hwnd dlg, int item, const int* ids, int count, int skip_start,
                               int skip_end, int selection);
// The selected index, plus `offset` when it is `split` or more; -1 when
// nothing is selected.
int combo_get_sel_offset(hwnd dlg, int item, int split, int offset);

// Fills the text for `value` into `out` (room for `size` bytes).
using combo_text_callback = void (*)(char* out, int size, unsigned value);
// One entry per value first .. last (unsigned) with the callback's text.
int combo_fill_by_callback(hwnd dlg, combo_text_callback callback, int item, unsigned first,
                           unsigned last, int selection);

int combo_set_sel(hwnd dlg, int item, int index);
int combo_set_sel_hwnd(hwnd list, int index);
int combo_get_sel(hwnd dlg, int item);
int combo_get_sel_hwnd(hwnd list);
