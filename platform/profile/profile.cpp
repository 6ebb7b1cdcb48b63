// Profile files: a file is parsed into its sections and lines, with an index
// of section and key names, kept in a small cache, and rewritten whole
// through a temporary file in the same folder while a lock file beside it is
// held. A batch keeps one parsed copy of a file for many reads and writes and
// writes it once.
#include "platform/profile/profile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/fs/file.h"
#include "platform/fs/fs.h"
#include "platform/trace/trace.h"

namespace platform::profile {
namespace {

// The text between two characters, built by appending (the chained '+'
// form trips a false overlap warning of the compiler in optimised builds).
std::string enclosed(char open, std::string_view text, char close) {
  std::string out;
  out.reserve(text.size() + 2);
  out += open;
  out.append(text);
  out += close;
  return out;
}

std::string section_header(std::string_view name) { return enclosed('[', name, ']'); }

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

bool is_quote(char c) { return c == '"' || c == '\''; }

std::string strip_quotes(std::string_view v) {
  if (v.size() >= 2 && is_quote(v.front()) && v.back() == v.front())
    return std::string(v.substr(1, v.size() - 2));
  return std::string(v);
}

// The text stored for a value: one that a read would change (blanks at
// either end are trimmed, a quote at either end may be taken as a pair) is
// put in double quotes, which the read removes again.
std::string stored_value(std::string_view v) {
  if (v.empty() || !(is_blank(v.front()) || is_blank(v.back()) || is_quote(v.front()) || is_quote(v.back())))
    return std::string(v);
  return enclosed('"', v, '"');
}

// Section and key names are matched without regard to ASCII case.
struct name_hash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const {
    std::size_t h = 14695981039346656037ull;
    for (char c : s) h = (h ^ std::size_t(std::uint8_t(ascii_lower(c)))) * 1099511628211ull;
    return h;
  }
};
struct name_equal {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return same_name(a, b); }
};
// A name and the first place it occurs.
using name_index = std::unordered_map<std::string, std::size_t, name_hash, name_equal>;

// ---- The parsed file ---------------------------------------------------------

enum class kind { blank, comment, header, key, other };

// How a line ended in the file: a lone CR is possible at the end of the
// file only (elsewhere it belongs to the line's text).
enum class line_end : std::uint8_t { crlf, lf, cr, none };

struct line {
  std::string text;   // the line as stored, without its line end
  line_end end = line_end::crlf;
  kind type = kind::blank;
  std::string name;   // section name (header) or key name (key), trimmed
  std::string value;  // key lines: the value, trimmed

  bool operator==(const line& o) const { return text == o.text && end == o.end; }
};

line parse_line(std::string text, line_end end = line_end::crlf) {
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
  l.end = end;
  return l;
}

// One section: its header line and the lines up to the next header, with
// the first line of every key name.
struct section {
  line header;
  std::vector<line> body;
  name_index keys;

  void reindex() {
    keys.clear();
    for (std::size_t i = 0; i < body.size(); ++i)
      if (body[i].type == kind::key) keys.try_emplace(body[i].name, i);
  }
  const line* find(std::string_view key) const {
    auto it = keys.find(key);
    return it == keys.end() ? nullptr : &body[it->second];
  }
  bool operator==(const section& o) const { return header == o.header && body == o.body; }
};

// A whole file: the lines before the first header, then the sections in
// file order, with the first section of every name.
struct document {
  std::vector<line> preamble;
  std::vector<section> sections;
  name_index index;

  void reindex() {
    index.clear();
    for (std::size_t i = 0; i < sections.size(); ++i) index.try_emplace(sections[i].header.name, i);
  }
  section* find(std::string_view name) {
    auto it = index.find(name);
    return it == index.end() ? nullptr : &sections[it->second];
  }
  const section* find(std::string_view name) const { return const_cast<document*>(this)->find(name); }
  bool operator==(const document& o) const { return preamble == o.preamble && sections == o.sections; }

  section& add_section(std::string_view name) {
    sections.push_back(section{parse_line(section_header(name)), {}, {}});
    index.try_emplace(sections.back().header.name, sections.size() - 1);
    return sections.back();
  }
};

