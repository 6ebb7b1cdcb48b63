// The language module's resource file: reading it, and building menus and
// translating accelerators from what it holds. The file format is described
// in resources.h.
#include "platform/ui/resources.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

#include "platform/bytes/bytes.h"

namespace platform::ui {
namespace {

constexpr size_t max_file_size = 16u << 20;
constexpr int max_popup_depth = 8;

// ---- text conversion ----

// The single-byte code page's characters 0x80..0x9F; 0 where the code page
// keeps the control character (those map to themselves, as the code page's
// conversion to UTF-8 does).
constexpr uint16_t high_block[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

char to_code_page(uint32_t cp) {
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return char(cp);
  for (int i = 0; i < 32; ++i) {
    if (high_block[i] == cp) return char(0x80 + i);
    if (high_block[i] == 0 && cp == uint32_t(0x80 + i)) return char(cp);
  }
  return '?';
}

// Decodes one UTF-8 character at s[i]; false for bytes that are not UTF-8
// (bad lead or continuation, overlong forms, surrogates, beyond U+10FFFF).
bool decode_utf8(const std::string& s, size_t& i, uint32_t& cp) {
  const auto b = [&](size_t k) { return uint8_t(s[k]); };
  const uint8_t c = b(i);
  size_t n;
  uint32_t min;
  if (c < 0x80) {
    cp = c;
    ++i;
    return true;
  }
  if ((c & 0xE0) == 0xC0) {
    n = 1;
    cp = c & 0x1F;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 2;
    cp = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 3;
    cp = c & 0x07;
    min = 0x10000;
  } else {
    return false;
  }
  if (i + n >= s.size()) return false;
  for (size_t k = 1; k <= n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  i += n + 1;
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---- words of a line ----

struct word {
  enum kind_t { bare, number, text } kind = bare;
  std::string s;  // the bare word, or the converted text
  int64_t n = 0;  // the number
};

// Reads a bare word as a number: optional '-', then decimal digits or
// 0x and hex digits; false when it is not one (or does not fit).
bool as_number(const std::string& s, int64_t& out) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && s[i] == '-') {
    negative = true;
    ++i;
  }
  int base = 10;
  if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i >= s.size()) return false;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    const int d = base == 16 ? hex_digit(s[i]) : (s[i] >= '0' && s[i] <= '9' ? s[i] - '0' : -1);
    if (d < 0) return false;
    v = v * base + d;
    if (v > 0xFFFFFFFFLL) return false;
  }
  out = negative ? -v : v;
  return true;
}

// Splits a line into words; false with `why` on a malformed text.
bool split_line(const std::string& line, std::vector<word>& words, std::string& why) {
  size_t i = 0;
  // A byte-order mark opens each joined source file.
  if (line.compare(0, 3, "\xEF\xBB\xBF") == 0) i = 3;
  while (i < line.size()) {
    const char c = line[i];
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    if (c == '#' || c == ';') break;
    if (uint8_t(c) < 0x20 || c == 0x7F) {
      why = "a control character outside a text";
      return false;
    }
    word w;
    if (c == '"') {
      w.kind = word::text;
      ++i;
      bool closed = false;
      while (i < line.size()) {
        const char t = line[i];
        if (t == '"') {
          closed = true;
          ++i;
          break;
        }
        if (t == '\\') {
          if (i + 1 >= line.size()) break;
          const char e = line[i + 1];
          i += 2;
          switch (e) {
            case 'r':
              w.s += '\r';
              break;
            case 'n':
              w.s += '\n';
              break;
            case 't':
              w.s += '\t';
              break;
            case '\\':
              w.s += '\\';
              break;
            case '"':
              w.s += '"';
              break;
            case 'x': {
              const int h = i < line.size() ? hex_digit(line[i]) : -1;
              const int l = i + 1 < line.size() ? hex_digit(line[i + 1]) : -1;
              if (h < 0 || l < 0) {
                why = "\\x needs two hex digits";
                return false;
              }
              if (h == 0 && l == 0) {
                why = "\\x00 is not allowed in a text";
                return false;
              }
              w.s += char(h * 16 + l);
              i += 2;
              break;
            }
            default:
              why = std::string("unknown escape \\") +
                    (uint8_t(e) >= 0x20 && uint8_t(e) < 0x7F ? std::string(1, e) : "?");
              return false;
          }
          continue;
        }
        if (uint8_t(t) < 0x20 && t != '\t') {
          why = "a control character in a text";
          return false;
        }
        if (t == 0x7F) {
          why = "a control character in a text";
          return false;
        }
        uint32_t cp;
        if (!decode_utf8(line, i, cp)) {
          why = "a text that is not UTF-8";
          return false;
        }
        w.s += to_code_page(cp);
      }
      if (!closed) {
        why = "a text without its closing quote";
        return false;
      }
    } else {
      const size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '"' &&
             line[i] != '#' && line[i] != ';' && uint8_t(line[i]) >= 0x20 && line[i] != 0x7F)
        ++i;
      w.s = line.substr(start, i - start);
      for (unsigned char b : w.s)
        if (b >= 0x80) {
          why = "a word with characters other than ASCII (texts go in quotes)";
          return false;
        }
      if (as_number(w.s, w.n)) w.kind = word::number;
    }
    words.push_back(std::move(w));
  }
  return true;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// ---- the reader ----

struct parse_error {
  std::string what;
};

class reader {
 public:
  explicit reader(std::string origin) : origin_(std::move(origin)) {}

