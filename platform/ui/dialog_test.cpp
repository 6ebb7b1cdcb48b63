/*
 * Drives dialogs, their controls and the file, colour and help calls, and checks return values,
 * control contents and the exact order of notifications. Dialogs are built from templates and,
 * apart from the notice test, share one procedure, which appends commands and notifications to a
 * global log and then hands the message to the handler the running test installed. Input comes
 * from direct calls on the controls or from a text script that names dialogs by template id and
 * controls by id. A script for a modal dialog is started before the dialog is opened, because the
 * opening call returns only once the dialog has ended. The fixtures clear the shared globals
 * before each test, and a guard timer turns a hang into a failure.
 */
#include "platform/ui/dialog.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/fs/fs.h"
#include "platform/ui/ui_driver.h"

namespace ui = platform::ui;
namespace driver = platform::ui::driver;
using ui::control_kind;
using namespace std::chrono_literals;

namespace {

// What the dialog procedures saw: commands and notifications.
struct seen {
  int dialog;  // template id
  uint32_t msg;
  int id;
  int code;
  // Stays -1 for commands, which carry no row, so logged commands compare equal to the ones cmd()
  // builds.
  int item = -1;
  bool operator==(const seen& o) const {
    return dialog == o.dialog && msg == o.msg && id == o.id && code == o.code && item == o.item;
  }
};
// Found by googletest through the type's own namespace, so a failed comparison of logs prints the
// entries as numbers instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const seen& s) {
  return os << "{" << s.dialog << " " << s.msg << " " << s.id << " " << s.code << " " << s.item << "}";
}

// Kept in order of arrival. Tests compare the whole vector, so an extra or misplaced notification
// fails as surely as a missing one.
std::vector<seen> log_;
// Gets one entry per command, in step with the commands in the log, so that a test can check which
// thread the procedure ran on.
std::vector<std::thread::id> threads;
// The test's own handling; answers false when unset.
std::function<intptr_t(ui::hwnd, uint32_t, ui::wparam, ui::lparam)> behaviour;

// Records first and calls the test's handler second. The order matters when a handler opens
// another dialog: the press that opened it is then logged ahead of what happens inside the inner
// one.
intptr_t test_dialog_proc(ui::hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam lp) {
  const int tid = ui::dialog_template_id(dlg);
  if (msg == ui::msg_command) {
    // A command packs two values into wp: the control id in the low word and the notification code
    // in the high word.
    log_.push_back({tid, msg, ui::loword(wp), ui::hiword(wp)});
    threads.push_back(std::this_thread::get_id());
  } else if (msg == ui::msg_notify) {
    // For a notification lp is a pointer to a header. Its fields are copied into the log, so the
    // log never depends on how long the header lives.
    const auto* h = reinterpret_cast<const ui::notify_header*>(lp);
    log_.push_back({tid, msg, h->id, h->code, h->item});
    // The header has to agree with itself and with the message: its window is the one the dialog
    // finds for its id, and wp repeats that id.
    EXPECT_EQ(h->from, ui::dialog_item(dlg, h->id));
    EXPECT_EQ(int(wp), h->id);
  }
  // The check for an unset handler is needed because calling an empty std::function throws.
  return behaviour ? behaviour(dlg, msg, wp, lp) : 0;
}

seen cmd(int dialog, int id, int code) { return {dialog, ui::msg_command, id, code}; }
seen note(int dialog, int id, int code, int item) { return {dialog, ui::msg_notify, id, code, item}; }

// Sets the same size for each control and leaves the position at the template's default, since the
// tests here look at behaviour and not at layout.
ui::control_template ctl(control_kind k, int id, const std::string& text = "", uint32_t style = 0) {
  ui::control_template c;
  c.kind = k;
  c.id = id;
  c.text = text;
  c.style = style;
  c.width = 50;
  c.height = 12;
  return c;
}

// Every kind of control: the label and the disabled edit come first, so the
// first control that can take the focus is edit 10.
ui::dialog_template settings_template(int id = 500) {
  ui::dialog_template t;
  t.id = id;
  t.caption = "Settings";
  t.width = 200;
  t.height = 150;
  // The order is part of what is tested. The group box between 16 and 17 splits the radio buttons
  // into the groups 14 to 16 and 17 to 18. Combo box 12 sorts its items while list box 13 keeps
  // them as added, and edits 21 and 22 are the disabled and read-only targets that scripts must be
  // refused. Labels that nobody addresses share the id -1.
  t.controls = {
      ctl(control_kind::static_text, -1, "Name:"),
      ctl(control_kind::edit, 21, "locked", ui::cs_disabled),
      ctl(control_kind::edit, 10),
      ctl(control_kind::check_box, 11, "Trace"),
      ctl(control_kind::combo_box, 12, "", ui::cs_sorted),
      ctl(control_kind::list_box, 13),
      ctl(control_kind::radio_button, 14, "A"),
      ctl(control_kind::radio_button, 15, "B"),
      ctl(control_kind::radio_button, 16, "C"),
      ctl(control_kind::group_box, -1, "Other"),
      ctl(control_kind::radio_button, 17, "D"),
      ctl(control_kind::radio_button, 18, "E"),
      ctl(control_kind::list_view, 19),
      ctl(control_kind::edit, 22, "fixed", ui::cs_read_only),
      ctl(control_kind::progress_bar, 23),
      ctl(control_kind::ip_address, 24),
      ctl(control_kind::push_button, 20, "Advanced..."),
      ctl(control_kind::default_button, ui::id_ok, "OK"),
      ctl(control_kind::push_button, ui::id_cancel, "Cancel"),
  };
  return t;
}

// The least a test needs for an inner or short-lived dialog: one edit with id 5 and the OK and
// Cancel buttons.
ui::dialog_template small_template(int id) {
  ui::dialog_template t;
  t.id = id;
  t.caption = "Small";
  t.controls = {ctl(control_kind::edit, 5), ctl(control_kind::default_button, ui::id_ok, "OK"),
                ctl(control_kind::push_button, ui::id_cancel, "Cancel")};
  return t;
}

// Has to be the same in set_timer and in main_proc, which lets other timers go to the default
// handling.
constexpr uintptr_t guard_timer = 77;

// The guard covers both ways a test can wait. A modal call returns -99, which no test expects, and
// a plain message loop ends with the quit code 99, where the tests that run such a loop require 0.
ui::lresult main_proc(ui::hwnd w, uint32_t msg, ui::wparam wp, ui::lparam lp) {
  if (msg == ui::msg_timer && wp == guard_timer) {
    // Something hangs: end whatever is open so that the test fails instead.
    for (ui::hwnd d : ui::open_dialogs()) ui::end_dialog(d, -99);
    ui::post_quit_message(99);
    return 0;
  }
  return ui::default_window_proc(w, msg, wp, lp);
}

