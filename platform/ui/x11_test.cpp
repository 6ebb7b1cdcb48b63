// The window system on a display: each test starts a virtual display of
// its own, shows windows there and works them with xdotool as a person
// does, and checks that the messages the windows get are the ones the
// program handles headless.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "platform/fs/fs.h"
#include "platform/gdi/gdi.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/xvfb.h"
#include "platform/ui/dialog.h"
#include "platform/ui/paint.h"
#include "platform/ui/presenter.h"
#include "platform/ui/resources.h"
#include "platform/ui/ui.h"
#include "platform/ui/ui_driver.h"

namespace ui = platform::ui;
namespace gdi = platform::gdi;

namespace {

// One message as the window procedure got it. The window itself is not kept, so a check on the log
// cannot tell two windows of the test class apart.
struct seen {
  uint32_t msg;
  ui::wparam w;
  ui::lparam l;
};
// Where the procedures record. It points into the running fixture's log and is null outside a
// Display test, so each write checks it first.
std::vector<seen>* log_of = nullptr;

// Paint and mouse-move messages are left out of the log, since they come in numbers that depend on
// timing. Everything but painting goes on to the default procedure, which the close test needs:
// the default handling turns the system command into msg_close and the end of the window.
ui::lresult recording_proc(ui::hwnd w, uint32_t msg, ui::wparam wp, ui::lparam lp) {
  if (log_of && msg != ui::msg_paint && msg != ui::msg_mousemove) log_of->push_back({msg, wp, lp});
  if (msg == ui::msg_paint) {
    auto dc = ui::begin_paint(w);
    // A known patch of colour for the screenshot test: client x 10 to 59 and y 10 to 39, so the
    // point (20, 20) lies inside it.
    dc->fill_rect(gdi::rect{10, 10, 60, 40}, gdi::solid_brush(gdi::rgb(200, 0, 0)));
    return 0;
  }
  return ui::default_window_proc(w, msg, wp, lp);
}

class Display : public ::testing::Test {
 protected:
  // The order matters: the server must run and DISPLAY must name it before the first call into ui,
  // and the log must be connected before a window of the class exists.
  void SetUp() override {
    if (!platform::testing::have_program("Xvfb") || !platform::testing::have_program("xdotool"))
      GTEST_SKIP() << "Xvfb and xdotool are not installed (scripts/setup installs them)";
    server = std::make_unique<platform::testing::xvfb>();
    ASSERT_FALSE(server->name().empty()) << "Xvfb did not start";
    // The first use of the window system picks its presenter.
    setenv("DISPLAY", server->name().c_str(), 1);
    // DisplayLeftAlone sets this variable and leaves it set, so it is cleared here for whatever
    // order the tests run in.
    unsetenv("TARVEL_HEADLESS");
    ASSERT_TRUE(ui::has_display());
    ui::reset();
    log_of = &log;
    ui::window_class wc;
    wc.name = "DisplayTest";
    wc.proc = recording_proc;
    ASSERT_TRUE(ui::register_class(wc));
  }
  // GoogleTest calls this even when SetUp skipped or failed, so nothing here may rely on the
  // server. The log is disconnected first, so that messages sent while the windows are torn down
  // are not recorded. The server object goes only with the fixture, after the windows.
  void TearDown() override {
    log_of = nullptr;
    ui::reset();
  }

  // A main window with a menu: File (Open 100, greyed Close 101).
  ui::hwnd make_main(const std::string& title) {
    ui::hmenu bar = ui::create_menu();
    ui::hmenu file = ui::create_menu();
    ui::append_menu(file, 0, 100, "&Open...\tCtrl+O");
    ui::append_menu(file, ui::mf_grayed, 101, "&Close");
    // For a popup entry the number is the handle of the submenu rather than a command.
    ui::append_menu(bar, ui::mf_popup, reinterpret_cast<uintptr_t>(file), "&File");
    // The place 0, 0 is relied on by the tests: with the window in the corner of the screen, the
    // lower edge of its bar is at the screen's y equal to the bar's height.
    ui::hwnd w = ui::create_window("DisplayTest", title, ui::ws_overlapped_window, 0, 0, 300, 200, nullptr, bar);
    ui::show_window(w, ui::sw_show);
    return w;
  }