document parse(const std::string& bytes) {
  document doc;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t nl = bytes.find('\n', pos);
    std::size_t end = nl == std::string::npos ? bytes.size() : nl;
    std::size_t stop = end;
    bool cr = stop > pos && bytes[stop - 1] == '\r';
    if (cr) --stop;
    line_end how = nl != std::string::npos ? (cr ? line_end::crlf : line_end::lf) : (cr ? line_end::cr : line_end::none);
    line l = parse_line(bytes.substr(pos, stop - pos), how);
    if (l.type == kind::header)
      doc.sections.push_back(section{std::move(l), {}, {}});
    else if (doc.sections.empty())
      doc.preamble.push_back(std::move(l));
    else
      doc.sections.back().body.push_back(std::move(l));
    pos = nl == std::string::npos ? bytes.size() : nl + 1;
  }
  for (section& s : doc.sections) s.reindex();
  doc.reindex();
  return doc;
}

// The file's bytes: every line with its own line end. A line that ended the
// file without a line feed and is no longer last gets CR LF.
std::string serialise(const document& doc) {
  std::size_t total = 0;
  auto measure = [&](const std::vector<line>& ls) {
    for (const line& l : ls) total += l.text.size() + 2;
  };
  measure(doc.preamble);
  for (const section& s : doc.sections) {
    total += s.header.text.size() + 2;
    measure(s.body);
  }
  std::string out;
  out.reserve(total);
  line_end pending = line_end::crlf;
  bool first = true;
  auto put = [&](const line& l) {
    if (!first && (pending == line_end::none || pending == line_end::cr)) out += "\r\n";
    first = false;
    out += l.text;
    switch (l.end) {
      case line_end::crlf: out += "\r\n"; break;
      case line_end::lf: out += '\n'; break;
      case line_end::cr:
      case line_end::none: break;
    }
    pending = l.end;
  };
  for (const line& l : doc.preamble) put(l);
  for (const section& s : doc.sections) {
    put(s.header);
    for (const line& l : s.body) put(l);
  }
  if (!first && pending == line_end::cr) out += '\r';
  return out;
}

const line* find_key(const document& doc, std::string_view section, std::string_view key) {
  const struct section* s = doc.find(section);
  return s ? s->find(key) : nullptr;
}

// Where a new line of the section goes: after its last non-blank line, so
// blank lines that separate it from the next section stay in place.
std::size_t append_point(const section& s) {
  std::size_t at = s.body.size();
  while (at > 0 && s.body[at - 1].type == kind::blank) --at;
  return at;
}

// ---- Changes to a parsed file ----------------------------------------------------

// One write: kept by a batch so that it can be made again on a newer copy
// of the file.
struct change {
  enum class what { set_key, remove_key, remove_sections, replace_section } op;
  std::string section;
  std::string key;
  std::string value;        // as stored (quoted where needed)
  std::vector<line> lines;  // replace_section: the new body
};

void set_key(document& doc, std::string_view name, std::string_view key, std::string_view value) {
  section* s = doc.find(name);
  if (!s) {
    section& added = doc.add_section(name);
    added.body.push_back(parse_line(std::string(key) + "=" + std::string(value)));
    added.reindex();
    return;
  }
  if (auto it = s->keys.find(key); it != s->keys.end()) {
    // Keep the line's text up to its '=' (the key's spelling and indent)
    // and its line end.
    line& l = s->body[it->second];
    std::string text = l.text.substr(0, l.text.find('=') + 1);
    text += value;
    l = parse_line(std::move(text), l.end);
    return;
  }
  // Only blank lines follow the append point, so the places of the keys
  // before it stay as they are.
  std::size_t at = append_point(*s);
  s->body.insert(s->body.begin() + std::ptrdiff_t(at), parse_line(std::string(key) + "=" + std::string(value)));
  s->keys.try_emplace(s->body[at].name, at);
}

// Removes every line of the key from the first section of the name.
bool remove_key(document& doc, std::string_view name, std::string_view key) {
  section* s = doc.find(name);
  if (!s || !s->find(key)) return false;
  std::erase_if(s->body, [&](const line& l) { return l.type == kind::key && same_name(l.name, key); });
  s->reindex();
  return true;
}

// Removes every section of the name.
bool remove_sections(document& doc, std::string_view name) {
  if (!doc.find(name)) return false;
  std::erase_if(doc.sections, [&](const section& s) { return same_name(s.header.name, name); });
  doc.reindex();
  return true;
}