class DialogTest : public ::testing::Test {
 protected:
  // Starts from an empty ui state each time, then registers the same class name again. The handler
  // is cleared because tests install lambdas that capture their own locals by reference. A failed
  // ASSERT in here keeps the test body from running, so tests can use the main window without
  // checking it.
  void SetUp() override {
    ui::reset();
    log_.clear();
    threads.clear();
    behaviour = nullptr;
    ui::window_class wc;
    wc.name = "DialogTestMain";
    wc.proc = main_proc;
    ASSERT_TRUE(ui::register_class(wc));
    main = ui::create_window("DialogTestMain", "Tarvel", ui::ws_overlapped_window, 0, 0, 300, 300,
                             nullptr, nullptr);
    ASSERT_NE(main, nullptr);
    ui::set_timer(main, guard_timer, 8000);
    driver::set_main_window(main);
  }
  void TearDown() override {
    driver::stop();
    ui::reset();
    behaviour = nullptr;
  }
  ui::hwnd main = nullptr;
};

// ---- modal dialogs driven by a script ----

TEST_F(DialogTest, ScriptDrivesAModalDialogThatEndsWithOk) {
  // The starting values differ from the expected ones (0 against 1234, true against false, a
  // non-null handle against nullptr), so a handler that never ran cannot pass.
  struct {
    ui::lparam init = 0;
    bool owner_enabled = true;
    std::string text;
    int checked = -1, selection = -1;
    std::string combo_text;
    ui::hwnd found_after_end = reinterpret_cast<ui::hwnd>(1);
  } got;
  behaviour = [&](ui::hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam lp) -> intptr_t {
    if (msg == ui::msg_initdialog) {
      got.init = lp;
      // Read during initialisation to show that the owner is already disabled by the time the
      // dialog procedure is first asked to set up.
      got.owner_enabled = ui::is_enabled(main);
      // Added out of order on purpose. The sorted combo box arranges them as alpha, Beta, Gamma,
      // which puts Beta at index 1.
      for (const char* s : {"Gamma", "alpha", "Beta"}) ui::list_add(dlg, 12, s);
      return 1;
    }
    if (msg == ui::msg_command && ui::loword(wp) == ui::id_ok) {
      // The controls are read before end_dialog, while the dialog still counts as open.
      got.text = ui::item_text(dlg, 10);
      got.checked = ui::button_state(dlg, 11);
      got.selection = ui::list_selection(dlg, 12);
      got.combo_text = ui::item_text(dlg, 12);
      ui::end_dialog(dlg, 7);
      got.found_after_end = ui::find_dialog(500);  // ended: no longer open, though not yet gone
      return 1;
    }
    return 0;
  };
  // Started ahead of dialog_box, which blocks until the dialog ends. The first line covers
  // quoting: the quotes go, the two blanks inside them stay, and the unquoted rest is joined on.
  // The third asks for "BETA" and finds the item spelled Beta, so the match ignores case.
  ASSERT_TRUE(driver::start_script(
      "dialog 500 set 10 \"two  blanks\" and more\n"
      "dialog 500 check 11\n"
      "dialog 500 select 12 \"BETA\"\n"
      "dialog 500 press 1\n"));
  // 1234 arrives as lp of the init message, and the 7 given to end_dialog comes back as the
  // result.
  EXPECT_EQ(ui::dialog_box(settings_template(), main, test_dialog_proc, 1234), 7);

  EXPECT_EQ(got.init, 1234);
  EXPECT_FALSE(got.owner_enabled);
  EXPECT_TRUE(ui::is_enabled(main));
  EXPECT_EQ(got.text, "two  blanks and more");
  EXPECT_EQ(got.checked, 1);
  EXPECT_EQ(got.selection, 1);  // alpha, Beta, Gamma
  EXPECT_EQ(got.combo_text, "Beta");
  EXPECT_EQ(got.found_after_end, nullptr);
  // Four script lines give four commands. Filling the combo box during initialisation adds none.
  EXPECT_EQ(log_, (std::vector<seen>{cmd(500, 10, ui::en_change), cmd(500, 11, ui::bn_clicked),
                                     cmd(500, 12, ui::cbn_selchange), cmd(500, ui::id_ok, ui::bn_clicked)}));
  // Script actions must reach the procedure on the thread that runs the dialog, so handlers can
  // use the test's locals without locking.
  for (auto t : threads) EXPECT_EQ(t, std::this_thread::get_id());
  EXPECT_EQ(ui::find_dialog(500), nullptr);
  EXPECT_TRUE(ui::open_dialogs().empty());
}

// A notice that nobody can answer (no display, no script) is written out as
// a message box is and ends by itself with OK; with a script it is a modal
// dialog that the script works.
TEST_F(DialogTest, ANoticeWithNobodyToAnswerEndsByItself) {
  ui::dialog_template t = small_template(2064);
  t.caption = "Status";
  // Writes nothing to the log. It ends with 7, so the scripted run can be told apart from the
  // automatic one, which returns id_ok.
  auto proc = [](ui::hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) -> intptr_t {
    if (msg == ui::msg_initdialog) ui::set_item_text(dlg, 5, "COM3: the logger\r\ndoes not answer");
    if (msg == ui::msg_command && (wp & 0xFFFF) == ui::id_cancel) ui::end_dialog(dlg, 7);
    return 0;
  };
  testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  // The 5 names the control whose text is the notice. It is read after initialisation has filled
  // it, and the line break in it comes out as a single blank.
  EXPECT_EQ(ui::notice_box(t, main, proc, 5), ui::id_ok);
  // The bound shows that the notice ended on its own and was not cut short by the guard timer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "message: Status: COM3: the logger does not answer\n");
  EXPECT_TRUE(ui::open_dialogs().empty());
  // With a script running, the same call behaves as a modal dialog: pressing Cancel, id 2, reaches
  // the procedure and its 7 is returned.
  ASSERT_TRUE(driver::start_script("dialog 2064 press 2\n"));
  EXPECT_EQ(ui::notice_box(t, main, proc, 5), 7);
}

// Checks that a modal dialog can be opened from inside another one's command handler, with one
// script working both in turn.
TEST_F(DialogTest, NestedModalDialogsEachTakeTheirActions) {
  ui::hwnd outer = nullptr;
  intptr_t inner_result = 0;
  bool outer_enabled_inside = true;
  std::string inner_text;
  // Both dialogs use this handler, so it tells them apart by template id before it looks at the
  // control id.
  behaviour = [&](ui::hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) -> intptr_t {
    const int tid = ui::dialog_template_id(dlg);
    if (msg == ui::msg_initdialog) {
      if (tid == 500) outer = dlg;
      if (tid == 501) outer_enabled_inside = ui::is_enabled(outer);
      return 1;
    }
    if (msg != ui::msg_command) return 0;
    const int id = ui::loword(wp);
    if (tid == 500 && id == 20) {
      // Runs a second modal loop while the press of 20 is still on the stack. It returns 42 before
      // that press is finished, and only then can the outer dialog take its Cancel.
      inner_result = ui::dialog_box(small_template(501), dlg, test_dialog_proc);
      return 1;
    }
    if (tid == 501 && id == ui::id_ok) {
      inner_text = ui::item_text(dlg, 5);
      ui::end_dialog(dlg, 42);
      return 1;
    }
    if (id == ui::id_cancel) {
      ui::end_dialog(dlg, 3);
      return 1;
    }
    return 0;
  };
  // The press of 20 opens the inner dialog: the script goes on with it while
  // that press is still being handled.
  ASSERT_TRUE(driver::start_script(
      "dialog 500 press 20\ndialog 501 set 5 inner\ndialog 501 press 1\ndialog 500 press 2\n"));
  EXPECT_EQ(ui::dialog_box(settings_template(), main, test_dialog_proc), 3);
  EXPECT_EQ(inner_result, 42);
  EXPECT_EQ(inner_text, "inner");
  EXPECT_FALSE(outer_enabled_inside);
  EXPECT_TRUE(ui::is_enabled(main));
  // The inner dialog's two commands lie between the outer press that opened it and the outer
  // Cancel.
  EXPECT_EQ(log_, (std::vector<seen>{cmd(500, 20, ui::bn_clicked), cmd(501, 5, ui::en_change),
                                     cmd(501, ui::id_ok, ui::bn_clicked), cmd(500, ui::id_cancel, ui::bn_clicked)}));
}

