// Profile files: a file is parsed into its lines, kept in a small cache, and
// rewritten whole through a temporary file in the same folder.
#include "platform/profile/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>

#include "platform/fs/fs.h"

namespace platform::profile {
namespace {

// "[name]", built by appending (the chained '+' form trips a false
// overlap warning of the compiler in optimised builds).
std::string section_header(std::string_view name) {
  std::string header;
  header.reserve(name.size() + 2);
  header += '[';
  header.append(name);
  header += ']';
  return header;
}

// ---- Text helpers ----------------------------------------------------------

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_blank(s[b])) ++b;
  while (e > b && is_blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string_view trim_right(std::string_view s) {
  std::size_t e = s.size();
  while (e > 0 && is_blank(s[e - 1])) --e;
  return s.substr(0, e);
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool has_line_break_or_nul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string strip_quotes(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return std::string(v.substr(1, v.size() - 2));
  return std::string(v);
}

// ---- The parsed file ---------------------------------------------------------

enum class kind { blank, comment, header, key, other };

struct line {
  std::string text;   // the line as stored, without its line end
  kind type = kind::blank;
  std::string name;   // section name (header) or key name (key), trimmed
  std::string value;  // key lines: the value, trimmed
};

line parse_line(std::string text) {
  line l;
  std::string_view t = trim(text);
  if (t.empty()) {
    l.type = kind::blank;
  } else if (t.front() == ';') {
    l.type = kind::comment;
  } else if (t.front() == '[') {
    l.type = kind::header;
    std::string_view rest = t.substr(1);
    std::size_t close = rest.find(']');
    l.name = std::string(trim(rest.substr(0, close)));
  } else if (std::size_t eq = t.find('='); eq != std::string_view::npos) {
    l.type = kind::key;
    l.name = std::string(trim(t.substr(0, eq)));
    l.value = std::string(trim(t.substr(eq + 1)));
  } else {
    l.type = kind::other;
  }
  l.text = std::move(text);
  return l;
}

using document = std::vector<line>;

document parse(const std::string& bytes) {
  document doc;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t nl = bytes.find('\n', pos);
    std::size_t end = nl == std::string::npos ? bytes.size() : nl;
    std::size_t stop = end;
    if (stop > pos && bytes[stop - 1] == '\r') --stop;
    doc.push_back(parse_line(bytes.substr(pos, stop - pos)));
    pos = nl == std::string::npos ? bytes.size() : nl + 1;
  }
  return doc;
}

std::string serialise(const document& doc) {
  std::string out;
  std::size_t total = 0;
  for (const line& l : doc) total += l.text.size() + 2;
  out.reserve(total);
  for (const line& l : doc) {
    out += l.text;
    out += "\r\n";
  }
  return out;
}

// The lines of one section: [begin, end) after its header.
struct span {
  std::size_t header;
  std::size_t begin;
  std::size_t end;
};

std::size_t section_end(const document& doc, std::size_t header) {
  std::size_t i = header + 1;
  while (i < doc.size() && doc[i].type != kind::header) ++i;
  return i;
}

std::optional<span> find_section(const document& doc, std::string_view section) {
  for (std::size_t i = 0; i < doc.size(); ++i)
    if (doc[i].type == kind::header && same_name(doc[i].name, section))
      return span{i, i + 1, section_end(doc, i)};
  return std::nullopt;
}

const line* find_key(const document& doc, std::string_view section, std::string_view key) {
  std::optional<span> s = find_section(doc, section);
  if (!s) return nullptr;
  for (std::size_t i = s->begin; i < s->end; ++i)
    if (doc[i].type == kind::key && same_name(doc[i].name, key)) return &doc[i];
  return nullptr;
}

// Where a new line of the section goes: after its last non-blank line, so
// blank lines that separate it from the next section stay in place.
std::size_t append_point(const document& doc, const span& s) {
  std::size_t at = s.end;
  while (at > s.begin && doc[at - 1].type == kind::blank) --at;
  return at;
}

// ---- Reading files, with a cache ---------------------------------------------

// A file's identity and state; a cached parse is used only while they match.
struct stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const stamp&) const = default;
};

