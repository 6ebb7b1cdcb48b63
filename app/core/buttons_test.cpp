#include "app/core/buttons.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "app/core/lang.h"
#include "platform/clock/clock.h"
#include "platform/fs/fs.h"
#include "platform/gdi/gdi.h"
#include "platform/testing/temp_folder.h"
#include "platform/ui/ui.h"

namespace ui = platform::ui;
namespace gdi = platform::gdi;

namespace {

std::vector<ui::message> commands;
ui::lresult parent_proc(hwnd w, uint32_t msg, ui::wparam wp, ui::lparam lp) {
  if (msg == ui::msg_command) commands.push_back(ui::message{w, msg, wp, lp, 0});
  return ui::default_window_proc(w, msg, wp, lp);
}

class Buttons : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TARVEL_HOME", home_.path().c_str(), 1);
    platform::fs::set_program_folder(TARVEL_BIN_DIR "/");
    ui::reset();
    ASSERT_TRUE(lang_load_module());
    button_register_classes();
    ui::window_class wc;
    wc.name = "ButtonParent";
    wc.proc = parent_proc;
    ui::register_class(wc);
    parent_ = ui::create_window("ButtonParent", "", 0, 100, 50, 300, 200, nullptr, nullptr);
    commands.clear();
  }
  void TearDown() override {
    ui::reset();
    lang_free_module();
    platform::clock::set_source(nullptr);
    platform::fs::set_program_folder("");
    unsetenv("TARVEL_HOME");
  }
  // Puts the mouse on a button: the cursor over it and its mouse move.
  static void hover(hwnd b) {
    const ui::rect r = ui::screen_rect(b);
    ui::set_cursor_pos(r.left + 3, r.top + 3);
    ui::send_message(b, ui::msg_mousemove, 0, 0);
  }
  static void drain() {
    ui::message m;
    while (ui::peek_message(m, true)) ui::dispatch_message(m);
  }
  platform::testing::temp_folder home_;
  hwnd parent_ = nullptr;
};

TEST_F(Buttons, ClicksCommandsAndTheThreeLooks) {
  hwnd b = button_create(parent_, 10, 20, 1012);
  ASSERT_TRUE(b);
  EXPECT_EQ(ui::window_rect(b), (ui::rect{10, 20, 26, 36}));
  EXPECT_EQ(button_command_id(b), 1012);
  EXPECT_EQ(button_image_id(b), 1012);
  EXPECT_EQ(button_state(b), button_up);
  const gdi::surface_ptr face = gdi::load_bitmap_resource(1012);
  ASSERT_TRUE(face) << "pictures beside the program";
  auto shown = [&] { return ui::capture_window(b); };
  EXPECT_EQ(shown()->pixel(5, 7), face->pixel(5, 7));

  ui::send_message(b, ui::msg_lbuttondown, 0, 0);
  EXPECT_EQ(button_state(b), button_down);
  EXPECT_EQ(shown()->pixel(6, 8), face->pixel(5, 7));  // shifted by one
  EXPECT_EQ(shown()->pixel(1, 1), gdi::rgb(0, 0, 0));  // and framed
  ui::send_message(b, ui::msg_lbuttonup, 0, 0);
  EXPECT_EQ(button_state(b), button_up);
  drain();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].w, ui::makelong(1012, 0));
  EXPECT_EQ(commands[0].l, reinterpret_cast<ui::lparam>(b));

  // Disabled: clicks are ignored and the picture is ORed on grey.
  button_enable(b, 0);
  EXPECT_EQ(button_state(b), button_disabled);
  ui::send_message(b, ui::msg_lbuttondown, 0, 0);
  drain();
  EXPECT_EQ(commands.size(), 1u);
  EXPECT_EQ(button_state(b), button_disabled);
  EXPECT_EQ(shown()->pixel(5, 7), face->pixel(5, 7) | ui::colour_button_shadow);
  button_enable(b, 1);
  EXPECT_EQ(shown()->pixel(5, 7), face->pixel(5, 7));

  // Another image keeps the command.
  button_set_image(b, 1022);
  EXPECT_EQ(button_image_id(b), 1022);
  EXPECT_EQ(button_command_id(b), 1012);
}