  bool run(const std::string& text, resource_module& out, std::string& error) {
    size_t pos = 0;
    try {
      while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        ++line_no_;
        if (line.find('\0') != std::string::npos) fail("a NUL byte");
        std::vector<word> words;
        std::string why;
        if (!split_line(line, words, why)) fail(why);
        if (!words.empty()) take(words, out);
        pos = nl + 1;
      }
      if (block_ != none) {
        fail("'end' missing for " + block_name_ + " opened at line " + std::to_string(block_line_));
      }
    } catch (const parse_error& e) {
      error = e.what;
      return false;
    }
    return true;
  }

 private:
  enum block_kind { none, dialog, menu, accelerators, data };

  [[noreturn]] void fail(const std::string& what) {
    throw parse_error{origin_ + ": line " + std::to_string(line_no_) + ": " + what};
  }

  int64_t number(const std::vector<word>& w, size_t i, const char* what, int64_t lo, int64_t hi) {
    if (i >= w.size()) fail(std::string(what) + " is missing");
    if (w[i].kind != word::number)
      fail(std::string(what) + " must be a number, not " + shown(w[i]));
    if (w[i].n < lo || w[i].n > hi)
      fail(std::string(what) + " " + std::to_string(w[i].n) + " is outside " + std::to_string(lo) +
           ".." + std::to_string(hi));
    return w[i].n;
  }

  const std::string& text(const std::vector<word>& w, size_t i, const char* what) {
    if (i >= w.size()) fail(std::string(what) + " is missing");
    if (w[i].kind != word::text)
      fail(std::string(what) + " must be a text in quotes, not " + shown(w[i]));
    return w[i].s;
  }

  static std::string shown(const word& w) {
    if (w.kind == word::text) return "a text";
    std::string s = w.s.size() > 40 ? w.s.substr(0, 40) + "..." : w.s;
    return "'" + s + "'";
  }

  void no_more(const std::vector<word>& w, size_t i) {
    if (i < w.size()) fail("unexpected " + shown(w[i]) + " at the end of the line");
  }

  // A block number, checked against earlier blocks of the same kind.
  int block_id(const std::vector<word>& w, const char* kind, int64_t lo) {
    const int id = int(number(w, 1, (std::string(kind) + " number").c_str(), lo, 65535));
    auto [it, fresh] = seen_.emplace(std::make_pair(std::string(kind), id), line_no_);
    if (!fresh)
      fail(std::string(kind) + " " + std::to_string(id) + " is defined twice (lines " +
           std::to_string(it->second) + " and " + std::to_string(line_no_) + ")");
    return id;
  }