std::int64_t ns_of(const timespec& t) { return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

stamp stamp_of(const struct stat& st) {
  return stamp{st.st_dev, st.st_ino, st.st_size, ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

std::int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return ns_of(t);
}

// A file changed within this long of the moment it was read may change again
// without a visible change of its times, so such a parse is not reused.
constexpr std::int64_t racy_margin_ns = 2'000'000'000;

struct cache_entry {
  std::string path;
  stamp st;
  bool trusted = false;
  std::shared_ptr<const document> doc;
};

constexpr std::size_t cache_capacity = 8;

std::mutex g_mutex;             // guards the cache and every read-modify-write
std::list<cache_entry> g_cache;  // most recently used first

void cache_forget(const std::string& path) {
  for (auto it = g_cache.begin(); it != g_cache.end(); ++it)
    if (it->path == path) {
      g_cache.erase(it);
      return;
    }
}

void cache_store(const std::string& path, const stamp& st, std::int64_t read_at,
                 std::shared_ptr<const document> doc) {
  cache_forget(path);
  bool trusted = read_at - st.mtime_ns > racy_margin_ns && read_at - st.ctime_ns > racy_margin_ns;
  g_cache.push_front(cache_entry{path, st, trusted, std::move(doc)});
  if (g_cache.size() > cache_capacity) g_cache.pop_back();
}

enum class load_status { ok, missing, unreadable };

struct loaded {
  load_status status = load_status::missing;
  std::shared_ptr<const document> doc;
};

const std::shared_ptr<const document>& empty_document() {
  static const std::shared_ptr<const document> empty = std::make_shared<const document>();
  return empty;
}

bool read_all(int fd, std::string& out) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buf, std::size_t(n));
  }
}

// Loads the file (through the cache). Caller holds g_mutex.
loaded load(const std::string& path) {
  if (path.empty()) return {load_status::missing, empty_document()};
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    cache_forget(path);
    return {errno == ENOENT || errno == ENOTDIR ? load_status::missing : load_status::unreadable,
            empty_document()};
  }
  if (!S_ISREG(st.st_mode)) {
    cache_forget(path);
    return {load_status::unreadable, empty_document()};
  }
  stamp now_stamp = stamp_of(st);
  for (auto it = g_cache.begin(); it != g_cache.end(); ++it) {
    if (it->path != path) continue;
    if (it->trusted && it->st == now_stamp) {
      g_cache.splice(g_cache.begin(), g_cache, it);
      return {load_status::ok, g_cache.front().doc};
    }
    g_cache.erase(it);
    break;
  }
  std::int64_t read_at = now_ns();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {load_status::unreadable, empty_document()};
  struct stat fst{};
  std::string bytes;
  bool ok = ::fstat(fd, &fst) == 0 && read_all(fd, bytes);
  ::close(fd);
  if (!ok) return {load_status::unreadable, empty_document()};
  auto doc = std::make_shared<const document>(parse(bytes));
  cache_store(path, stamp_of(fst), read_at, doc);
  return {load_status::ok, doc};
}

// ---- Writing files -------------------------------------------------------------

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += std::size_t(n);
  }
  return true;
}

// The file a write replaces: a symbolic link is followed, so the link stays.
std::string write_target(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      std::string r = real;
      std::free(real);
      return r;
    }
  }
  return path;
}

// Writes the document as the file's new content: a temporary file beside it
// is written completely, then renamed over it. Caller holds g_mutex.
bool store(const std::string& path, const document& doc) {
  static std::atomic<unsigned> counter{0};
  std::string target = write_target(path);
  std::size_t slash = target.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);

  struct stat old{};
  bool existed = ::stat(target.c_str(), &old) == 0;

  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = folder + "." + base + ".tmp" + std::to_string(::getpid()) + "_" +
           std::to_string(counter.fetch_add(1));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  if (existed) (void)::fchmod(fd, old.st_mode & 07777);

  std::string data = serialise(doc);
  bool ok = write_all(fd, data);
  if (ok && ::rename(temp.c_str(), target.c_str()) != 0) ok = false;
  if (!ok) {
    ::close(fd);
    ::unlink(temp.c_str());
    return false;
  }
  // The file's state after the rename (which changes its ctime), taken
  // from the handle so that it is surely the file just written.
  struct stat st{};
  bool known = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (known) cache_store(path, stamp_of(st), now_ns(), std::make_shared<const document>(doc));
  else cache_forget(path);
  return true;
}

// Loads the file for a change; false when an existing file cannot be read
// (writing over it would lose what it holds).
bool load_for_change(const std::string& path, document& doc) {
  loaded l = load(path);
  if (l.status == load_status::unreadable) return false;
  doc = *l.doc;
  return true;
}

line make_line(std::string text) { return parse_line(std::move(text)); }

bool valid_section(std::string_view s) {
  return !has_line_break_or_nul(s) && s.find(']') == std::string_view::npos;
}

