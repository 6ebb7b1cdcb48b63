#include "app/bindings/enumerated/corvo_logger.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "app/bindings/classic/corvo_channels.h"
#include "app/bindings/classic/serial_binding.h"
#include "app/core/dialogs.h"
#include "app/core/frame.h"
#include "app/core/lang.h"
#include "app/core/params.h"
#include "app/core/profile_helpers.h"
#include "platform/trace/trace.h"
#include "platform/ui/dialog.h"
#include "platform/ui/ui.h"

namespace ui = platform::ui;
namespace sb = serial_binding;
namespace cc = corvo_channels;

namespace corvo_logger {

// ---- the table of differences ----

// The driver's entries in binding order.
enum entry : size_t { e_info, e_open, e_open_ip, e_enumerate, e_close, e_ip_details, e_set_channel, e_get_value,
                      e_set_mains };

namespace {

// The Wolde data types 1 to 3 are currents, 4 a voltage; every reading is
// stored as thousandths.
param_range wolde_range(int data_type) {
  return data_type == 4 ? sb::make_range("mV", 7, 1, 0, 1000000) : sb::make_range("A", 7, 1, 0, 1000000);
}
double wolde_value(int, int32_t reading) { return double(reading) / 1000.0; }

const cc::channel_form wolde_form{1591, 613, 4, false, wolde_range};

}  // namespace

struct logger_model {
  int32_t usb_type, ethernet_type;
  const char* driver_file;
  const char* min_version;
  const char* entries[9];
  const char* usb_text;  // unit-information line 3 of a unit on USB
  const char* ethernet_text;
  int usb_name_id, ethernet_name_id;
  int product_id;  // that the reconnect procedure answers
  int channels;
  // Set channel takes the wire count and get value the filter flag; the
  // settings keep "FilterEnable".
  bool wires_and_filter;
  const cc::channel_form* form;
  double (*value)(int data_type, int32_t reading);
  int list_title_id;  // 0: the template's
  reconnect_procedure reconnect;
};

const logger_model corvo_model{
    27, 28, "UsbCorvo.dll", "1, 0, 0, 4",
    {"UsbCorvoGetUnitInfo", "UsbCorvoOpenUnit", "UsbCorvoOpenUnitViaIp", "UsbCorvoEnumerate", "UsbCorvoCloseUnit",
     "UsbCorvoIpDetails", "UsbCorvoSetChannel", "UsbCorvoGetValue", "UsbCorvoSetMains"},
    "CORVO (USB)", "CORVO (Ethernet)", 1104, 1105, 0x1011, 4, true, &cc::corvo_form, cc::corvo_value, 0,
    usbcorvo_device_reconnect};

const logger_model wolde_model{
    30, 31, "Wolde.dll", "1, 0, 0, 0",
    {"WoldeGetUnitInfo", "WoldeOpenUnit", "WoldeOpenUnitViaIp", "WoldeEnumerate", "WoldeCloseUnit", "WoldeIpDetails",
     "WoldeSetChannel", "WoldeGetValue", "WoldeSetMains"},
    // The reconnection answers the Wolde unit's own product id.
    "Wolde (USB)", "Wolde (Ethernet)", 1081, 1091, 0x1015, 3, false, &wolde_form, wolde_value, 1302,
    wolde_device_reconnect};

namespace {

using open_fn = uint32_t (*)(int16_t*, char*);
using open_ip_fn = uint32_t (*)(int16_t*, char*, char*);
using enumerate_fn = uint32_t (*)(char*, uint32_t*, int32_t);
using ip_details_fn = uint32_t (*)(int16_t, int16_t*, char*, uint16_t*, uint16_t*, int32_t);
using corvo_channel_fn = uint32_t (*)(int16_t, int32_t, int32_t, int16_t);
using wolde_channel_fn = uint32_t (*)(int16_t, int32_t, int32_t);
using corvo_value_fn = uint32_t (*)(int16_t, int32_t, int32_t*, int16_t);
using wolde_value_fn = uint32_t (*)(int16_t, int32_t, int32_t*);
using mains_fn = uint32_t (*)(int16_t, int16_t);

constexpr uint32_t status_not_found = 3;
constexpr uint32_t status_no_samples = 37;
// The room of the enumeration text.
constexpr uint32_t enumeration_size = 1000;
// The enumeration's connection kinds: Ethernet only.
constexpr int32_t kinds_ethernet = 2;

void copy_text(char* out, size_t size, const std::string& text) { std::snprintf(out, size, "%s", text.c_str()); }

std::string address_text(const char* ip, int port) {
  char text[40];
  std::snprintf(text, sizeof text, "%s:%d", ip, port & 0xFFFF);
  return text;
}

class logger_frame final : public enumerated::binding {
 public:
  explicit logger_frame(const logger_model& m) : binding(profile_of(m)), m_(m) {}