  void open(block_kind k, const std::string& name) {
    block_ = k;
    block_name_ = name;
    block_line_ = line_no_;
  }

  void take(const std::vector<word>& w, resource_module& out) {
    if (block_ == accelerators) {
      accelerator_line(w, out);
      return;
    }
    if (w[0].kind != word::bare) fail("a line must start with a key word, not " + shown(w[0]));
    const std::string& key = w[0].s;
    switch (block_) {
      case none:
        top_level(key, w, out);
        break;
      case dialog:
        dialog_line(key, w, out);
        break;
      case menu:
        menu_line(key, w, out);
        break;
      case accelerators:
        break;
      case data:
        data_line(key, w, out);
        break;
    }
  }

  void top_level(const std::string& key, const std::vector<word>& w, resource_module& out) {
    if (key == "string") {
      const int id = block_id(w, "string", 0);
      std::string s = text(w, 2, "the text");
      for (size_t i = 3; i < w.size(); ++i) s += text(w, i, "a further piece of the text");
      out.strings[id] = std::move(s);
    } else if (key == "dialog") {
      const int id = block_id(w, "dialog", 1);
      dialog_template d;
      d.id = id;
      d.dialog_units = true;
      d.caption = text(w, 2, "the caption");
      read_rect(w, 3, d.x, d.y, d.width, d.height);
      no_more(w, 7);
      dialog_ = std::move(d);
      control_ids_.clear();
      open(dialog, "dialog " + std::to_string(id));
    } else if (key == "menu") {
      const int id = block_id(w, "menu", 1);
      no_more(w, 2);
      menu_ = menu_template{};
      menu_.id = id;
      popups_.clear();
      open(menu, "menu " + std::to_string(id));
    } else if (key == "accelerators") {
      const int id = block_id(w, "accelerators", 1);
      no_more(w, 2);
      table_ = accelerator_table{};
      table_.id = id;
      open(accelerators, "accelerators " + std::to_string(id));
    } else if (key == "data") {
      const int id = block_id(w, "data", 1);
      no_more(w, 2);
      data_id_ = id;
      data_ = bytes::writer{};
      open(data, "data " + std::to_string(id));
    } else if (key == "end") {
      fail("'end' without an open block");
    } else {
      fail("unknown block " + shown(w[0]) + " (string, dialog, menu, accelerators or data)");
    }
  }

  void read_rect(const std::vector<word>& w, size_t i, int& x, int& y, int& width, int& height) {
    x = int(number(w, i, "x", -32768, 32767));
    y = int(number(w, i + 1, "y", -32768, 32767));
    width = int(number(w, i + 2, "the width", 0, 32767));
    height = int(number(w, i + 3, "the height", 0, 32767));
  }

  void dialog_line(const std::string& key, const std::vector<word>& w, resource_module& out) {
    if (key == "end") {
      no_more(w, 1);
      out.dialogs[dialog_.id] = std::move(dialog_);
      block_ = none;
      return;
    }
    static const std::pair<const char*, control_kind> kinds[] = {
        {"static", control_kind::static_text},
        {"edit", control_kind::edit},
        {"button", control_kind::push_button},
        {"defbutton", control_kind::default_button},
        {"check", control_kind::check_box},
        {"radio", control_kind::radio_button},
        {"group", control_kind::group_box},
        {"combo", control_kind::combo_box},
        {"list", control_kind::list_box},
        {"listview", control_kind::list_view},
        {"progress", control_kind::progress_bar},
        {"ipaddress", control_kind::ip_address},
        {"spin", control_kind::spin}};
    control_template c;
    bool known = false;
    for (const auto& [name, kind] : kinds)
      if (key == name) {
        c.kind = kind;
        known = true;
      }
    if (!known)
      fail("unknown control " + shown(w[0]) + " (or 'end' missing for " + block_name_ + ")");
    if (w.size() > 1 && w[1].kind == word::bare && w[1].s == "-")
      c.id = -1;
    else
      c.id = int(number(w, 1, "the control id", -1, 65535));
    c.text = text(w, 2, "the control text");
    read_rect(w, 3, c.x, c.y, c.width, c.height);
    for (size_t i = 7; i < w.size(); ++i) style_word(key, w[i], c);
    const bool label = c.kind == control_kind::static_text || c.kind == control_kind::group_box;
    if (c.id != -1 && !label) {
      auto [it, fresh] = control_ids_.emplace(c.id, line_no_);
      if (!fresh)
        fail("control id " + std::to_string(c.id) + " is used twice in " + block_name_ +
             " (lines " + std::to_string(it->second) + " and " + std::to_string(line_no_) + ")");
    }
    dialog_.controls.push_back(std::move(c));
  }

