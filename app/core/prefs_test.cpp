#include "app/core/prefs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/core/bindings.h"
#include "app/core/devices.h"
#include "app/core/lang.h"
#include "app/core/profile_helpers.h"
#include "app/core/reconnect.h"
#include "app/core/userdir.h"
#include "platform/fs/fs.h"
#include "platform/profile/profile.h"
#include "platform/project_constants.h"
#include "platform/testing/script.h"
#include "platform/testing/temp_folder.h"
#include "platform/trace/trace.h"
#include "platform/ui/dialog.h"
#include "platform/ui/ui.h"
#include "platform/ui/ui_driver.h"

// Recording versions of the calls the dialogs make into later modules.
namespace {
int update_units_calls = 0;
std::vector<bool> view_refreshes;
}  // namespace
// device_update_units asks the USB Frell binding first: one call there is one
// re-labelling of the temperature parameters.
void usbfrell_device_update_units() { ++update_units_calls; }
void views_refresh_all(bool full) { view_refreshes.push_back(full); }

namespace {

namespace ui = platform::ui;
namespace fs = std::filesystem;
namespace pc = platform::constants;

// A temporary per-user base and current folder, with a settings file as the
// default profile file, as after a settings file was loaded.
class Prefs : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<platform::testing::temp_home>("tarvel-prefs");
    ASSERT_TRUE(home_->ok());
    root_ = home_->path();
    userdir_create(pc::company_folder, pc::application_id);
    ini_ = userdir_path(pc::company_folder, pc::application_id) + "dqx.ini";
    profile_set_default_file((root_ + "/run.dqy").c_str());
    prefs = preferences{};
  }
  void TearDown() override {
    profile_select_file("");
    platform::trace::close();
    ui::reset();
    home_.reset();
  }
  void write_ini(const std::string& text) { std::ofstream(ini_) << text; }
  std::string ini_value(const char* section, const char* key) {
    return platform::profile::read_string(ini_, section, key, "<missing>");
  }
  void expect_settings_file_current() {
    EXPECT_EQ(current_profile_file(), root_ + "/run.dqy");
    EXPECT_FALSE(fs::exists(root_ + "/run.dqy")) << "a preference went into the settings file";
  }
  std::unique_ptr<platform::testing::temp_home> home_;
  std::string root_, ini_;
};

TEST_F(Prefs, MissingFileGivesTheDefaults) {
  prefs_load("/opt/tarvel/");
  EXPECT_TRUE(prefs.first_time);
  EXPECT_FALSE(prefs.demo_mode);
  EXPECT_FALSE(prefs.auto_reconnection);
  EXPECT_EQ(prefs.auto_reconnection_time, 0);
  EXPECT_STREQ(prefs_language_code(), "044");
  EXPECT_STREQ(prefs_help_code(), "en");
  EXPECT_EQ(prefs.default_converter_type, 11);
  EXPECT_EQ(prefs.chosen_converter_type, 11);
  EXPECT_EQ(prefs.chosen_converter_port, 1);
  EXPECT_EQ(prefs.converter_selection, 0);
  EXPECT_EQ(prefs.colours, colour_defaults);
  EXPECT_EQ(prefs.factory_colours, colour_defaults);
  EXPECT_EQ(prefs.colours[16], 127u * 65536 + 127 * 256 + 127);
  EXPECT_EQ(prefs.custom_colours[0], 0xC0C0C0u);
  EXPECT_EQ(prefs.custom_colours[15], 0xDFDFDFu);
  EXPECT_FALSE(prefs.beep_on_reading);
  EXPECT_TRUE(prefs.beep_on_lamp);
  EXPECT_TRUE(prefs.beep_on_alarm);
  EXPECT_EQ(prefs.quick_sample_ms, 1000);
  EXPECT_FALSE(prefs.allow_standby);
  EXPECT_FALSE(prefs.fahrenheit);
  EXPECT_TRUE(prefs.allow_rerecord);
  EXPECT_TRUE(prefs.allow_pause);
  EXPECT_EQ(prefs.temp_comp, 4);
  EXPECT_EQ(prefs.socket_port, 1050);
  EXPECT_EQ(prefs.socket_timeout, 1000);
  EXPECT_FALSE(prefs.socket_server || prefs.socket_client || prefs.minimise_traffic);
  EXPECT_EQ(prefs.user_name, "");
  EXPECT_EQ(prefs.decimal_separator, '.');
  EXPECT_EQ(prefs.time_separator, ':');
  EXPECT_EQ(prefs.short_date, "dd-MM-yy");
  EXPECT_EQ(prefs.program_folder, "/opt/tarvel/");
  EXPECT_FALSE(platform::trace::enabled());
  expect_settings_file_current();
}

