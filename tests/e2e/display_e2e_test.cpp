// The program on a desktop: started under a virtual display of the test's
// own, worked with mouse and keys through xdotool, closed by the window
// manager's request, and left by its display in the middle of a recording.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/gdi/gdi.h"
#include "platform/testing/xvfb.h"
#include "platform/ui/dialog.h"
#include "platform/ui/paint.h"
#include "run_program.h"

namespace {

namespace gdi = platform::gdi;
using platform::testing::xvfb;

constexpr const char* app_folder = "/Vesk Technology/6e3b1f52-9a4c-4d7e-b0a12c5d8934e17";

struct desktop {
  e2e::temp_folder home;
  std::unique_ptr<xvfb> server;
  desktop() {
    std::filesystem::create_directories(home.path + app_folder);
    e2e::write_file(home.path + app_folder + "/dqx.ini", "[General]\r\nFirstTime=No\r\n");
  }
  bool start_display() {
    if (!platform::testing::have_program("Xvfb") || !platform::testing::have_program("xdotool") ||
        !platform::testing::have_program("import"))
      return false;
    server = std::make_unique<xvfb>();
    return !server->name().empty();
  }
  std::vector<std::string> env(const std::string& script = "") const {
    std::vector<std::string> e{"TARVEL_HOME=" + home.path, "XDG_RUNTIME_DIR=" + home.path,
                               "DISPLAY=" + server->name(), "TARVEL_HEADLESS=0"};
    if (!script.empty()) e.push_back("TARVEL_UI_SCRIPT=" + script);
    return e;
  }
  std::string user_file(const std::string& name) const { return home.path + app_folder + "/" + name; }
  std::string do_(const std::string& xdotool_args) const { return server->run("xdotool " + xdotool_args); }
};

#define NEED_DISPLAY(d)                                                                          \
  if (!(d).start_display()) GTEST_SKIP() << "Xvfb, xdotool and ImageMagick are needed (scripts/setup)"

std::string id(unsigned long w) { return std::to_string(w); }

// The width and height of the icon a window gives the window manager.
std::pair<long, long> icon_size(const std::string& display, unsigned long window) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return {0, 0};
  std::pair<long, long> size{0, 0};
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, window, XInternAtom(d, "_NET_WM_ICON", False), 0, 2, False, AnyPropertyType, &type,
                         &format, &items, &after, &data) == Success &&
      data) {
    if (items == 2 && format == 32) {
      const long* v = reinterpret_cast<const long*>(data);
      size = {v[0], v[1]};
    }
    XFree(data);
  }
  XCloseDisplay(d);
  return size;
}

// Where a control of a dialog of the installed language module lies in
// its dialog, in pixels (its template laid out through the dialog units):
// "x y" of a point a little inside its left edge, half way down.
std::string inside(int dialog, int control) {
  static const auto module = platform::ui::load_resource_file(TARVEL_BIN_DIR "/dqx32044.lng", nullptr);
  if (!module || !module->dialogs.count(dialog)) return "0 0";
  const platform::ui::dialog_template t = platform::ui::dialog_in_pixels(module->dialogs.at(dialog));
  for (const auto& c : t.controls)
    if (c.id == control) return std::to_string(c.x + 8) + " " + std::to_string(c.y + c.height / 2);
  return "0 0";
}

using e2e::reaper;

// How many pixels of the rectangle have the colour.
int count_colour(const gdi::surface& s, gdi::rect r, gdi::colour c) {
  int n = 0;
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x)
      if (s.pixel(x, y) == c) ++n;
  return n;
}