  // Takes messages (as the program's loop does, keys through the table)
  // until `done` or the time is up.
  bool pump_until(const std::function<bool()>& done, int timeout_ms = 3000,
                  const ui::accelerator_table* keys = nullptr, ui::hwnd keys_to = nullptr) {
    // The queue is emptied before each look at the condition, so the condition sees the effect of
    // all messages that had arrived. The time is checked only between such rounds.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      ui::message m;
      while (ui::peek_message(m, true)) {
        // A key the table turned into a command must not be dispatched as well, or the window
        // would get both the command and the key.
        if (keys && ui::translate_accelerator(keys_to, *keys, m)) continue;
        ui::dispatch_message(m);
      }
      if (done()) return true;
      // The short wait bounds the time between two checks, so a condition that comes true without
      // a message is noticed too.
      ui::wait_message(20);
    }
    // One last look, for a condition that came true during the final wait.
    return done();
  }

  // The condition is never true, so the whole time passes while messages are still handled. A
  // plain sleep would leave the ui thread deaf to what the display posts.
  void pump_for(int ms) {
    pump_until([] { return false; }, ms);
  }

  // Searches everything since the start of the test or the last log.clear(). It tells neither how
  // often nor in what order messages came, so a step that expects a message seen before must clear
  // the log first.
  bool saw(uint32_t msg, std::function<bool(const seen&)> also = nullptr) const {
    for (const seen& s : log)
      if (s.msg == msg && (!also || also(s))) return true;
    return false;
  }

  std::string x(unsigned long id) const { return std::to_string(id); }

  std::unique_ptr<platform::testing::xvfb> server;
  std::vector<seen> log;
};

// Looks at the low word only. The high word tells a menu's command from an accelerator's or
// carries a control's notification, and is ignored here.
bool is_command(const seen& s, int id) { return ui::loword(s.w) == id; }

