#include "app/bindings/classic/socket.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/core/bindings.h"
#include "app/core/convtable.h"
#include "app/core/dialogs.h"
#include "app/core/frame.h"
#include "app/core/helpers.h"
#include "app/core/lang.h"
#include "app/core/outside.h"
#include "app/core/params.h"
#include "app/core/prefs.h"
#include "app/core/profile_helpers.h"
#include "platform/clock/clock.h"
#include "platform/trace/trace.h"
#include "platform/ui/dialog.h"

namespace ui = platform::ui;
namespace net = platform::net;

namespace {

// The library name the status texts give (the texts users know).
constexpr const char* library_name = "wsock32.dll";
constexpr int protocol_version = 256;  // 1.0

// ---- process-wide state ----

bool library_started = false;
net::udp_socket server_socket;
bool server_bound = false;
// Read by other threads (tests, the status of a run) while the per-tick
// work counts.
std::atomic<uint64_t> server_answered{0}, server_ignored{0};

// The row the status, channel list and channel dialogs work on.
int dialog_row = -1;

// Copies a text into a field of `size` bytes, cut to size - 1.
void copy_text(char* to, size_t size, const char* from) { std::snprintf(to, size, "%s", from); }

int32_t tick_diff(uint32_t a, uint32_t b) { return int32_t(a - b); }

bool is_socket_row(int row) {
  return converter_row_valid(row) && converter_table[row].type_code == socket_type_code &&
         converter_table[row].settings != nullptr;
}

void set_status(int row, const std::string& text) {
  copy_text(converter_table[row].status_text, sizeof converter_table[row].status_text, text.c_str());
}

std::string lang_string(int id) {
  char text[256];
  lang_load_string(text, sizeof text, id);
  return text;
}

// ---- formatting for the server ----

// The parameters offered: the used ones in table order, at most 50.
int offered(int* numbers) { return param_list_used(numbers, socket_max_channels); }

std::string format_value(float value, int number, bool padded) {
  char text[128];
  param_format_value(text, sizeof text, value, number, padded ? 0 : param_format_no_width, 1);
  return text;
}

// A minimum or maximum with '.' as the decimal separator, so that a comma
// separator cannot split the fields of the description.
std::string format_bound(float value, int number, bool padded) {
  std::string text = format_value(value, number, padded);
  if (prefs.decimal_separator != '.')
    std::replace(text.begin(), text.end(), prefs.decimal_separator, '.');
  return text;
}

std::string description(int index, int number, bool padded) {
  const param_range& r = param_display_range(number);
  char head[128];
  std::snprintf(head, sizeof head, "%d,\"%s\",\"%s\",%d,%d,", index, param_name(number), r.units,
                int(r.width), int(r.places));
  return head + format_bound(r.min, number, padded) + "," + format_bound(r.max, number, padded) + "\n";
}

std::string current_values(const int* numbers, int n, bool padded) {
  std::string reply;
  for (int i = 0; i < n; ++i) reply += format_value(param_current_value(numbers[i]), numbers[i], padded) + "\n";
  return reply;
}

// "param N\n" with N of at most 9 digits; -1 for any other text.
int param_request_number(const char* data, size_t size) {
  constexpr size_t head = 6;  // "param "
  if (size < head + 2 || std::memcmp(data, "param ", head) != 0 || data[size - 1] != '\n') return -1;
  const size_t digits = size - head - 1;
  if (digits > 9) return -1;
  int n = 0;
  for (size_t i = head; i < size - 1; ++i) {
    if (data[i] < '0' || data[i] > '9') return -1;
    n = n * 10 + (data[i] - '0');
  }
  return n;
}

bool equals(const char* data, size_t size, const char* text) {
  return size == std::strlen(text) && std::memcmp(data, text, size) == 0;
}

// ---- client helpers ----

// Reads one datagram from the row's server without waiting: datagrams
// from another sender, or longer than the buffer, are dropped and counted
// (a few per call at most, so that a flood cannot hold the caller).
long receive_from_server(socket_settings& s, char* buffer, size_t size) {
  for (int tries = 0; tries < 16; ++tries) {
    net::address from;
    bool truncated = false;
    const long n = s.client.receive_from(buffer, size - 1, from, &truncated);
    if (n < 0) break;
    if (from != s.server_address) {
      ++s.dropped_foreign;
      continue;
    }
    if (truncated) {
      ++s.dropped_unparsed;
      continue;
    }
    buffer[n] = 0;
    return n;
  }
  buffer[0] = 0;
  return -1;
}

// Waits up to the preference Timeout for a datagram of the server that
// `accept` takes, pumping messages between tries.
template <class Accept>
bool wait_reply(socket_settings& s, Accept accept) {
  const uint32_t start = tick_count();
  char buffer[socket_text_max + 1];
  for (;;) {
    const long n = receive_from_server(s, buffer, sizeof buffer);
    if (n >= 0) {
      if (accept(buffer, size_t(n))) return true;
      ++s.dropped_unparsed;
      continue;
    }
    if (tick_diff(tick_count(), start) > prefs.socket_timeout) return false;
    s.client.wait_readable(5);
    if (busy_dialog_poll() != 0) return false;
  }
}

// Splits a description reply into its fields: a field that begins with a
// double quote runs to the next one (the comma after it is skipped); any
// other field ends at the next comma, else at the line end, else at the end.
std::vector<std::string> split_fields(const char* text, size_t size) {
  std::vector<std::string> fields;
  size_t i = 0;
  while (i < size && text[i] != '\n' && fields.size() < 16) {
    std::string f;
    if (text[i] == '"') {
      const size_t start = ++i;
      while (i < size && text[i] != '"') ++i;
      f.assign(text + start, i - start);
      if (i < size) ++i;  // the closing quote
      if (i < size && text[i] == ',') ++i;
    } else {
      const size_t start = i;
      while (i < size && text[i] != ',' && text[i] != '\n') ++i;
      f.assign(text + start, i - start);
      if (i < size && text[i] == ',') ++i;
    }
    fields.push_back(f);
  }
  return fields;
}

std::string trimmed(const std::string& t) {
  size_t a = 0, b = t.size();
  while (a < b && (t[a] == ' ' || t[a] == '\t' || t[a] == '\r')) ++a;
  while (b > a && (t[b - 1] == ' ' || t[b - 1] == '\t' || t[b - 1] == '\r')) --b;
  return t.substr(a, b - a);
}

// A whole decimal number (after blanks), finite.
bool whole_number(const std::string& text, double& out) {
  const std::string t = trimmed(text);
  if (t.empty() || t.size() > 64) return false;
  for (char c : t)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.' || c == 'e' ||
          c == 'E'))
      return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size() || !std::isfinite(v)) return false;
  out = v;
  return true;
}