TEST_F(Prefs, ReadsTheStoredValues) {
  write_ini(
      "[General]\r\nFirstTime=No\r\nAutoReconection=Yes\r\nAutoReconectionTime=30\r\n"
      "UserName=Ann Other\r\nTraceFile=" + root_ + "/trace.txt\r\n"
      "[Preferences]\r\nColour3=65280\r\nColour16=-1\r\nCustomColour15=255\r\nBeepOnReading=Yes\r\n"
      "BeepOnLamp=No\r\nQuickSampleMs=250\r\nAllowStandby=Yes\r\nFahrenheit=Yes\r\nAllowPause=No\r\n"
      "TempComp=2\r\n"
      "[Socket]\r\nSocket=70000\r\nTimeout=5\r\nServer=Yes\r\nMinimiseTraffic=Yes\r\n");
  prefs_load("/p/");
  EXPECT_FALSE(prefs.first_time);
  EXPECT_TRUE(prefs.auto_reconnection);
  EXPECT_EQ(prefs.auto_reconnection_time, 30);
  EXPECT_EQ(prefs.user_name, "Ann Other");
  EXPECT_TRUE(platform::trace::enabled());
  EXPECT_TRUE(fs::exists(root_ + "/trace.txt"));
  EXPECT_EQ(prefs.colours[3], 0x00FF00u);
  EXPECT_EQ(prefs.colours[16], 0xFFFFFFu);  // only the colour bits are taken
  EXPECT_EQ(prefs.colours[4], colour_defaults[4]);
  EXPECT_EQ(prefs.factory_colours[3], colour_defaults[3]);
  EXPECT_EQ(prefs.custom_colours[15], 0x0000FFu);
  EXPECT_TRUE(prefs.beep_on_reading);
  EXPECT_FALSE(prefs.beep_on_lamp);
  EXPECT_EQ(prefs.quick_sample_ms, 250);
  EXPECT_TRUE(prefs.allow_standby);
  EXPECT_TRUE(prefs.fahrenheit);
  EXPECT_FALSE(prefs.allow_pause);
  EXPECT_TRUE(prefs.allow_rerecord);
  EXPECT_EQ(prefs.temp_comp, 2);
  // Out of the dialog's range: the nearer limit.
  EXPECT_EQ(prefs.socket_port, 10000);
  EXPECT_EQ(prefs.socket_timeout, 100);
  EXPECT_TRUE(prefs.socket_server);
  EXPECT_FALSE(prefs.socket_client);
  EXPECT_TRUE(prefs.minimise_traffic);
  expect_settings_file_current();
}

TEST_F(Prefs, LanguageCodes) {
  const struct {
    const char* stored;
    const char* module;
    const char* help;
  } cases[] = {
      {"049", "049", "de"}, {"033", "033", "fr"}, {"046", "046", "se"}, {"039", "039", "it"},
      {"351", "044", "en"}, {"49", "044", "en"}, {"", "044", "en"},
  };
  for (const auto& c : cases) {
    prefs.language_index = 3;
    write_ini(std::string("[General]\r\nLanguage=") + c.stored + "\r\n");
    prefs_load("/p/");
    EXPECT_STREQ(prefs_language_code(), c.module) << c.stored;
    EXPECT_STREQ(prefs_help_code(), c.help) << c.stored;
  }
}

TEST_F(Prefs, ConverterChoice) {
  const struct {
    const char* text;
    int type, port, selection;
  } cases[] = {
      {"[Converter]\r\nType=9999\r\nPort=3\r\n", 11, 3, 0},
      {"[Converter]\r\nType=99\r\nPort=2\r\nSelection=2\r\n", 1, 2, 2},
      {"[Converter]\r\nType=11104\r\n", 28, 1, 0},
      {"[Converter]\r\nType=22\r\nSelection=7\r\n", 11, 1, 0},
      {"[General]\r\nDemoMode=Yes\r\n[Converter]\r\nType=11104\r\nPort=5\r\nSelection=2\r\n", 1, 1, 0},
  };
  for (const auto& c : cases) {
    write_ini(c.text);
    prefs_load("/p/");
    EXPECT_EQ(prefs.chosen_converter_type, c.type) << c.text;
    EXPECT_EQ(prefs.chosen_converter_port, c.port) << c.text;
    EXPECT_EQ(prefs.converter_selection, c.selection) << c.text;
    EXPECT_EQ(prefs.default_converter_type, prefs.demo_mode ? 1 : 11) << c.text;
  }
}