TEST_F(Display, AWindowShowsItsSurfaceUnderItsMenuBarAndTheMenuOpensAndCommands) {
  ui::hwnd w = make_main("Shown");
  const unsigned long id = server->find_window("Shown");
  ASSERT_NE(id, 0u);

  // What the display shows below the bar is what the window system says
  // the window shows.
  platform::testing::temp_folder tmp;
  const std::string shot = tmp.path() + "/window.bmp";
  // The picture the window system composes for itself covers the client area without the bar,
  // hence the offset by the bar's height in the comparison below.
  auto own = ui::capture_window(w);
  const int bar = ui::detail::menu_bar_height();
  gdi::surface_ptr screen;
  // -1 stands for "no usable screenshot yet", so that a run in which no shot could be compared
  // does not pass as zero differences.
  int different = -1;
  // The picture reaches the screen by way of the display's thread, some time after the window
  // painted. The shot is therefore repeated, up to 20 times with 100 ms of message handling before
  // each.
  for (int i = 0; i < 20 && different != 0; ++i) {
    pump_for(100);
    server->run("import -window " + x(id) + " BMP3:" + shot);
    screen = gdi::read_bmp(shot);
    // A shot that failed or has another size is not compared, which also keeps the pixel loops
    // within both pictures.
    if (!screen || screen->width() != own->width() || screen->height() != own->height() + bar) continue;
    different = 0;
    for (int yy = 0; yy < own->height(); ++yy)
      for (int xx = 0; xx < own->width(); ++xx)
        if (screen->pixel(xx, yy + bar) != own->pixel(xx, yy)) ++different;
  }
  ASSERT_TRUE(screen);
  EXPECT_EQ(different, 0);
  // Guards against two equally blank pictures: the red patch of recording_proc must really be
  // there.
  EXPECT_EQ(screen->pixel(20, bar + 20), gdi::rgb(200, 0, 0));

  // A click on "File" drops its menu down below the bar.
  server->run("xdotool mousemove --window " + x(id) + " 12 " + std::to_string(bar / 2) + " click 1");
  ui::hwnd menu = nullptr;
  // An open menu is a child of its window in the window system, though on the display it has an X
  // window of its own.
  ASSERT_TRUE(pump_until([&] {
    for (ui::hwnd k : ui::children(w))
      if (ui::class_name(k) == ui::detail::menu_class && ui::is_visible(k)) menu = k;
    return menu != nullptr;
  }));
  const ui::rect mr = ui::screen_rect(menu);
  // The presenter passes the window's screen place plus the bar's height as the menu's corner;
  // with the window at y 0 that leaves just the bar's height.
  EXPECT_EQ(mr.top, bar);
  const std::string root_shot = tmp.path() + "/screen.bmp";
  auto menu_look = ui::capture_window(menu);
  int menu_different = -1;
  for (int i = 0; i < 20 && menu_different != 0; ++i) {
    pump_for(100);
    // The whole screen is taken this time, because the menu's rectangle is in screen coordinates
    // and the menu must be seen lying over its owner.
    server->run("import -window root BMP3:" + root_shot);
    auto root = gdi::read_bmp(root_shot);
    if (!root) continue;
    menu_different = 0;
    for (int yy = 0; yy < menu_look->height(); ++yy)
      for (int xx = 0; xx < menu_look->width(); ++xx)
        if (root->pixel(mr.left + xx, mr.top + yy) != menu_look->pixel(xx, yy)) ++menu_different;
  }
  EXPECT_EQ(menu_different, 0) << "the screen shows the menu";

  // The greyed item gives nothing; "Open" gives its command and closes the menu.
  const int line = ui::menu_item_count(ui::sub_menu(ui::window_menu(w), 0)) > 0 ? (mr.height() - 4) / 2 : 0;
  server->run("xdotool mousemove " + std::to_string(mr.left + 20) + " " + std::to_string(mr.top + 2 + line + line / 2) +
              " click 1");
  // Time for a wrong command to arrive, without which the check that there is none would prove
  // nothing. The menu has to stay open for the next click.
  pump_for(200);
  EXPECT_FALSE(saw(ui::msg_command));
  server->run("xdotool mousemove " + std::to_string(mr.left + 20) + " " + std::to_string(mr.top + 2 + line / 2) +
              " click 1");
  EXPECT_TRUE(pump_until([&] { return saw(ui::msg_command, [](const seen& s) { return is_command(s, 100); }); }));
  EXPECT_FALSE(ui::is_window(menu));

  // From the keyboard: Alt+F opens the menu, the arrow keys walk the
  // items, Enter takes one.
  log.clear();
  // The pointer goes into the window first: as long as no client has set the X input focus, keys
  // go to the window under the pointer.
  server->run("xdotool mousemove --window " + x(id) + " 100 100 key alt+f");
  ASSERT_TRUE(pump_until([&] {
    for (ui::hwnd k : ui::children(w))
      if (ui::class_name(k) == ui::detail::menu_class && ui::is_visible(k)) return true;
    return false;
  }));
  // The menu is visible to the ui thread before the display's thread has put it on its stack of
  // open menus. Only from then on do keys go to the menu, so the arrows must wait a little.
  pump_for(100);
  server->run("xdotool key Down Down Up Return");
  EXPECT_TRUE(pump_until([&] { return saw(ui::msg_command, [](const seen& s) { return is_command(s, 100); }); }));
  // Not even the opening keys leave a trace: Alt has no virtual key in the presenter, and the F
  // was used up by the bar.
  EXPECT_FALSE(saw(ui::msg_keydown)) << "the menu took the keys";
}