bool whole_int(const std::string& text, long lo, long hi, long& out) {
  const std::string t = trimmed(text);
  if (t.empty() || t.size() > 11) return false;
  char* end = nullptr;
  const long v = std::strtol(t.c_str(), &end, 10);
  if (end != t.c_str() + t.size()) return false;
  out = std::clamp(v, lo, hi);
  return true;
}

}  // namespace

socket_settings* socket_record(int row) {
  if (!is_socket_row(row)) return nullptr;
  return static_cast<socket_settings*>(converter_table[row].settings);
}

// ---- start-up, shutdown and the server ----

void socket_startup() {
  library_started = false;
  server_bound = false;
  server_socket.close();
  server_answered = 0;
  server_ignored = 0;
  if (!recorder_mode || !(prefs.socket_server || prefs.socket_client)) return;
  if (!net::available()) return;
  library_started = true;
  if (!prefs.socket_server) return;
  if (!server_socket.open() || !server_socket.bind({0, uint16_t(prefs.socket_port)}) ||
      !server_socket.set_nonblocking(true)) {
    platform::trace::linef("socket server: cannot bind port %d", int(prefs.socket_port));
    server_socket.close();
    library_started = false;  // sockets are then unavailable to the client too
    return;
  }
  server_bound = true;
}

void socket_shutdown() {
  if (!server_bound) return;
  server_socket.close();
  library_started = false;
  server_bound = false;
}

bool socket_library_started() { return library_started; }
bool socket_server_bound() { return server_bound; }
net::address socket_server_address() { return server_socket.local(); }
socket_server_counts socket_server_counts_get() { return {server_answered.load(), server_ignored.load()}; }