TEST_F(Prefs, SeparatorsAndShortDateComeFromTheSystemProfile) {
  platform::profile::write_system_string("Intl", "sDecimal", ",x");
  platform::profile::write_system_string("Intl", "sTime", ".");
  platform::profile::write_system_string("Intl", "sShortDate", "yyyy/MM/dd and more text");
  write_ini("[Intl]\r\nsDecimal=;\r\n");  // the preferences file does not count
  prefs_load("/p/");
  EXPECT_EQ(prefs.decimal_separator, ',');
  EXPECT_EQ(prefs.time_separator, '.');
  EXPECT_EQ(prefs.short_date, "yyyy/MM/dd and more");
}

TEST_F(Prefs, WritersGoToThePreferencesFileOnly) {
  prefs_save_first_time(false);
  EXPECT_EQ(ini_value("General", "FirstTime"), "No");
  EXPECT_FALSE(prefs.first_time);
  expect_settings_file_current();

  prefs.chosen_converter_type = 28;
  prefs.chosen_converter_port = 4;
  prefs.converter_selection = 2;
  prefs_save_converter_choice();
  EXPECT_EQ(ini_value("Converter", "Type"), "11104");
  EXPECT_EQ(ini_value("Converter", "Port"), "4");
  EXPECT_EQ(ini_value("Converter", "Selection"), "2");
  expect_settings_file_current();

  prefs = preferences{};
  prefs_load("/p/");
  EXPECT_FALSE(prefs.first_time);
  EXPECT_EQ(prefs.chosen_converter_type, 28);
}

TEST_F(Prefs, PlacementOfTheMainWindow) {
  ui::window_class wc;
  wc.name = "PrefsPlacement";
  wc.proc = ui::default_window_proc;
  ui::register_class(wc);
  hwnd w = ui::create_window("PrefsPlacement", "", ui::ws_overlapped_window, 10, 20, 290, 200,
                             nullptr, nullptr);
  prefs_save_placement("Recorder", w);
  EXPECT_EQ(ini_value("Window", "Recorder"), "0,1,-1,-1,-1,-1,10,300,20,220");
  expect_settings_file_current();
  ui::move_window(w, 0, 0, 1, 1);
  prefs_restore_placement("Recorder", w, 0);
  EXPECT_EQ(ui::window_rect(w).right, 300);
  EXPECT_EQ(ui::window_rect(w).bottom, 220);
  expect_settings_file_current();
}

// ---- the dialogs ----

// The dialogs run from the English language module; the ui driver plays
// the user inside each dialog's own loop.
class PrefsDialogs : public Prefs {
 protected:
  void SetUp() override {
    Prefs::SetUp();
    platform::fs::set_program_folder(TARVEL_BIN_DIR "/");
    prefs_load(TARVEL_BIN_DIR "/");
    ASSERT_TRUE(lang_load_module());
    ui::clear_shown_boxes();
    update_units_calls = 0;
    view_refreshes.clear();
  }
  void TearDown() override {
    ui::driver::stop();
    lang_free_module();
    platform::fs::set_program_folder("");
    Prefs::TearDown();
  }
  // Runs the dialog while the script acts in it; gives its result.
  int run(int (*dialog)(hwnd), const std::string& script) {
    return platform::testing::with_script(script, [dialog] { return dialog(nullptr); });
  }
};