TEST_F(Display, KeysAMouseResizeAndTheWindowManagersCloseBecomeTheWindowsMessages) {
  ui::hwnd w = make_main("Keys");
  const unsigned long id = server->find_window("Keys");
  ASSERT_NE(id, 0u);
  pump_for(200);
  ui::accelerator_table keys;
  keys.keys.push_back({ui::accel_control, 'O', 100});

  // Ctrl+O through the table is the command, as from the menu's key.
  server->run("xdotool mousemove --window " + x(id) + " 100 100 key ctrl+o");
  // The high word 1 marks a command from the accelerator table; the same choice from the menu
  // would have 0 there.
  EXPECT_TRUE(pump_until(
      [&] { return saw(ui::msg_command, [](const seen& s) { return s.w == ui::makelong(100, 1); }); }, 3000, &keys, w));
  // A plain letter is a key and its character.
  server->run("xdotool key q");
  EXPECT_TRUE(pump_until([&] { return saw(ui::msg_char, [](const seen& s) { return s.w == 'q'; }); }));
  // The key message carries the capital letter's code whatever the case typed, with no modifier
  // bits, while msg_char carries the character itself.
  EXPECT_TRUE(saw(ui::msg_keydown, [](const seen& s) { return s.w == 'Q' && s.l == 0; }));

  // A click in the client area, in its coordinates (below the bar).
  const int bar = ui::detail::menu_bar_height();
  server->run("xdotool mousemove --window " + x(id) + " 40 " + std::to_string(bar + 30) + " click 1");
  // The release is posted after the press, so once it is in the log the press can be checked
  // without waiting.
  EXPECT_TRUE(pump_until([&] { return saw(ui::msg_lbuttonup); }));
  EXPECT_TRUE(saw(ui::msg_lbuttondown, [](const seen& s) { return s.l == ui::lparam(ui::makelong(40, 30)); }));
  // X reports the wheel as buttons: 5 is one notch down, which the presenter posts as -120 in the
  // high word.
  server->run("xdotool click 5");
  EXPECT_TRUE(pump_until([&] {
    return saw(ui::msg_mousewheel, [](const seen& s) { return int16_t(ui::hiword(s.w)) == -120; });
  }));

  // The display's window made larger: the client area follows.
  server->run("xdotool windowsize " + x(id) + " 400 " + std::to_string(300 + bar));
  // The X window includes the bar. The presenter takes the bar's height off before it reports the
  // size, so 300 + bar on the display becomes a client height of 300.
  EXPECT_TRUE(pump_until([&] { return ui::client_rect(w).width() == 400 && ui::client_rect(w).height() == 300; }));
  EXPECT_TRUE(saw(ui::msg_size, [](const seen& s) { return s.l == ui::lparam(ui::makelong(400, 300)); }));

  // Moved on the display: the window's place follows, with msg_move.
  server->run("xdotool windowmove " + x(id) + " 50 60");
  EXPECT_TRUE(pump_until([&] { return ui::window_rect(w).left == 50 && ui::window_rect(w).top == 60; }));
  EXPECT_TRUE(saw(ui::msg_move, [](const seen& s) { return s.l == ui::lparam(ui::makelong(50, 60)); }));

  // A right-click that opens a pop-up menu there: its item is a command.
  ui::hmenu popup = ui::create_menu();
  ui::append_menu(popup, 0, 300, "&Properties");
  log.clear();
  server->run("xdotool mousemove --window " + x(id) + " 60 " + std::to_string(bar + 40) + " click 3");
  ASSERT_TRUE(pump_until([&] { return saw(ui::msg_rbuttonup); }));
  // The presenter set the cursor position, in screen coordinates, before it posted the click, so
  // the menu opens where the person clicked. The call returns with the menu still open; the choice
  // comes later as a message.
  ASSERT_TRUE(ui::track_popup_menu(popup, ui::cursor_pos().x, ui::cursor_pos().y, w));
  pump_for(100);
  // From the menu's corner 20 to the right and 8 down is inside the first line.
  server->run("xdotool mousemove_relative 20 8 click 1");
  EXPECT_TRUE(pump_until([&] { return saw(ui::msg_command, [](const seen& s) { return is_command(s, 300); }); }));
  ui::destroy_menu(popup);

  // The window manager's close: the system command, then msg_close.
  ASSERT_TRUE(server->send_close(id));
  EXPECT_TRUE(pump_until([&] { return !ui::is_window(w); }));
  EXPECT_TRUE(saw(ui::msg_syscommand, [](const seen& s) { return s.w == ui::sc_close; }));
  EXPECT_TRUE(saw(ui::msg_close));
}