bool socket_server_answer(const char* data, size_t size, std::string& reply) {
  reply.clear();
  if (data == nullptr || size == 0 || size > socket_text_max) return false;
  int numbers[socket_max_channels];
  if (equals(data, size, "version\n")) {
    char text[16];
    std::snprintf(text, sizeof text, "%d.%d\n", 1, 0);
    reply = text;
    return true;
  }
  if (equals(data, size, "params\n")) {
    reply = std::to_string(offered(numbers)) + "\n";
    return true;
  }
  if (equals(data, size, "current\n")) {
    const int n = offered(numbers);
    reply = current_values(numbers, n, true);
    if (reply.size() > socket_text_max) reply = current_values(numbers, n, false);
    if (reply.size() > socket_text_max) {
      // Whole lines only: the client takes the lines it gets.
      const size_t cut = reply.rfind('\n', socket_text_max - 1);
      reply.resize(cut == std::string::npos ? 0 : cut + 1);
    }
    return true;
  }
  const int index = param_request_number(data, size);
  if (index < 1) return false;
  const int n = offered(numbers);
  if (index > n) return false;
  reply = description(index, numbers[index - 1], true);
  if (reply.size() > socket_description_max) reply = description(index, numbers[index - 1], false);
  if (reply.size() > socket_text_max) return false;
  return true;
}

void socket_server_step() {
  if (!server_bound) return;
  // Every queued request is taken, up to a bound per tick, so that a flood
  // from one sender cannot keep the others' requests waiting behind it.
  for (int taken = 0; taken < socket_server_requests_per_tick; ++taken) {
    char buffer[socket_text_max + 1];
    net::address from;
    bool truncated = false;
    const long n = server_socket.receive_from(buffer, socket_text_max, from, &truncated);
    if (n < 0) return;
    std::string reply;
    if (truncated || !socket_server_answer(buffer, size_t(n), reply)) {
      ++server_ignored;
      continue;
    }
    server_socket.send_to(reply, from);
    ++server_answered;
  }
}

// ---- client replies ----

bool socket_parse_version(const char* text, size_t size, int& version) {
  if (text == nullptr || size == 0 || size > socket_text_max) return false;
  const std::string t(text, size);
  int major = 0, minor = 0;
  if (std::sscanf(t.c_str(), "%3d.%3d", &major, &minor) != 2) return false;
  version = major * 256 + minor;
  return true;
}

bool socket_parse_count(const char* text, size_t size, int& count) {
  if (text == nullptr || size == 0 || size > socket_text_max) return false;
  std::string t(text, size);
  const size_t end = t.find('\n');
  if (end == std::string::npos) return false;
  long n = 0;
  if (!whole_int(t.substr(0, end), 0, socket_max_channels, n)) return false;
  count = int(n);
  return true;
}

bool socket_parse_description(const char* text, size_t size, int number, socket_channel& channel) {
  if (text == nullptr || size == 0 || size > socket_text_max) return false;
  if (std::memchr(text, 0, size) != nullptr) return false;
  std::vector<std::string> f = split_fields(text, size);
  if (f.size() < 7) return false;
  long index = 0, width = 0, places = 0;
  if (!whole_int(f[0], -1, 1000000, index) || index != number) return false;
  if (!whole_int(f[3], 0, 30, width) || !whole_int(f[4], 0, 9, places)) return false;
  // A server writing decimal commas splits each bound in two: rejoin them.
  std::vector<std::string> bounds(f.begin() + 5, f.end());
  if (bounds.size() == 4) bounds = {trimmed(bounds[0]) + "." + trimmed(bounds[1]),
                                    trimmed(bounds[2]) + "." + trimmed(bounds[3])};
  if (bounds.size() != 2) return false;
  double lo = 0, hi = 0;
  std::string off, on;
  const bool lo_number = whole_number(bounds[0], lo), hi_number = whole_number(bounds[1], hi);
  if (!lo_number || !hi_number) {
    // A boolean's range comes as its two texts.
    if (lo_number || hi_number) return false;
    off = trimmed(bounds[0]);
    on = trimmed(bounds[1]);
    lo = 0;
    hi = 1;
  }
  socket_channel c = channel;
  copy_text(c.name, 31, f[1].c_str());  // at most 30 characters kept
  c.range = param_range{};
  copy_text(c.range.units, 11, f[2].c_str());  // at most 10 characters kept
  c.range.width = int32_t(width);
  c.range.places = int32_t(places);
  c.range.min = float(lo);
  c.range.max = float(hi);
  copy_text(c.off_text, sizeof c.off_text, off.c_str());
  copy_text(c.on_text, sizeof c.on_text, on.c_str());
  channel = c;
  return true;
}

