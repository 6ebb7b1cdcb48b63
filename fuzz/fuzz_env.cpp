#include "fuzz/fuzz_env.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/core/datafile.h"
#include "app/core/frame.h"
#include "app/core/lang.h"
#include "app/core/params.h"
#include "app/core/prefs.h"
#include "app/core/profile_helpers.h"
#include "app/core/userdir.h"
#include "platform/fs/fs.h"
#include "platform/ui/ui.h"

namespace fuzz {
namespace {

std::string folder;

void remove_folder() {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

}  // namespace

const std::string& environment() {
  if (!folder.empty()) return folder;
  char name[] = "/tmp/tarvel-fuzz-XXXXXX";
  require(mkdtemp(name) != nullptr, "a temporary folder is made");
  folder = std::string(name) + "/";
  std::atexit(remove_folder);
  std::filesystem::create_directories(folder + "home");
  setenv("TARVEL_HOME", (folder + "home").c_str(), 1);
  // Nobody answers a dialog here, whatever the desktop: a notice (a
  // converter that does not open) is written out and ends by itself.
  setenv("TARVEL_HEADLESS", "1", 1);
  platform::fs::set_program_folder(TARVEL_BIN_DIR "/");
  platform::ui::reset();
  require(lang_load_module(), "the language module loads", TARVEL_BIN_DIR);
  working_settings_file = folder + "home/Recorder.dqy";
  profile_set_default_file(working_settings_file.c_str());
  prefs.decimal_separator = '.';
  prefs.beep_on_reading = false;
  recorder_mode = 1;
  param_table_create();
  block_cache_create();
  return folder;
}

std::string put_file(const std::string& leaf, const void* data, size_t size) {
  const std::string path = environment() + leaf;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), std::streamsize(size));
  return path;
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void require(bool condition, const char* what, const std::string& detail) {
  if (condition) return;
  std::fprintf(stderr, "fuzz: broken promise: %s\n", what);
  if (!detail.empty()) {
    std::fprintf(stderr, "fuzz: ");
    for (unsigned char c : detail) {
      if (c >= 0x20 && c < 0x7f && c != '\\') std::fputc(c, stderr);
      else std::fprintf(stderr, "\\x%02x", c);
    }
    std::fputc('\n', stderr);
  }
  std::fflush(stderr);
  std::abort();
}

}  // namespace fuzz