// The faces are the symbols of their commands, at 16 x 16: no two alike,
// Record a red circle, Stop a dark square, Pause two dark bars; the lamps
// are their states' colours.
TEST_F(Buttons, FacesShowTheirCommandsAndLampsTheirStates) {
  const gdi::colour face = ui::colour_button_face;
  std::vector<gdi::surface_ptr> faces;
  for (int id = 1001; id <= 1033; ++id) {
    if (id == 1032) continue;
    const gdi::surface_ptr f = gdi::load_bitmap_resource(id);
    ASSERT_TRUE(f) << id;
    EXPECT_EQ(f->width(), 16) << id;
    EXPECT_EQ(f->height(), 16) << id;
    for (const gdi::surface_ptr& other : faces) {
      int same = 0;
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) same += f->pixel(x, y) == other->pixel(x, y);
      EXPECT_LT(same, 256) << id << " looks like another face";
    }
    faces.push_back(f);
  }
  auto at = [&](int id, int x, int y) { return faces[size_t(id - 1001)]->pixel(x, y); };
  auto red = [](gdi::colour c) { return gdi::red_of(c) > 180 && gdi::green_of(c) < 60 && gdi::blue_of(c) < 60; };
  auto dark = [](gdi::colour c) { return gdi::red_of(c) + gdi::green_of(c) + gdi::blue_of(c) < 100; };
  // Record: red in the middle, the face at the corners.
  EXPECT_TRUE(red(at(1022, 7, 7)) && red(at(1022, 4, 8)) && red(at(1022, 11, 8)));
  EXPECT_EQ(at(1022, 1, 1), face);
  // Stop: a dark square with the face round it.
  EXPECT_TRUE(dark(at(1024, 3, 3)) && dark(at(1024, 12, 12)) && dark(at(1024, 8, 8)));
  EXPECT_EQ(at(1024, 2, 2), face);
  // Pause: two dark bars with the face between them.
  EXPECT_TRUE(dark(at(1023, 4, 7)) && dark(at(1023, 10, 7)));
  EXPECT_EQ(at(1023, 7, 7), face);
  // The lamps of the alarm states 1001 to 1004: green, yellow, red, red.
  const std::string folder = platform::fs::program_folder() + "pictures/";
  const gdi::colour middles[4] = {gdi::rgb(0, 150, 0), gdi::rgb(255, 220, 0), gdi::rgb(220, 0, 0), gdi::rgb(220, 0, 0)};
  for (int i = 0; i < 4; ++i) {
    const gdi::surface_ptr lamp = gdi::read_bmp(folder + "icon" + std::to_string(1001 + i) + ".bmp");
    ASSERT_TRUE(lamp) << i;
    EXPECT_EQ(lamp->pixel(10, 10), middles[i]) << "lamp " << 1001 + i;
  }
  // The program's icon is there for the window manager.
  const gdi::surface_ptr icon = gdi::read_bmp(folder + "icon101.bmp");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width(), 32);
}

// Setting a button to the state it is in leaves its picture alone (the
// views set their buttons at every refresh); a change repaints it.
TEST_F(Buttons, OnlyAChangeOfStateRepaints) {
  hwnd b = button_create(parent_, 10, 20, 1012);
  ASSERT_TRUE(b);
  const gdi::colour mark = gdi::rgb(1, 2, 3);
  const auto scribble = [&] {
    auto dc = ui::get_dc(b);
    ASSERT_TRUE(dc);
    dc->set_pixel(0, 0, mark);
  };
  scribble();
  button_enable(b, 1);
  drain();
  EXPECT_EQ(ui::capture_window(b)->pixel(0, 0), mark) << "repainted although still enabled";
  button_enable(b, 0);
  drain();
  EXPECT_NE(ui::capture_window(b)->pixel(0, 0), mark);
  scribble();
  button_enable(b, 0);
  drain();
  EXPECT_EQ(ui::capture_window(b)->pixel(0, 0), mark) << "repainted although still greyed";
  button_enable(b, 1);
  drain();
  EXPECT_NE(ui::capture_window(b)->pixel(0, 0), mark);
}

TEST_F(Buttons, NotesShowAfterTheMouseRestsAndGoWhenItLeaves) {
  hwnd a = button_create(parent_, 10, 10, 1009);
  hwnd b = button_create(parent_, 30, 10, 1010);
  hover(a);
  for (int i = 0; i < 6; ++i) button_note_poll();
  // To the other button within half a second: no note there yet.
  hover(b);
  for (int i = 0; i < 11; ++i) {
    button_note_poll();
    EXPECT_EQ(button_note_window(), nullptr) << i;
  }
  button_note_poll();  // the twelfth poll that sees it: about 0.55 s
  hwnd note = button_note_window();
  ASSERT_TRUE(note);
  EXPECT_EQ(ui::window_text(note), lang_text(1010));
  gdi::dc screen(gdi::screen_caps());
  screen.select_font(gdi::system_font());
  const gdi::size e = screen.text_extent(lang_text(1010));
  const ui::rect br = ui::screen_rect(b), nr = ui::window_rect(note);
  EXPECT_EQ(nr, (ui::rect{br.left + 32, br.top + e.cy, br.left + 32 + e.cx + 6, br.top + e.cy + e.cy + 3}));
  EXPECT_FALSE(ui::is_enabled(note));
  for (int i = 0; i < 5; ++i) button_note_poll();
  EXPECT_EQ(button_note_window(), note);  // stays while the mouse stays
  ui::set_cursor_pos(0, 0);
  button_note_poll();
  EXPECT_EQ(button_note_window(), nullptr);

  // Near the parent's right edge the note opens to the left of the button.
  hwnd edge = button_create(parent_, 280, 10, 1012);
  hover(edge);
  for (int i = 0; i < 12; ++i) button_note_poll();
  note = button_note_window();
  ASSERT_TRUE(note);
  const gdi::size w = screen.text_extent(lang_text(1012));
  EXPECT_EQ(ui::window_rect(note).left, ui::screen_rect(edge).left - w.cx - 6);
  // A button that goes is forgotten, and so is its note.
  ui::destroy_window(edge);
  button_note_poll();
  EXPECT_EQ(button_note_window(), nullptr);
}