void replace_section(document& doc, std::string_view name, const std::vector<line>& body) {
  section* s = doc.find(name);
  if (!s) s = &doc.add_section(name);
  s->body = body;
  s->reindex();
}

// Makes the change; false when it finds nothing to change (a deletion of
// what is not there), which leaves the file as it is.
bool apply(document& doc, const change& c) {
  switch (c.op) {
    case change::what::set_key: set_key(doc, c.section, c.key, c.value); return true;
    case change::what::remove_key: return remove_key(doc, c.section, c.key);
    case change::what::remove_sections: return remove_sections(doc, c.section);
    case change::what::replace_section: replace_section(doc, c.section, c.lines); return true;
  }
  return false;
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

std::mutex g_mutex;             // guards the cache, the batches and every read-modify-write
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

// Files refused for their size, with the size seen. Guarded by g_mutex.
std::map<std::string, std::int64_t> g_refused;

// Refuses a file larger than a profile file may be; says so once per
// file and size.
bool too_large(const std::string& path, std::int64_t size) {
  if (size >= 0 && std::uint64_t(size) <= max_file_size) {
    g_refused.erase(path);
    return false;
  }
  auto [it, fresh] = g_refused.insert({path, size});
  if (fresh || it->second != size) {
    it->second = size;
    std::fprintf(stderr, "Tarvel: %s was not read: %lld bytes, more than the %zu a settings file holds\n",
                 path.c_str(), static_cast<long long>(size), max_file_size);
    trace::linef("profile file %s: %lld bytes, more than the %zu a profile file holds: not read", path.c_str(),
                 static_cast<long long>(size), max_file_size);
  }
  return true;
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
  if (!S_ISREG(st.st_mode) || too_large(path, st.st_size)) {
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
  // Only a regular file is read (a FIFO put there since the check above
  // must not block the read).
  int fd = fs::open_regular_for_reading(path);
  if (fd < 0) return {load_status::unreadable, empty_document()};
  struct stat fst{};
  std::string bytes;
  bool ok = ::fstat(fd, &fst) == 0 && !too_large(path, fst.st_size) && read_all(fd, bytes);
  ::close(fd);
  if (ok && bytes.size() > max_file_size) ok = !too_large(path, std::int64_t(bytes.size()));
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

// The file a write replaces: a symbolic link is followed, so the link stays;
// in a private folder (the per-user folder) a link is never followed, the
// write replaces it.
std::string write_target(const std::string& path) {
  struct stat st{};
  if (fs::in_private_folder(path)) return path;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      std::string r = real;
      std::free(real);
      return r;
    }
  }
  return path;
}

// The folder part (with its '/') and the name part of a path.
std::pair<std::string, std::string> split_path(const std::string& target) {
  std::size_t slash = target.rfind('/');
  if (slash == std::string::npos) return {std::string(), target};
  return {target.substr(0, slash + 1), target.substr(slash + 1)};
}

// Holds the lock of a file for one read-modify-write, across processes: a
// lock file beside the file, held with flock. The holder removes the lock
// file before it lets go, so none stays behind; a waiter that then finds
// the name gone or given to a newer lock file starts again on that.
// When no lock file can be made (a folder that cannot be written), nothing
// is held: the write itself then fails.
class file_lock {
 public:
  explicit file_lock(const std::string& path) {
    auto [folder, base] = split_path(write_target(path));
    lock_path_ = folder + "." + base + ".lock";
    for (int attempt = 0; attempt < 1000; ++attempt) {
      // A link planted in the lock file's place is not followed.
      int fd = ::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0) return;
      int rc;
      do rc = ::flock(fd, LOCK_EX);
      while (rc != 0 && errno == EINTR);
      struct stat held{}, named{};
      if (rc == 0 && ::fstat(fd, &held) == 0 && ::stat(lock_path_.c_str(), &named) == 0 &&
          held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
        fd_ = fd;
        return;
      }
      ::close(fd);
      if (rc != 0) return;
    }
  }
  ~file_lock() {
    if (fd_ < 0) return;
    ::unlink(lock_path_.c_str());
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  file_lock(const file_lock&) = delete;
  file_lock& operator=(const file_lock&) = delete;

 private:
  std::string lock_path_;
  int fd_ = -1;
};

// Writes the document as the file's new content: a temporary file beside it
// is written completely, then renamed over it. Caller holds g_mutex and the
// file's lock.
bool store(const std::string& path, document doc) {
  static std::atomic<unsigned> counter{0};
  std::string target = write_target(path);
  auto [folder, base] = split_path(target);

  struct stat old{};
  bool existed = (fs::in_private_folder(target) ? ::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)
                                                : ::stat(target.c_str(), &old) == 0);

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
  if (known) cache_store(path, stamp_of(st), now_ns(), std::make_shared<const document>(std::move(doc)));
  else cache_forget(path);
  return true;
}