  void style_word(const std::string& kind_word, const word& w, control_template& c) {
    if (w.kind != word::bare) fail("unexpected " + shown(w) + " after the control's size");
    const std::string& s = w.s;
    const control_kind k = c.kind;
    const bool button = k == control_kind::push_button || k == control_kind::default_button;
    struct rule {
      const char* name;
      uint32_t flag;
      bool applies;
    };
    const rule rules[] = {
        {"disabled", cs_disabled, true},
        {"hidden", cs_hidden, true},
        {"multiline", cs_multiline, k == control_kind::edit},
        {"readonly", cs_read_only, k == control_kind::edit},
        {"number", cs_number, k == control_kind::edit},
        {"multiselect", cs_multi_select,
         k == control_kind::list_box || k == control_kind::list_view},
        {"ownerdraw", cs_owner_draw, button},
        {"sorted", cs_sorted, k == control_kind::combo_box || k == control_kind::list_box},
    };
    if (s == "default") {
      if (!button) fail("style 'default' does not apply to a " + kind_word + " control");
      c.kind = control_kind::default_button;
      return;
    }
    for (const rule& r : rules) {
      if (s != r.name) continue;
      if (!r.applies) fail("style '" + s + "' does not apply to a " + kind_word + " control");
      c.style |= r.flag;
      return;
    }
    fail("unknown style " + shown(w));
  }

  // The item list that menu lines go into: the innermost open popup's.
  std::vector<menu_template_item>& menu_items() {
    return popups_.empty() ? menu_.items : popups_.back().first.items;
  }

  uint32_t menu_flags(const std::vector<word>& w, size_t from) {
    uint32_t flags = 0;
    for (size_t i = from; i < w.size(); ++i) {
      if (w[i].kind == word::bare && (w[i].s == "grayed" || w[i].s == "greyed"))
        flags |= mf_grayed;
      else if (w[i].kind == word::bare && w[i].s == "checked")
        flags |= mf_checked;
      else
        fail("unexpected " + shown(w[i]) + " (grayed or checked)");
    }
    return flags;
  }

  void menu_line(const std::string& key, const std::vector<word>& w, resource_module& out) {
    if (key == "end") {
      no_more(w, 1);
      if (popups_.empty()) {
        out.menus[menu_.id] = std::move(menu_);
        block_ = none;
      } else {
        menu_template_item p = std::move(popups_.back().first);
        popups_.pop_back();
        menu_items().push_back(std::move(p));
      }
    } else if (key == "item") {
      menu_template_item it;
      it.type = menu_template_item::kind::command;
      it.id = uint32_t(number(w, 1, "the command", 0, 65535));
      it.text = text(w, 2, "the item text");
      it.flags = menu_flags(w, 3);
      menu_items().push_back(std::move(it));
    } else if (key == "separator") {
      no_more(w, 1);
      menu_template_item it;
      it.type = menu_template_item::kind::separator;
      menu_items().push_back(std::move(it));
    } else if (key == "popup") {
      if (int(popups_.size()) >= max_popup_depth)
        fail("popups nest more than " + std::to_string(max_popup_depth) + " deep");
      menu_template_item p;
      p.type = menu_template_item::kind::popup;
      p.text = text(w, 1, "the popup text");
      p.flags = menu_flags(w, 2);
      popups_.emplace_back(std::move(p), line_no_);
    } else {
      fail("unknown menu line " + shown(w[0]) + " (item, separator, popup or end)");
    }
  }