  const logger_model& model() const { return m_; }

  logger_settings* record(int row) const {
    if (!converter_row_valid(row) || !is_own_type(converter_table[row].type_code)) return nullptr;
    return static_cast<logger_settings*>(converter_table[row].settings);
  }

  // ---- the frame's calls ----
  void* new_settings(int32_t) override { return new logger_settings; }
  void delete_settings(void* s) override { delete static_cast<logger_settings*>(s); }
  void unit_attached(int row) override {
    converter_row& r = converter_table[row];
    if (r.variant != variant_ethernet) return;
    // The unit's address and listening port; a failed read leaves them.
    int16_t enabled = 0;
    char ip[16] = {};
    uint16_t length = sizeof ip;
    uint16_t port = 0;
    if (auto f = entry<ip_details_fn>(e_ip_details)) {
      f(int16_t(r.port), &enabled, ip, &length, &port, 0);
      ip[sizeof ip - 1] = '\0';
      copy_text(r.ip_text, sizeof r.ip_text, ip);
      r.listening_port = port;
    }
  }
  void load_row_settings(int row) override;
  void reset(int row) override;
  void stop_marks(int row) override {
    if (logger_settings* s = record(row)) s->changed = 1;
  }
  reconnect_procedure reconnect_proc() const override { return m_.reconnect; }

  // The open of the next free unit on USB: a status other than "no more
  // units" is a failure (negative handle) that the frame reports.
  uint32_t driver_open(int16_t& handle) override {
    handle = 0;
    auto f = entry<open_fn>(e_open);
    if (!f) return 1;
    int16_t h = 0;
    const uint32_t status = f(&h, nullptr);
    if (status == enumerated::status_ok && h > 0) {
      handle = h;
    } else if (status != enumerated::status_ok && status != status_not_found) {
      handle = -1;
    }
    return status;
  }
  // The drivers have no asynchronous open.
  uint32_t driver_open_async(int16_t& started) override {
    started = 0;
    return enumerated::status_ok;
  }
  uint32_t driver_open_progress(int16_t& handle, int16_t& percent, int16_t& complete) override {
    handle = percent = 0;
    complete = 1;
    return enumerated::status_no_open_running;
  }
  // A closed row's unit, still in contact, has its channels switched off
  // before it is closed.
  void release_row_unit(int row) override {
    const converter_row& r = converter_table[row];
    if (!driver_loaded() || r.port == 0 || r.link_state != link_normal) return;
    const int16_t h = int16_t(r.port);
    for (int c = 1; c <= m_.channels; ++c) set_channel(h, c, 0, 2);
    driver_close(h);
  }

  // ---- the driver's logger calls ----
  uint32_t set_channel(int16_t h, int channel, int data_type, int wires) {
    if (m_.wires_and_filter) {
      auto f = entry<corvo_channel_fn>(e_set_channel);
      return f ? f(h, channel, data_type, int16_t(wires)) : 1;
    }
    auto f = entry<wolde_channel_fn>(e_set_channel);
    return f ? f(h, channel, data_type) : 1;
  }
  uint32_t get_value(int16_t h, int channel, int32_t& value, bool filtered) {
    value = 0;
    if (m_.wires_and_filter) {
      auto f = entry<corvo_value_fn>(e_get_value);
      return f ? f(h, channel, &value, filtered ? 1 : 0) : 1;
    }
    auto f = entry<wolde_value_fn>(e_get_value);
    return f ? f(h, channel, &value) : 1;
  }
  uint32_t set_mains(int16_t h, bool sixty) {
    auto f = entry<mains_fn>(e_set_mains);
    return f ? f(h, sixty ? 1 : 0) : 1;
  }

  // ---- Ethernet ----
  int list_ethernet(ethernet_unit_list* list);
  int add_ethernet(const char* address, int port, ethernet_unit_list* list);
  int open_ethernet(int index, int row, int drop_rest);
  void clear_ethernet() { ethernet_.clear(); }
  int32_t reconnect_row(converter_row* table, int row, int product_id);