float socket_value_from_text(const std::string& line, const socket_channel& channel) {
  double v = 0;
  if (whole_number(line, v)) return float(v);
  const std::string t = trimmed(line);
  if (t == "Disconnected") return READING_DISCONNECTED;
  if (t == "Over Voltage") return READING_OVER_RANGE;
  if (channel.on_text[0] && t == channel.on_text) return 1.0f;
  if (channel.off_text[0] && t == channel.off_text) return 0.0f;
  return READING_INVALID;
}

bool socket_store_current(socket_settings& s, const char* text, size_t size) {
  if (size == 0) return true;  // a server offering no parameter answers with no line
  if (text == nullptr || size > socket_text_max || text[size - 1] != '\n') return false;
  if (std::memchr(text, 0, size) != nullptr) return false;
  std::string t(text, size);
  std::replace(t.begin(), t.end(), ',', '.');
  const int count = std::clamp(s.channel_count, 0, socket_max_channels);
  size_t at = 0;
  for (int i = 0; i < count && at < t.size(); ++i) {
    const size_t end = t.find('\n', at);
    const std::string line = t.substr(at, end - at);
    at = end + 1;
    const socket_channel& c = s.channels[i];
    if (c.enabled && c.param > 0) param_store_reading(c.param, socket_value_from_text(line, c), 0.0f);
  }
  return true;
}

// ---- the client ----

void socket_close_link(int row) {
  socket_settings* s = socket_record(row);
  if (s == nullptr) return;
  if (s->link_open) s->client.close();
  s->link_open = 0;
}

bool socket_connect(int row) {
  socket_settings* s = socket_record(row);
  if (s == nullptr) return false;
  converter_row& r = converter_table[row];
  bool ok = false;
  if (!library_started) {
    set_status(row, std::string(library_name) + lang_string(231));
  } else if (!s->client.open() || !s->client.bind({0, 0})) {
    s->client.close();
    set_status(row, lang_string(232));
  } else {
    uint32_t ip = 0;
    if (!net::resolve(s->server, ip)) {
      s->client.close();
      set_status(row, std::string(s->server) + lang_string(231));
      r.link_state = link_host_not_found;
      busy_dialog_show(nullptr, 0);
    } else {
      r.link_state = link_normal;
      s->server_address = {ip, uint16_t(prefs.socket_port)};
      s->client.set_nonblocking(true);
      s->link_open = 1;
      s->last_request = 0;
      s->last_reply_count = 0;
      s->client.send_to("version\n", s->server_address);
      int version = 0;
      const bool replied = wait_reply(*s, [&](const char* text, size_t n) {
        if (!socket_parse_version(text, n, version)) version = 0;
        return true;
      });
      if (!replied) {
        set_status(row, lang_string(233));
      } else {
        s->version = int16_t(version);
        if (version != protocol_version) {
          set_status(row, lang_string(234));
        } else {
          r.status_text[0] = 0;
          ok = true;
        }
      }
    }
  }
  if (!ok) socket_device_status(row);
  return ok;
}

void socket_fetch_params(int row) {
  socket_settings* s = socket_record(row);
  if (s == nullptr || !s->link_open) return;
  s->last_request = tick_count() + 60000;  // holds the periodic poll off
  wait_reply(*s, [](const char*, size_t) { return true; });  // a late datagram is dropped
  s->channel_count = 0;
  s->client.send_to("params\n", s->server_address);
  int count = 0;
  wait_reply(*s, [&](const char* text, size_t n) { return socket_parse_count(text, n, count); });
  s->channel_count = std::clamp(count, 0, socket_max_channels);
  for (int i = 1; i <= s->channel_count; ++i) {
    char request[32];
    std::snprintf(request, sizeof request, "param %d\n", i);
    s->client.send_to(request, s->server_address);
    socket_channel& c = s->channels[i - 1];
    // A channel whose reply does not come keeps its fields.
    wait_reply(*s, [&](const char* text, size_t n) { return socket_parse_description(text, n, i, c); });
  }
  s->last_request = 0;
}

