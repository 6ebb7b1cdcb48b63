#include "app/views/print.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "app/core/datafile.h"
#include "app/core/dates.h"
#include "app/core/dlgfields.h"
#include "app/core/lang.h"
#include "app/core/prefs.h"
#include "app/core/recording.h"
#include "app/core/userdir.h"
#include "platform/gdi/printer.h"
#include "platform/profile/profile.h"
#include "platform/project_constants.h"
#include "platform/trace/trace.h"
#include "platform/ui/dialog.h"

namespace gdi = platform::gdi;
namespace ui = platform::ui;
namespace pc = platform::constants;

namespace {

constexpr int setup_template = 2027, abort_template = 2028, properties_template = 2110;
constexpr int item_properties = 101, item_printers = 102, item_copies = 103, item_help = 900;
constexpr int item_portrait = 101, item_landscape = 102;
constexpr int help_topic = 38;
constexpr int document_name_text = 26;
constexpr size_t device_size = 80, driver_size = 20, port_size = 80;  // with the NUL
constexpr size_t device_list_limit = 500, entry_limit = 500, footer_size = 320;

struct print_module {
  std::string device, driver, port;
  std::optional<gdi::printer_settings> held;  // made for held->device
  int copies = 1;
  bool landscape = false;
  bool properties_confirmed = false;  // the driver's dialog was confirmed in this printer dialog
  gdi::print_job job;
  bool running = false, aborted = false;
  hwnd abort_dialog = nullptr;
  hwnd owner = nullptr;
  std::string last_output;
  int last_pages = 0;
};

print_module P;

// Copies into a field of `size` characters with its NUL.
std::string bounded(const std::string& s, size_t size) { return s.substr(0, size - 1); }

bool starts_with_nocase(const std::string& s, const std::string& prefix) {
  if (prefix.size() > s.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(uint8_t(s[i])) != std::tolower(uint8_t(prefix[i]))) return false;
  return true;
}

gdi::font print_font(int height) {
  gdi::font f;
  f.height = height;
  f.weight = gdi::fw_normal;
  f.out_precision = 7;   // TrueType only
  f.clip_precision = 48;
  f.pitch_and_family = 32;  // Swiss
  return f;
}

void take_selection(hwnd dlg) {
  const int sel = ui::list_selection(dlg, item_printers);
  if (sel < 0) return;
  P.device = bounded(ui::list_text(dlg, item_printers, sel), device_size);
}

intptr_t properties_dlgproc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  switch (msg) {
    case ui::msg_initdialog:
      ui::check_radio_button(dlg, item_portrait, item_landscape,
                             P.held && P.held->orientation == gdi::orientation_landscape ? item_landscape
                                                                                         : item_portrait);
      return 1;
    case ui::msg_command:
      if (ui::loword(wp) == 1) {
        if (P.held)
          P.held->orientation = ui::button_state(dlg, item_landscape) ? gdi::orientation_landscape
                                                                       : gdi::orientation_portrait;
        ui::end_dialog(dlg, 1);
      } else if (ui::loword(wp) == 2) {
        ui::end_dialog(dlg, 0);
      }
      return 1;
    default: return 0;
  }
}

// Ends a job that cannot go on: owner back, abort dialog gone, nothing
// left in the spool folder.
void end_job(hwnd owner) {
  if (!P.aborted) {
    if (owner) ui::enable_window(owner, true);
    if (P.abort_dialog) ui::destroy_window(P.abort_dialog);
  }
  P.abort_dialog = nullptr;
  P.running = false;
}

// Serves the abort dialog between pages: a Cancel there stops the job.
void serve_abort_dialog() {
  ui::message m;
  for (int n = 0; n < 100 && !P.aborted && ui::peek_message(m, true); ++n) {
    ui::translate_message(m);
    ui::dispatch_message(m);
  }
}

}  // namespace

void print_init() {}

void print_default_printer() {
  const std::string value = platform::profile::read_system_string_limited("devices", P.device, "", entry_limit);
  const size_t comma = value.find(',');
  if (comma == std::string::npos) return;
  P.driver = bounded(value.substr(0, comma), driver_size);
  P.port = bounded(value.substr(comma + 1), port_size);
}