TEST_F(PrefsDialogs, SocketDialogStoresClampedValues) {
  const struct {
    const char* port;
    const char* timeout;
    const char* stored_port;
    const char* stored_timeout;
  } cases[] = {
      {"70000", "50", "10000", "100"},
      {"abc", "60001", "1050", "60000"},  // no number keeps the port
      {"999", "2500", "1000", "2500"},
  };
  for (const auto& c : cases) {
    prefs.socket_port = 1050;
    ui::clear_shown_boxes();
    const std::string script = std::string("dialog 2079 set 101 \"") + c.port + "\"\n" +
                               "dialog 2079 set 103 \"" + c.timeout + "\"\n" +
                               "dialog 2079 check 901 1\ndialog 2079 check 104 1\ndialog 2079 press 1\n";
    EXPECT_EQ(run(prefs_socket_dialog, script), 1) << c.port;
    EXPECT_EQ(ini_value("Socket", "Socket"), c.stored_port) << c.port;
    EXPECT_EQ(ini_value("Socket", "Timeout"), c.stored_timeout) << c.port;
    EXPECT_EQ(ini_value("Socket", "Server"), "Yes");
    EXPECT_EQ(ini_value("Socket", "Client"), "No");
    EXPECT_EQ(ini_value("Socket", "MinimiseTraffic"), "Yes");
    EXPECT_EQ(std::to_string(prefs.socket_port), c.stored_port);
    EXPECT_EQ(std::to_string(prefs.socket_timeout), c.stored_timeout);
    const auto boxes = ui::shown_boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, lang_text(286));
    EXPECT_EQ(boxes[0].text, lang_text(285));
    expect_settings_file_current();
  }
}

TEST_F(PrefsDialogs, ReconnectDialogStaysOpenUntilTheTimeIsInRange) {
  // An open lost-contact window starts its retry timer once the dialog
  // turns automatic reconnection on.
  prefs.auto_reconnection = false;
  reconnect_init();
  reconnect_window_open();
  ASSERT_NE(reconnect_window_handle(), nullptr);
  EXPECT_FALSE(ui::has_timer(reconnect_window_handle(), 1));
  EXPECT_EQ(run(prefs_reconnect_dialog,
                "dialog 314 set 260 0\ndialog 314 press 1\n"
                "dialog 314 set 260 86401\ndialog 314 press 1\n"
                "dialog 314 set 260 30\ndialog 314 check 258 1\ndialog 314 press 1\n"),
            1);
  EXPECT_EQ(ini_value("General", "AutoReconectionTime"), "30");
  EXPECT_EQ(ini_value("General", "AutoReconection"), "Yes");
  EXPECT_TRUE(prefs.auto_reconnection);
  EXPECT_EQ(prefs.auto_reconnection_time, 30);
  EXPECT_TRUE(ui::has_timer(reconnect_window_handle(), 1));
  reconnect_window_close();
  reconnect_close_semaphore();
  expect_settings_file_current();
}

TEST_F(PrefsDialogs, CheckBoxDialogs) {
  prefs.fahrenheit = true;  // shown selected: OK alone keeps it
  EXPECT_EQ(run(prefs_temperature_dialog, "dialog 2058 press 1\n"), 1);
  EXPECT_EQ(ini_value("Preferences", "Fahrenheit"), "Yes");
  EXPECT_EQ(run(prefs_temperature_dialog, "dialog 2058 select 109 0\ndialog 2058 press 1\n"), 1);
  EXPECT_EQ(ini_value("Preferences", "Fahrenheit"), "No");
  EXPECT_FALSE(prefs.fahrenheit);
  EXPECT_EQ(update_units_calls, 2);

  EXPECT_EQ(run(prefs_beeps_dialog, "dialog 2048 check 101 1\ndialog 2048 check 102 0\ndialog 2048 press 1\n"), 1);
  EXPECT_EQ(ini_value("Preferences", "BeepOnReading"), "Yes");
  EXPECT_EQ(ini_value("Preferences", "BeepOnLamp"), "No");
  EXPECT_EQ(ini_value("Preferences", "BeepOnAlarm"), "Yes");
  EXPECT_TRUE(prefs.beep_on_reading);
  EXPECT_FALSE(prefs.beep_on_lamp);

  ui::clear_shown_boxes();
  EXPECT_EQ(run(prefs_rerecord_dialog, "dialog 2089 check 201 0\ndialog 2089 press 1\n"), 1);
  EXPECT_EQ(ini_value("Preferences", "AllowRerecord"), "No");
  EXPECT_EQ(ini_value("Preferences", "AllowPause"), "Yes");
  EXPECT_FALSE(prefs.allow_rerecord);
  const auto boxes = ui::shown_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, lang_text(23));
  EXPECT_EQ(boxes[0].text, lang_text(285));
  EXPECT_EQ(boxes[0].flags & 0xF0u, ui::mb_iconwarning);
  expect_settings_file_current();
}