// ---- binding operations ----

extern "C" int socket_device_open(int row) {
  if (!converter_row_valid(row)) return 0;
  converter_row& r = converter_table[row];
  // The block is the row's, freed by the core's close-all too: the core's
  // allocator, with the record built in place.
  if (r.settings == nullptr) r.settings = new (mem_alloc(sizeof(socket_settings))) socket_settings;
  r.type_code = socket_type_code;
  socket_device_reset(row);
  if (library_started) {
    r.status_text[0] = 0;
    r.is_open = 1;
    return 1;
  }
  set_status(row, std::string(library_name) + lang_string(231));
  r.is_open = 0;
  return 0;
}

extern "C" void socket_device_close(int row) {
  socket_settings* s = socket_record(row);
  if (s == nullptr) return;
  const int count = std::clamp(s->channel_count, 0, socket_max_channels);
  for (int i = 0; i < count; ++i)
    if (s->channels[i].enabled) param_delete(s->channels[i].param);
  socket_close_link(row);
  s->~socket_settings();
  mem_free(s);
  converter_table[row].settings = nullptr;
}

extern "C" void socket_device_reset(int row) {
  socket_settings* s = socket_record(row);
  if (s == nullptr) return;
  s->link_open = 0;
  s->client.close();
  s->channel_count = 0;
  s->server[0] = 0;
  for (socket_channel& c : s->channels) {
    if (c.param > 0) param_delete(c.param);
    c.param = 0;
    c.enabled = 0;
  }
}

extern "C" void socket_device_request(int row) {
  socket_settings* s = socket_record(row);
  if (s == nullptr || !s->link_open) return;
  if (converter_table[row].link_state == link_host_not_found) return;
  const uint32_t now = tick_count();
  if (tick_diff(now, s->last_request) > prefs.socket_timeout) {
    if (prefs.minimise_traffic && recorder_sample_count() == s->last_reply_count) return;
    s->client.send_to("current\n", s->server_address);
    s->last_request = now;
    return;
  }
  char buffer[socket_text_max + 1];
  const long n = receive_from_server(*s, buffer, sizeof buffer);
  if (n < 0) return;
  if (!socket_store_current(*s, buffer, size_t(n))) {
    ++s->dropped_unparsed;
    return;
  }
  s->last_reply_count = recorder_sample_count();
}

// ---- dialogs ----

namespace {

constexpr int item_help = 900;
int command_id(ui::wparam wp) { return ui::loword(wp); }
int notification(ui::wparam wp) { return ui::hiword(wp); }

int list_selected = 0;
socket_channel* details_channel = nullptr;

intptr_t status_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  switch (msg) {
    case ui::msg_initdialog: {
      window_registry_set(2064, dlg);
      std::string text;
      const socket_settings* s = socket_record(dialog_row);
      if (library_started && s) {
        const std::string address = net::dotted(s->server_address.ip);
        const std::string composed =
            lang_format(230, "ssdds", s->server, address.c_str(), int(s->version >> 8),
                        int(s->version & 0xFF), converter_table[dialog_row].status_text);
        text = composed.substr(0, 103);
      } else {
        text = std::string(library_name) + lang_string(231);
      }
      ui::set_item_text(dlg, 2001, text);
      return 1;
    }
    case ui::msg_command:
      switch (command_id(wp)) {
        case 1: case 2: ui::end_dialog(dlg, 1); return 1;
        case item_help: help_show_topic(dlg, 105); return 1;
        default: return 0;
      }
    case ui::msg_destroy: window_registry_set(2064, nullptr); return 0;
    default: return 0;
  }
}

// Defines (or updates) the channel's local parameter with the typed name.
void details_define(hwnd dlg, socket_channel& c) {
  std::string name = ui::item_text(dlg, 901).substr(0, 79);
  c.enabled = 1;
  int number = c.param;
  param_define(c.range, 0, name.c_str(), number);
  c.param = number;
}