 private:
  static enumerated::binding_profile profile_of(const logger_model& m) {
    enumerated::binding_profile p{m.usb_type, m.driver_file, m.min_version,
                                  {std::begin(m.entries), std::end(m.entries)},
                                  {{m.usb_text, variant_usb, m.usb_name_id},
                                   {m.ethernet_text, variant_ethernet, m.ethernet_name_id}},
                                  m.product_id, 0};
    p.ethernet_type_code = m.ethernet_type;
    return p;
  }
  // Opens the unit at "address:port" (with the serial, or the first one
  // there): the handle, 0 when none opened.
  int16_t open_at(const std::string& address, const char* serial) {
    auto f = entry<open_ip_fn>(e_open_ip);
    if (!f) return 0;
    int16_t h = 0;
    std::string at = address;
    std::string wanted = serial ? serial : "";
    const uint32_t status = f(&h, serial ? wanted.data() : nullptr, at.data());
    platform::trace::line(std::string(m_.driver_file) + ": open at " + address + ": status " +
                          std::to_string(status) + ", handle " + std::to_string(h));
    return status == enumerated::status_ok && h > 0 ? h : 0;
  }

  const logger_model& m_;
  std::vector<ethernet_unit> ethernet_;  // what the last listing or adding offered
  struct known_address {
    std::string ip;
    int port;
  };
  std::vector<known_address> known_;  // every address the user added, for the process
};

logger_frame& frame(const logger_model& m) {
  static logger_frame corvo(corvo_model);
  static logger_frame wolde(wolde_model);
  return &m == &wolde_model ? wolde : corvo;
}
logger_frame& corvo() { return frame(corvo_model); }
logger_frame& wolde() { return frame(wolde_model); }

// ---- Ethernet ----

int logger_frame::list_ethernet(ethernet_unit_list* list) {
  ethernet_.clear();
  if (!load_driver()) return 0;
  std::vector<char> text(enumeration_size + 1, '\0');
  uint32_t length = enumeration_size;
  if (auto f = entry<enumerate_fn>(e_enumerate)) f(text.data(), &length, kinds_ethernet);
  if (length == 0) return 1;
  const std::string details(text.data(), strnlen(text.data(), enumeration_size));
  for (size_t pos = 0; pos != std::string::npos;) {
    ethernet_unit u;
    bool ok = false;
    pos = parse_ethernet_entry(details, pos, u, ok);
    if (!ok) continue;
    ethernet_.push_back(u);
    if (list) list->push_back(u);
  }
  return 1;
}

int logger_frame::add_ethernet(const char* address, int port, ethernet_unit_list* list) {
  if (address) {
    auto known = std::find_if(known_.begin(), known_.end(), [&](const known_address& k) { return k.ip == address; });
    if (known != known_.end())
      known->port = port;
    else
      known_.push_back({std::string(address).substr(0, 15), port});
  }
  for (const known_address& k : known_) {
    if (!load_driver()) return 0;
    const int16_t h = open_at(address_text(k.ip.c_str(), k.port), nullptr);
    if (h <= 0) continue;
    ethernet_unit u;
    copy_text(u.serial, sizeof u.serial, info_line(h, 4));
    copy_text(u.ip_text, sizeof u.ip_text, k.ip);
    u.listening_port = uint16_t(k.port);
    u.kind = uint16_t(variant_ethernet);
    driver_close(h);
    ethernet_.push_back(u);
    if (list) list->push_back(u);
  }
  return 1;
}

int logger_frame::open_ethernet(int index, int row, int drop_rest) {
  if (index < 0 || size_t(index) >= ethernet_.size() || !converter_row_valid(row)) return 0;
  if (!load_driver()) return 0;
  const ethernet_unit u = ethernet_[size_t(index)];
  const int16_t h = open_at(address_text(u.ip_text, u.listening_port), u.serial);
  if (h <= 0) return 0;
  append_unit(h, unit_list(), m_.ethernet_type);
  return open_unit(free_unit_count() - 1, row, drop_rest);
}

// The unit of a row that lost it, opened again by its serial (on USB) or
// at its address (over Ethernet).
int32_t logger_frame::reconnect_row(converter_row* table, int row, int product_id) {
  if (product_id != m_.product_id && product_id != -1) return 0;
  if (table == nullptr || row < 0 || row >= converter_rows) return 0;
  if (!load_driver()) return 0;
  converter_row& r = table[row];
  if (!is_own_type(r.type_code)) return 0;
  int16_t h = 0;
  if (r.type_code == m_.ethernet_type) {
    h = open_at(address_text(r.ip_text, r.listening_port), r.serial);
  } else {
    auto f = entry<open_fn>(e_open);
    std::string serial = r.serial;
    if (!f || f(&h, serial.data()) != enumerated::status_ok) h = 0;
  }
  if (h <= 0) return 0;
  r.port = h;
  bool listed = false;
  for (enumerated_unit& u : unit_list())
    if (std::strcmp(u.serial, r.serial) == 0) {
      u.handle = uint16_t(h);
      listed = true;
    }
  // A row that was offline at the load has no entry yet: the reopened unit
  // is kept for it, never reported back with its handle closed.
  if (!listed) {
    append_unit(h, unit_list(), r.type_code);
    unit_list().back().row = row;
    unit_list().back().in_use = 1;
  }
  r.is_open = 1;
  return 1;
}

// ---- settings ----

std::string channel_section(int row, int c) { return sb::channel_section(row, c + 1); }

void load_row(logger_frame& f, int row) {
  logger_settings* s = f.record(row);
  if (!s) return;
  const logger_model& m = f.model();
  s->sixty_hertz = profile_read_bool(sb::unit_section(row).c_str(), "SixtyHertz", false) ? 1 : 0;
  for (int c = 0; c < m.channels; ++c) {
    const std::string sec = channel_section(row, c);
    const char* k = sec.c_str();
    corvo_channel& ch = s->channel[c];
    // An unknown data type reads as off; the wires as the dialog offers them.
    ch.data_type = profile_read_int(k, "DataType", 0);
    if (ch.data_type < 0 || ch.data_type > m.form->max_data_type) ch.data_type = 0;
    ch.param_no = ch.data_type != 0 ? sb::read_param_no(k) : 0;
    ch.filter_enable = m.wires_and_filter && profile_read_bool(k, "FilterEnable", false) ? 1 : 0;
    ch.wires = sb::read_clamped(k, "NoOfWires", 2, 2, 4);
  }
  s->changed = 1;
}

void load_settings(logger_frame& f) {
  f.keep_units(false);
  for (int r = 0; r < converter_rows; ++r) load_row(f, r);
}

void save_settings(logger_frame& f) {
  for (int r = 0; r < converter_rows; ++r) {
    const logger_settings* s = f.record(r);
    if (!s) continue;
    profile_write_bool(sb::unit_section(r).c_str(), "SixtyHertz", s->sixty_hertz != 0);
    for (int c = 0; c < f.model().channels; ++c) {
      const std::string sec = channel_section(r, c);
      const char* k = sec.c_str();
      const corvo_channel& ch = s->channel[c];
      if (!sb::keep_section(k, ch.data_type >= 1)) continue;
      profile_write_int(k, "ParamNo", ch.param_no);
      profile_write_int(k, "DataType", ch.data_type);
      if (f.model().wires_and_filter) profile_write_bool(k, "FilterEnable", ch.filter_enable != 0);
      profile_write_int(k, "NoOfWires", ch.wires);
    }
  }
}

// ---- sampling ----

void request(logger_frame& f, int row) {
  logger_settings* s = f.record(row);
  if (!s) return;
  converter_row& r = converter_table[row];
  const int channels = f.model().channels;
  if (r.link_state != link_normal) {
    s->changed = 1;
    for (int c = 0; c < channels; ++c)
      if (s->channel[c].data_type != 0) param_store_reading(s->channel[c].param_no, READING_DISCONNECTED, 0);
    return;
  }
  if (!f.driver_loaded() || !r.is_open || r.port == 0) return;
  const int16_t h = int16_t(r.port);
  if (s->changed) {
    for (int c = 0; c < channels; ++c) {
      const corvo_channel& ch = s->channel[c];
      if (f.set_channel(h, c + 1, ch.data_type, std::clamp(ch.wires, 2, 4)) == enumerated::status_not_responding) {
        enumerated::mark_row_lost(row);
        return;
      }
    }
    if (f.set_mains(h, s->sixty_hertz != 0) == enumerated::status_not_responding) {
      enumerated::mark_row_lost(row);
      return;
    }
    s->changed = 0;
  }
  for (int c = 0; c < channels; ++c) {
    const corvo_channel& ch = s->channel[c];
    if (ch.data_type == 0) continue;
    int32_t reading = 0;
    const uint32_t status = f.get_value(h, c + 1, reading, ch.filter_enable != 0);
    if (status == status_no_samples) {
      param_store_reading(ch.param_no, READING_INVALID, 0);
    } else if (status == enumerated::status_not_responding) {
      // This channel and every later one with a parameter read invalid.
      for (int k = c; k < channels; ++k)
        if (s->channel[k].param_no != 0) param_store_reading(s->channel[k].param_no, READING_INVALID, 0);
      enumerated::mark_row_lost(row);
      return;
    } else {
      param_store_reading(ch.param_no, float(f.model().value(ch.data_type, reading)), 0);
    }
  }
}

void reset(logger_frame& f, int row) {
  logger_settings* s = f.record(row);
  if (!s) return;
  for (corvo_channel& ch : s->channel) {
    param_delete(ch.param_no);
    ch = {0, 0, 0, 0};
  }
  s->changed = 1;
}

void logger_frame::load_row_settings(int row) { load_row(*this, row); }
void logger_frame::reset(int row) { corvo_logger::reset(*this, row); }

// ---- dialogs ----

corvo_channel work;

int edit_channel(hwnd owner, logger_frame& f, logger_settings& s, int channel) {
  const int ok = sb::edit_on_copy(s.channel[channel], work,
                                  [&] { return cc::channel_dialog(owner, work, channel, *f.model().form); });
  if (ok) s.changed = 1;
  return ok;
}

class channel_list final : public sb::channel_list {
 public:
  explicit channel_list(logger_frame& f) : f_(f) {}
  int count() const override { return f_.model().channels; }
  std::string line(int c) const override {
    const logger_settings* s = f_.record(row);
    if (s && s->channel[c].data_type >= 1) return param_name(s->channel[c].param_no);
    return sb::unused_line("Ch%d unused", c);
  }
  void remove(int c) override {
    if (logger_settings* s = f_.record(row)) {
      sb::drop_param(s->channel[c].param_no);
      s->channel[c].data_type = 0;
      s->changed = 1;
    }
  }
  int edit(hwnd dlg, int c) override {
    logger_settings* s = f_.record(row);
    return s ? edit_channel(dlg, f_, *s, c) : 0;
  }
  void init(hwnd dlg) override {
    if (f_.model().list_title_id) ui::set_window_text(dlg, lang_text(f_.model().list_title_id));
    const logger_settings* s = f_.record(row);
    ui::check_radio_button(dlg, 1901, 1902, s && s->sixty_hertz ? 1902 : 1901);
  }
  void refreshed(hwnd dlg) override {
    const bool ethernet = converter_row_valid(row) && converter_table[row].type_code == f_.model().ethernet_type;
    ui::set_item_text(dlg, 909, ethernet ? "Ethernet" : "USB");
  }
  void confirmed(hwnd dlg) override {
    if (logger_settings* s = f_.record(row)) {
      const int sixty = ui::button_state(dlg, 1902) == 1 ? 1 : 0;
      if (sixty != s->sixty_hertz) s->changed = 1;
      s->sixty_hertz = sixty;
    }
  }