TEST(Desktop, MenusKeysAndADialogFieldWorkAndTheWindowManagersCloseShutsDownNormally) {
  desktop d;
  NEED_DISPLAY(d);
  const std::string own_shot = d.home.file("own.bmp");
  const std::string script = d.home.file("script.txt");
  // The script and a person share the run: the script takes the main
  // window's picture, the person does the rest.
  e2e::write_file(script, "wait recorder-mode 5000\nwait 300\nsnapshot main " + own_shot + "\n");
  e2e::child c = e2e::start({}, d.env(script));
  reaper r0{c};
  const unsigned long main = d.server->find_window("Tarvel Recorder", 8000);
  ASSERT_NE(main, 0u);
  const int bar = platform::ui::detail::menu_line_height() + 2;
  // The window carries the program's icon (32 x 32) for the window manager.
  EXPECT_EQ(icon_size(d.server->name(), main), std::make_pair(32L, 32L));

  // The screen shows what the program says its main window shows (once
  // the display has been given the picture).
  for (int i = 0; i < 100 && !std::filesystem::exists(own_shot); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string screen_shot = d.home.file("screen.bmp");
  gdi::surface_ptr own, screen;
  int different = -1;
  for (int i = 0; i < 20 && different != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    d.server->run("import -window " + id(main) + " BMP3:" + screen_shot);
    own = gdi::read_bmp(own_shot);
    screen = gdi::read_bmp(screen_shot);
    if (!own || !screen || screen->height() != own->height() + bar || screen->width() != own->width()) continue;
    different = 0;
    for (int y = 0; y < own->height(); ++y)
      for (int x = 0; x < own->width(); ++x)
        if (screen->pixel(x, y + bar) != own->pixel(x, y)) ++different;
  }
  ASSERT_TRUE(own && screen);
  EXPECT_EQ(different, 0);

  // A click on File shows its menu over the window's white client area.
  const gdi::rect under_menu{10, bar + 130, 120, bar + 180};  // below the recorder and the monitor's heading
  const gdi::colour face = gdi::rgb(192, 192, 192);
  EXPECT_EQ(count_colour(*screen, under_menu, face), 0);
  d.do_("mousemove --window " + id(main) + " 12 " + std::to_string(bar / 2) + " click 1");
  const unsigned long file_menu = d.server->find_window("Tarvel menu");
  ASSERT_NE(file_menu, 0u);
  const std::string menu_shot = d.home.file("menu.bmp");
  int menu_pixels = 0;
  for (int i = 0; i < 20 && menu_pixels <= 110 * 50 / 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    d.server->run("import -window root BMP3:" + menu_shot);
    if (auto with_menu = gdi::read_bmp(menu_shot)) menu_pixels = count_colour(*with_menu, under_menu, face);
  }
  EXPECT_GT(menu_pixels, 110 * 50 / 2) << "the menu is on the screen";
  d.do_("key Escape");
  EXPECT_TRUE(d.server->wait_gone(file_menu));

  // Ctrl+O, the main window's key for Open, opens the open dialog.
  d.do_("mousemove --window " + id(main) + " 150 150 key ctrl+o");
  const unsigned long open = d.server->find_window("Open");
  EXPECT_NE(open, 0u);
  d.do_("mousemove --window " + id(open) + " 100 100 key Escape");
  EXPECT_TRUE(d.server->wait_gone(open));

  // Settings, then "IP socket server..." (the ninth item, after six items
  // and a separator): the port typed into its dialog's field.
  std::vector<std::pair<int, int>> edges;
  platform::ui::detail::paint_menu_bar({"&File", "&Settings", "&View", "&Help"}, 300, bar, &edges);
  ASSERT_EQ(edges.size(), 4u);
  d.do_("mousemove --window " + id(main) + " " + std::to_string(edges[1].first + 8) + " " + std::to_string(bar / 2) +
        " click 1");
  ASSERT_NE(d.server->find_window("Tarvel menu"), 0u);
  const int line = platform::ui::detail::menu_line_height();
  d.do_("mousemove " + std::to_string(edges[1].first + 30) + " " + std::to_string(bar + 2 + 8 * line + 8 + line / 2) +
        " click 1");
  const unsigned long sock = d.server->find_window("IP socket server", 8000);
  ASSERT_NE(sock, 0u);
  d.do_("mousemove --window " + id(sock) + " " + inside(2079, 101) + " click 1");
  d.do_("key BackSpace BackSpace BackSpace BackSpace");
  d.do_("type 2000");
  d.do_("key Return");
  // Its notice over it, answered with Enter; then both are gone.
  const unsigned long notice = d.server->find_window("IP socket server", 5000, sock);
  ASSERT_NE(notice, 0u);
  d.do_("mousemove --window " + id(notice) + " 5 5 key Return");
  ASSERT_TRUE(d.server->wait_gone(notice));
  ASSERT_TRUE(d.server->wait_gone(sock));
  EXPECT_NE(e2e::read_file(d.user_file("dqx.ini")).find("Socket=2000"), std::string::npos)
      << e2e::read_file(d.user_file("dqx.ini"));

  // File, "Minimise to the tray" (after seven items and two separators):
  // the window's title shows the tray icon.
  d.do_("mousemove --window " + id(main) + " 12 " + std::to_string(bar / 2) + " click 1");
  ASSERT_NE(d.server->find_window("Tarvel menu"), 0u);
  d.do_("mousemove 40 " + std::to_string(bar + 2 + 7 * line + 16 + line / 2) + " click 1");
  EXPECT_EQ(d.server->find_window("Tarvel Recorder \\[tray: Tarvel, icon [0-9]+\\]"), main);

  // The window manager's close request: the normal shutdown.
  EXPECT_FALSE(std::filesystem::exists(d.user_file("Recorder.dqy")));
  ASSERT_TRUE(d.server->send_close(main));
  const e2e::result r = e2e::finish(c, 10000);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_NE(r.stderr_text.find("message: IP socket server:"), std::string::npos) << r.stderr_text;
  EXPECT_NE(e2e::read_file(d.user_file("Recorder.dqy")).find("[Sampling]"), std::string::npos)
      << "the working settings were saved";
}

uint32_t u32_at(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | uint8_t(b[at + size_t(i)]);
  return v;
}

TEST(Desktop, TheDisplayGoingAwayMidRecordingSavesTheSettingsAndLeavesTheDataFileWhole) {
  desktop d;
  NEED_DISPLAY(d);
  // One sample a second from the demo converter, for much longer than the run.
  const std::string run = d.home.path + "/run";
  std::filesystem::create_directories(run);
  const std::string settings = run + "/demo.dqy";
  std::string s =
      "[Sampling]\r\nMode=1\r\nMultiConverter=No\r\nInterval=1\r\nTimeUnits=5\r\nMaxSamples=1000\r\n"
      "ReadingsPerSample=2147483647\r\nEndAction=0\r\nStopAfter=0\r\n"
      "[General]\r\nNoOfConverters=1\r\nNoOfParameters=1\r\n[Converter 1]\r\nPort=1\r\nType=99\r\n"
      "[Unit 1]\r\nNoOfMeasures=1\r\n[Unit 1 Measure 1]\r\nParamNo=1\r\nChannel=0\r\nRange=8\r\n"
      "Measurement=0\r\nScanTime=10000\r\n[Parameter 1]\r\nEnabled=Yes\r\nMonitored=Yes\r\nName=Demo A\r\n"
      "InputUnits=V\r\nInputWidth=7\r\nInputPlaces=3\r\nInputMinValue=-5.000000\r\nInputMaxValue=5.000000\r\n"
      "UserFormatted=No\r\n[File]\r\nFilename=" + run + "/demo.dqx\r\n";
  e2e::write_file(settings, s);
  e2e::child c = e2e::start({"-r", settings}, d.env());
  reaper r0{c};
  ASSERT_NE(d.server->find_window("Tarvel Recorder", 8000), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  d.server->stop();
  const e2e::result r = e2e::finish(c, 15000);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1) << r.stderr_text;
  EXPECT_NE(r.stderr_text.find("Tarvel: the display went away; the settings were saved and the files closed."),
            std::string::npos)
      << r.stderr_text;
  EXPECT_NE(e2e::read_file(d.user_file("Recorder.dqy")).find("[Sampling]"), std::string::npos);

  // The data file: its header, the samples taken before the end, and the
  // settings text after them.
  std::string data;
  for (const auto& e : std::filesystem::directory_iterator(run)) {
    std::string ext = e.path().extension().string();
    for (char& ch : ext) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    if (ext == ".dqx") data = e2e::read_file(e.path().string());
  }
  ASSERT_GT(data.size(), 1684u) << "no data file in " << run;
  EXPECT_EQ(data.compare(2, 21, "Tarvel for Windows\r\nz"), 0);
  const uint32_t samples = u32_at(data, 554);
  EXPECT_GE(samples, 1u);
  EXPECT_LE(samples, 10u);
  EXPECT_NE(data.find("[Unit 1 Measure 1]"), std::string::npos) << "the settings text ends the file";
}

// A settings file recording one demo parameter in real time, one sample a
// second, for longer than the test runs.
std::string recording_settings(const std::string& data_file) {
  return "[Sampling]\r\nMode=1\r\nMultiConverter=No\r\nInterval=1\r\nTimeUnits=5\r\nMaxSamples=1000\r\n"
         "ReadingsPerSample=2147483647\r\nEndAction=0\r\nStopAfter=0\r\n"
         "[General]\r\nNoOfConverters=1\r\nNoOfParameters=1\r\n[Converter 1]\r\nPort=1\r\nType=99\r\n"
         "[Unit 1]\r\nNoOfMeasures=1\r\n[Unit 1 Measure 1]\r\nParamNo=1\r\nChannel=0\r\nRange=8\r\n"
         "Measurement=0\r\nScanTime=10000\r\n[Parameter 1]\r\nEnabled=Yes\r\nMonitored=Yes\r\nName=Demo A\r\n"
         "InputUnits=V\r\nInputWidth=7\r\nInputPlaces=3\r\nInputMinValue=-5.000000\r\nInputMaxValue=5.000000\r\n"
         "UserFormatted=No\r\n[File]\r\nFilename=" + data_file + "\r\n";
}

TEST(Desktop, RecordAndStopClickedOnTheRecorderTheScreenShowsTheMonitorAndTheFileHoldsTheSamples) {
  desktop d;
  NEED_DISPLAY(d);
  const std::string data = d.home.file("rec.dqx"), settings = d.home.file("rec.dqy");
  e2e::write_file(settings, recording_settings(data));
  // The script chooses the data file (as in the headless tests), then takes
  // pictures of the main window while the person records.
  std::string text = "wait recorder-mode 5000\nanswer file " + data + "\nmenu 105\nwait recording-started 15000\nwait 700\n";
  for (int i = 0; i < 6; ++i) text += "snapshot main " + d.home.file("own" + std::to_string(i) + ".bmp") + "\nwait 200\n";
  const std::string script = d.home.file("rec.txt");
  e2e::write_file(script, text);
  e2e::child c = e2e::start({settings}, d.env(script));
  reaper r0{c};
  const unsigned long main = d.server->find_window("Tarvel Recorder", 8000);
  ASSERT_NE(main, 0u);
  const int bar = platform::ui::detail::menu_line_height() + 2;
  // The recorder's buttons across its top: choose file, rerecord, record,
  // pause, stop (16 pixels wide, 19 apart).
  auto click_button = [&](int index) {
    d.do_("mousemove --window " + id(main) + " " + std::to_string(3 + 19 * index + 8) + " " + std::to_string(bar + 11) +
          " click 1");
  };
  // Record, once the script has chosen the file (till then the button is
  // greyed and takes no click): the script's first picture comes once the
  // recording runs.
  const std::string first_own = d.home.file("own0.bmp");
  for (int attempt = 0; attempt < 10 && !std::filesystem::exists(first_own); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (!std::filesystem::exists(first_own)) click_button(2);
    for (int k = 0; k < 20 && !std::filesystem::exists(first_own); ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Each picture the program takes is matched by one of the screen taken
  // just after it; one of them the same to the pixel shows that the screen
  // shows the monitor's values as the program drew them.
  int matched = 0;
  for (int i = 0; i < 6; ++i) {
    const std::string own_file = d.home.file("own" + std::to_string(i) + ".bmp");
    for (int k = 0; k < 200 && !std::filesystem::exists(own_file); ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    const std::string screen_file = d.home.file("screen" + std::to_string(i) + ".bmp");
    d.server->run("import -window " + id(main) + " BMP3:" + screen_file);
    if (i == 0) d.server->run("import -window root BMP3:" + d.home.file("recording.bmp"));
    auto own = gdi::read_bmp(own_file);
    auto screen = gdi::read_bmp(screen_file);
    if (!own || !screen || screen->height() != own->height() + bar) continue;
    int different = 0;
    for (int y = 0; y < own->height(); ++y)
      for (int x = 0; x < own->width(); ++x)
        if (screen->pixel(x, y + bar) != own->pixel(x, y)) ++different;
    if (different == 0) ++matched;
  }
  EXPECT_GE(matched, 1) << "no picture of the screen matched the window's own";
  click_button(4);  // Stop
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(d.server->send_close(main));
  const e2e::result r = e2e::finish(c, 15000);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  const std::string dqx = e2e::read_file(data);
  ASSERT_GT(dqx.size(), 1684u);
  EXPECT_GE(u32_at(dqx, 554), 2u) << "samples held";
}

}  // namespace

namespace {

// Twelve demo parameters, three of them with names far longer than the
// monitor's "Channel" heading.
const char* const long_names[3] = {"Supply voltage of the pump A", "Coolant return temperature B",
                                   "Pressure before the filter C"};
std::string monitor_settings() {
  std::string s =
      "[Sampling]\r\nMode=1\r\nMultiConverter=No\r\nInterval=1\r\nTimeUnits=5\r\nMaxSamples=1000\r\n"
      "ReadingsPerSample=2147483647\r\nEndAction=0\r\nStopAfter=0\r\n"
      "[General]\r\nNoOfConverters=1\r\nNoOfParameters=12\r\n[Converter 1]\r\nPort=1\r\nType=99\r\n"
      "[Unit 1]\r\nNoOfMeasures=12\r\n";
  for (int n = 1; n <= 12; ++n) {
    const std::string name = n <= 3 ? long_names[n - 1] : "P" + std::to_string(n);
    s += "[Unit 1 Measure " + std::to_string(n) + "]\r\nParamNo=" + std::to_string(n) +
         "\r\nChannel=0\r\nRange=8\r\nMeasurement=0\r\nScanTime=10000\r\n[Parameter " + std::to_string(n) +
         "]\r\nEnabled=Yes\r\nMonitored=Yes\r\nName=" + name +
         "\r\nInputUnits=V\r\nInputWidth=7\r\nInputPlaces=3\r\nInputMinValue=-5.000000\r\n"
         "InputMaxValue=5.000000\r\nUserFormatted=No\r\n";
  }
  return s;
}

// Waits for a file the program's script writes.
bool wait_file(const std::string& path, int timeout_ms = 10000) {
  for (int waited = 0; waited < timeout_ms && !std::filesystem::exists(path); waited += 50)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // written whole
  return std::filesystem::exists(path);
}

// The program's pictures of a window, written by its script one after the
// other ("<base><i>.bmp"), each matched with the screen taken just after
// it; how many were the same to the pixel (under the menu bar). The values
// a window shows change while it runs, so one match is what counts.
int screen_matches(desktop& d, unsigned long window, const std::string& base, int count, int bar) {
  int matched = 0;
  for (int i = 0; i < count; ++i) {
    const std::string own_file = base + std::to_string(i) + ".bmp";
    if (!wait_file(own_file, 10000)) continue;
    const std::string screen_file = base + std::to_string(i) + "-screen.bmp";
    // (A window that has gone would leave import waiting for a person's click.)
    d.server->run("timeout 10 import -window " + id(window) + " BMP3:" + screen_file);
    const gdi::surface_ptr own = gdi::read_bmp(own_file), screen = gdi::read_bmp(screen_file);
    if (!own || !screen || screen->height() != own->height() + bar || screen->width() != own->width()) continue;
    int different = 0;
    for (int y = 0; y < own->height(); ++y)
      for (int x = 0; x < own->width(); ++x)
        if (screen->pixel(x, y + bar) != own->pixel(x, y)) ++different;
    if (different == 0) ++matched;
  }
  return matched;
}

// A script's lines that take `count` pictures of the main window, 150 ms apart.
std::string pictures(const std::string& base, int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s += "snapshot main " + base + std::to_string(i) + ".bmp\nwait 150\n";
  return s;
}

bool dark(gdi::colour c) {
  return int(gdi::red_of(c)) + int(gdi::green_of(c)) + int(gdi::blue_of(c)) < 200;
}

TEST(Desktop, TheMonitorShowsLongNamesBesideTheirReadingsAndScrollsToItsLastRow) {
  desktop d;
  NEED_DISPLAY(d);
  const std::string settings = d.home.file("mon.dqy");
  e2e::write_file(settings, monitor_settings());
  const std::string wide = d.home.file("wide"), scrolled = d.home.file("scrolled.bmp"),
                    small = d.home.file("small");
  const std::string script = d.home.file("mon.txt");
  e2e::write_file(script, "wait recorder-mode 5000\nwait 1500\n" + pictures(wide, 5) + "wait 5000\nsnapshot 1997 " +
                              scrolled + "\n" + pictures(small, 5));
  e2e::child c = e2e::start({settings}, d.env(script));
  reaper r0{c};
  const unsigned long main = d.server->find_window("Tarvel Recorder", 8000);
  ASSERT_NE(main, 0u);
  const int bar = platform::ui::detail::menu_line_height() + 2;
  gdi::dc measure(gdi::screen_caps());
  measure.select_font(platform::ui::detail::control_font());
  const int row = std::max(measure.text_metrics().height, 18);  // the monitor's row height

  // The window opens showing every row, the long names whole in their
  // column and apart from their readings; the screen shows what the
  // program drew.
  EXPECT_GE(screen_matches(d, main, wide, 5, bar), 1) << "the screen does not show the window's own picture";
  const gdi::surface_ptr own = gdi::read_bmp(wide + "0.bmp");
  ASSERT_TRUE(own);

  // Then the person makes it smaller and turns the wheel over the monitor
  // until its last row.
  d.do_("windowsize " + id(main) + " " + std::to_string(own->width()) + " " + std::to_string(bar + 80 + 5 * row + 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int i = 0; i < 6; ++i) {
    d.do_("mousemove --window " + id(main) + " 60 " + std::to_string(bar + 80 + 40) + " click 5");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(screen_matches(d, main, small, 5, bar), 1)
      << "the screen does not show the scrolled monitor as the program drew it";
  const gdi::surface_ptr mon = gdi::read_bmp(scrolled);
  ASSERT_TRUE(mon);

  ASSERT_TRUE(d.server->send_close(main));
  const e2e::result r = e2e::finish(c, 15000);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;

  // The widths the monitor used are saved with the settings.
  std::string saved = e2e::read_file(settings);
  for (const auto& e : std::filesystem::recursive_directory_iterator(d.home.path))
    if (e.is_regular_file() && saved.find("ColumnWidth=") == std::string::npos) saved = e2e::read_file(e.path().string());
  const size_t at = saved.find("ColumnWidth=");
  ASSERT_NE(at, std::string::npos) << "the monitor's widths were not saved";
  int w[4] = {};
  ASSERT_EQ(std::sscanf(saved.c_str() + at, "ColumnWidth=%d,%d,%d,%d", &w[0], &w[1], &w[2], &w[3]), 4);
  for (const char* name : long_names)
    EXPECT_GE(w[1] - 5, measure.text_extent(name).cx) << name << " does not fit its column";
  // Beside the divider between the names and the readings, in every row,
  // nothing but the divider: no letter of a name runs into a reading.
  const int divider = w[0] + w[1] - 1;
  int letters = 0;
  for (int y = 80 + row; y < 80 + 13 * row && y < own->height(); ++y)
    for (int x = divider - 3; x < divider; ++x) letters += dark(own->pixel(x, y));
  EXPECT_EQ(letters, 0) << "a name runs into its reading";
  // Scrolled to the end: the scroll bar's thumb reaches its lower arrow
  // (no track below it), and it did not before.
  const int bx = mon->width() - 8;
  const int below_thumb = mon->height() - 16 - 2;
  EXPECT_NE(mon->pixel(bx, below_thumb), gdi::rgb(224, 224, 224)) << "the monitor is not at its last row";
  int track_at_top = 0;
  for (int y = row + 16; y < row + 24; ++y) track_at_top += mon->pixel(bx, y) == gdi::rgb(224, 224, 224);
  EXPECT_GT(track_at_top, 0) << "the thumb is not at the end of the bar";
}

// Rows of a picture's area that hold dark pixels, grouped into runs: the
// lines of text shown there.
int text_lines(const gdi::surface& s, gdi::rect r) {
  int lines = 0;
  bool in_line = false;
  for (int y = r.top; y < r.bottom && y < s.height(); ++y) {
    bool ink = false;
    for (int x = r.left; x < r.right && x < s.width() && !ink; ++x) ink = dark(s.pixel(x, y));
    if (ink && !in_line) ++lines;
    in_line = ink;
  }
  return lines;
}

TEST(Desktop, AComboBoxDropsDownItsListForAClickAndANoteTypedOnThreeLinesShowsThem) {
  desktop d;
  NEED_DISPLAY(d);
  const std::string data = d.home.file("notes.dqx"), settings = d.home.file("notes.dqy");
  std::string text = recording_settings(data);
  const std::string slow = "Interval=1\r\nTimeUnits=5\r\nMaxSamples=1000";
  text.replace(text.find(slow), slow.size(), "Interval=100\r\nTimeUnits=4\r\nMaxSamples=5");
  e2e::write_file(settings, text);
  const std::string notes = d.home.file("notes");
  // The script opens the recording method dialog for the person, then
  // records a few samples, opens the notes view and takes its pictures.
  const std::string script = d.home.file("notes.txt");
  std::string lines = "wait recorder-mode 5000\nwait 300\nmenu 157\nwait 5000\nanswer file " + data +
                      "\nmenu 105\nbutton 1996 1022\nwait recording-stopped 20000\nbutton 1996 1033\nwait 6000\n";
  for (int i = 0; i < 5; ++i) lines += "snapshot 158 " + notes + std::to_string(i) + ".bmp\nwait 150\n";
  lines += "wait 3000\nclose\n";
  e2e::write_file(script, lines);
  e2e::child c = e2e::start({settings}, d.env(script));
  reaper r0{c};

  // A click on the restart delay's units drops their list down; a click on
  // its third entry (hours) chooses it; Enter is OK.
  const unsigned long method = d.server->find_window("Recording method", 20000);
  ASSERT_NE(method, 0u);
  d.do_("mousemove --window " + id(method) + " " + inside(2052, 121) + " click 1");
  const unsigned long list = d.server->find_window("Tarvel menu", 5000);
  ASSERT_NE(list, 0u) << "the list did not drop down";
  const int line = platform::ui::detail::control_line_height();
  d.do_("mousemove --window " + id(list) + " 20 " + std::to_string(2 + 2 * line + line / 2) + " click 1");
  EXPECT_TRUE(d.server->wait_gone(list));
  d.do_("mousemove --window " + id(method) + " 5 5 key Return");
  EXPECT_TRUE(d.server->wait_gone(method));

  // Three lines typed into the notes, each ended by Enter.
  const unsigned long view = d.server->find_window("Notes", 10000);
  ASSERT_NE(view, 0u);
  d.do_("mousemove --window " + id(view) + " 30 30 click 1");
  d.do_("type one");
  d.do_("key Return");
  d.do_("type two");
  d.do_("key Return");
  d.do_("type three");
  EXPECT_GE(screen_matches(d, view, notes, 5, 0), 1) << "the screen does not show the notes as the program drew them";
  const gdi::surface_ptr own = gdi::read_bmp(notes + "0.bmp");
  ASSERT_TRUE(own);
  EXPECT_EQ(text_lines(*own, gdi::rect{3, 3, own->width() - 3, own->height() - 3}), 3)
      << "the notes do not show three lines";
  const e2e::result r = e2e::finish(c, 20000);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_NE(e2e::read_file(settings).find("DelayUnits=7"), std::string::npos) << "the entry chosen was not taken";
}

}  // namespace
