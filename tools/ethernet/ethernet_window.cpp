/*
 * Runs one dialog over the units held by the driver bindings. Choosing a type sends msg_list_type,
 * which closes all held units, opens that type's units and gives a row to each one that can be
 * read. Selecting a row copies its cells into the edit fields; Save turns the row back into a unit
 * number, writes the fields through the driver and reads the unit again for the row's new cells.
 * The handlers share one static state, whose bindings exist from msg_initdialog to msg_destroy.
 * Much of the work goes through the window's own messages, so a step can be repeated by sending
 * its message.
 */
#include "tools/ethernet/ethernet_window.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/trace/trace.h"
#include "platform/ui/dialog.h"
#include "platform/ui/paint.h"
#include "tools/ethernet/device_types.h"

// The program's resource text, built in (tarvel_embed_data).
extern "C" const unsigned char ethernet_resources[];
extern "C" const uint32_t ethernet_resources_size;

namespace ui = platform::ui;

namespace ethernet {

namespace {

// The window's state: the bindings while the window lives, and for each
// row of the list the held unit it shows (a unit whose settings cannot be
// read has no row, so the two counts may differ).
struct window_state {
  // Null before msg_initdialog and after msg_destroy; text() then gives an empty string.
  std::unique_ptr<DeviceTypeList> types;
  // Indexed by list row, giving the unit number counted across the bindings. With three units held
  // and unit 0 unreadable it is {1, 2}, so row 0 names unit 1.
  std::vector<int> row_unit;
};
window_state& state() {
  static window_state s;
  return s;
}

std::string text(int id) { return state().types ? state().types->Text(id) : std::string(); }

// Each row as the list shows it, also on standard output, so that a run
// without a screen shows what a person would read.
void show_row(int row, const row_details& d) {
  std::printf("row %d: %s  %s  %u  %s  %s\n", row, d.serial.c_str(), d.address.c_str(), unsigned(d.port),
              text(d.enabled ? 201 : 200).c_str(), d.mac_address.c_str());
  // Standard output may be buffered when it is not a terminal; the flush makes the row readable at
  // once.
  std::fflush(stdout);
}

// Fills columns 1 to 4 only: the serial in column 0 is set when the row is inserted, and a save
// does not change it.
void set_row_cells(ui::hwnd w, int row, const row_details& d) {
  ui::listview_set_cell(w, id_units, row, 1, d.address);
  ui::listview_set_cell(w, id_units, row, 2, std::to_string(d.port));
  ui::listview_set_cell(w, id_units, row, 3, text(d.enabled ? 201 : 200));
  ui::listview_set_cell(w, id_units, row, 4, d.mac_address);
  show_row(row, d);
}

// One row for every held unit whose settings can be read.
void list_units(ui::hwnd w) {
  window_state& s = state();
  ui::listview_clear(w, id_units);
  // Emptied together with the list, since a row number is only meaningful while both describe the
  // same rows.
  s.row_unit.clear();
  if (!s.types) return;
  const int held = s.types->RowCount();
  for (int unit = 0; unit < held; ++unit) {
    row_details d;
    // The skipped unit stays held and keeps its number, so the units after it are still addressed
    // correctly.
    if (!s.types->GetRowDetails(unit, d)) continue;
    const int row = ui::listview_insert_row(w, id_units, int(s.row_unit.size()), d.serial);
    s.row_unit.push_back(unit);
    set_row_cells(w, row, d);
  }
  ui::invalidate(ui::dialog_item(w, id_units));
}

// The held unit of the selected row, or -1.
int selected_unit(ui::hwnd w, int* row_out = nullptr) {
  const int row = ui::listview_next_selected(w, id_units, -1);
  if (row < 0 || row >= int(state().row_unit.size())) return -1;
  // Written only when a unit is found; on -1 the caller's value is left alone.
  if (row_out) *row_out = row;
  return state().row_unit[size_t(row)];
}

// The columns: their headings, each as wide as what it shows; what is left
// of the list's width goes to the last.
void setup_columns(ui::hwnd w) {
  ui::hwnd list = ui::dialog_item(w, id_units);
  // Room for a vertical scroll bar is kept free, so that stretching the last column does not run
  // under it.
  const int client = ui::client_rect(list).width() - 4 - ui::detail::scroll_bar_width();
  // Sample texts standing for the widest cell of each column, in column order.
  static const char* const widest[DeviceTypeList::columns] = {"WW000/0000", "255.255.255.255", "65535", "Yes",
                                                              "DD:DD:DD:DD:DD:DD"};
  platform::gdi::dc measure{platform::gdi::screen_caps()};
  measure.select_font(ui::detail::control_font());
  std::vector<int> widths;
  int used = 0;
  for (int c = 0; c < DeviceTypeList::columns; ++c) {
    const int heading = measure.text_extent(text(102 + c)).cx;
    const int cell = measure.text_extent(widest[c]).cx;
    // The wider of heading and sample, plus 12 of padding: a heading of 60 and a sample of 90 give
    // 102.
    widths.push_back(std::max(heading, cell) + 12);
    used += widths.back();
  }
  // With 400 used of 460 the last column gains 60. Columns that already need more than the client
  // width are not shrunk.
  if (used < client) widths.back() += client - used;
  for (int c = 0; c < DeviceTypeList::columns; ++c) ui::listview_add_column(w, id_units, c, text(102 + c), widths[size_t(c)]);
  ui::send_message(w, msg_enable_fields, 0, 0);
}

// Entries are added in the order of Types(), because list_type uses the selection's number as an
// index into it.
void fill_types(ui::hwnd w) {
  if (!state().types) return;
  for (const auto& t : state().types->Types()) ui::list_add(w, id_types, text(t->GetNameStringId()));
}

// The chosen type's units, opened afresh: every held unit is closed first.
void list_type(ui::hwnd w) {
  window_state& s = state();
  ui::listview_clear(w, id_units);
  s.row_unit.clear();
  const int chosen = ui::list_selection(w, id_types);
  if (!s.types || chosen < 0 || chosen >= int(s.types->Types().size())) return;
  // Row numbers count across all bindings, so units left open in another binding would be listed
  // beside the chosen type's.
  s.types->CloseAllUnits();
  if (s.types->Types()[size_t(chosen)]->OpenAllUnits()) list_units(w);
}

void row_selected(ui::hwnd w, int row) {
  const std::string address = ui::listview_cell(w, id_units, row, 1);
  const std::string port = ui::listview_cell(w, id_units, row, 2);
  // Compares with the same text 201 that set_row_cells writes for an enabled unit; the two must
  // stay in step.
  const bool enabled = ui::listview_cell(w, id_units, row, 3) == text(201);
  ui::check_button(w, id_enabled, enabled ? 1 : 0);
  ui::send_message(w, msg_enable_fields, 0, enabled ? 1 : 0);
  uint8_t parts[4];
  if (ParseDottedIp(address, parts)) {
    ui::ip_set_address(w, id_address,
                       uint32_t(parts[0]) << 24 | uint32_t(parts[1]) << 16 | uint32_t(parts[2]) << 8 | parts[3]);
    ui::set_item_text(w, id_port, std::to_string(std::strtoul(port.c_str(), nullptr, 10)));
  }
}

void save(ui::hwnd w) {
  int row = 0;
  const int unit = selected_unit(w, &row);
  if (unit < 0 || ui::ip_is_blank(w, id_address)) return;
  const uint32_t a = ui::ip_address(w, id_address);
  char address[16];
  std::snprintf(address, sizeof address, "%d.%d.%d.%d", int(a >> 24), int((a >> 16) & 255), int((a >> 8) & 255),
                int(a & 255));
  const bool enabled = ui::button_state(w, id_enabled) == 1;
  const std::optional<uint16_t> port = listening_port(w);
  if (!port) {
    platform::trace::line("Ethernet settings: the listening port \"" + ui::item_text(w, id_port) +
                          "\" is not 1 to 65535; nothing saved");
    return;
  }
  if (!state().types->SetRowIpDetails(unit, enabled, address, *port)) {
    platform::trace::line(std::string("Ethernet settings: the unit did not take ") + address + ":" +
                          std::to_string(*port));
    return;
  }
  row_details d;
  // The cells come from the unit's own answer, not from the fields. If this read fails, the row
  // keeps its earlier cells.
  if (state().types->GetRowDetails(unit, d)) set_row_cells(w, row, d);
  ui::invalidate(ui::dialog_item(w, id_units));
}

// Closing a unit renumbers those after it, so the rows are rebuilt through msg_list_held. Sending
// msg_list_type instead would open the closed unit again.
void close_unit(ui::hwnd w) {
  const int unit = selected_unit(w);
  if (unit >= 0 && state().types->CloseRow(unit)) ui::send_message(w, msg_list_held, 0, 0);
}

}  // namespace

// The resources are parsed once, at the first call, and the result, good or bad, is kept until the
// program ends, so the pointer stays valid for the bindings' list. The parser's reason is printed
// that one time, while `error` is set at each failing call that passes it.
const ui::resource_module* resources(std::string* error) {
  static const std::optional<ui::resource_module> module = [] {
    std::string why;
    auto m = ui::parse_resources(
        std::string(reinterpret_cast<const char*>(ethernet_resources), ethernet_resources_size), "Ethernet", &why);
    if (!m) std::fprintf(stderr, "%s\n", why.c_str());
    return m;
  }();
  if (!module && error) *error = "the program's resources do not read";
  return module ? &*module : nullptr;
}

std::optional<uint16_t> listening_port(ui::hwnd w) {
  const std::optional<int64_t> port = ui::item_int(w, id_port, false);
  // The range is checked on the 64-bit value, before the cast: 70000 cut to 16 bits would pass as
  // 4464.
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  return uint16_t(*port);
}

intptr_t window_proc(ui::hwnd w, uint32_t msg, ui::wparam wp, ui::lparam lp) {
  window_state& s = state();
  switch (msg) {
    case ui::msg_initdialog:
      ui::register_common_controls();
      // Must come before msg_setup_columns and msg_fill_types: the headings and type names are
      // read through the bindings' list.
      s.types = std::make_unique<DeviceTypeList>(resources());
      s.row_unit.clear();
      // Done before the window is shown, so that nothing (a ui script's
      // first action either) finds it without its columns and types.
      ui::send_message(w, msg_setup_columns, 0, 0);
      ui::send_message(w, msg_fill_types, 0, 0);
      return 1;
    case msg_setup_columns: setup_columns(w); return 1;
    case msg_fill_types: fill_types(w); return 1;
    case msg_list_type: list_type(w); return 1;
    case msg_row_selected:
      row_selected(w, int(lp));
      ui::invalidate(ui::dialog_item(w, id_units));  // the selection shows
      return 1;
    case msg_list_held: list_units(w); return 1;
    case msg_enable_fields:
      ui::enable_item(w, id_address, lp != 0);
      ui::enable_item(w, id_port, lp != 0);
      return 1;
    case ui::msg_notify: {
      const auto* h = reinterpret_cast<const ui::notify_header*>(lp);
      if (h && h->id == id_units && h->code == ui::lvn_itemchanged && h->item >= 0)
        ui::send_message(w, msg_row_selected, 0, h->item);
      return 1;
    }
    case ui::msg_command:
      switch (ui::loword(wp)) {
        case id_types:
          if (ui::hiword(wp) == ui::cbn_selchange) ui::send_message(w, msg_list_type, 0, 0);
          return 1;
        case id_refresh: ui::send_message(w, msg_list_type, 0, 0); return 1;
        case id_enabled:
          ui::send_message(w, msg_enable_fields, 0, ui::button_state(w, id_enabled) == 1 ? 1 : 0);
          return 1;
        case id_save: save(w); return 1;
        case id_close: close_unit(w); return 1;
        // Posted rather than sent, so the window is destroyed only after this button's command has
        // returned.
        case id_exit: ui::post_message(w, ui::msg_close, 0, 0); return 1;
        default: return 0;
      }
    case ui::msg_close:
      // The window's close command (Exit, or its frame's close box).
      ui::destroy_window(w);
      return 1;
    case ui::msg_destroy:
      // Every binding closes its units and frees its library.
      s.types.reset();
      s.row_unit.clear();
      // Ends the loop in run(), which returns this 0 as the quit code.
      ui::post_quit_message(0);
      return 1;
    default: return 0;
  }
}

int run() {
  std::string error;
  const ui::resource_module* r = resources(&error);
  // Checking for the template first keeps the at() below from failing; in that case `error` is
  // still empty, which selects the message.
  if (!r || !r->dialogs.count(window_id)) {
    std::fprintf(stderr, "Ethernet: %s\n", error.empty() ? "no window template" : error.c_str());
    return 2;
  }
  ui::hwnd w = ui::create_dialog(r->dialogs.at(window_id), nullptr, window_proc);
  if (!w) return 2;
  const ui::rect screen = ui::work_area(), frame = ui::window_rect(w);
  // The work area's own origin is added because it need not start at 0. A frame 600 wide in an
  // area 1920 wide sits 660 from its left edge.
  ui::move_window(w, screen.left + (screen.width() - frame.width()) / 2,
                  screen.top + (screen.height() - frame.height()) / 2, frame.width(), frame.height());
  ui::show_window(w, ui::sw_shownormal);
  ui::update_window(w);
  ui::message m;
  while (ui::get_message(m)) {
    ui::translate_message(m);
    ui::dispatch_message(m);
  }
  return int(m.w);
}

}  // namespace ethernet