bool valid_key(std::string_view k) {
  if (has_line_break_or_nul(k) || k.find('=') != std::string_view::npos) return false;
  return k.empty() || (k.front() != ';' && k.front() != '[');
}

// Removes every section of the name. True when something was removed.
bool remove_sections(document& doc, std::string_view section) {
  bool removed = false;
  for (std::size_t i = 0; i < doc.size();) {
    if (doc[i].type == kind::header && same_name(doc[i].name, section)) {
      std::size_t end = section_end(doc, i);
      doc.erase(doc.begin() + std::ptrdiff_t(i), doc.begin() + std::ptrdiff_t(end));
      removed = true;
    } else {
      ++i;
    }
  }
  return removed;
}

// Removes every line of the key from the first section of the name.
bool remove_key(document& doc, std::string_view section, std::string_view key) {
  std::optional<span> s = find_section(doc, section);
  if (!s) return false;
  bool removed = false;
  for (std::size_t i = s->end; i-- > s->begin;) {
    if (doc[i].type == kind::key && same_name(doc[i].name, key)) {
      doc.erase(doc.begin() + std::ptrdiff_t(i));
      removed = true;
    }
  }
  return removed;
}

void set_key(document& doc, std::string_view section, std::string_view key, std::string_view value) {
  std::optional<span> s = find_section(doc, section);
  if (!s) {
    doc.push_back(make_line(section_header(section)));
    doc.push_back(make_line(std::string(key) + "=" + std::string(value)));
    return;
  }
  for (std::size_t i = s->begin; i < s->end; ++i) {
    if (doc[i].type == kind::key && same_name(doc[i].name, key)) {
      // Keep the line's text up to its '=' (the key's spelling and indent).
      std::string text = doc[i].text.substr(0, doc[i].text.find('=') + 1);
      text += value;
      doc[i] = make_line(std::move(text));
      return;
    }
  }
  std::size_t at = append_point(doc, *s);
  doc.insert(doc.begin() + std::ptrdiff_t(at), make_line(std::string(key) + "=" + std::string(value)));
}

std::string cut(std::string s, std::size_t size) {
  if (size == 0) return {};
  if (s.size() > size - 1) s.resize(size - 1);
  return s;
}

std::optional<std::string> lookup(const std::string& file, std::string_view section,
                                  std::string_view key) {
  std::lock_guard<std::mutex> lock(g_mutex);
  loaded l = load(file);
  const line* found = find_key(*l.doc, trim(section), trim(key));
  if (!found) return std::nullopt;
  return strip_quotes(found->value);
}

std::int32_t parse_int(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  std::uint32_t value = 0;
  if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    for (i += 2; i < text.size(); ++i) {
      char c = text[i];
      unsigned d;
      if (c >= '0' && c <= '9') d = unsigned(c - '0');
      else if (c >= 'a' && c <= 'f') d = unsigned(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = unsigned(c - 'A' + 10);
      else break;
      value = value * 16u + d;
    }
  } else {
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
      value = value * 10u + unsigned(text[i] - '0');
  }
  if (negative) value = 0u - value;
  return std::int32_t(value);
}

}  // namespace

// ---- Public operations -----------------------------------------------------------

std::string read_string(const std::string& file, std::string_view section, std::string_view key,
                        std::string_view def) {
  if (std::optional<std::string> v = lookup(file, section, key)) return *v;
  return std::string(trim_right(def));
}

std::string read_string_limited(const std::string& file, std::string_view section,
                                std::string_view key, std::string_view def, std::size_t size) {
  return cut(read_string(file, section, key, def), size);
}

std::int32_t read_int(const std::string& file, std::string_view section, std::string_view key,
                      std::int32_t def) {
  std::optional<std::string> v = lookup(file, section, key);
  if (!v || v->empty()) return def;
  return parse_int(*v);
}

bool write_string(const std::string& file, std::string_view section,
                  std::optional<std::string_view> key, std::optional<std::string_view> value) {
  section = trim(section);
  if (key) key = trim(*key);
  if (!valid_section(section)) return false;
  if (key && !valid_key(*key)) return false;
  if (key && value && has_line_break_or_nul(*value)) return false;

  std::lock_guard<std::mutex> lock(g_mutex);
  document doc;
  if (!load_for_change(file, doc)) return false;
  if (!key) {
    if (!remove_sections(doc, section)) return true;
  } else if (!value) {
    if (!remove_key(doc, section, *key)) return true;
  } else {
    set_key(doc, section, *key, *value);
  }
  return store(file, doc);
}