  static uint16_t named_key(const std::string& name) {
    const std::string n = lower(name);
    static const std::pair<const char*, uint16_t> names[] = {
        {"backspace", 0x08}, {"tab", 0x09},   {"enter", 0x0D}, {"return", 0x0D},
        {"escape", 0x1B},    {"esc", 0x1B},   {"space", 0x20}, {"pageup", 0x21},
        {"pagedown", 0x22},  {"end", 0x23},   {"home", 0x24},  {"left", 0x25},
        {"up", 0x26},        {"right", 0x27}, {"down", 0x28},  {"insert", 0x2D},
        {"delete", 0x2E}};
    for (const auto& [k, v] : names)
      if (n == k) return v;
    if (n.size() >= 2 && n.size() <= 3 && n[0] == 'f') {
      int f = 0;
      for (size_t i = 1; i < n.size(); ++i) {
        if (n[i] < '0' || n[i] > '9') return 0;
        f = f * 10 + (n[i] - '0');
      }
      if (n[1] != '0' && f >= 1 && f <= 24) return uint16_t(0x70 + f - 1);
    }
    return 0;
  }

  // "end" alone closes the table; "end" with more words is the End key.
  void accelerator_line(const std::vector<word>& w, resource_module& out) {
    if (w.size() == 1 && w[0].kind == word::bare && w[0].s == "end") {
      out.accelerators[table_.id] = std::move(table_);
      block_ = none;
      return;
    }
    accelerator a;
    if (w[0].kind == word::number) {
      a.key = uint16_t(number(w, 0, "the key", 1, 254));
    } else if (w[0].kind == word::text) {
      const std::string& k = w[0].s;
      const bool letter =
          k.size() == 1 && ((k[0] >= 'A' && k[0] <= 'Z') || (k[0] >= 'a' && k[0] <= 'z'));
      const bool digit = k.size() == 1 && k[0] >= '0' && k[0] <= '9';
      if (!letter && !digit) fail("a quoted key must be one letter or digit");
      a.key = uint16_t(letter && k[0] >= 'a' ? k[0] - 'a' + 'A' : k[0]);
    } else if ((a.key = named_key(w[0].s)) == 0) {
      fail("unknown key " + shown(w[0]));
    }
    if (w.size() < 2) fail("the command is missing");
    for (size_t i = 1; i + 1 < w.size(); ++i) {
      const std::string m = w[i].kind == word::bare ? w[i].s : std::string();
      if (m == "shift")
        a.modifiers |= accel_shift;
      else if (m == "ctrl" || m == "control")
        a.modifiers |= accel_control;
      else if (m == "alt")
        a.modifiers |= accel_alt;
      else
        fail("unexpected " + shown(w[i]) + " (shift, ctrl or alt)");
    }
    a.command = uint16_t(number(w, w.size() - 1, "the command", 1, 65535));
    for (const accelerator& b : table_.keys)
      if (b.key == a.key && b.modifiers == a.modifiers)
        fail("the same key is given twice in " + block_name_);
    table_.keys.push_back(a);
  }

  void data_line(const std::string& key, const std::vector<word>& w, resource_module& out) {
    if (key == "end") {
      no_more(w, 1);
      out.data[data_id_] = data_.data();
      block_ = none;
      return;
    }
    int64_t hi;
    if (key == "u8")
      hi = 0xFF;
    else if (key == "u16")
      hi = 0xFFFF;
    else if (key == "u32")
      hi = 0xFFFFFFFFLL;
    else
      fail("unknown data line " + shown(w[0]) + " (u8, u16, u32 or end)");
    if (w.size() < 2) fail("a " + key + " line needs at least one value");
    for (size_t i = 1; i < w.size(); ++i) {
      const int64_t v = number(w, i, "a value", 0, hi);
      if (hi == 0xFF)
        data_.u8(uint8_t(v));
      else if (hi == 0xFFFF)
        data_.u16(uint16_t(v));
      else
        data_.u32(uint32_t(v));
    }
  }