 private:
  logger_frame& f_;
};

int setup(logger_frame& f, hwnd owner, int row) {
  if (!f.record(row)) return 0;
  channel_list list(f);
  return sb::setup_list(owner, row, true, list, 2081, 0);
}

int edit_param(logger_frame& f, hwnd owner, int param) {
  if (param <= 0) return 0;
  int result = 0;
  for (int r = 0; r < converter_rows; ++r)
    if (logger_settings* s = f.record(r))
      for (int c = 0; c < f.model().channels; ++c)
        if (s->channel[c].data_type >= 1 && s->channel[c].param_no == param) result = edit_channel(owner, f, *s, c);
  return result;
}

}  // namespace

enumerated::binding& binding_of(const logger_model& model) { return frame(model); }
logger_settings* record_of(const logger_model& model, int row) { return frame(model).record(row); }
double stored_value(const logger_model& model, int data_type, int32_t reading) {
  return model.value(data_type, reading);
}

size_t parse_ethernet_entry(const std::string& text, size_t pos, ethernet_unit& out, bool& ok) {
  ok = false;
  if (pos >= text.size()) return std::string::npos;
  const size_t comma = text.find(',', pos);
  const size_t end = text.find(']', pos);
  // The entry is bad: the next one starts after its comma.
  auto skip = [&] { return comma == std::string::npos ? std::string::npos : comma + 1; };
  if (text.compare(pos, 3, "IP:") != 0) return skip();
  const size_t open = text.find('[', pos + 3);
  if (open == std::string::npos || end == std::string::npos || open > end || (comma != std::string::npos && comma < end))
    return skip();
  const size_t colon = text.find(':', open + 1);
  if (colon == std::string::npos || colon > end) return skip();
  const std::string serial = text.substr(pos + 3, open - pos - 3);
  const std::string ip = text.substr(open + 1, colon - open - 1);
  size_t digits = colon + 1;
  uint32_t port = 0;
  while (digits < end && text[digits] >= '0' && text[digits] <= '9' && port <= 65535)
    port = port * 10 + uint32_t(text[digits++] - '0');
  const size_t next = end + 1 < text.size() && text[end + 1] == ',' ? end + 2 : end + 1;
  const size_t after = next >= text.size() ? std::string::npos : next;
  if (serial.size() >= sizeof out.serial || ip.empty() || ip.size() >= sizeof out.ip_text || port < 1 ||
      port > 65535)
    return after;
  out = ethernet_unit{};
  copy_text(out.serial, sizeof out.serial, serial);
  copy_text(out.ip_text, sizeof out.ip_text, ip);
  out.listening_port = uint16_t(port);
  out.kind = uint16_t(variant_ethernet);
  ok = true;
  return after;
}

}  // namespace corvo_logger