TEST_F(DialogTest, CloseIsCancelAndAQuitEndsTheLoopAndIsPostedAgain) {
  behaviour = [&](ui::hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) -> intptr_t {
    if (msg == ui::msg_initdialog) {
      // Posted rather than sent, so it waits in the queue and is handled by the dialog's own loop
      // once initialisation is over.
      ui::post_message(dlg, ui::msg_close, 0, 0);
      return 1;
    }
    if (msg == ui::msg_command && ui::loword(wp) == ui::id_cancel) {
      ui::end_dialog(dlg, 9);
      return 1;
    }
    return 0;
  };
  EXPECT_EQ(ui::dialog_box(small_template(501), main, test_dialog_proc), 9);
  // The close message reaches the test as an ordinary Cancel click, so a dialog needs no separate
  // handling for it.
  EXPECT_EQ(log_, std::vector<seen>{cmd(501, ui::id_cancel, ui::bn_clicked)});

  // This handler never calls end_dialog. The quit alone has to end the modal loop, which then
  // returns 0 and enables the owner again.
  behaviour = [&](ui::hwnd, uint32_t msg, ui::wparam, ui::lparam) -> intptr_t {
    if (msg == ui::msg_initdialog) ui::post_quit_message(5);
    return 0;
  };
  EXPECT_EQ(ui::dialog_box(small_template(501), main, test_dialog_proc), 0);
  EXPECT_TRUE(ui::is_enabled(main));
  EXPECT_TRUE(ui::open_dialogs().empty());
  ui::message m;
  // The modal loop took the quit message, so it must put it back with its code, 5, or the
  // program's outer loop would never learn that it should end.
  ASSERT_TRUE(ui::peek_message(m));
  EXPECT_EQ(m.id, ui::msg_quit);
  EXPECT_EQ(m.w, 5u);

  // An owner handle that belongs to no window makes the call fail with -1, which is distinct from
  // the 0 of a dialog ended by a quit.
  EXPECT_EQ(ui::dialog_box(small_template(501), reinterpret_cast<ui::hwnd>(0x42), test_dialog_proc), -1);
}

// ---- a modeless dialog ----

TEST_F(DialogTest, ModelessDialogRunsInTheOrdinaryLoopUntilDestroyed) {
  std::string text_at_destroy;
  int destroys = 0;
  behaviour = [&](ui::hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) -> intptr_t {
    if (msg == ui::msg_initdialog) return 1;
    if (msg == ui::msg_command && ui::loword(wp) == 20) {
      // A modeless dialog is ended by destroying it, here from inside the handling of its own
      // button.
      ui::destroy_window(dlg);
      return 1;
    }
    // Counts the message to prove it comes once. The quit posted here is what ends the loop
    // further down, with code 0.
    if (msg == ui::msg_destroy) {
      ++destroys;
      text_at_destroy = ui::item_text(dlg, 10);  // still readable here
      ui::post_quit_message(0);
    }
    return 0;
  };
  ui::hwnd dlg = ui::create_dialog(settings_template(502), main, test_dialog_proc);
  ASSERT_NE(dlg, nullptr);
  EXPECT_TRUE(ui::is_visible(dlg));
  EXPECT_TRUE(ui::is_enabled(main)) << "a modeless dialog leaves its owner enabled";
  EXPECT_EQ(ui::focus(), ui::dialog_item(dlg, 10)) << "the first enabled control that takes the focus";
  EXPECT_EQ(ui::find_dialog(502), dlg);
  EXPECT_EQ(ui::control_id(ui::dialog_item(dlg, 19)), 19);
  EXPECT_EQ(ui::control_kind_of(ui::dialog_item(dlg, 19)), control_kind::list_view);
  EXPECT_EQ(ui::item_text(dlg, 21), "locked");

  // Edit 10 is set before the press that destroys the dialog, so the destroy handler has a known
  // text to read.
  ASSERT_TRUE(driver::start_script("dialog 502 set 10 kept\ndialog 502 press 20\n"));
  ui::message m;
  while (ui::get_message(m)) ui::dispatch_message(m);
  EXPECT_EQ(m.w, 0u) << "ended by the dialog, not by the guard";
  EXPECT_EQ(destroys, 1);
  EXPECT_EQ(text_at_destroy, "kept");
  // The old handle may still be passed in after destruction: it is no window, and reading an item
  // through it gives an empty text.
  EXPECT_FALSE(ui::is_window(dlg));
  EXPECT_EQ(ui::find_dialog(502), nullptr);
  EXPECT_EQ(ui::item_text(dlg, 10), "");
}

// ---- controls through the programming interface ----

class ControlTest : public DialogTest {
 protected:
  // Clears the log once more after the dialog exists, so that the tests compare just what they
  // cause themselves. No handler is installed, which makes the procedure answer 0 to each message.
  void SetUp() override {
    DialogTest::SetUp();
    dlg = ui::create_dialog(settings_template(600), main, test_dialog_proc);
    ASSERT_NE(dlg, nullptr);
    log_.clear();
  }
  // Dispatches messages until the script has finished or five seconds have passed. Reaching the
  // limit is not reported here; the caller's own checks then find the missing results.
  static void pump_until_the_script_is_done() {
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (driver::running() && std::chrono::steady_clock::now() < limit) {
      ui::message m;
      while (ui::peek_message(m)) ui::dispatch_message(m);
      // The queue is emptied first and then waited on briefly, so the loop neither spins nor
      // misses the end of the script for long.
      ui::wait_message(10);
    }
  }
  ui::hwnd dlg = nullptr;
};