bool print_document_properties(hwnd owner, bool show) {
  if (P.held && P.held->device != P.device) P.held.reset();
  if (P.held && !show) return true;
  gdi::printer_settings defaults;
  if (!gdi::printer_defaults(P.device, defaults)) return false;
  P.held = defaults;
  if (P.landscape) P.held->orientation = gdi::orientation_landscape;
  if (!show) return true;
  return lang_dialog_box(owner, properties_dlgproc, properties_template) == 1;
}

intptr_t print_setup_dlgproc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  switch (msg) {
    case ui::msg_initdialog: {
      ui::list_reset(dlg, item_printers);
      size_t used = 0;
      for (const std::string& name : platform::profile::system_section_keys("devices")) {
        used += name.size() + 1;
        if (used > device_list_limit) break;
        ui::list_add(dlg, item_printers, name);
      }
      const std::string def = platform::profile::read_system_string_limited("windows", "device", "", entry_limit);
      const std::string name = def.substr(0, def.find(','));
      int sel = 0;
      for (int i = 0; i < ui::list_count(dlg, item_printers); ++i)
        if (starts_with_nocase(ui::list_text(dlg, item_printers, i), name)) {
          sel = i;
          break;
        }
      ui::list_select(dlg, item_printers, sel);
      dlg_set_int(dlg, item_copies, P.copies);
      P.properties_confirmed = false;
      return 1;
    }
    case ui::msg_command:
      switch (ui::loword(wp)) {
        case 1:
          if (ui::list_selection(dlg, item_printers) >= 0) {
            take_selection(dlg);
            print_default_printer();
            print_document_properties(dlg, false);
            int copies = 1;
            dlg_get_int_clamped(copies, dlg, item_copies, 1, 100);
            P.copies = copies;
          }
          ui::end_dialog(dlg, 1);
          return 1;
        case item_properties:
          if (ui::list_selection(dlg, item_printers) >= 0) {
            take_selection(dlg);
            print_default_printer();
            if (print_document_properties(dlg, true)) P.properties_confirmed = true;
          }
          return 1;
        case 2: ui::end_dialog(dlg, 0); return 1;
        case item_help: help_show_topic(dlg, help_topic); return 1;
        default: return 0;
      }
    default: return 0;
  }
}

intptr_t print_abort_dlgproc(hwnd dlg, uint32_t msg, ui::wparam, ui::lparam) {
  switch (msg) {
    case ui::msg_initdialog: return 1;
    case ui::msg_command:
      P.aborted = true;
      if (P.owner) ui::enable_window(P.owner, true);
      ui::destroy_window(dlg);
      P.abort_dialog = nullptr;
      return 1;
    default: return 0;
  }
}

draw_target* print_start(hwnd owner, bool landscape) {
  P.landscape = landscape;
  P.owner = owner;
  const intptr_t ok = lang_dialog_box(owner, print_setup_dlgproc, setup_template);
  P.running = ok == 1;
  if (!P.running) return nullptr;
  if (P.held) {
    P.held->copies = P.copies;
    // Every job sets its own orientation; a choice just made in the
    // printer's own dialog stands for this job.
    if (!P.properties_confirmed)
      P.held->orientation = landscape ? gdi::orientation_landscape : gdi::orientation_portrait;
  }
  gdi::printer_settings settings;
  if (!gdi::printer_defaults(P.device, settings)) {
    P.running = false;
    platform::trace::linef("print: no printer \"%s\"", P.device.c_str());
    ui::message_box(owner, "Printer not found\n" + P.device, lang_text(23), ui::mb_ok | ui::mb_iconwarning);
    return nullptr;
  }
  if (P.held) settings = *P.held;
  if (owner) ui::enable_window(owner, false);
  P.aborted = false;
  P.abort_dialog = lang_create_dialog(owner, print_abort_dlgproc, abort_template);
  const std::string spool = userdir_path(pc::company_folder, pc::application_id) + "spool";
  if (!P.job.start(spool, lang_text(document_name_text), settings)) {
    end_job(owner);
    ui::message_box(owner, "Unable to start the print job on " + P.device, lang_text(23),
                    ui::mb_ok | ui::mb_iconwarning);
    return nullptr;
  }
  return P.job.context();
}

