// What a person's mouse and keys do to a dialog's controls: the messages a
// display delivers, sent here directly, reach the dialog procedure as the
// same notifications the ui driver gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ui/dialog.h"
#include "platform/ui/paint.h"
#include "platform/ui/presenter.h"

namespace ui = platform::ui;

namespace {

std::vector<std::pair<int, int>> commands;  // control id, notification code

intptr_t input_proc(ui::hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  if (msg == ui::msg_initdialog) return 1;
  if (msg == ui::msg_command) {
    commands.push_back({ui::loword(wp), ui::hiword(wp)});
    return 1;
  }
  (void)dlg;
  return 0;
}

ui::dialog_template input_template() {
  ui::dialog_template t;
  t.id = 2600;
  t.caption = "Input";
  t.width = 300;
  t.height = 200;
  t.controls = {
      {ui::control_kind::edit, 10, "", 10, 10, 100, 20, 0},
      {ui::control_kind::check_box, 11, "Tick", 10, 40, 100, 16, 0},
      {ui::control_kind::radio_button, 12, "One", 10, 60, 100, 16, 0},
      {ui::control_kind::radio_button, 13, "Two", 10, 80, 100, 16, 0},
      {ui::control_kind::list_box, 14, "", 120, 10, 100, 80, 0},
      {ui::control_kind::combo_box, 15, "", 120, 100, 100, 20, 0},
      {ui::control_kind::push_button, 16, "Go", 10, 120, 60, 20, 0},
      {ui::control_kind::edit, 17, "", 10, 150, 100, 20, ui::cs_read_only},
      {ui::control_kind::edit, 18, "", 120, 150, 100, 40, ui::cs_multiline},
      {ui::control_kind::edit, 19, "", 230, 150, 60, 20, ui::cs_number},
  };
  return t;
}

class DialogInput : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::reset();
    commands.clear();
    dlg = ui::create_dialog(input_template(), nullptr, input_proc);
    ASSERT_NE(dlg, nullptr);
  }
  void TearDown() override { ui::reset(); }
  ui::lresult to(int id, uint32_t msg, ui::wparam w = 0, int x = 2, int y = 2) {
    return ui::send_message(ui::dialog_item(dlg, id), msg, w, ui::lparam(ui::makelong(uint16_t(x), uint16_t(y))));
  }
  void click(int id, int x = 2, int y = 2) {
    to(id, ui::msg_lbuttondown, 0, x, y);
    to(id, ui::msg_lbuttonup, 0, x, y);
  }
  // Runs what the dialog posted to itself (Enter, Escape).
  void drain() {
    ui::message m;
    while (ui::peek_message(m, true)) ui::dispatch_message(m);
  }
  bool got(int id, int code) const {
    for (auto& c : commands)
      if (c.first == id && c.second == code) return true;
    return false;
  }
  ui::hwnd dlg = nullptr;
};

TEST_F(DialogInput, TypingAndBackspaceInAnEditNotifyAsTheDriversTypingDoes) {
  click(10);
  EXPECT_EQ(ui::focus(), ui::dialog_item(dlg, 10));
  for (char c : std::string("43")) to(10, ui::msg_char, ui::wparam(static_cast<unsigned char>(c)));
  to(10, ui::msg_char, 0x08);
  to(10, ui::msg_char, '2');
  EXPECT_EQ(ui::item_text(dlg, 10), "42");
  EXPECT_TRUE(got(10, ui::en_change));
  // A read-only field takes no typing.
  to(17, ui::msg_char, 'x');
  EXPECT_EQ(ui::item_text(dlg, 17), "");
  // A digits-only field takes the digits typed and Backspace, nothing else.
  for (char c : std::string("5a.0 -7")) to(19, ui::msg_char, ui::wparam(static_cast<unsigned char>(c)));
  to(19, ui::msg_char, 0x08);
  EXPECT_EQ(ui::item_text(dlg, 19), "50");
  // In a field of several lines Enter breaks the line instead of OK.
  to(18, ui::msg_char, 'a');
  to(18, ui::msg_keydown, 0x0D);
  to(18, ui::msg_char, 'b');
  drain();
  EXPECT_EQ(ui::item_text(dlg, 18), "a\r\nb");
  EXPECT_FALSE(got(ui::id_ok, ui::bn_clicked));
}