TEST_F(ControlTest, ItemIntFollowsTheDialogNumberRule) {
  struct int_case {
    const char* text;
    bool is_signed;
    // 64 bits wide so that one field holds both the largest unsigned value, 4294967295, and the
    // smallest signed one, -2147483648. Empty means the text is refused.
    std::optional<int64_t> value;
  };
  // Leading blanks are skipped but trailing ones are refused, as is anything after the digits. A
  // minus sign counts only for signed reading. The limits are those of 32 bits: 4294967295 is
  // accepted unsigned and refused signed, and one more is refused altogether. Twenty digits that
  // are mostly leading zeros still give 7, so it is the value that is limited and not the length.
  const int_case cases[] = {
      {" 12", true, 12},
      {"  12", false, 12},
      {"-5", true, -5},
      {"-5", false, std::nullopt},
      {"12x", true, std::nullopt},
      {"12 ", true, std::nullopt},
      {"", true, std::nullopt},
      {" ", false, std::nullopt},
      {"-", true, std::nullopt},
      {"4294967295", false, 4294967295},
      {"4294967295", true, std::nullopt},
      {"4294967296", false, std::nullopt},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, -2147483648LL},
      {"-2147483649", true, std::nullopt},
      {"00000000000000000007", false, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "' " + (c.is_signed ? "signed" : "unsigned"));
    ASSERT_TRUE(ui::set_item_text(dlg, 10, c.text));
    EXPECT_EQ(ui::item_int(dlg, 10, c.is_signed), c.value);
  }
  // Written as unsigned, -1 becomes its 32-bit pattern, 4294967295.
  EXPECT_TRUE(ui::set_item_int(dlg, 10, -1, false));
  EXPECT_EQ(ui::item_text(dlg, 10), "4294967295");
  EXPECT_TRUE(ui::set_item_int(dlg, 10, -1, true));
  EXPECT_EQ(ui::item_text(dlg, 10), "-1");
  // An id without a control gives the same empty result as a text that is no number.
  EXPECT_EQ(ui::item_int(dlg, 99, true), std::nullopt);
}

// Sets one control of several kinds and requires a single logged command, the edit's. Code that
// fills a dialog can therefore expect change notifications from edits but not from the combo box,
// check box, list or list view calls made here.
TEST_F(ControlTest, OnlySettingAnEditsTextNotifies) {
  ui::set_item_text(dlg, 10, "a");
  ui::set_item_text(dlg, 12, "combo");
  ui::check_button(dlg, 11, 1);
  ui::list_add(dlg, 13, "x");
  ui::list_select(dlg, 13, 0);
  ui::listview_insert_row(dlg, 19, 0, "r");
  ui::listview_select(dlg, 19, 0, true);
  EXPECT_EQ(log_, std::vector<seen>{cmd(600, 10, ui::en_change)});
  // The text was never added as an item, yet a combo box keeps it when it is set directly.
  EXPECT_EQ(ui::item_text(dlg, 12), "combo");
  EXPECT_FALSE(ui::set_item_text(dlg, 99, "none"));

  ui::set_item_text(dlg, 10, "abcdef");
  // An end of -1 selects up to the end of the text, which is 0 to 6 for the six letters of
  // "abcdef".
  EXPECT_TRUE(ui::select_item_text(dlg, 10, 0, -1));
  EXPECT_EQ(ui::item_text_selection(dlg, 10), std::make_pair(0, 6));
  ui::set_item_text(dlg, 10, "xy");
  // New text drops the old selection, so no range is left pointing past the two characters now
  // there.
  EXPECT_EQ(ui::item_text_selection(dlg, 10), std::make_pair(0, 0));
  EXPECT_TRUE(ui::focus_item(dlg, 11));
  EXPECT_EQ(ui::focus(), ui::dialog_item(dlg, 11));
}

TEST_F(ControlTest, ListsSortFindSelectAndKeepData) {
  // Sorted: case-insensitive order.
  for (const char* s : {"delta", "Bravo", "alpha", "Charlie"}) ui::list_add(dlg, 12, s);
  std::vector<std::string> texts;
  // Read back by index, because the index of an item in a sorted list is known only after all have
  // been added.
  for (int i = 0; i < ui::list_count(dlg, 12); ++i) texts.push_back(ui::list_text(dlg, 12, i));
  EXPECT_EQ(texts, (std::vector<std::string>{"alpha", "Bravo", "Charlie", "delta"}));
  // The search ignores case just as the sorting does: "CHARLIE" finds Charlie at index 2.
  EXPECT_EQ(ui::list_find(dlg, 12, "CHARLIE"), 2);
  EXPECT_EQ(ui::list_find(dlg, 12, "Char"), ui::list_error) << "the whole text only";

  // Unsorted: in order; insert at a place.
  EXPECT_EQ(ui::list_add(dlg, 13, "one"), 0);
  EXPECT_EQ(ui::list_add(dlg, 13, "three"), 1);
  EXPECT_EQ(ui::list_insert(dlg, 13, 1, "two"), 1);
  // The list holds three items by now, so 9 is no place to insert at, and the text is not appended
  // instead.
  EXPECT_EQ(ui::list_insert(dlg, 13, 9, "nine"), ui::list_error);
  // Attached to "three", the item at index 2. The deletion below checks that the number follows
  // its item.
  EXPECT_TRUE(ui::list_set_data(dlg, 13, 2, 333));
  EXPECT_EQ(ui::list_data(dlg, 13, 2), 333);
  EXPECT_EQ(ui::list_data(dlg, 13, 7), ui::list_error);

  EXPECT_EQ(ui::list_select(dlg, 13, 1), 1);
  EXPECT_EQ(ui::list_selection(dlg, 13), 1);
  EXPECT_EQ(ui::list_select(dlg, 13, 3), ui::list_error);
  EXPECT_EQ(ui::list_selection(dlg, 13), ui::list_error) << "an index outside clears the selection";
  // Selects "three" at index 2. Deleting index 0 leaves "two" and "three", so both the selection
  // and the number 333 have to be found at index 1.
  ui::list_select(dlg, 13, 2);
  EXPECT_TRUE(ui::list_delete(dlg, 13, 0));
  EXPECT_EQ(ui::list_selection(dlg, 13), 1) << "the selection moves with its item";
  EXPECT_EQ(ui::list_data(dlg, 13, 1), 333);

  // A combo box shows its selection; reset empties both.
  ui::list_select(dlg, 12, 3);
  // The sorted items are alpha, Bravo, Charlie, delta, so index 3 puts delta into the combo box's
  // own text.
  EXPECT_EQ(ui::item_text(dlg, 12), "delta");
  ui::list_reset(dlg, 12);
  EXPECT_EQ(ui::list_count(dlg, 12), 0);
  EXPECT_EQ(ui::item_text(dlg, 12), "");
  EXPECT_EQ(ui::list_count(dlg, 10), ui::list_error) << "an edit is no list";
}