  std::string origin_;
  int line_no_ = 0;
  block_kind block_ = none;
  std::string block_name_;
  int block_line_ = 0;
  std::map<std::pair<std::string, int>, int> seen_;  // (kind, number) -> line
  dialog_template dialog_;
  std::map<int, int> control_ids_;  // id -> line
  menu_template menu_;
  std::vector<std::pair<menu_template_item, int>> popups_;  // open popups and their lines
  accelerator_table table_;
  int data_id_ = 0;
  bytes::writer data_;
};

bool append_items(hmenu m, const std::vector<menu_template_item>& items, int depth) {
  if (depth > 32) return false;
  for (const menu_template_item& it : items) {
    switch (it.type) {
      case menu_template_item::kind::separator:
        if (!append_menu(m, mf_separator, 0, "")) return false;
        break;
      case menu_template_item::kind::command:
        if (!append_menu(m, it.flags & (mf_grayed | mf_disabled | mf_checked), it.id, it.text))
          return false;
        break;
      case menu_template_item::kind::popup: {
        hmenu p = create_menu();
        if (!append_items(p, it.items, depth + 1) ||
            !append_menu(m, mf_popup | (it.flags & (mf_grayed | mf_disabled | mf_checked)),
                         reinterpret_cast<uintptr_t>(p), it.text)) {
          destroy_menu(p);
          return false;
        }
        break;
      }
    }
  }
  return true;
}

}  // namespace

std::optional<resource_module> parse_resources(const std::string& text, const std::string& origin,
                                               std::string* error) {
  resource_module out;
  std::string why;
  reader r(origin);
  if (!r.run(text, out, why)) {
    if (error) *error = why;
    return std::nullopt;
  }
  if (error) error->clear();
  return out;
}

std::optional<resource_module> load_resource_file(const std::string& path,
                                                  const std::string& origin, std::string* error) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    if (error) *error = origin + ": cannot be read (" + std::strerror(errno) + ")";
    return std::nullopt;
  }
  std::string text;
  char buf[65536];
  while (f.read(buf, sizeof buf) || f.gcount() > 0) {
    text.append(buf, size_t(f.gcount()));
    if (text.size() > max_file_size) {
      if (error) *error = origin + ": too large for a language module";
      return std::nullopt;
    }
  }
  if (f.bad()) {
    if (error) *error = origin + ": cannot be read";
    return std::nullopt;
  }
  return parse_resources(text, origin, error);
}

std::optional<resource_module> load_resource_file(const std::string& path, std::string* error) {
  return load_resource_file(path, path, error);
}

hmenu create_menu_from(const menu_template& t) {
  hmenu m = create_menu();
  if (!append_items(m, t.items, 0)) {
    destroy_menu(m);
    return nullptr;
  }
  return m;
}

bool translate_accelerator(hwnd w, const accelerator_table& table, const message& m) {
  if (!w || m.id != msg_keydown || m.w > 0xFFFF) return false;
  const uint8_t held = uint8_t(uintptr_t(m.l) & (accel_shift | accel_control | accel_alt));
  for (const accelerator& a : table.keys) {
    if (a.key != m.w || a.modifiers != held) continue;
    hmenu bar = window_menu(w);
    if (bar && has_command(bar, a.command)) {
      const uint32_t state = menu_state(bar, a.command, mf_bycommand);
      if (state != menu_not_found && (state & (mf_grayed | mf_disabled))) return true;
      if (is_minimized(w)) return true;
    }
    send_message(w, msg_command, makelong(a.command, 1), 0);
    return true;
  }
  return false;
}

}  // namespace platform::ui