TEST_F(DialogInput, ClicksTickBoxesChooseRadioButtonsListItemsAndPressButtons) {
  click(11);
  EXPECT_EQ(ui::button_state(dlg, 11), 1);
  click(11);
  EXPECT_EQ(ui::button_state(dlg, 11), 0);
  click(13);
  EXPECT_EQ(ui::button_state(dlg, 13), 1);
  click(12);
  EXPECT_EQ(ui::button_state(dlg, 12), 1);
  EXPECT_EQ(ui::button_state(dlg, 13), 0);
  EXPECT_TRUE(got(12, ui::bn_clicked) && got(13, ui::bn_clicked));

  for (const char* item : {"a", "b", "c"}) {
    ui::list_add(dlg, 14, item);
    ui::list_add(dlg, 15, item);
  }
  const int line = ui::detail::control_line_height();
  to(14, ui::msg_lbuttondown, 0, 5, 2 + line + line / 2);  // the second line
  EXPECT_EQ(ui::list_selection(dlg, 14), 1);
  EXPECT_TRUE(got(14, ui::lbn_selchange));
  to(14, ui::msg_lbuttondblclk, 0, 5, 2 + 2 * line + 1);
  EXPECT_EQ(ui::list_selection(dlg, 14), 2);
  EXPECT_TRUE(got(14, ui::lbn_dblclk));
  to(14, ui::msg_lbuttondown, 0, 5, 2 + 5 * line);  // below the items: nothing
  EXPECT_EQ(ui::list_selection(dlg, 14), 2);

  // A click drops the combo box's list down under it; a click on an item
  // there chooses it and closes the list.
  auto drop_list = [&]() -> ui::hwnd {
    for (ui::hwnd k : ui::children(dlg))
      if (ui::class_name(k) == ui::detail::drop_list_class && ui::is_visible(k)) return k;
    return nullptr;
  };
  EXPECT_EQ(drop_list(), nullptr);
  click(15);
  ui::hwnd list = drop_list();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(ui::screen_rect(list).top, ui::screen_rect(ui::dialog_item(dlg, 15)).bottom);
  EXPECT_EQ(ui::list_selection(dlg, 15), -1) << "dropping the list down chooses nothing";
  ui::send_message(list, ui::msg_lbuttondown, 0, ui::lparam(ui::makelong(5, uint16_t(2 + line + line / 2))));
  EXPECT_EQ(ui::list_selection(dlg, 15), 1);
  EXPECT_EQ(ui::item_text(dlg, 15), "b");
  EXPECT_TRUE(got(15, ui::cbn_selchange));
  EXPECT_FALSE(ui::is_window(list));
  // A second click on the combo box closes a list it dropped.
  click(15);
  ASSERT_NE(drop_list(), nullptr);
  click(15);
  EXPECT_EQ(drop_list(), nullptr);
  // The arrow keys step through the items.
  to(15, ui::msg_keydown, 0x28);
  EXPECT_EQ(ui::list_selection(dlg, 15), 2);
  to(15, ui::msg_keydown, 0x26);
  EXPECT_EQ(ui::list_selection(dlg, 15), 1);

  click(16);
  EXPECT_TRUE(got(16, ui::bn_clicked));
  ui::enable_item(dlg, 16, false);
  commands.clear();
  click(16);
  EXPECT_FALSE(got(16, ui::bn_clicked)) << "a disabled button takes no click";
}

TEST_F(DialogInput, EnterIsOkEscapeIsCancelAndTabMovesTheFocus) {
  ui::focus_item(dlg, 10);
  to(10, ui::msg_keydown, 0x09);
  EXPECT_EQ(ui::focus(), ui::dialog_item(dlg, 11));
  ui::send_message(ui::dialog_item(dlg, 11), ui::msg_keydown, 0x09, ui::accel_shift);
  EXPECT_EQ(ui::focus(), ui::dialog_item(dlg, 10));
  to(10, ui::msg_keydown, 0x0D);
  to(10, ui::msg_keydown, 0x1B);
  drain();
  EXPECT_TRUE(got(ui::id_ok, ui::bn_clicked));
  EXPECT_TRUE(got(ui::id_cancel, ui::bn_clicked));
}

}  // namespace

namespace {

// A list that holds more than it shows scrolls with the wheel and with a
// click on its scroll bar; a list view's heading divider is dragged.
TEST(DialogScrolling, ListsScrollAndAHeadingDividerIsDragged) {
  ui::reset();
  ui::dialog_template t;
  t.id = 2601;
  t.width = 300;
  t.height = 200;
  const int line = ui::detail::control_line_height();
  t.controls = {{ui::control_kind::list_box, 20, "", 10, 10, 120, 4 + 4 * line, 0},
                {ui::control_kind::list_view, 21, "", 140, 10, 150, 6 + 5 * line, 0}};
  ui::hwnd dlg = ui::create_dialog(t, nullptr, input_proc);
  ASSERT_NE(dlg, nullptr);
  for (int i = 0; i < 10; ++i) ui::list_add(dlg, 20, "item " + std::to_string(i));
  auto send = [&](int id, uint32_t msg, ui::wparam w, int x, int y) {
    ui::send_message(ui::dialog_item(dlg, id), msg, w, ui::lparam(ui::makelong(uint16_t(x), uint16_t(y))));
  };
  // The wheel turned towards the person scrolls three items on: a click on
  // the first line then chooses the fourth item.
  send(20, ui::msg_mousewheel, ui::makelong(0, uint16_t(int16_t(-120))), 5, 5);
  send(20, ui::msg_lbuttondown, 0, 5, 2 + line / 2);
  EXPECT_EQ(ui::list_selection(dlg, 20), 3);
  // The scroll bar's lower arrow steps one more; the wheel away goes back.
  send(20, ui::msg_lbuttondown, 0, 120 - 6, 4 * line);
  send(20, ui::msg_lbuttondown, 0, 5, 2 + line / 2);
  EXPECT_EQ(ui::list_selection(dlg, 20), 4);
  for (int i = 0; i < 3; ++i) send(20, ui::msg_mousewheel, ui::makelong(0, 120), 5, 5);
  send(20, ui::msg_lbuttondown, 0, 5, 2 + line / 2);
  EXPECT_EQ(ui::list_selection(dlg, 20), 0);
  // The heading's divider after the first column, dragged 30 pixels right.
  ASSERT_TRUE(ui::listview_add_column(dlg, 21, 0, "Unit", 50));
  ASSERT_TRUE(ui::listview_add_column(dlg, 21, 1, "Serial", 60));
  send(21, ui::msg_lbuttondown, 0, 2 + 50, 4);
  send(21, ui::msg_mousemove, 1, 2 + 65, 4);
  send(21, ui::msg_lbuttonup, 0, 2 + 80, 4);
  EXPECT_EQ(ui::listview_column_width(dlg, 21, 0), 80);
  EXPECT_EQ(ui::listview_column_width(dlg, 21, 1), 60);
  send(21, ui::msg_mousemove, 1, 2 + 120, 4);  // the button is up: nothing moves
  EXPECT_EQ(ui::listview_column_width(dlg, 21, 0), 80);
  ui::reset();
}

}  // namespace