intptr_t details_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  socket_channel* c = details_channel;
  switch (msg) {
    case ui::msg_initdialog:
      window_registry_set(2078, dlg);
      if (c) {
        ui::set_item_text(dlg, 902, c->name);
        ui::set_item_text(dlg, 901, c->enabled ? param_name(c->param) : c->name);
      }
      return 1;
    case ui::msg_command:
      switch (command_id(wp)) {
        case 1:
          if (c) details_define(dlg, *c);
          ui::end_dialog(dlg, 1);
          return 1;
        case 905:
          if (c) {
            details_define(dlg, *c);
            param_edit_dialog(dlg, c->param, 1, 0, 0);
          }
          return 1;
        case 2: ui::end_dialog(dlg, 0); return 1;
        case item_help: help_show_topic(dlg, 104); return 1;
        default: return 0;
      }
    case ui::msg_destroy: window_registry_set(2078, nullptr); return 0;
    default: return 0;
  }
}

int run_details(hwnd owner, socket_channel& c) {
  socket_channel* outer = details_channel;
  details_channel = &c;
  const intptr_t result = lang_dialog_box(owner, details_proc, 2078);
  details_channel = outer;
  return result > 0 ? int(result) : 0;
}

void list_refresh(hwnd dlg) {
  socket_settings* s = socket_record(dialog_row);
  ui::list_reset(dlg, 903);
  if (s == nullptr) return;
  ui::set_item_text(dlg, 901, s->server);
  const int count = std::clamp(s->channel_count, 0, socket_max_channels);
  for (int i = 0; i < count; ++i) {
    const socket_channel& c = s->channels[i];
    ui::list_add(dlg, 903, c.enabled ? std::string("x ") + param_name(c.param) : std::string("  ") + c.name);
  }
  const int sel = list_selected < count ? list_selected : -1;
  ui::list_select(dlg, 903, sel);
  ui::enable_item(dlg, 902, sel >= 0 && s->channels[sel].enabled);
}

void list_edit(hwnd dlg, socket_settings& s) {
  const int sel = ui::list_selection(dlg, 903);
  if (sel < 0 || sel >= std::clamp(s.channel_count, 0, socket_max_channels)) return;
  list_selected = sel;
  socket_channel copy = s.channels[sel];
  if (run_details(dlg, copy)) {
    s.channels[sel] = copy;
  } else if (s.channels[sel].param == 0 && copy.param != 0) {
    param_delete(copy.param);
  }
  list_refresh(dlg);
}

intptr_t list_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  switch (msg) {
    case ui::msg_initdialog:
      window_registry_set(2076, dlg);
      list_selected = 0;
      list_refresh(dlg);
      return 1;
    case ui::msg_user + 3:  // 1027: refresh
      list_refresh(dlg);
      return 1;
    case ui::msg_command: {
      socket_settings* s = socket_record(dialog_row);
      switch (command_id(wp)) {
        case 903:
          if (notification(wp) == ui::lbn_dblclk && s) list_edit(dlg, *s);
          else if (notification(wp) == ui::lbn_selchange) {
            list_selected = ui::list_selection(dlg, 903);
            list_refresh(dlg);
          }
          return 1;
        case 907: if (s) list_edit(dlg, *s); return 1;
        case 902: {
          const int sel = ui::list_selection(dlg, 903);
          if (s && sel >= 0 && sel < std::clamp(s->channel_count, 0, socket_max_channels)) {
            socket_channel& c = s->channels[sel];
            param_delete(c.param);
            c.param = 0;
            c.enabled = 0;
          }
          list_refresh(dlg);
          return 1;
        }
        case 904:
          if (s) {
            copy_text(s->server, sizeof s->server, ui::item_text(dlg, 901).c_str());
            busy_dialog_show(dlg, 1);
            socket_close_link(dialog_row);
            if (socket_connect(dialog_row)) socket_fetch_params(dialog_row);
            busy_dialog_show(dlg, 0);
          }
          list_refresh(dlg);
          return 1;
        case 1: case 2:
          if (recorder_window) {
            ui::send_message(recorder_window, ui::msg_user + 20, 0, 0);  // 1044: update the buttons
            ui::invalidate(recorder_window);
          }
          ui::end_dialog(dlg, command_id(wp) == 1 ? 1 : 0);
          return 1;
        case item_help: help_show_topic(dlg, 103); return 1;
        default: return 0;
      }
    }
    case ui::msg_destroy: window_registry_set(2076, nullptr); return 0;
    default: return 0;
  }
}

}  // namespace