// ---- Batches ----------------------------------------------------------------------

// An open batch: the file as it was when the batch began, the working copy
// that every read and write of the batch sees (made at the first write;
// until then the reads see the file as it was), and the writes made to it.
struct batch_state {
  std::string path;
  int depth = 1;
  load_status base_status = load_status::missing;
  std::shared_ptr<const document> base;
  std::unique_ptr<document> copy;
  std::vector<change> changes;
  bool refused = false;  // some write of the batch could not be made

  const document& view() const { return copy ? *copy : *base; }
  document& working() {
    if (!copy) copy = std::make_unique<document>(*base);
    return *copy;
  }
};

std::list<batch_state> g_batches;  // guarded by g_mutex

batch_state* batch_of(const std::string& path) {
  for (batch_state& b : g_batches)
    if (b.path == path) return &b;
  return nullptr;
}

// The document every read of the file sees. Caller holds g_mutex.
std::shared_ptr<const document> read_view(const std::string& path, const document*& doc) {
  if (batch_state* b = batch_of(path)) {
    doc = &b->view();
    return nullptr;
  }
  loaded l = load(path);
  doc = l.doc.get();
  return l.doc;
}

// Makes one write: into the open batch of the file, or at once into the
// file under its lock. A deletion that finds nothing succeeds and leaves the
// file alone.
bool make_change(const std::string& file, change c) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (batch_state* b = batch_of(file)) {
    if (b->base_status == load_status::unreadable) {
      b->refused = true;
      return false;
    }
    if (apply(b->working(), c)) b->changes.push_back(std::move(c));
    return true;
  }
  file_lock held(file);
  loaded l = load(file);
  if (l.status == load_status::unreadable) return false;  // writing over it would lose what it holds
  document doc = *l.doc;
  if (!apply(doc, c)) return true;
  return store(file, std::move(doc));
}

// Ends the outermost batch of a file: when it changed anything, the file is
// written once, under its lock. When the file has changed on disk since the
// batch began (another process wrote it), the batch's writes are made again
// on the file as it is now, so that nothing of the other writer is lost.
bool commit(batch_state& b) {
  if (b.changes.empty()) return !b.refused;
  file_lock held(b.path);
  loaded now = load(b.path);
  if (now.status == load_status::unreadable) return false;
  const bool unchanged =
      now.status == b.base_status &&
      (now.status == load_status::missing || now.doc == b.base || *now.doc == *b.base);
  document out;
  if (unchanged) {
    out = std::move(b.working());
  } else {
    out = *now.doc;
    for (const change& c : b.changes) apply(out, c);
  }
  return store(b.path, std::move(out)) && !b.refused;
}

bool valid_section(std::string_view s) {
  return !has_line_break_or_nul(s) && s.find(']') == std::string_view::npos;
}

bool valid_key(std::string_view k) {
  if (has_line_break_or_nul(k) || k.find('=') != std::string_view::npos) return false;
  return k.empty() || (k.front() != ';' && k.front() != '[');
}

// A value is stored on one line: a line feed or NUL cannot be; a lone CR
// can, since only a line feed ends a line.
bool valid_value(std::string_view v) {
  return v.find_first_of(std::string_view("\n\0", 2)) == std::string_view::npos;
}

std::string cut(std::string s, std::size_t size) {
  if (size == 0) return {};
  if (s.size() > size - 1) s.resize(size - 1);
  return s;
}

std::optional<std::string> lookup(const std::string& file, std::string_view section,
                                  std::string_view key) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const document* doc = nullptr;
  auto keep = read_view(file, doc);
  const line* found = find_key(*doc, trim(section), trim(key));
  if (!found) return std::nullopt;
  return strip_quotes(found->value);
}