TEST_F(ControlTest, ListViewColumnsRowsCellsAndSelection) {
  EXPECT_TRUE(ui::listview_add_column(dlg, 19, 0, "Name", 80));
  EXPECT_TRUE(ui::listview_add_column(dlg, 19, 5, "Value", 40));  // past the end: appended
  EXPECT_EQ(ui::listview_column_count(dlg, 19), 2);
  EXPECT_EQ(ui::listview_column_width(dlg, 19, 1), 40);
  EXPECT_TRUE(ui::listview_set_column_width(dlg, 19, 1, 55));
  EXPECT_EQ(ui::listview_column_width(dlg, 19, 1), 55);
  EXPECT_FALSE(ui::listview_set_column_width(dlg, 19, 2, 10));

  // Inserting a at 0 pushes b down to row 1, and 99 is past the end, so c is appended as row 2.
  // The return value is the row actually used, not the one asked for.
  EXPECT_EQ(ui::listview_insert_row(dlg, 19, 0, "b"), 0);
  EXPECT_EQ(ui::listview_insert_row(dlg, 19, 0, "a"), 0);
  EXPECT_EQ(ui::listview_insert_row(dlg, 19, 99, "c"), 2);
  EXPECT_TRUE(ui::listview_set_cell(dlg, 19, 1, 1, "2.5"));
  // There are two columns, 0 and 1, and three rows, 0 to 2. Cells outside them are refused and do
  // not make the table grow.
  EXPECT_FALSE(ui::listview_set_cell(dlg, 19, 1, 2, "no such column"));
  EXPECT_FALSE(ui::listview_set_cell(dlg, 19, 3, 0, "no such row"));
  EXPECT_EQ(ui::listview_cell(dlg, 19, 1, 0), "b");
  EXPECT_EQ(ui::listview_cell(dlg, 19, 1, 1), "2.5");
  // A cell that was never set reads as empty.
  EXPECT_EQ(ui::listview_cell(dlg, 19, 0, 1), "");

  // Single selection: selecting one row deselects the other.
  EXPECT_TRUE(ui::listview_select(dlg, 19, 0, true));
  EXPECT_TRUE(ui::listview_select(dlg, 19, 2, true));
  EXPECT_FALSE(ui::listview_is_selected(dlg, 19, 0));
  // The search starts after the row given, so -1 begins at the top. Passing the last row found
  // gives the next one, and -1 says there is none.
  EXPECT_EQ(ui::listview_next_selected(dlg, 19, -1), 2);
  EXPECT_EQ(ui::listview_next_selected(dlg, 19, 2), -1);
  EXPECT_TRUE(ui::listview_delete_row(dlg, 19, 0));
  EXPECT_EQ(ui::listview_row_count(dlg, 19), 2);
  // Row 2 was selected. Deleting row 0 moves it to 1, still selected.
  EXPECT_EQ(ui::listview_next_selected(dlg, 19, -1), 1);
  // Removes the rows but keeps the columns, so a list can be refilled without setting up its
  // headings again.
  ui::listview_clear(dlg, 19);
  EXPECT_EQ(ui::listview_row_count(dlg, 19), 0);
  EXPECT_EQ(ui::listview_column_count(dlg, 19), 2);
}

TEST_F(ControlTest, ProgressAndIpAddress) {
  EXPECT_TRUE(ui::progress_set_range(dlg, 23, 10, 20));
  EXPECT_TRUE(ui::progress_set_position(dlg, 23, 25));
  // 25 lies above the range of 10 to 20 and is held at 20. The call still reports success.
  EXPECT_EQ(ui::progress_position(dlg, 23), 20);
  // A range whose low end is above its high end is refused.
  EXPECT_FALSE(ui::progress_set_range(dlg, 23, 5, 1));
  EXPECT_FALSE(ui::progress_set_position(dlg, 10, 1));

  EXPECT_TRUE(ui::ip_is_blank(dlg, 24));
  // The first number of the address is the highest byte: C0, A8, 01 and 05 are 192, 168, 1 and 5.
  EXPECT_TRUE(ui::ip_set_address(dlg, 24, 0xC0A80105));
  EXPECT_FALSE(ui::ip_is_blank(dlg, 24));
  EXPECT_EQ(ui::item_text(dlg, 24), "192.168.1.5");
  EXPECT_TRUE(ui::set_item_text(dlg, 24, "10.0.0.1"));
  EXPECT_EQ(ui::ip_address(dlg, 24), 0x0A000001u);
  // 256 does not fit in one byte, so the whole text is refused and not cut down to a valid
  // address.
  EXPECT_FALSE(ui::set_item_text(dlg, 24, "10.0.0.256"));
  EXPECT_EQ(ui::ip_address(dlg, 24), 0x0A000001u) << "a refused text changes nothing";
  EXPECT_TRUE(ui::set_item_text(dlg, 24, ""));
  EXPECT_TRUE(ui::ip_is_blank(dlg, 24));
}

TEST_F(DialogTest, SpinKeepsItsRangePositionAndStepsAndAScriptStepsIt) {
  ui::dialog_template t;
  t.id = 610;
  t.controls = {ctl(control_kind::edit, 30), ctl(control_kind::spin, 31),
                ctl(control_kind::default_button, ui::id_ok, "OK")};
  ui::hwnd dlg = ui::create_dialog(t, main, test_dialog_proc);
  ASSERT_NE(dlg, nullptr);
  EXPECT_TRUE(ui::spin_set_buddy(dlg, 31, 30));
  EXPECT_TRUE(ui::spin_set_range(dlg, 31, 1, 1388));
  EXPECT_FALSE(ui::spin_set_range(dlg, 31, 5, 1));
  EXPECT_FALSE(ui::spin_set_range(dlg, 30, 1, 5)) << "an edit is no spin control";
  // Each pair is the time held, in seconds, and the step from then on: 1 for a short press, 10
  // from three seconds and 20 from seven.
  const std::vector<ui::spin_accel> steps = {{1, 1}, {3, 10}, {7, 20}};
  EXPECT_TRUE(ui::spin_set_accel(dlg, 31, steps));
  EXPECT_TRUE(ui::spin_set_position(dlg, 31, 5000));
  EXPECT_EQ(ui::spin_position(dlg, 31), 1388) << "clamped into the range";
  EXPECT_EQ(ui::item_text(dlg, 30), "1388") << "the buddy shows the position";
  EXPECT_TRUE(ui::spin_set_position(dlg, 31, 500));
  EXPECT_EQ(ui::spin_range(dlg, 31), (std::pair<int32_t, int32_t>{1, 1388}));
  const auto accel = ui::spin_accel_steps(dlg, 31);
  ASSERT_EQ(accel.size(), 3u);
  EXPECT_EQ(accel[1].seconds, 3);
  EXPECT_EQ(accel[1].increment, 10);
  EXPECT_EQ(ui::spin_read_buddy(dlg, 31), std::optional<int32_t>(500));
  // Reading the buddy gives a number only when its text is one and lies within 1 to 1388.
  // Otherwise the result is empty, and nothing is clamped as it would be by spin_set_position.
  ui::set_item_text(dlg, 30, "abc");
  EXPECT_EQ(ui::spin_read_buddy(dlg, 31), std::nullopt);
  ui::set_item_text(dlg, 30, "1389");
  EXPECT_EQ(ui::spin_read_buddy(dlg, 31), std::nullopt) << "outside the range";
  // Puts back a readable number, because the first scripted step counts from what the buddy shows.
  ui::set_item_text(dlg, 30, "500");

  // A press steps by the increment for the time the arrow is held, from
  // the number the buddy shows; the ends hold.
  std::vector<std::string> shown;
  // Adds a script word for this test that notes the buddy's text and the stored position after a
  // step, so that the two can be seen to stay equal throughout the run.
  driver::add_action("shown", [&](const std::vector<std::string>&) -> std::string {
    shown.push_back(ui::item_text(dlg, 30) + "/" + std::to_string(ui::spin_position(dlg, 31)));
    return "";
  });
  // From 500, a short press up gives 501. Held for 4 it steps by 10 to 511, and held for 8 it goes
  // down by 20 to 491. From 1380, a step of 10 would give 1390 and stops at 1388. The text x is no
  // number, so the next step starts from the stored position and gives 1387. From 2, a step of 20
  // down stops at 1.
  ASSERT_TRUE(driver::start_script(
      "dialog 610 spin 31 up\nshown\n"
      "dialog 610 spin 31 up 4\nshown\n"
      "dialog 610 spin 31 down 8\nshown\n"
      "dialog 610 set 30 1380\n"
      "dialog 610 spin 31 up 3\nshown\n"
      "dialog 610 set 30 x\n"
      "dialog 610 spin 31 down\nshown\n"
      "dialog 610 set 30 2\n"
      "dialog 610 spin 31 down 9\nshown\n"
      "dialog 610 press 1\n"));
  // OK ends the message loop below, which makes the last script line the normal way out, with quit
  // code 0.
  behaviour = [](ui::hwnd, uint32_t msg, ui::wparam wp, ui::lparam) -> intptr_t {
    if (msg == ui::msg_command && ui::loword(wp) == ui::id_ok) ui::post_quit_message(0);
    return 0;
  };
  ui::message m;
  while (ui::get_message(m)) ui::dispatch_message(m);
  EXPECT_EQ(m.w, 0u);
  EXPECT_EQ(shown, (std::vector<std::string>{"501/501", "511/511", "491/491", "1388/1388", "1387/1387",
                                             "1/1"}));
  // A wrong direction or a hold time that is no number is refused when the script is read, before
  // a step is tried.
  EXPECT_FALSE(driver::start_script("dialog 610 spin 31 sideways\n"));
  EXPECT_FALSE(driver::start_script("dialog 610 spin 31 up x\n"));
}