// A dialog with an edit field, a check box and OK.
intptr_t typing_proc(ui::hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  static std::string* typed = nullptr;
  if (msg == ui::msg_initdialog) return 1;
  // Lets the test see from its log that typing reached the dialog as a notification from the
  // field.
  if (msg == ui::msg_command && ui::hiword(wp) == ui::en_change && log_of)
    log_of->push_back({ui::msg_command, wp, 0});
  if (msg == ui::msg_command && ui::loword(wp) == ui::id_ok) {
    const std::string text = ui::item_text(dlg, 10);
    // The controls are read before the dialog ends, and the result carries the finding out: 7 only
    // if the field holds 42 and the box is ticked, otherwise 3.
    ui::end_dialog(dlg, text == "42" && ui::button_state(dlg, 11) == 1 ? 7 : 3);
    (void)typed;
    return 1;
  }
  return 0;
}

TEST_F(Display, TypingIntoAModalDialogsFieldReachesItsProcedureAndItsOwnerTakesNoInput) {
  ui::hwnd w = make_main("Owner");
  ASSERT_NE(server->find_window("Owner"), 0u);
  ui::dialog_template t;
  t.id = 2500;
  t.caption = "Typing";
  t.x = 20;
  t.y = 20;
  t.width = 200;
  t.height = 100;
  // The clicks at 20, 20 and 15, 50 further down are aimed into the edit field and the check box,
  // so these places belong together.
  t.controls.push_back({ui::control_kind::edit, 10, "", 10, 10, 100, 20, 0});
  t.controls.push_back({ui::control_kind::check_box, 11, "Tick", 10, 40, 100, 20, 0});
  t.controls.push_back({ui::control_kind::default_button, 1, "OK", 120, 70, 60, 22, 0});
  std::atomic<bool> done{false};
  // dialog_box keeps this thread until the dialog ends, so the person must act from another. That
  // thread works only through the server and calls nothing of the window system.
  std::thread person([&] {
    const unsigned long d = server->find_window("Typing");
    if (d) {
      // Types one digit too many; the BackSpace that follows turns 421 into 42, so an editing key
      // is tried as well.
      server->run("xdotool mousemove --window " + x(d) + " 20 20 click 1 type 421");
      server->run("xdotool key BackSpace");
      server->run("xdotool mousemove --window " + x(d) + " 15 50 click 1");
      // The owner is disabled under its modal dialog.
      server->run("xdotool mousemove --window " + x(server->find_window("Owner")) + " 150 150 click 1");
      // The pointer goes back over the dialog before Return, since it was last over the owner.
      server->run("xdotool mousemove --window " + x(d) + " 20 20 key Return");
    }
    done = true;
  });
  const intptr_t r = ui::dialog_box(t, w, typing_proc);
  person.join();
  EXPECT_EQ(r, 7) << "the field held 42 and the box was ticked";
  EXPECT_TRUE(saw(ui::msg_command, [](const seen& s) { return s.w == ui::makelong(10, ui::en_change); }));
  // Only the owner has the recording procedure, so the clicks into the dialog's own controls do
  // not count here.
  EXPECT_FALSE(saw(ui::msg_lbuttondown)) << "the owner took a click under its modal dialog";
  EXPECT_TRUE(ui::is_enabled(w));
}