// Marks the open batch of the file (if any) as holding a refused write.
bool refuse(const std::string& file) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (batch_state* b = batch_of(file)) b->refused = true;
  return false;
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
  if (!valid_section(section)) return refuse(file);
  if (key && !valid_key(*key)) return refuse(file);
  if (key && value && !valid_value(*value)) return refuse(file);

  change c;
  c.section = std::string(section);
  if (!key) {
    c.op = change::what::remove_sections;
  } else if (!value) {
    c.op = change::what::remove_key;
    c.key = std::string(*key);
  } else {
    c.op = change::what::set_key;
    c.key = std::string(*key);
    c.value = stored_value(*value);
  }
  return make_change(file, std::move(c));
}

std::string refusal(const std::string& file) {
  std::lock_guard<std::mutex> lk(g_mutex);
  auto it = g_refused.find(file);
  if (it == g_refused.end()) return {};
  return std::to_string(it->second) + " bytes, more than the " + std::to_string(max_file_size) +
         " a settings file holds";
}

bool refuse_write(const std::string& file) { return refuse(file); }

bool delete_key(const std::string& file, std::string_view section, std::string_view key) {
  return write_string(file, section, key, std::nullopt);
}

bool delete_section(const std::string& file, std::string_view section) {
  return write_string(file, section, std::nullopt, std::nullopt);
}

std::vector<std::string> read_section(const std::string& file, std::string_view section) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const document* doc = nullptr;
  auto keep = read_view(file, doc);
  std::vector<std::string> out;
  const struct section* s = doc->find(trim(section));
  if (!s) return out;
  for (const line& ln : s->body) {
    if (ln.type == kind::key) out.push_back(ln.name + "=" + ln.value);
    else if (ln.type == kind::other) out.emplace_back(trim(ln.text));
  }
  return out;
}

bool write_section(const std::string& file, std::string_view section,
                   const std::vector<std::string>& lines) {
  section = trim(section);
  if (!valid_section(section)) return refuse(file);
  change c;
  c.op = change::what::replace_section;
  c.section = std::string(section);
  for (const std::string& text : lines) {
    if (text.empty()) continue;
    if (has_line_break_or_nul(text)) return refuse(file);
    line l = parse_line(text);
    if (l.type == kind::header) return refuse(file);
    if (l.type != kind::blank) c.lines.push_back(std::move(l));
  }
  return make_change(file, std::move(c));
}

std::vector<std::string> section_keys(const std::string& file, std::string_view section) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const document* doc = nullptr;
  auto keep = read_view(file, doc);
  std::vector<std::string> out;
  const struct section* s = doc->find(trim(section));
  if (!s) return out;
  for (std::size_t i = 0; i < s->body.size(); ++i) {
    const line& ln = s->body[i];
    if (ln.type == kind::key && s->keys.find(ln.name)->second == i) out.push_back(ln.name);
  }
  return out;
}

std::vector<std::string> section_names(const std::string& file) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const document* doc = nullptr;
  auto keep = read_view(file, doc);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < doc->sections.size(); ++i) {
    const std::string& name = doc->sections[i].header.name;
    if (doc->index.find(name)->second == i) out.push_back(name);
  }
  return out;
}

bool remove_file(const std::string& file) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (file.empty()) return true;
  bool removed;
  {
    file_lock held(file);
    removed = ::unlink(file.c_str()) == 0 || errno == ENOENT;
  }
  cache_forget(file);
  if (batch_state* b = batch_of(file); b && removed) {
    b->base_status = load_status::missing;
    b->base = empty_document();
    b->copy.reset();
    b->changes.clear();
  }
  return removed;
}

// ---- Batches -------------------------------------------------------------------------

batch::batch(std::string file) : file_(std::move(file)) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (batch_state* b = batch_of(file_)) {
    ++b->depth;
    return;
  }
  loaded l = load(file_);
  batch_state b;
  b.path = file_;
  b.base_status = l.status;
  b.base = l.doc;
  g_batches.push_back(std::move(b));
}

batch::~batch() { finish(); }

bool batch::finish() {
  if (finished_) return result_;
  finished_ = true;
  std::lock_guard<std::mutex> lock(g_mutex);
  for (auto it = g_batches.begin(); it != g_batches.end(); ++it) {
    if (it->path != file_) continue;
    if (--it->depth > 0) {
      result_ = !it->refused;
      return result_;
    }
    batch_state state = std::move(*it);
    g_batches.erase(it);
    result_ = commit(state);
    return result_;
  }
  result_ = false;
  return result_;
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