TEST_F(ControlTest, RadioGroupsAreRunsOfRadioButtons) {
  // A group can be asked for by any of its buttons and comes back in template order. For a control
  // that is no radio button it is empty.
  EXPECT_EQ(ui::radio_group(dlg, 15), (std::vector<int>{14, 15, 16}));
  EXPECT_EQ(ui::radio_group(dlg, 18), (std::vector<int>{17, 18}));
  EXPECT_TRUE(ui::radio_group(dlg, 11).empty());
  // Selects one button in each group. The script then picks 16, which must clear 14 but leave 17
  // in the other group as it is.
  ui::check_radio_button(dlg, 14, 16, 14);
  ui::check_button(dlg, 17, 1);

  ASSERT_TRUE(driver::start_script("dialog 600 check 16\ndialog 600 check 11 0\ndialog 600 check 11\n"));
  pump_until_the_script_is_done();
  EXPECT_EQ(ui::button_state(dlg, 14), 0);
  EXPECT_EQ(ui::button_state(dlg, 15), 0);
  EXPECT_EQ(ui::button_state(dlg, 16), 1);
  EXPECT_EQ(ui::button_state(dlg, 17), 1) << "another group is left alone";
  EXPECT_EQ(ui::button_state(dlg, 11), 1);
  // Clearing box 11, which was not ticked, still counts as a click, so there are three commands.
  // The two direct calls that set up the groups add none.
  EXPECT_EQ(log_, (std::vector<seen>{cmd(600, 16, ui::bn_clicked), cmd(600, 11, ui::bn_clicked),
                                     cmd(600, 11, ui::bn_clicked)}));
}

TEST_F(ControlTest, ScriptSelectsAndDoubleClicksListRows) {
  // Row 99 is past the end each time, so the rows are appended in the order given.
  for (const char* r : {"first", "Second", "third"}) ui::listview_insert_row(dlg, 19, 99, r);
  for (const char* s : {"10", "100", "1000"}) ui::list_add(dlg, 13, s);
  // Without quotes the 2 for list box 13 is an index and picks "1000". In quotes "10" is a text
  // and picks the first item, not "100" or "1000", which merely begin with it. The list view is
  // searched ignoring case, so "second" finds row 1.
  ASSERT_TRUE(driver::start_script(
      "dialog 600 select 19 \"second\"\n"
      "dialog 600 dblclick 19 2\n"
      "dialog 600 select 13 2\n"      // an index
      "dialog 600 select 13 \"10\"\n"  // a text
      "dialog 600 press 20\n"));
  behaviour = [](ui::hwnd, uint32_t msg, ui::wparam wp, ui::lparam) -> intptr_t {
    if (msg == ui::msg_command && ui::loword(wp) == 20) ui::post_quit_message(0);
    return 0;
  };
  ui::message m;
  while (ui::get_message(m)) ui::dispatch_message(m);
  EXPECT_EQ(m.w, 0u);
  // The double click gives two notifications: it first selects row 2, which is a change from row
  // 1, and then reports the click itself.
  EXPECT_EQ(log_, (std::vector<seen>{note(600, 19, ui::lvn_itemchanged, 1),
                                     note(600, 19, ui::lvn_itemchanged, 2), note(600, 19, ui::nm_dblclk, 2),
                                     cmd(600, 13, ui::lbn_selchange), cmd(600, 13, ui::lbn_selchange),
                                     cmd(600, 20, ui::bn_clicked)}));
  EXPECT_EQ(ui::listview_next_selected(dlg, 19, -1), 2);
  EXPECT_EQ(ui::listview_next_selected(dlg, 19, 2), -1);
  EXPECT_EQ(ui::list_selection(dlg, 13), 0);
}

// ---- what a script cannot do ----

TEST_F(DialogTest, DialogAndAnswerLinesAreCheckedBeforeAnythingIsDone) {
  // Lines that can be judged wrong without any dialog being open: missing or surplus words,
  // unknown actions, or values out of range. For instance 70000 does not fit into the 16 bits in
  // which a command carries its control id, and 0x1000000 needs more than the three bytes of a
  // colour.
  const char* bad[] = {"dialog 500",          "dialog x set 10 a",    "dialog 500 poke 10",
                       "dialog 500 set 10",   "dialog 500 set 70000 a", "dialog 500 check 11 2",
                       "dialog 500 press 1 2", "dialog 500 select 12",  "dialog 500 dblclick 19",
                       "answer file",         "answer file a.txt x",  "answer file cancel 1",
                       "answer colour red",   "answer colour 0x1000000", "answer colour"};
  for (const char* line : bad) {
    SCOPED_TRACE(line);
    testing::internal::CaptureStderr();
    // The good line in front makes the bad one the second, which proves that the message counts
    // lines and does not simply say 1.
    EXPECT_FALSE(driver::start_script(std::string("answer ok\n") + line + "\n"));
    const std::string err = testing::internal::GetCapturedStderr();
    // rfind from position 0 can match only at the very start, so this asks whether the message
    // begins with the prefix.
    EXPECT_EQ(err.rfind("ui-script: line 2: ", 0), 0u) << err;
  }
}