void print_page_begin() {
  if (!P.running) return;
  if (!P.job.page_begin()) P.running = false;
}

void print_page_end() {
  if (!P.running) return;
  if (draw_target* t = P.job.context()) print_page_footer(*t);
  if (!P.job.page_end()) P.running = false;
  serve_abort_dialog();
  if (P.aborted) P.running = false;
}

void print_end(hwnd owner) {
  if (P.running) {
    if (P.job.end()) {
      P.last_output = P.job.output();
      P.last_pages = P.job.pages();
    } else {
      ui::message_box(owner, "Unable to write file", lang_text(46), ui::mb_ok | ui::mb_iconwarning);
    }
  }
  P.job.abandon();
  end_job(owner);
}

void print_page_footer(draw_target& printer) {
  const gdi::device_caps& c = printer.caps();
  char line[footer_size];
  if (!prefs.user_name.empty()) {
    std::snprintf(line, sizeof line, "%s", prefs.user_name.c_str());
  } else {
    const unsigned v = pc::application_version;
    std::snprintf(line, sizeof line, "Tarvel for Windows R%u.%02u.%u  Vesk Technology", v / 1000, (v / 10) % 100,
                  v % 10);
  }
  const uint32_t old_align = printer.set_text_align(gdi::ta_center | gdi::ta_bottom);
  gdi::font old = printer.select_font(print_font(c.logpixels_y / 8));
  printer.text_out(c.horz_res / 2, c.vert_res, line);
  printer.select_font(print_font(c.logpixels_y / 6));
  recording_summary_record r{};
  recording_summary(r);
  char date[40], time[40];
  date_text(r.start_day, date, sizeof date);
  time_of_day_text(uint32_t(r.start_time), time, sizeof time);
  std::snprintf(line, sizeof line, "%s  %s  %s", current_file_name(), date, time);
  printer.text_out(c.horz_res / 2, c.vert_res - c.logpixels_y / 6, line);
  printer.select_font(old);
  printer.set_text_align(old_align);
}

print_state_view print_state() {
  print_state_view v;
  v.device = P.device;
  v.driver = P.driver;
  v.port = P.port;
  v.copies = P.copies;
  v.settings_held = P.held.has_value();
  v.held_orientation = P.held ? P.held->orientation : 0;
  v.last_output = P.last_output;
  v.last_pages = P.last_pages;
  v.job_running = P.running;
  v.abort_dialog = P.abort_dialog;
  return v;
}

void print_reset() {
  P.job.abandon();
  P.device.clear();
  P.driver.clear();
  P.port.clear();
  P.held.reset();
  P.copies = 1;
  P.running = P.aborted = false;
  P.abort_dialog = nullptr;
  P.last_output.clear();
  P.last_pages = 0;
}

print_page_layout print_page_frame(draw_target& printer, const std::string& title) {
  draw_select_dc(&printer);
  print_page_layout page;
  const int hres = printer.caps().horz_res, vres = printer.caps().vert_res;
  {
    auto lock = datafile_lock();
    page.notes.assign(datafile_hdr.notes, strnlen(datafile_hdr.notes, sizeof datafile_hdr.notes));
  }
  draw_select_font(false);
  int notes_width = 0, notes_height = 0;
  draw_wrap_measure(page.notes.c_str(), notes_width, notes_height);
  page.line_height = draw_text_extent(printer, "A");
  draw_restore();
  const int mv = vres / 12, mh = hres / 12;
  page.area = platform::gdi::rect{mh, mv, hres - mh, vres - mv - notes_height};
  page.centre_x = hres / 2;
  draw_select_font(true);
  const uint32_t align = printer.set_text_align(platform::gdi::ta_center | platform::gdi::ta_bottom);
  printer.text_out(page.centre_x, mv, title);
  printer.set_text_align(align);
  draw_restore();
  return page;
}

void print_page_notes(draw_target& printer, const print_page_layout& page) {
  const uint32_t align = printer.set_text_align(platform::gdi::ta_center | platform::gdi::ta_top);
  draw_wrap_text(page.centre_x, page.area.bottom + 2 * page.line_height, page.notes.c_str());
  printer.set_text_align(align);
}
