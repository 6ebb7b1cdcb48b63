// The Ethernet settings program run as a person runs it: without a screen
// a ui script lists the simulated Corvo and Wolde units, saves a unit's
// settings and leaves; on a virtual display of the test's own the window
// is shown as the program draws it and closed by the window manager's
// request.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/gdi/gdi.h"
#include "platform/testing/xvfb.h"
#include "run_program.h"

namespace {

namespace gdi = platform::gdi;

// A picture of the run kept in the build's tests folder for a person to
// look at (one per window manager, as the cases run at once).
void keep(const std::string& picture, const std::string& name) {
  const char* wm = std::getenv("TARVEL_TEST_WM");
  const std::string to = std::string(TARVEL_BIN_DIR) + "/../tests/" + name + (wm && *wm ? std::string("-") + wm : "") +
                         std::filesystem::path(picture).extension().string();
  std::error_code ignored;
  std::filesystem::copy_file(picture, to, std::filesystem::copy_options::overwrite_existing, ignored);
}

const char* const sim_units =
    "usb corvo1 model=corvo serial=CV111/222\n"
    "usb corvo2 model=corvo serial=CV333/444\n"
    "usb wolde1 model=wolde serial=WD0001\n";

std::string environment(const e2e::temp_folder& work) {
  return "TARVEL_HOME='" + work.file("home") + "' XDG_RUNTIME_DIR='" + work.file("home") + "' TARVEL_SIM='" +
         work.file("sim.txt") + "' TARVEL_UI_SCRIPT='" + work.file("script.txt") + "'";
}

// Runs the program (of this build, or a copy elsewhere) headless with the
// run's files; gives what it wrote on both outputs.
std::string run_headless(const e2e::temp_folder& work, int* status,
                         const std::string& program = TARVEL_BIN_DIR "/Ethernet") {
  std::string output;
  *status = e2e::run_shell(environment(work) + " timeout 60 '" + program + "' 2>&1", output);
  return output;
}

TEST(EthernetProgram, ListsTheUnitsOfEachTypeAndSavesARowsSettings) {
  e2e::temp_folder work;
  std::filesystem::create_directories(work.file("home"));
  e2e::write_file(work.file("sim.txt"), sim_units);
  const std::string picture = work.file("window.png");
  e2e::write_file(work.file("script.txt"),
                  "dialog 1 select 1005 \"Corvo (USB)\"\n"
                  "dialog 1 select 1001 1\n"
                  "snapshot 1 " + picture + "\n"
                  "dialog 1 set 1002 192.168.1.20\n"
                  "dialog 1 set 1003 6000\n"
                  "dialog 1 press 1004\n"
                  "dialog 1 set 1003 70000\n"  // not saved: above 65535
                  "dialog 1 press 1004\n"
                  "dialog 1 select 1005 Wolde\n"
                  "dialog 1 press 1007\n");
  int code = -1;
  const std::string output = run_headless(work, &code);
  EXPECT_EQ(code, 0) << output;
  EXPECT_NE(output.find("row 0: CV111/222  127.0.0.1  5000  Yes  00:0C:5E:10:20:30"), std::string::npos) << output;
  EXPECT_NE(output.find("row 1: CV333/444  127.0.0.1  5000  Yes"), std::string::npos) << output;
  EXPECT_NE(output.find("row 1: CV333/444  192.168.1.20  6000  Yes"), std::string::npos) << output;
  EXPECT_EQ(output.find("4464"), std::string::npos) << output;
  EXPECT_NE(output.find("row 0: WD0001  127.0.0.1  5000  Yes"), std::string::npos) << output;
  EXPECT_EQ(output.find("row 1: WD0001"), std::string::npos) << output;
  EXPECT_TRUE(std::filesystem::exists(picture));
  keep(picture, "ethernet_e2e");
}

TEST(EthernetProgram, WithNeitherDriverTheTypeBoxIsEmpty) {
  e2e::temp_folder work;
  std::filesystem::create_directories(work.file("home"));
  std::filesystem::create_directories(work.file("bin"));
  std::filesystem::copy_file(TARVEL_BIN_DIR "/Ethernet", work.file("bin/Ethernet"));
  e2e::write_file(work.file("sim.txt"), sim_units);
  // Choosing a type fails when the box has none.
  e2e::write_file(work.file("script.txt"), "dialog 1 select 1005 0\n");
  int status = -1;
  const std::string output = run_headless(work, &status, work.file("bin/Ethernet"));
  EXPECT_EQ(WEXITSTATUS(status), 2) << output;
  EXPECT_NE(output.find("control 1005 of dialog 1 has no item 0 (it has 0)"), std::string::npos) << output;
}

TEST(EthernetProgram, OnADisplayTheWindowShowsWhatItDrawsAndTheWindowManagerClosesIt) {
  using platform::testing::have_program;
  if (!have_program("Xvfb") || !have_program("import"))
    GTEST_SKIP() << "Xvfb and ImageMagick are needed (scripts/setup)";
  platform::testing::xvfb server;
  ASSERT_FALSE(server.name().empty());
  e2e::temp_folder work;
  std::filesystem::create_directories(work.file("home"));
  e2e::write_file(work.file("sim.txt"), sim_units);
  const std::string own = work.file("own.bmp");
  e2e::write_file(work.file("script.txt"), "dialog 1 select 1005 0\ndialog 1 select 1001 0\nwait 300\nsnapshot 1 " +
                                               own + "\n");
  e2e::child c = e2e::start_program(TARVEL_BIN_DIR "/Ethernet", {},
                                    {"TARVEL_HOME=" + work.file("home"), "XDG_RUNTIME_DIR=" + work.file("home"),
                                     "TARVEL_SIM=" + work.file("sim.txt"), "TARVEL_UI_SCRIPT=" + work.file("script.txt"),
                                     "DISPLAY=" + server.name(), "TARVEL_HEADLESS=0"});
  e2e::reaper r0{c};
  const unsigned long window = server.find_window("Ethernet Settings", 8000);
  ASSERT_NE(window, 0u);
  for (int i = 0; i < 100 && !std::filesystem::exists(own); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The screen shows what the program says its window shows.
  const std::string screen_file = work.file("screen.bmp");
  gdi::surface_ptr mine, screen;
  int different = -1;
  for (int i = 0; i < 20 && different != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server.run("import -window " + std::to_string(window) + " BMP3:" + screen_file);
    mine = gdi::read_bmp(own);
    screen = gdi::read_bmp(screen_file);
    if (!mine || !screen || screen->width() != mine->width() || screen->height() != mine->height()) continue;
    different = 0;
    for (int y = 0; y < mine->height(); ++y)
      for (int x = 0; x < mine->width(); ++x)
        if (screen->pixel(x, y) != mine->pixel(x, y)) ++different;
  }
  ASSERT_TRUE(mine && screen);
  EXPECT_EQ(different, 0);
  keep(screen_file, "ethernet_e2e_screen");
  // The window manager's close request ends the program the normal way.
  ASSERT_TRUE(server.send_close(window));
  const e2e::result r = e2e::finish(c, 10000);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
}

}  // namespace
