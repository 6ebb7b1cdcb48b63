// A temporary folder for a test, removed with everything in it when the
// object goes, or at exit() for the folders still alive then (a death
// test's child ends with exit and runs no destructors).
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

namespace platform::testing {

class temp_folder {
 public:
  explicit temp_folder(const char* prefix = "tarvel-test") {
    std::string pattern = "/tmp/" + std::string(prefix) + "-XXXXXX";
    if (!mkdtemp(pattern.data())) return;
    path_ = pattern;
    std::lock_guard<std::mutex> g(registry().mutex);
    if (!registry().armed) {
      registry().armed = true;
      std::atexit(remove_live);
    }
    registry().live.insert(path_);
  }
  ~temp_folder() {
    if (path_.empty()) return;
    remove(path_);
    std::lock_guard<std::mutex> g(registry().mutex);
    registry().live.erase(path_);
  }
  temp_folder(const temp_folder&) = delete;
  temp_folder& operator=(const temp_folder&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  bool ok() const { return !path_.empty(); }

 private:
  struct live_folders {
    std::mutex mutex;
    std::set<std::string> live;
    bool armed = false;
  };
  static live_folders& registry() {
    static live_folders* r = new live_folders;  // outlives every static destructor
    return *r;
  }
  static void remove(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  static void remove_live() {
    for (const std::string& p : registry().live) remove(p);
  }

  std::string path_;
};

// A temporary folder that is also the per-user base ($TARVEL_HOME is its
// "home" subfolder) and the current folder, both given back at the end.
class temp_home {
 public:
  explicit temp_home(const char* prefix = "tarvel-test") : folder_(prefix) {
    if (!folder_.ok()) return;
    std::filesystem::create_directories(folder_.file("home"));
    setenv("TARVEL_HOME", folder_.file("home").c_str(), 1);
    std::error_code ec;
    old_folder_ = std::filesystem::current_path(ec);
    std::filesystem::current_path(folder_.path(), ec);
  }
  ~temp_home() {
    std::error_code ec;
    std::filesystem::current_path(old_folder_, ec);
    unsetenv("TARVEL_HOME");
  }
  temp_home(const temp_home&) = delete;
  temp_home& operator=(const temp_home&) = delete;

  const std::string& path() const { return folder_.path(); }
  bool ok() const { return folder_.ok(); }

 private:
  temp_folder folder_;
  std::filesystem::path old_folder_;
};

}  // namespace platform::testing