using DialogDeathTest = DialogTest;

// These lines are well formed, so the script starts. The fault shows only once the dialog is open,
// and then the whole process ends. That is why each case runs in a child process.
TEST_F(DialogDeathTest, AnActionThatCannotBeDoneEndsTheRunWithCode2) {
  // In this style the child runs the test program afresh instead of carrying on from a fork, which
  // is the sound choice for code that uses threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct death_case {
    const char* line;
    const char* why;
  };
  // List box 13 is never filled here, so neither the text nor index 5 can be found in it.
  const death_case cases[] = {
      {"dialog 500 set 21 x", "ui-script: line 1: control 21 of dialog 500 is disabled"},
      {"dialog 500 set 22 x", "ui-script: line 1: control 22 of dialog 500 is read-only"},
      {"dialog 500 press 77", "ui-script: line 1: dialog 500 has no control 77"},
      {"dialog 500 press 10", "ui-script: line 1: control 10 of dialog 500 is an edit, not a button"},
      {"dialog 500 check 14 0", "ui-script: line 1: control 14 of dialog 500 is a radio button"},
      {"dialog 500 select 13 \"nothing\"", "ui-script: line 1: control 13 of dialog 500 has no item 'nothing'"},
      {"dialog 500 select 13 5", "ui-script: line 1: control 13 of dialog 500 has no item 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The child exits with 0 if the script is refused at the start or the dialog ends normally.
    // Either way the code is not 2 and the case fails. The expected text is searched for in what
    // the child writes to stderr.
    EXPECT_EXIT(
        {
          if (driver::start_script(c.line)) ui::dialog_box(settings_template(), main, test_dialog_proc);
          std::exit(0);
        },
        ::testing::ExitedWithCode(2), c.why);
  }
}

// ---- common dialogs ----

class FileDialogTest : public DialogTest {
 protected:
  // Works in a fresh temporary folder that holds one known file, sub/have.dqx. The current folder
  // belongs to the whole process and accepted answers change it, so the old one is remembered for
  // TearDown.
  void SetUp() override {
    DialogTest::SetUp();
    start_folder = platform::fs::current_folder();
    // A writable array, because mkdtemp replaces the X characters in place with the name it made.
    char dir_template[] = "/tmp/dialog_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    root = dir_template;
    std::filesystem::create_directories(root + "/sub");
    // The unnamed stream closes at the end of the statement, so the file is on disk before a test
    // looks for it.
    std::ofstream(root + "/sub/have.dqx") << "x";
    ASSERT_TRUE(platform::fs::set_current_folder(root));
  }
  void TearDown() override {
    // Leaves the temporary folder before removing it, so the process is not left in a folder that
    // no longer exists.
    platform::fs::set_current_folder(start_folder);
    std::filesystem::remove_all(root);
    DialogTest::TearDown();
  }
  static ui::file_dialog request(uint32_t flags = 0, const std::string& ext = "") {
    ui::file_dialog d;
    d.filters = {{"Data files", "*.dqx"}, {"Text", "*.txt"}, {"All", "*.*"}};
    // Entries are counted from 1, so 3 is "All". Tests look for a change from this value or for
    // its being kept.
    d.filter_index = 3;
    d.file_name = "*.dqx";
    d.title = "Open";
    d.flags = flags;
    d.default_extension = ext;
    return d;
  }
  std::string start_folder, root;
};

TEST_F(FileDialogTest, AnswersGiveFullPathsFilterEntriesAndTheNewCurrentFolder) {
  // The path is relative and is completed from the current folder, which SetUp made the temporary
  // one.
  ui::queue_file_answer(std::string("sub/have.dqx"), 1);
  ui::file_dialog d = request();
  ASSERT_TRUE(ui::get_open_file_name(d));
  EXPECT_EQ(d.file_name, root + "/sub/have.dqx");
  EXPECT_EQ(d.filter_index, 1);
  // Accepting a file makes its folder the current one, so the next relative answer would start
  // from there.
  EXPECT_EQ(platform::fs::current_folder(), root + "/sub/");

  // Index 0 keeps the entry; an absolute path is taken as it is.
  ui::queue_file_answer(root + "/other.txt", 0);
  d = request();
  ASSERT_TRUE(ui::get_save_file_name(d));
  EXPECT_EQ(d.file_name, root + "/other.txt");
  EXPECT_EQ(d.filter_index, 3);
  EXPECT_EQ(platform::fs::current_folder(), root + "/");

  // Cancelled, and nothing queued: nothing changes.
  ui::queue_file_answer(std::nullopt);
  d = request();
  // The first call takes the queued cancel and the second finds the queue empty. Both report false
  // and leave the request as it was.
  EXPECT_FALSE(ui::get_open_file_name(d));
  EXPECT_FALSE(ui::get_open_file_name(d));
  EXPECT_EQ(d.file_name, "*.dqx");
  EXPECT_EQ(d.filter_index, 3);

  const auto shown = ui::shown_file_dialogs();
  // Refused and cancelled dialogs are recorded as well as accepted ones, each with the request as
  // it stood before the answer was filled in.
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_FALSE(shown[0].save);
  EXPECT_TRUE(shown[0].accepted);
  EXPECT_EQ(shown[0].request.file_name, "*.dqx") << "what the dialog was asked";
  EXPECT_TRUE(shown[1].save);
  EXPECT_FALSE(shown[2].accepted);
  EXPECT_FALSE(shown[3].accepted);
}

TEST_F(FileDialogTest, MustExistRefusesAMissingFileAndSaveAddsTheDefaultExtension) {
  struct file_case {
    bool save;
    uint32_t flags;
    const char* ext;
    const char* answer;
    int filter;
    std::optional<std::string> chosen;  // under root; nothing: refused
  };
  // The default extension is added when saving a name that has none, with or without its leading
  // dot: "sub/out" becomes "sub/out.txt", while "sub/out.csv" stays. The steps "." and ".." are
  // resolved before the path is returned. The existence checks apply when their flag is given.
  const file_case cases[] = {
      {false, ui::ofn_file_must_exist, "", "sub/missing.dqx", 1, std::nullopt},
      {false, ui::ofn_file_must_exist, "", "sub/have.dqx", 1, "/sub/have.dqx"},
      {false, ui::ofn_path_must_exist, "", "nofolder/new.dqx", 1, std::nullopt},
      {false, 0, "", "sub/../sub/./have.dqx", 1, "/sub/have.dqx"},
      {true, 0, "txt", "sub/out", 2, "/sub/out.txt"},
      {true, 0, ".txt", "sub/out", 2, "/sub/out.txt"},
      {true, 0, "txt", "sub/out.csv", 2, "/sub/out.csv"},
      {false, 0, "txt", "sub/out", 2, "/sub/out"},  // opening adds nothing
      {true, 0, "", "sub/", 1, std::nullopt},       // names no file
      {true, 0, "", "sub/out", 4, std::nullopt},    // there are three entries
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // An accepted answer moves the current folder, so each case goes back to the root, or its
    // relative path would start in sub.
    platform::fs::set_current_folder(root);
    ui::queue_file_answer(std::string(c.answer), c.filter);
    ui::file_dialog d = request(c.flags, c.ext);
    const bool ok = c.save ? ui::get_save_file_name(d) : ui::get_open_file_name(d);
    EXPECT_EQ(ok, c.chosen.has_value());
    if (c.chosen) {
      EXPECT_EQ(d.file_name, root + *c.chosen);
    } else {
      EXPECT_EQ(platform::fs::current_folder(), root + "/") << "a refused answer moves nowhere";
    }
    // The record has to agree with the return value for refused answers too.
    EXPECT_EQ(ui::shown_file_dialogs().back().accepted, ok);
  }
}