using namespace corvo_logger;

// ---- the operations of both bindings ----

#define LOGGER_OPERATIONS(model, f)                                                                               \
  int model##_device_count_units() { return f().count_units(); }                                                  \
  int model##_device_unit_serial(int index, char* out, int size) { return f().unit_serial(index, out, size); }   \
  int model##_device_unit_variant(int index, char* out, int size) { return f().unit_variant(index, out, size); } \
  int model##_device_variant_name(int variant, char* out) { return f().variant_name(variant, out); }            \
  int model##_device_open_unit(int index, int row, int drop_rest) { return f().open_unit(index, row, drop_rest); } \
  int model##_device_open_ethernet(int index, int row, int flag) { return f().open_ethernet(index, row, flag); } \
  int model##_device_list_ethernet(ethernet_unit_list* list) { return f().list_ethernet(list); }                \
  int model##_device_add_ethernet(const char* address, int listening_port, ethernet_unit_list* list) {            \
    return f().add_ethernet(address, listening_port, list);                                                      \
  }                                                                                                               \
  void model##_device_keep_units(uint8_t drop_now) {                                                              \
    if (drop_now) f().clear_ethernet();                                                                           \
    f().keep_units(drop_now != 0);                                                                                \
  }                                                                                                               \
  void model##_device_drop_units() {                                                                              \
    f().clear_ethernet();                                                                                         \
    f().drop_units();                                                                                             \
  }                                                                                                               \
  int model##_device_unit_info(hwnd owner, int index, int row) {                                                 \
    return f().unit_info(owner, index, row);                                                                      \
  }                                                                                                               \
  void model##_device_close(int row) { f().close(row); }                                                          \
  void model##_device_reset(int row) { reset(f(), row); }                                                         \
  int model##_device_setup(hwnd owner, int row) { return setup(f(), owner, row); }                                \
  int model##_device_edit_param(hwnd owner, int param) { return edit_param(f(), owner, param); }                 \
  void model##_device_request(int row) { request(f(), row); }                                                     \
  void model##_device_disconnect(int row) { f().disconnect(row); }                                                \
  void* model##_device_create_offline(int variant) { return f().create_offline(variant); }                       \
  int32_t model##_device_reconnect(converter_row* table, int row, hwnd, int product_id) {                         \
    return f().reconnect_row(table, row, product_id);                                                             \
  }                                                                                                               \
  void model##_device_load_settings() { load_settings(f()); }                                                     \
  void model##_device_save_settings() { save_settings(f()); }

LOGGER_OPERATIONS(usbcorvo, corvo)
LOGGER_OPERATIONS(wolde, wolde)