TEST_F(Display, AMessageBoxIsAWindowAPersonAnswersAndAQueuedAnswerStillComesFirst) {
  ui::hwnd w = make_main("Boxes");
  ASSERT_NE(server->find_window("Boxes"), 0u);
  std::thread person([&] {
    const unsigned long b = server->find_window("Question");
    if (b) server->run("xdotool mousemove --window " + x(b) + " 10 10 key Return");
  });
  // Enter takes the default button: the second, No.
  EXPECT_EQ(ui::message_box(w, "Go on?\r\nReally?", "Question", ui::mb_yesno | ui::mb_defbutton2), ui::id_no);
  // The next box has the same title, so the first person must be finished before the second looks
  // for it.
  person.join();
  std::thread clicker([&] {
    const unsigned long b = server->find_window("Question");
    if (!b) return;
    // Yes is the first of the two buttons centred at the bottom.
    const std::string geometry = server->run("xdotool getwindowgeometry --shell " + x(b) + " | grep -E 'WIDTH|HEIGHT'");
    // The added 6 is the length of "WIDTH=", as the 7 below is that of "HEIGHT="; the number ends
    // at the line break.
    const int width = std::stoi(geometry.substr(geometry.find("WIDTH=") + 6));
    const int height = std::stoi(geometry.substr(geometry.find("HEIGHT=") + 7));
    // Two buttons of 75 with a gap of 8 make 158. In a box 300 wide they start at (300 - 158) / 2
    // = 71, so the click at 101 is well inside the first.
    const int buttons = 2 * 75 + 8;
    server->run("xdotool mousemove --window " + x(b) + " " + std::to_string((width - buttons) / 2 + 30) + " " +
                std::to_string(height - 14 - 11) + " click 1");
  });
  EXPECT_EQ(ui::message_box(w, "Go on?", "Question", ui::mb_yesno | ui::mb_defbutton2), ui::id_yes);
  clicker.join();
  // No person acts on the next box. Its default would be Yes, so the answer No can only come from
  // the queue.
  ui::driver::queue_answer(ui::id_no);
  EXPECT_EQ(ui::message_box(w, "Go on?", "Queued", ui::mb_yesno), ui::id_no);
}

TEST_F(Display, TheDisplayGoingAwayRunsTheHandlerOnTheUiThreadAndLeavesTheSystemHeadless) {
  ui::hwnd w = make_main("Lost");
  ASSERT_NE(server->find_window("Lost"), 0u);
  pump_for(100);
  std::thread::id ran_on;
  // The handler refers to locals of this test, which is why it is taken away again at the end.
  ui::on_display_lost([&] {
    ran_on = std::this_thread::get_id();
    ui::destroy_window(w);
  });
  server->stop();
  // Nothing else here destroys the window, so its end shows that the handler ran. It is to run
  // from this thread's message handling, hence the pump.
  EXPECT_TRUE(pump_until([&] { return !ui::is_window(w); }, 5000));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_FALSE(ui::has_display());
  // Headless again: a box answers itself with its default button.
  EXPECT_EQ(ui::message_box(nullptr, "Still here", "After", ui::mb_okcancel | ui::mb_defbutton2), ui::id_cancel);
  ui::on_display_lost(nullptr);
}

}  // namespace