TEST_F(Buttons, StartWindowStaysFiveSecondsAndUntilTheSearchEnds) {
  platform::clock::manual_clock clock(1000);
  platform::clock::set_source(&clock);
  startwin_show(parent_);
  EXPECT_GE(platform::clock::elapsed(1000, clock.tick()), 1000u);
  hwnd w = startwin_window();
  ASSERT_TRUE(w);
  const gdi::surface_ptr picture = gdi::load_jpeg_resource(1000);
  ASSERT_TRUE(picture);
  const ui::rect r = ui::window_rect(w);
  EXPECT_EQ(r.width(), picture->width() + 2 * ui::dialog_frame_width);
  EXPECT_EQ(r.left + r.right, ui::work_area().width());
  EXPECT_EQ(ui::capture_window(w)->pixel(3, 3), picture->pixel(3, 3));
  auto tick = [&] { ui::call_window_proc(w, ui::msg_timer, 1, 0); };
  for (int i = 0; i < 4; ++i) tick();
  EXPECT_TRUE(ui::is_window(w));
  // A long search keeps it open past the fifth tick ...
  startwin_progress(30, 0);
  hwnd bar = startwin_progress_bar();
  ASSERT_TRUE(bar);
  EXPECT_EQ(ui::window_rect(w).height(), r.height() + 16);
  EXPECT_EQ(ui::window_rect(bar), (ui::rect{0, r.height(), r.width(), r.height() + 16}));
  EXPECT_EQ(ui::send_message(bar, ui::pbm_getpos, 0, 0), 30);
  startwin_progress(60, 0);
  EXPECT_EQ(ui::send_message(bar, ui::pbm_getpos, 0, 0), 60);
  for (int i = 0; i < 5; ++i) tick();
  EXPECT_TRUE(ui::is_window(w));
  // ... until it ends: the next tick closes it.
  startwin_progress(0, 1);
  tick();
  EXPECT_FALSE(ui::is_window(w));
  EXPECT_EQ(startwin_window(), nullptr);
  EXPECT_EQ(startwin_progress_bar(), nullptr);
  startwin_progress(10, 0);  // without a start window: nothing
  EXPECT_EQ(startwin_window(), nullptr);
}

TEST_F(Buttons, WithNoConvertersToSearchTheStartWindowClosesAtTheFifthTick) {
  platform::clock::manual_clock clock(0);
  platform::clock::set_source(&clock);
  startwin_show(parent_);
  hwnd w = startwin_window();
  ASSERT_TRUE(w);
  startwin_progress(0, 1);
  for (int i = 0; i < 4; ++i) ui::call_window_proc(w, ui::msg_timer, 1, 0);
  EXPECT_TRUE(ui::is_window(w));
  ui::call_window_proc(w, ui::msg_timer, 1, 0);
  EXPECT_FALSE(ui::is_window(w));
}

TEST_F(Buttons, AStartPictureThatDoesNotDecodeShowsNoWindowButStillWaits) {
  platform::testing::temp_folder empty;
  platform::fs::set_program_folder(empty.path() + "/");
  platform::clock::manual_clock clock(0);
  platform::clock::set_source(&clock);
  startwin_show(parent_);
  EXPECT_EQ(startwin_window(), nullptr);
  EXPECT_GE(clock.tick(), 1000u);
  startwin_progress(5, 0);
  EXPECT_EQ(startwin_progress_bar(), nullptr);
}

}  // namespace

namespace {

using ButtonsDeathTest = Buttons;

TEST_F(ButtonsDeathTest, AQuitWhileTheStartWindowWaitsEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ui::post_quit_message(0);
        startwin_show(parent_);
        std::exit(0);
      },
      ::testing::ExitedWithCode(99), "");
}

}  // namespace