bool delete_key(const std::string& file, std::string_view section, std::string_view key) {
  return write_string(file, section, key, std::nullopt);
}

bool delete_section(const std::string& file, std::string_view section) {
  return write_string(file, section, std::nullopt, std::nullopt);
}

std::vector<std::string> read_section(const std::string& file, std::string_view section) {
  std::lock_guard<std::mutex> lock(g_mutex);
  loaded l = load(file);
  const document& doc = *l.doc;
  std::vector<std::string> out;
  std::optional<span> s = find_section(doc, trim(section));
  if (!s) return out;
  for (std::size_t i = s->begin; i < s->end; ++i) {
    const line& ln = doc[i];
    if (ln.type == kind::key) out.push_back(ln.name + "=" + ln.value);
    else if (ln.type == kind::other) out.emplace_back(trim(ln.text));
  }
  return out;
}

bool write_section(const std::string& file, std::string_view section,
                   const std::vector<std::string>& lines) {
  section = trim(section);
  if (!valid_section(section)) return false;
  document body;
  for (const std::string& text : lines) {
    if (text.empty()) continue;
    if (has_line_break_or_nul(text)) return false;
    line l = make_line(text);
    if (l.type == kind::header) return false;
    if (l.type != kind::blank) body.push_back(std::move(l));
  }

  std::lock_guard<std::mutex> lock(g_mutex);
  document doc;
  if (!load_for_change(file, doc)) return false;
  std::optional<span> s = find_section(doc, section);
  std::size_t at;
  if (s) {
    doc.erase(doc.begin() + std::ptrdiff_t(s->begin), doc.begin() + std::ptrdiff_t(s->end));
    at = s->begin;
  } else {
    doc.push_back(make_line(section_header(section)));
    at = doc.size();
  }
  doc.insert(doc.begin() + std::ptrdiff_t(at), body.begin(), body.end());
  return store(file, doc);
}

std::vector<std::string> section_keys(const std::string& file, std::string_view section) {
  std::lock_guard<std::mutex> lock(g_mutex);
  loaded l = load(file);
  const document& doc = *l.doc;
  std::vector<std::string> out;
  std::optional<span> s = find_section(doc, trim(section));
  if (!s) return out;
  for (std::size_t i = s->begin; i < s->end; ++i) {
    if (doc[i].type != kind::key) continue;
    bool seen = false;
    for (const std::string& k : out) seen = seen || same_name(k, doc[i].name);
    if (!seen) out.push_back(doc[i].name);
  }
  return out;
}

std::vector<std::string> section_names(const std::string& file) {
  std::lock_guard<std::mutex> lock(g_mutex);
  loaded l = load(file);
  std::vector<std::string> out;
  for (const line& ln : *l.doc) {
    if (ln.type != kind::header) continue;
    bool seen = false;
    for (const std::string& n : out) seen = seen || same_name(n, ln.name);
    if (!seen) out.push_back(ln.name);
  }
  return out;
}

// ---- The system profile ------------------------------------------------------------

namespace {
constexpr const char* company_folder = "Vesk Technology";
}

std::string system_profile_path() {
  return fs::join(fs::join(fs::user_data_base(), company_folder), "win.ini");
}

std::string read_system_string(std::string_view section, std::string_view key,
                               std::string_view def) {
  return read_string(system_profile_path(), section, key, def);
}

std::string read_system_string_limited(std::string_view section, std::string_view key,
                                       std::string_view def, std::size_t size) {
  return read_string_limited(system_profile_path(), section, key, def, size);
}

std::int32_t read_system_int(std::string_view section, std::string_view key, std::int32_t def) {
  return read_int(system_profile_path(), section, key, def);
}

bool write_system_string(std::string_view section, std::optional<std::string_view> key,
                         std::optional<std::string_view> value) {
  if (!fs::make_folders(fs::join(fs::user_data_base(), company_folder))) return false;
  return write_string(system_profile_path(), section, key, value);
}

std::vector<std::string> system_section_keys(std::string_view section) {
  return section_keys(system_profile_path(), section);
}

intl_settings read_intl() {
  intl_settings s;
  const std::string path = system_profile_path();
  std::string decimal = read_string(path, "Intl", "sDecimal", "");
  if (!decimal.empty()) s.decimal = decimal.front();
  std::string time = read_string(path, "Intl", "sTime", "");
  if (!time.empty()) s.time = time.front();
  std::string date = read_string_limited(path, "Intl", "sShortDate", "", 20);
  if (!date.empty()) s.short_date = date;
  return s;
}

}  // namespace platform::profile