namespace {

// The language module's templates of the common dialogs.
std::map<int, ui::dialog_template> common_templates() {
  std::string text;
  // If the file does not open, the text stays empty; the test then notices the lacking template by
  // its count.
  if (FILE* f = std::fopen(TARVEL_SOURCE_DIR "/lang/044/90-common.lng", "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  std::string error;
  auto m = ui::parse_resources(text, "90-common.lng", &error);
  return m ? m->dialogs : std::map<int, ui::dialog_template>{};
}

// A control of a template as the dialog lays it out, in pixels.
ui::control_template control_in_pixels(const ui::dialog_template& t, int id) {
  // The pixel places are computed from the template, so the clicks follow the layout when the
  // language file changes.
  for (const auto& c : ui::dialog_in_pixels(t).controls)
    if (c.id == id) return c;
  return {};
}

TEST_F(Display, TheCommonDialogsAreTemplateDialogsAPersonOrTheScriptFillsIn) {
  // Static, so that the source below can use it without a capture and the pointers it hands out
  // stay valid.
  static const std::map<int, ui::dialog_template> templates = common_templates();
  ASSERT_EQ(templates.count(ui::file_dialog_template), 1u);
  ui::set_template_source([](int id) {
    auto it = templates.find(id);
    return it == templates.end() ? nullptr : &it->second;
  });
  ui::hwnd w = make_main("Files");
  ASSERT_NE(server->find_window("Files"), 0u);
  platform::testing::temp_folder tmp;
  const std::string folder = tmp.path() + "/";
  // Two empty files, only one of which matches the first filter. The current folder is set to
  // theirs so that the dialog lists them.
  for (const char* name : {"a.dqx", "b.txt"}) std::fclose(std::fopen((folder + name).c_str(), "w"));
  platform::fs::set_current_folder(folder);

  // A person double-clicks the only data file the filter lists (after "[..]").
  std::thread person([&] {
    const unsigned long d = server->find_window("Open");
    const int line = ui::detail::control_line_height();
    const ui::control_template list = control_in_pixels(templates.at(ui::file_dialog_template), 1120);
    // Row 0 is "[..]" and row 1 the data file: with lines of 16 the click lands 2 + 16 + 8 = 26
    // below the list's top. The two clicks come 50 ms apart, well within the presenter's 500 ms
    // for a double-click.
    if (d)
      server->run("xdotool mousemove --window " + x(d) + " " + std::to_string(list.x + 30) + " " +
                  std::to_string(list.y + 2 + line + line / 2) + " click --repeat 2 --delay 50 1");
  });
  ui::file_dialog open;
  open.owner = w;
  open.filters = {{"Data files (*.dqx)", "*.dqx"}, {"All files", "*"}};
  open.flags = ui::ofn_file_must_exist;
  EXPECT_TRUE(ui::get_open_file_name(open));
  person.join();
  EXPECT_EQ(open.file_name, folder + "a.dqx");

  // The script types a name into the save dialog and presses OK.
  ASSERT_TRUE(ui::driver::start_script("dialog 2300 set 1152 c\ndialog 2300 press 1\n"));
  ui::file_dialog save;
  save.owner = w;
  save.filters = {{"Text (*.txt)", "*.txt"}};
  // The script enters only "c"; the extension must be added from here to give c.txt.
  save.default_extension = "txt";
  EXPECT_TRUE(ui::get_save_file_name(save));
  EXPECT_EQ(save.file_name, folder + "c.txt");
  ui::driver::stop();

  // The colour chooser: red typed in, Enter.
  std::thread painter([&] {
    const unsigned long d = server->find_window("Colour");
    const ui::control_template red = control_in_pixels(templates.at(ui::colour_dialog_template), 706);
    // The field starts with the red part of the given colour, 0, which the one BackSpace removes
    // before 200 is typed.
    if (d)
      server->run("xdotool mousemove --window " + x(d) + " " + std::to_string(red.x + 6) + " " +
                  std::to_string(red.y + red.height / 2) + " click 1 key BackSpace type 200");
    if (d) server->run("xdotool key Return");
  });
  uint32_t colour = 0x00FF0000;
  std::array<uint32_t, 16> custom{};
  EXPECT_TRUE(ui::choose_colour(w, colour, custom));
  painter.join();
  // Red is the lowest byte: 200 is 0xC8, and the blue 0xFF given at the start must be kept.
  EXPECT_EQ(colour, 0x00FF00C8u) << std::hex << colour;
  ui::set_template_source(nullptr);
}

}  // namespace

namespace {

TEST(DisplayLeftAlone, WithTarvelHeadlessTheWindowsStayHeadlessEvenWithADisplay) {
  if (!platform::testing::have_program("Xvfb") || !platform::testing::have_program("xdotool"))
    GTEST_SKIP() << "Xvfb and xdotool are not installed (scripts/setup installs them)";
  platform::testing::xvfb server;
  ASSERT_FALSE(server.name().empty());
  setenv("DISPLAY", server.name().c_str(), 1);
  // DISPLAY names a running server, so it is this variable alone that must keep the windows off
  // it.
  setenv("TARVEL_HEADLESS", "1", 1);
  ui::reset();
  EXPECT_FALSE(ui::has_display());
  ui::window_class wc;
  wc.name = "AloneTest";
  wc.proc = recording_proc;
  ASSERT_TRUE(ui::register_class(wc));
  ui::hwnd w = ui::create_window("AloneTest", "Alone", ui::ws_overlapped_window, 0, 0, 200, 100, nullptr, nullptr);
  ui::show_window(w, ui::sw_show);
  ui::message m;
  while (ui::peek_message(m, true)) ui::dispatch_message(m);
  // The window was shown and its messages handled, so it had its chance to appear; 0 means none
  // was found.
  EXPECT_EQ(server.find_window("Alone", 300), 0u);
  EXPECT_EQ(ui::message_box(w, "Headless", "Box", ui::mb_okcancel | ui::mb_defbutton2), ui::id_cancel);
  ui::reset();
}

}  // namespace