// An answer that picks another entry runs the hook (only with the hook
// flag) before the name is taken; the hook's default extension is what a
// saved name without one gets.
TEST_F(FileDialogTest, PickingAnotherEntryRunsTheHookBeforeTheName) {
  struct hook_case {
    uint32_t flags;
    int filter;
    const char* answer;
    const char* chosen;
    std::vector<int> hook_calls;
  };
  // The request starts with entry 3 and the extension "dqx". Picking entry 2 runs the hook, which
  // changes the extension to "txt", so "sub/out" is saved as "sub/out.txt". With entry 3, entry 0
  // or no hook flag the hook stays silent and the result is "sub/out.dqx".
  const hook_case cases[] = {
      {ui::ofn_enable_hook, 2, "sub/out", "/sub/out.txt", {2}},
      {ui::ofn_enable_hook, 2, "sub/out.csv", "/sub/out.csv", {2}},
      {ui::ofn_enable_hook, 3, "sub/out", "/sub/out.dqx", {}},  // the entry it had
      {ui::ofn_enable_hook, 0, "sub/out", "/sub/out.dqx", {}},  // kept
      {0, 2, "sub/out", "/sub/out.dqx", {}},                    // no hook flag
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.answer) + " entry " + std::to_string(c.filter));
    platform::fs::set_current_folder(root);
    ui::queue_file_answer(std::string(c.answer), c.filter);
    ui::file_dialog d = request(c.flags, "dqx");
    std::vector<int> calls;
    // The hook gets the live request and may change it. The name is completed only afterwards,
    // which is how the extension set here takes effect.
    d.hook = [&calls](ui::file_dialog& live, int entry) {
      calls.push_back(entry);
      EXPECT_EQ(live.file_name, "*.dqx") << "the field as the dialog filled it";
      live.default_extension = entry == 2 ? "txt" : "dqx";
    };
    ASSERT_TRUE(ui::get_save_file_name(d));
    EXPECT_EQ(d.file_name, root + c.chosen);
    EXPECT_EQ(calls, c.hook_calls);
  }
}

TEST_F(FileDialogTest, ScriptAnswersFileAndColourDialogs) {
  ASSERT_TRUE(driver::start_script(
      "answer file \"sub/have.dqx\" 2\nanswer file cancel\nanswer colour 0x0000FF\n"
      "answer colour 65280\nanswer colour cancel\n"));
  // Answer lines only queue answers for later dialogs, so plain sleeping is enough and no messages
  // are dispatched. The wait is at most 200 times 5 ms, one second.
  for (int i = 0; i < 200 && driver::running(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(driver::running());

  ui::file_dialog d = request();
  ASSERT_TRUE(ui::get_open_file_name(d));
  EXPECT_EQ(d.file_name, root + "/sub/have.dqx");
  EXPECT_EQ(d.filter_index, 2);
  EXPECT_FALSE(ui::get_open_file_name(d));

  // Colours may be written in hexadecimal or decimal: 65280 is 0x00FF00. A cancel leaves the last
  // chosen colour in place, and the custom colours pass through unchanged.
  uint32_t colour = 7;
  std::array<uint32_t, 16> custom{};
  custom[3] = 0x123456;
  ASSERT_TRUE(ui::choose_colour(main, colour, custom));
  EXPECT_EQ(colour, 0x0000FFu);
  ASSERT_TRUE(ui::choose_colour(main, colour, custom));
  EXPECT_EQ(colour, 0x00FF00u);
  EXPECT_FALSE(ui::choose_colour(main, colour, custom));
  EXPECT_FALSE(ui::choose_colour(main, colour, custom)) << "nothing queued";
  EXPECT_EQ(colour, 0x00FF00u);
  EXPECT_EQ(custom[3], 0x123456u);

  ui::queue_colour_answer(0xFFABCDEF);
  ASSERT_TRUE(ui::choose_colour(main, colour, custom));
  // The top byte of 0xFFABCDEF is dropped, which leaves 0xABCDEF.
  EXPECT_EQ(colour, 0xABCDEFu) << "a colour has three bytes";
}

TEST_F(DialogTest, HelpRequestsAreRecordedFromAnyThread) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([t] {
      for (int i = 0; i < 25; ++i) ui::request_help({"tarvel.chm", "topic", std::to_string(t * 100 + i)});
    });
  // All threads are joined before the last request is made, so that one is certain to be at the
  // back of the list.
  for (auto& t : ts) t.join();
  ui::request_help({"tarvel.chm", "contents", ""});
  const auto r = ui::help_requests();
  // Four threads with 25 requests each and the one after them make 101. A request lost between
  // threads would show in the count.
  ASSERT_EQ(r.size(), 101u);
  EXPECT_EQ(r.back().command, "contents");
  EXPECT_EQ(r.back().file, "tarvel.chm");
}

TEST_F(DialogTest, ResetForgetsDialogsAnswersAndRecords) {
  ASSERT_NE(ui::create_dialog(small_template(700), main, test_dialog_proc), nullptr);
  ui::queue_file_answer(std::string("/tmp/x.dqx"), 1);
  ui::queue_colour_answer(1);
  ui::file_dialog d;
  // Uses up the first file answer and so leaves a record of a shown dialog. The answer queued next
  // stays pending, which gives the reset both a record and an unused answer to forget.
  ui::get_save_file_name(d);
  ui::queue_file_answer(std::string("/tmp/y.dqx"), 1);
  ui::request_help({"f", "index", ""});
  ui::reset();
  EXPECT_TRUE(ui::open_dialogs().empty());
  EXPECT_TRUE(ui::shown_file_dialogs().empty());
  EXPECT_TRUE(ui::help_requests().empty());
  // False here means the pending answer is gone, since an answer still in the queue would have
  // been taken.
  EXPECT_FALSE(ui::get_save_file_name(d));
  uint32_t colour = 0;
  std::array<uint32_t, 16> custom{};
  EXPECT_FALSE(ui::choose_colour(nullptr, colour, custom));
}

}  // namespace