extern "C" int socket_device_status(int row) {
  dialog_row = row;
  return int(lang_notice_box(nullptr, status_proc, 2064, 2001));
}

extern "C" int socket_device_setup(hwnd owner, int row) {
  dialog_row = row;
  return int(lang_dialog_box(owner, list_proc, 2076));
}

extern "C" int socket_device_edit_param(hwnd owner, int param) {
  int result = 0;
  for (int row = 0; row < converter_rows; ++row) {
    socket_settings* s = socket_record(row);
    if (s == nullptr) continue;
    const int count = std::clamp(s->channel_count, 0, socket_max_channels);
    for (int i = 0; i < count; ++i) {
      if (s->channels[i].param != param || param == 0) continue;
      dialog_row = row;
      socket_channel copy = s->channels[i];
      result = run_details(owner, copy);
      if (result == 1) s->channels[i] = copy;
    }
  }
  return result;
}

// ---- settings ----

namespace {

std::string section_name(const char* format, int a, int b = 0) {
  char text[64];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

}  // namespace

extern "C" void socket_device_save_settings() {
  for (int row = 0; row < converter_rows; ++row) {
    const socket_settings* s = socket_record(row);
    if (s == nullptr) continue;
    const std::string unit = section_name("Unit %d", row + 1);
    const int count = std::clamp(s->channel_count, 0, socket_max_channels);
    profile_write_string(unit.c_str(), "Server", s->server);
    profile_write_int(unit.c_str(), "NoOfChannels", count);
    for (int i = 0; i < count; ++i) {
      const socket_channel& c = s->channels[i];
      const std::string sec = section_name("Unit %d Channel %d", row + 1, i + 1);
      const char* n = sec.c_str();
      profile_write_int(n, "ParamNo", c.param);
      profile_write_bool(n, "Enabled", c.enabled != 0);
      profile_write_string(n, "Name", c.name);
      profile_write_string(n, "Units", c.range.units);
      profile_write_int(n, "Width", c.range.width);
      profile_write_int(n, "Places", c.range.places);
      profile_write_float(n, "MinValue", c.range.min);
      profile_write_float(n, "MaxValue", c.range.max);
      // A boolean's texts, which its values arrive as.
      if (c.on_text[0] || c.off_text[0]) {
        profile_write_string(n, "OnText", c.on_text);
        profile_write_string(n, "OffText", c.off_text);
      }
    }
    for (int i = count + 1; i <= socket_max_channels; ++i)
      profile_delete_section(section_name("Unit %d Channel %d", row + 1, i).c_str());
  }
}

extern "C" void socket_device_load_settings() {
  for (int row = 0; row < converter_rows; ++row) {
    socket_settings* s = socket_record(row);
    if (s == nullptr) continue;
    const std::string unit = section_name("Unit %d", row + 1);
    copy_text(s->server, sizeof s->server, profile_read_text(unit.c_str(), "Server", "").c_str());
    s->channel_count = std::clamp(profile_read_int(unit.c_str(), "NoOfChannels", 0), 0, socket_max_channels);
    for (int i = 0; i < s->channel_count; ++i) {
      socket_channel& c = s->channels[i];
      const std::string sec = section_name("Unit %d Channel %d", row + 1, i + 1);
      const char* n = sec.c_str();
      c = socket_channel{};
      c.param = std::clamp(profile_read_int(n, "ParamNo", 0), 0, param_max);
      c.enabled = profile_read_bool(n, "Enabled", false) ? 1 : 0;
      copy_text(c.name, sizeof c.name, profile_read_text(n, "Name", "").c_str());
      copy_text(c.range.units, sizeof c.range.units, profile_read_text(n, "Units", "").c_str());
      c.range.width = std::clamp(profile_read_int(n, "Width", 8), 0, 30);
      c.range.places = std::clamp(profile_read_int(n, "Places", 0), 0, 9);
      c.range.min = profile_read_float(n, "MinValue", 0.0f);
      c.range.max = profile_read_float(n, "MaxValue", 100.0f);
      copy_text(c.on_text, sizeof c.on_text, profile_read_text(n, "OnText", "").c_str());
      copy_text(c.off_text, sizeof c.off_text, profile_read_text(n, "OffText", "").c_str());
    }
    socket_connect(row);
  }
}
