// Paths and folders over POSIX.
#include "platform/fs/fs.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace platform::fs {
namespace {

struct program_folder_state {
  std::mutex m;
  std::string override_folder;
};

program_folder_state& folder_state() {
  static program_folder_state* s = new program_folder_state;
  return *s;
}

std::string with_separator(std::string f) {
  if (!f.empty() && f.back() != separator) f += separator;
  return f;
}

std::string without_separator(std::string f) {
  while (f.size() > 1 && f.back() == separator) f.pop_back();
  return f;
}

std::string read_executable_folder() {
  std::vector<char> buf(256);
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return with_separator(current_folder());
    if (size_t(n) < buf.size()) {
      std::string path(buf.data(), size_t(n));
      const size_t slash = path.rfind(separator);
      return slash == std::string::npos ? with_separator(current_folder()) : path.substr(0, slash + 1);
    }
    buf.resize(buf.size() * 2);
  }
}

// The program file does not move while it runs: its folder is looked up
// once.
const std::string& executable_folder() {
  static const std::string* folder = new std::string(read_executable_folder());
  return *folder;
}

// Names of files compare without regard to ASCII case, whatever the locale.
bool same_nocase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// A relative $TARVEL_HOME is taken from the current folder at its first
// read and kept, so that the per-user folder stays where it was when the
// current folder moves later (a file dialog moves it). A new value of the
// variable is taken anew.
std::string absolute_home(const std::string& home) {
  static std::mutex m;
  static std::string raw, absolute;
  std::lock_guard<std::mutex> lock(m);
  if (home != raw || absolute.empty()) {
    raw = home;
    std::string rest = home;
    while (rest.rfind("./", 0) == 0) rest.erase(0, 2);
    if (rest == ".") rest.clear();
    absolute = home[0] == separator ? home : join(current_folder(), rest);
  }
  return absolute;
}

}  // namespace

std::string program_folder() {
  program_folder_state& s = folder_state();
  {
    std::lock_guard<std::mutex> lock(s.m);
    if (!s.override_folder.empty()) return s.override_folder;
  }
  return executable_folder();
}

void set_program_folder(const std::string& folder) {
  program_folder_state& s = folder_state();
  std::lock_guard<std::mutex> lock(s.m);
  s.override_folder = with_separator(folder);
}

std::string current_folder() {
  std::vector<char> buf(256);
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return std::string(1, separator);
    buf.resize(buf.size() * 2);
  }
  return with_separator(buf.data());
}

bool set_current_folder(const std::string& folder) { return !folder.empty() && chdir(folder.c_str()) == 0; }

std::string user_data_base() {
  if (const char* home = env("TARVEL_HOME")) return without_separator(absolute_home(home));
  // Only an absolute data home counts; a relative one is ignored.
  if (const char* data = env("XDG_DATA_HOME"); data && data[0] == separator) return without_separator(data);
  std::string home;
  if (const char* h = env("HOME")) {
    home = h;
  } else {
    std::vector<char> buf(4096);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
      home = found->pw_dir;
  }
  if (home.empty()) return {};
  return join(without_separator(home), ".local/share");
}

bool make_folders(const std::string& path) {
  if (path.empty()) return false;
  const std::string p = without_separator(path);
  // Create each component in turn, the parents first.
  size_t pos = 0;
  for (;;) {
    pos = p.find(separator, pos + 1);
    const std::string part = p.substr(0, pos);
    if (!part.empty() && mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (pos == std::string::npos) break;
  }
  return folder_exists(p);
}

bool folder_is_private(const std::string& path, std::string* why) {
  const std::string p = without_separator(path);
  auto refuse = [&](const std::string& reason) {
    if (why) *why = p + " " + reason;
    return false;
  };
  struct stat st{};
  if (lstat(p.c_str(), &st) != 0) return refuse(std::string("cannot be had: ") + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return refuse("is not a folder");
  if (st.st_uid != geteuid()) return refuse("belongs to user " + std::to_string(st.st_uid));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    return refuse(std::string("can be written by others (mode ") + mode + ")");
  }
  return true;
}

namespace {
std::mutex private_mutex;
std::vector<std::string>& private_folders() {
  static auto* v = new std::vector<std::string>;
  return *v;
}
}  // namespace

void add_private_folder(const std::string& path) {
  const std::string p = without_separator(path);
  std::lock_guard<std::mutex> g(private_mutex);
  for (const std::string& f : private_folders())
    if (f == p) return;
  private_folders().push_back(p);
}

bool in_private_folder(const std::string& file) {
  const size_t slash = file.rfind(separator);
  if (slash == std::string::npos) return false;
  const std::string folder = without_separator(file.substr(0, slash + 1));
  std::lock_guard<std::mutex> g(private_mutex);
  for (const std::string& f : private_folders())
    if (f == folder) return true;
  return false;
}

bool file_exists(const std::string& path) {
  struct stat st{};
  return !path.empty() && stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool folder_exists(const std::string& path) {
  struct stat st{};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> find_nocase(const std::string& folder, const std::string& name) {
  if (name.empty() || name.find(separator) != std::string::npos || name == "." || name == "..")
    return std::nullopt;
  DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return std::nullopt;
  // Several entries may differ only by case: the exact one wins, else the
  // first in byte order, so the answer does not depend on the listing order.
  std::optional<std::string> best;
  while (const dirent* e = readdir(dir)) {
    const std::string entry = e->d_name;
    if (entry == name) {
      best = entry;
      break;
    }
    if (same_nocase(entry, name) && (!best || entry < *best)) best = entry;
  }
  closedir(dir);
  if (!best) return std::nullopt;
  return join(folder, *best);
}

std::string join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  size_t start = 0;
  while (start < name.size() && name[start] == separator) ++start;
  return with_separator(folder) + name.substr(start);
}

}  // namespace platform::fs