TEST_F(PrefsDialogs, HelpAndCancelChangeNothing) {
  const struct {
    int (*dialog)(hwnd);
    int id;
    const char* change;
    const char* page;
    int cancelled;
  } cases[] = {
      {prefs_colours_dialog, 2012, "", "coloursdialog.htm", 1},
      {prefs_beeps_dialog, 2048, "check 101 1", "sounddialog.htm", 0},
      {prefs_temperature_dialog, 2058, "select 109 1", "temperaturedialog.htm", 0},
      {prefs_socket_dialog, 2079, "set 101 2000", "ipsocketsdialog.htm", 0},
      {prefs_rerecord_dialog, 2089, "check 202 0", "sounddialog.htm", 0},
      {prefs_reconnect_dialog, 314, "set 260 20", nullptr, 0},
  };
  for (const auto& c : cases) {
    const std::string dialog = "dialog " + std::to_string(c.id) + " ";
    std::string script = c.change[0] ? dialog + c.change + "\n" : std::string();
    if (c.page) script += dialog + "press 900\n";
    script += dialog + "press 2\n";
    const size_t helps = ui::help_requests().size();
    EXPECT_EQ(run(c.dialog, script), c.cancelled) << c.id;
    if (c.page) {
      ASSERT_EQ(ui::help_requests().size(), helps + 1) << c.id;
      const std::string topic = ui::help_requests().back().topic;
      EXPECT_EQ(topic.substr(topic.size() - std::string(c.page).size()), c.page) << c.id;
    }
    EXPECT_FALSE(fs::exists(ini_)) << c.id;
  }
  EXPECT_EQ(update_units_calls, 0);
  EXPECT_EQ(prefs.socket_port, 1050);
  EXPECT_TRUE(prefs.allow_pause);
  expect_settings_file_current();
}

TEST_F(PrefsDialogs, ColoursAreStoredWhenChosenAndKeptOnCancel) {
  const std::string shot = ::testing::TempDir() + "colours-dialog.bmp";
  EXPECT_EQ(run(prefs_colours_dialog,
                "answer colour 0x123456\ndialog 2012 press 1003\n"
                "answer colour cancel\ndialog 2012 press 1005\n"
                "snapshot 2012 " + shot + "\ndialog 2012 press 2\n"),
            1);
  // The swatch shows the colour chosen for it.
  const platform::gdi::surface_ptr picture = platform::gdi::read_bmp(shot);
  ASSERT_TRUE(picture);
  for (const auto& c : ui::dialog_in_pixels(lang_module_handle()->dialogs.at(2012)).controls)
    if (c.id == 1003) {
      EXPECT_EQ(picture->pixel(c.x + c.width / 2, c.y + c.height / 2), platform::gdi::colour(0x123456));
    }
  EXPECT_EQ(ini_value("Preferences", "Colour2"), std::to_string(0x123456));
  EXPECT_EQ(ini_value("Preferences", "Colour4"), "<missing>");
  for (int n = 0; n < 16; ++n)
    EXPECT_EQ(ini_value("Preferences", ("CustomColour" + std::to_string(n)).c_str()),
              std::to_string(custom_colour_defaults[size_t(n)]))
        << n;
  EXPECT_EQ(prefs.colours[2], 0x123456u);
  EXPECT_EQ(view_refreshes, std::vector<bool>{true});
  expect_settings_file_current();

  prefs = preferences{};
  prefs_load(TARVEL_BIN_DIR "/");
  EXPECT_EQ(prefs.colours[2], 0x123456u);

  // Defaults: the factory colours come back and are stored, with custom
  // colour 15 light grey.
  prefs.custom_colours[15] = 0x0000FF;
  EXPECT_EQ(run(prefs_colours_dialog, "dialog 2012 press 901\ndialog 2012 press 1\n"), 1);
  EXPECT_EQ(prefs.colours, colour_defaults);
  EXPECT_EQ(ini_value("Preferences", "Colour2"), std::to_string(colour_defaults[2]));
  EXPECT_EQ(ini_value("Preferences", "Colour16"), std::to_string(colour_defaults[16]));
  EXPECT_EQ(ini_value("Preferences", "CustomColour15"), std::to_string(0xDFDFDF));
  EXPECT_EQ(prefs.custom_colours[15], 0xDFDFDFu);
  expect_settings_file_current();
}

}  // namespace
