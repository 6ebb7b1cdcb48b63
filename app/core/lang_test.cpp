/*
 * Exercises the language module and the dialog layout check through real module files and a user
 * interface that records message boxes and help requests. Some tests write small modules into a
 * temporary program folder, others load the module the build installs, and the rest call format
 * checking, text search and layout checking directly. The program folder, the language preference,
 * the loaded module and the recorded boxes are global, so the two test classes set them before
 * each test and put them back afterwards. Folder and language have to be set before
 * lang_load_module, which picks its file from them.
 */
#include "app/core/lang.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

#include "app/core/prefs.h"
#include "platform/bytes/bytes.h"
#include "platform/fs/fs.h"
#include "platform/ui/dialog.h"

namespace ui = platform::ui;

namespace {

// A program folder of its own per test, holding the module files a test
// writes; language 0 ("044", help "en") unless a test picks another.
class Lang : public ::testing::Test {
 protected:
  // A failed assertion here skips the test body, but TearDown still runs; dir_ and files_ are then
  // empty and its cleanup removes nothing.
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X's, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/lang_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // The trailing slash is part of dir_, so file names are appended to it directly.
    dir_ = std::string(tmpl) + "/";
    platform::fs::set_program_folder(dir_);
    prefs.language_index = 0;
    ui::reset();
  }
  void TearDown() override {
    lang_free_module();
    ui::reset();
    platform::fs::set_program_folder("");
    prefs.language_index = 0;
    // rmdir removes only an empty folder, so the files go first. A file that a test has already
    // unlinked just makes this unlink fail, which is ignored.
    for (const auto& f : files_) unlink(f.c_str());
    rmdir(dir_.c_str());
  }
  void write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + name;
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before a following load reads it.
    std::ofstream(path, std::ios::binary) << text;
    files_.push_back(path);
  }
  // Loads a module made of `text` as the preferred language's.
  void load(const std::string& text) {
    write("dqx32044.lng", text);
    // A fatal assertion in a helper returns from the helper only: after a failed load the test is
    // marked as failed but its body goes on without a module.
    ASSERT_TRUE(lang_load_module());
  }

  std::string dir_;
  std::vector<std::string> files_;
};

TEST_F(Lang, LoadsTheModuleOfTheLanguagePreference) {
  write("dqx32044.lng", "string 1 \"English\"\n");
  write("dqx32049.lng", "string 1 \"Deutsch\"\n");
  // The preference is an index and not the number in the file name: index 4 selects "049" and so
  // dqx32049.lng, index 0 selects dqx32044.lng.
  prefs.language_index = 4;  // "049"
  ASSERT_TRUE(lang_load_module());
  EXPECT_EQ(lang_text(1), "Deutsch");
  prefs.language_index = 0;
  // Loads over the module already in place, without lang_free_module in between; the new texts
  // have to replace the old ones.
  ASSERT_TRUE(lang_load_module());
  EXPECT_EQ(lang_text(1), "English");
  EXPECT_TRUE(ui::shown_boxes().empty());
  lang_free_module();
  EXPECT_EQ(lang_module_handle(), nullptr);
  EXPECT_EQ(lang_text(1), "");
}

TEST_F(Lang, FindsTheModuleWithoutRegardToCase) {
  // On a case-sensitive file system this is a different name from dqx32044.lng, so opening the
  // expected name directly would not find it.
  write("DQX32044.LNG", "string 1 \"English\"\n");
  ASSERT_TRUE(lang_load_module());
  EXPECT_EQ(lang_text(1), "English");
}

TEST_F(Lang, TakesAnotherLanguageWithoutAMessage) {
  // Lies beside the module to show that the fallback picks by file name and does not take just the
  // first file in the folder.
  write("readme.txt", "not a module");
  write("dqx32044.lng", "string 1 \"English\"\n");
  prefs.language_index = 4;  // "049", not there
  ASSERT_TRUE(lang_load_module());
  EXPECT_NE(lang_module_handle(), nullptr);
  EXPECT_EQ(lang_text(1), "English");
  EXPECT_TRUE(ui::shown_boxes().empty());
}

TEST_F(Lang, NoModuleAtAllIsReportedAndRefused) {
  // Each of the two files meets half of the naming rule: this one has the prefix but not the
  // extension, the next one the extension but not the prefix.
  write("dqx32044.txt", "string 1 \"x\"\n");
  write("other.lng", "string 1 \"x\"\n");
  EXPECT_FALSE(lang_load_module());
  EXPECT_EQ(lang_module_handle(), nullptr);
  const auto boxes = ui::shown_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "Error");
  EXPECT_EQ(boxes[0].text, "No language module was found, please reinstall Tarvel");
  // The mask keeps bits 4 to 7, so only the icon is compared and the choice of buttons does not
  // matter.
  EXPECT_EQ(boxes[0].flags & 0xF0, ui::mb_iconerror);
}

TEST_F(Lang, AModuleThatDoesNotReadIsReportedWithTheReason) {
  // The file is found but refused as a whole: the first definition of string 1 is not kept, and no
  // module is left loaded.
  write("dqx32044.lng", "string 1 \"a\"\nstring 1 \"b\"\n");
  EXPECT_FALSE(lang_load_module());
  EXPECT_EQ(lang_module_handle(), nullptr);
  auto boxes = ui::shown_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "Error");
  EXPECT_EQ(boxes[0].text, "dqx32044.lng: line 2: string 1 is defined twice (lines 1 and 2)");
  EXPECT_EQ(boxes[0].flags & 0xF0, ui::mb_iconerror);

  // A long reason is cut to 255 characters (here the only module found,
  // whose name is long).
  ui::clear_shown_boxes();
  unlink((dir_ + "dqx32044.lng").c_str());
  // The name has 5 + 240 + 4 = 249 characters and the reason adds 34, which makes 283. The cut at
  // 255 therefore leaves just ": line" of the reason after the name.
  const std::string long_name = "dqx32" + std::string(240, 'x') + ".lng";
  write(long_name, "nonsense\n");
  EXPECT_FALSE(lang_load_module());
  boxes = ui::shown_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, (long_name + ": line 1: unknown block 'nonsense'").substr(0, 255));
}

TEST_F(Lang, TextsByNumber) {
  load("string 26 \"Tarvel\"\nstring 27 \"\"\nstring 28 \"Caption\"\n");
  char buf[16];
  EXPECT_EQ(lang_load_string(buf, sizeof buf, 26), 6);
  EXPECT_STREQ(buf, "Tarvel");
  // The size counts the terminating zero: 4 bytes hold "Tar" and the terminator, and a size of 1
  // leaves room for the terminator alone.
  EXPECT_EQ(lang_load_string(buf, 4, 26), 3);  // cut to size - 1
  EXPECT_STREQ(buf, "Tar");
  EXPECT_EQ(lang_load_string(buf, 1, 26), 0);
  EXPECT_STREQ(buf, "");
  // Old content in the buffer shows that a lookup giving 0 still writes an empty string. A text
  // that is absent (999) and one that is empty (27) cannot be told apart by the result.
  std::strcpy(buf, "stale");
  EXPECT_EQ(lang_load_string(buf, sizeof buf, 999), 0);  // no such text
  EXPECT_STREQ(buf, "");
  std::strcpy(buf, "stale");
  EXPECT_EQ(lang_load_string(buf, sizeof buf, 27), 0);
  EXPECT_STREQ(buf, "");
  // Unlike the buffer size above, this limit counts characters only, so 3 gives three of them.
  EXPECT_EQ(lang_text(26, 3), "Tar");
  EXPECT_EQ(lang_text(999), "");

  lang_message_box(nullptr, 26, "Own caption", ui::mb_ok);
  lang_message_box_ids(nullptr, 26, 28, ui::mb_okcancel);
  const auto boxes = ui::shown_boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].caption, "Own caption");
  EXPECT_EQ(boxes[0].text, "Tarvel");
  EXPECT_EQ(boxes[1].caption, "Caption");
  EXPECT_EQ(boxes[1].text, "Tarvel");
  EXPECT_EQ(boxes[1].flags, ui::mb_okcancel);
}

intptr_t beeps_proc(hwnd dlg, uint32_t msg, ui::wparam, ui::lparam lp) {
  // Ending the dialog from its first message lets the modal calls return without anybody to press
  // a button.
  if (msg != ui::msg_initdialog) return 0;
  // Ends with the parameter, plus 1 when the template's check box is there.
  const bool has_box =
      ui::dialog_item(dlg, 101) && ui::item_text(dlg, 101) == "Beep on each reading";
  // With 41 passed in and the check box present the result is 42. lang_dialog_box has no parameter
  // to pass and gives 1, so the procedure sees 0 there.
  ui::end_dialog(dlg, lp + (has_box ? 1 : 0));
  return 1;
}

intptr_t idle_proc(hwnd, uint32_t msg, ui::wparam, ui::lparam) { return msg == ui::msg_initdialog; }

TEST_F(Lang, RunsDialogsFromTheirTemplates) {
  load(
      "dialog 2048 \"Beeps\" 0 0 180 90\n"
      "  check 101 \"Beep on each reading\" 10 10 150 12\n"
      "  button 1 \"OK\" 20 60 50 14 default\n"
      "end\n");
  EXPECT_EQ(lang_dialog_box_param(nullptr, beeps_proc, 2048, 41), 42);
  EXPECT_EQ(lang_dialog_box(nullptr, beeps_proc, 2048), 1);
  // A template that does not exist gives -1 and the procedure is not run; a caller has to keep -1
  // apart from the results its own dialog ends with.
  EXPECT_EQ(lang_dialog_box(nullptr, beeps_proc, 2049), -1);  // no such template

  // A modeless dialog is still open when the call returns, so it needs a procedure that does not
  // end it, and the test destroys it itself.
  hwnd modeless = lang_create_dialog(nullptr, idle_proc, 2048);
  ASSERT_NE(modeless, nullptr);
  EXPECT_EQ(ui::dialog_template_id(modeless), 2048);
  EXPECT_NE(ui::dialog_item(modeless, 101), nullptr);
  ui::destroy_window(modeless);
  EXPECT_EQ(lang_create_dialog(nullptr, idle_proc, 2049), nullptr);
}

// A window procedure is a plain function with no place for test data, so it leaves the commands
// here; the test clears the list before it sends keys.
std::vector<ui::wparam> commands;
ui::lresult key_proc(hwnd w, uint32_t msg, ui::wparam wp, ui::lparam lp) {
  if (msg == ui::msg_command) commands.push_back(wp);
  return ui::default_window_proc(w, msg, wp, lp);
}

TEST_F(Lang, AcceleratorTablesSendTheirCommands) {
  load("accelerators 1001\n  \"O\" ctrl 112\n  F1 145\nend\n");
  ui::window_class wc;
  wc.name = "LangKeys";
  wc.proc = key_proc;
  ASSERT_TRUE(ui::register_class(wc));
  hwnd w = ui::create_window("LangKeys", "", 0, 0, 0, 10, 10, nullptr, nullptr);
  commands.clear();
  const ui::accelerator_table* table = lang_load_accelerators(1001);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(lang_load_accelerators(1002), nullptr);
  // The modifier keys travel in the message's `l` field, which is why it is set back to 0 for F1,
  // an entry without modifiers.
  ui::message m{w, ui::msg_keydown, 'O', ui::accel_control, 0};
  EXPECT_TRUE(lang_translate_accelerator(w, table, m));
  m.w = 0x70;  // F1
  m.l = 0;
  EXPECT_TRUE(lang_translate_accelerator(w, table, m));
  m.w = 'P';
  EXPECT_FALSE(lang_translate_accelerator(w, table, m));
  EXPECT_FALSE(lang_translate_accelerator(w, nullptr, m));
  // The low half is the command and the high half is 1, the Windows mark for a command that came
  // from an accelerator: 112 + 65536 = 65648. The exact list also proves that 'P' and the null
  // table sent nothing.
  EXPECT_EQ(commands, (std::vector<ui::wparam>{ui::makelong(112, 1), ui::makelong(145, 1)}));
}

// ---- the module the build installs ----

std::vector<uint32_t> popup_commands(hmenu popup) {
  std::vector<uint32_t> ids;
  // Takes the popup's own items only and does not go down into nested popups; entries without a
  // command id are left out.
  for (int i = 0; i < ui::menu_item_count(popup); ++i)
    if (ui::menu_item_id(popup, i) != ui::menu_not_found) ids.push_back(ui::menu_item_id(popup, i));
  return ids;
}

void expect_holds(hmenu popup, std::initializer_list<uint32_t> wanted, const char* name) {
  // Order and additional items do not matter. The check inside the loop is not fatal, so one run
  // names every command that is lacking.
  const std::vector<uint32_t> have = popup_commands(popup);
  for (uint32_t id : wanted)
    EXPECT_NE(std::find(have.begin(), have.end(), id), have.end()) << name << " lacks " << id;
}

class InstalledModule : public ::testing::Test {
 protected:
  void SetUp() override {
    // The boxes are cleared before the load, so the text printed when it fails is the reason given
    // by this load.
    ui::reset();
    prefs.language_index = 0;
    platform::fs::set_program_folder(TARVEL_BIN_DIR "/");
    ASSERT_TRUE(lang_load_module()) << (ui::shown_boxes().empty() ? "" : ui::shown_boxes()[0].text);
  }
  void TearDown() override {
    lang_free_module();
    platform::fs::set_program_folder("");
    ui::reset();
  }
};

TEST_F(InstalledModule, MainMenuHoldsTheFramesCommandsInTheirPopups) {
  hmenu bar = lang_load_menu(1001);
  ASSERT_NE(bar, nullptr);
  ASSERT_GE(ui::menu_item_count(bar), 4);
  // The popups are taken by position, so moving one in the module's menu breaks these checks even
  // if all commands are still there.
  hmenu file = ui::sub_menu(bar, 0), settings = ui::sub_menu(bar, 1), view = ui::sub_menu(bar, 2);
  ASSERT_TRUE(file && settings && view);
  // The popups the frame greys by command.
  expect_holds(file, {105, 108, 112, 107, 111, 169}, "File");
  expect_holds(settings, {157, 102, 104}, "Settings");
  expect_holds(view, {101, 162, 110, 186, 109}, "View");
  // Every command the main window handles is somewhere in the menu.
  for (uint32_t id : {102u, 103u, 104u, 105u,   106u,   107u,   108u,   109u,   110u,  111u,
                      112u, 145u, 154u, 155u,   157u,   162u,   166u,   169u,   186u,  194u,
                      228u, 238u, 287u, 10001u, 23342u, 24341u, 24343u, 24346u, 32768u})
    EXPECT_TRUE(ui::has_command(bar, id)) << id;
  ui::destroy_menu(bar);
}

TEST_F(InstalledModule, PlayerMenuHasItsViewsInTheThirdPopup) {
  hmenu bar = lang_load_menu(1002);
  ASSERT_NE(bar, nullptr);
  hmenu view = ui::sub_menu(bar, 2);
  ASSERT_NE(view, nullptr);
  expect_holds(view, {162, 110, 186, 109}, "player View");
  // These commands may sit in any popup of the bar, whereas the four above must be directly in the
  // third.
  for (uint32_t id : {106u, 107u, 111u, 112u, 145u, 154u, 155u, 169u, 194u, 24341u, 24343u, 24346u})
    EXPECT_TRUE(ui::has_command(bar, id)) << id;
  ui::destroy_menu(bar);
}

TEST_F(InstalledModule, FrameTextsKeysAndTourSteps) {
  for (int id : {23, 26, 185, 277, 278, 299, 1147}) EXPECT_NE(lang_text(id), "") << id;
  EXPECT_EQ(lang_text(26), "Tarvel");
  // This holds only while text 185 has exactly one int conversion; with any other set lang_format
  // returns the text unchanged, without the number.
  EXPECT_NE(lang_format(185, "d", 4464).find("4464"), std::string::npos);

  const ui::accelerator_table* keys = lang_load_accelerators(1001);
  ASSERT_NE(keys, nullptr);
  bool open = false, help = false;
  // The table is searched for the two keys, so it may hold others and in any order.
  for (const auto& k : keys->keys) {
    open |= k.key == 'O' && k.modifiers == ui::accel_control && k.command == 112;
    help |= k.key == 0x70 && k.modifiers == 0 && k.command == 145;
  }
  EXPECT_TRUE(open);
  EXPECT_TRUE(help);

  // The tour: 12-byte steps whose links name steps of the table.
  const auto& data = lang_module_handle()->data;
  // Checked first because at() throws when there is no such block.
  ASSERT_TRUE(data.count(10001));
  const std::vector<uint8_t>& steps = data.at(10001);
  ASSERT_EQ(steps.size() % 12, 0u);
  const size_t count = steps.size() / 12;
  ASSERT_GE(count, 3u);
  platform::bytes::reader r(steps);
  for (size_t i = 0; i < count; ++i) {
    // The reader moves on with each call, and the variables of one declaration are initialized
    // from left to right, so the order of the names is the order of the fields in the step.
    const uint16_t text = r.u16(), next = r.u16(), b102 = r.u16(), b103 = r.u16(), window = r.u16();
    // Read and dropped: six 16-bit values make up the 12 bytes, and without this one the next step
    // would start two bytes early.
    r.u16();  // the command
    EXPECT_NE(lang_text(text), "") << "step " << i;
    // Steps are numbered from 30001 in table order, so a table of 3 allows 30001 to 30003. The
    // next step must exist, while the two links checked below may also be 0 for none.
    EXPECT_TRUE(next >= 30001 && next < 30001 + count) << "step " << i;
    for (uint16_t t : {b102, b103})
      EXPECT_TRUE(t == 0 || (t >= 30001 && t < 30001 + count)) << "step " << i;
    EXPECT_TRUE(window == 0 || (window >= 1991 && window <= 2101)) << "step " << i;
  }
}

// Every dialog of the module laid out through the dialog units, as a
// person sees it: nothing outside its dialog, nothing overlapping, no text
// wider or taller than its control in the font it is drawn with.
TEST_F(InstalledModule, EveryDialogIsReadableThroughItsDialogUnits) {
  const auto& dialogs = lang_module_handle()->dialogs;
  // Keeps the loop below from passing on a module with few or no dialogs.
  ASSERT_GT(dialogs.size(), 50u);
  const ui::base_units u = ui::dialog_base_units();
  ASSERT_GT(u.x, 3);
  ASSERT_GT(u.y, 8);
  std::vector<std::string> faults;
  // Faults are collected over all dialogs and reported together at the end, so one run shows the
  // whole list.
  auto check = [&](int id, const ui::dialog_template& t) {
    EXPECT_TRUE(t.dialog_units) << id;
    const ui::dialog_template px = ui::dialog_in_pixels(t);
    // The units scale the template: a dialog is larger in pixels than in units.
    EXPECT_EQ(px.width, (t.width * u.x + 2) / 4) << id;
    // Adding half the divisor rounds to the nearest pixel. With a vertical unit of 13, for
    // example, a height of 90 gives (1170 + 4) / 8 = 146, where the exact value is 146.25.
    EXPECT_EQ(px.height, (t.height * u.y + 4) / 8) << id;
    for (const std::string& f : ui::layout_faults(px)) faults.push_back(f);
  };
  for (const auto& [id, t] : dialogs) check(id, t);
  // The Ethernet settings program's window, built into it from its own
  // resource file.
  std::string error;
  const auto ethernet = ui::load_resource_file(TARVEL_SOURCE_DIR "/tools/ethernet/ethernet.lng", &error);
  ASSERT_TRUE(ethernet) << error;
  ASSERT_EQ(ethernet->dialogs.size(), 1u);
  for (const auto& [id, t] : ethernet->dialogs) check(id, t);
  std::string all;
  for (const std::string& f : faults) all += f + "\n";
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults:\n" << all;
  // Taken as pixels, the first-start dialog cuts its texts and its buttons'.
  ui::dialog_template as_pixels = dialogs.at(2073);
  // Works on a copy, so the loaded module stays as it is. It also proves that the check above can
  // fail: unscaled, the same template must give at least three faults.
  as_pixels.dialog_units = false;
  EXPECT_GE(ui::layout_faults(ui::dialog_in_pixels(as_pixels)).size(), 3u);
}

// The check finds what a person would: a cut text, an overlap, a control
// outside its dialog; a group box holding its controls is no overlap.
TEST(LayoutFaults, FindsCutTextsOverlapsAndControlsOutside) {
  ui::dialog_template t;
  t.id = 7;
  t.width = 200;
  t.height = 100;
  using k = ui::control_kind;
  // The check box spans 10 to 90 across and 20 to 40 down, wholly inside the 200 by 60 group box.
  t.controls = {{k::group_box, -1, "Group", 0, 0, 200, 60, 0},
                {k::check_box, 5, "Fits", 10, 20, 80, 20, 0}};
  EXPECT_TRUE(ui::layout_faults(t).empty());
  t.controls.push_back({k::push_button, 6, "A text far too long for its button", 10, 70, 40, 20, 0});
  // Spans 5 to 45 across and 15 to 35 down, so it shares the area from (10, 20) to (45, 35) with
  // the check box.
  t.controls.push_back({k::static_text, -1, "Over", 5, 15, 40, 20, 0});
  // Starts at 150 and is 80 wide, so it ends at 230 in a dialog 200 wide.
  t.controls.push_back({k::edit, 8, "", 150, 80, 80, 15, 0});
  const auto faults = ui::layout_faults(t);
  // The faults of single controls come before those of pairs: control 8 was added after the
  // overlapping text but is reported ahead of it.
  ASSERT_EQ(faults.size(), 3u);
  EXPECT_NE(faults[0].find("control 6"), std::string::npos) << faults[0];
  EXPECT_NE(faults[1].find("control 8"), std::string::npos) << faults[1];
  EXPECT_NE(faults[2].find("overlap"), std::string::npos) << faults[2];
}

// ---- help ----

TEST_F(Lang, HelpOpensThePageOfATopic) {
  // An empty file will do, since the requests are only recorded and the help file just has to be
  // found by name.
  write("dqx.en.chm", "");
  const std::string file = dir_ + "dqx.en.chm";
  help_show_topic(nullptr, 30);
  help_show_topic(nullptr, 139);
  help_show_topic(nullptr, 140);
  help_show_topic(nullptr, 0);
  help_show_topic(nullptr, 138);
  // Pages are topics 0 to 138, followed by contents and index. Numbers on either side of that
  // range make no request, so seven calls leave five.
  help_show_topic(nullptr, 141);  // refused
  help_show_topic(nullptr, -1);   // refused
  const auto r = ui::help_requests();
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0].file, file);
  EXPECT_EQ(r[0].command, "topic");
  EXPECT_EQ(r[0].topic, file + "::/confirmfiledelete.htm");
  EXPECT_EQ(r[1].command, "contents");
  EXPECT_EQ(r[1].file, file);
  EXPECT_EQ(r[2].command, "index");
  EXPECT_EQ(r[2].topic, "");
  EXPECT_EQ(r[3].topic, file + "::/introduction.htm");
  EXPECT_EQ(r[4].topic, file + "::/orrintrigger.htm");
}

TEST_F(Lang, HelpFileOfAnotherLanguageWhenItsOwnIsMissing) {
  prefs.language_index = 4;  // help "de"
  // The folder changes between the three calls and each one looks again: first no help file, then
  // only the English one, then the preferred German one as well, which wins.
  help_show_topic(nullptr, 139);
  write("dqx.en.chm", "");
  help_show_topic(nullptr, 139);
  write("DQX.DE.CHM", "");
  help_show_topic(nullptr, 139);
  const auto r = ui::help_requests();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].file, dir_ + "dqx.de.chm");  // none at all: the name stays
  EXPECT_EQ(r[1].file, dir_ + "dqx.en.chm");
  // The request carries the name as spelled on disk, which a case-sensitive file system needs to
  // open it.
  EXPECT_EQ(r[2].file, dir_ + "DQX.DE.CHM");
}

// ---- formats ----

// Calls format_checked with arguments that fit the conversions named.
std::string format_with(const char* format, const char* conversions) {
  // Variadic arguments carry no types, so each list needs a branch passing exactly matching
  // values. A list without a branch reaches the last call with no arguments, and a format that
  // matched it would then read values nobody passed.
  const std::string c = conversions;
  if (c == "d") return format_checked(format, conversions, 42);
  if (c == "u") return format_checked(format, conversions, 42u);
  if (c == "l") return format_checked(format, conversions, 42L);
  if (c == "f") return format_checked(format, conversions, 2.5);
  if (c == "s") return format_checked(format, conversions, "abc");
  if (c == "c") return format_checked(format, conversions, 'x');
  if (c == "sd") return format_checked(format, conversions, "abc", 7);
  if (c == "dd") return format_checked(format, conversions, 1, 2);
  return format_checked(format, conversions);
}

TEST(LangFormat, UsesOnlyFormatsThatMatchTheirArguments) {
  // Each row gives a format, the conversions the caller claims to pass and the expected text. %i
  // counts as "d" and %x as "u", so "%#x" turns 42 into 0x2a (2 * 16 + 10); %% takes no argument
  // and needs no letter. Where the two do not agree, the result is the format itself.
  struct formatting {
    const char* format;
    const char* conversions;
    const char* result;
  } cases[] = {
      {"Error %d", "d", "Error 42"},
      {"%5d|%-4i|", "dd", "    1|2   |"},
      {"%+03d", "d", "+42"},
      {"%hd", "d", "42"},
      {"%u %x %X %o", "", "%u %x %X %o"},  // four conversions, none passed
      {"%#x", "u", "0x2a"},
      {"%ld", "l", "42"},
      {"%li", "l", "42"},
      {"%.2f", "f", "2.50"},
      {"%8.3e", "f", "2.500e+00"},
      {"%g %lf", "", "%g %lf"},
      {"%G", "f", "2.5"},
      {"%s: %d", "sd", "abc: 7"},
      {"[%.2s]", "s", "[ab]"},
      {"%c", "c", "x"},
      {"100%% %s", "s", "100% abc"},
      {"no conversions", "", "no conversions"},
      {"%%d", "", "%d"},
      // Used as plain text: the conversions differ from the arguments.
      {"%d", "", "%d"},
      {"%s", "d", "%s"},
      {"%d", "s", "%d"},
      {"%d %d", "d", "%d %d"},
      {"%d", "dd", "%d"},
      {"%u", "d", "%u"},
      {"%d", "l", "%d"},
      // Used as plain text: conversions outside the checked set.
      {"%*d", "d", "%*d"},
      {"%.*f", "f", "%.*f"},
      {"%n", "d", "%n"},
      {"%d%n", "d", "%d%n"},
      {"%ls", "s", "%ls"},
      {"%lc", "c", "%lc"},
      {"%hs", "s", "%hs"},
      {"%lld", "l", "%lld"},
      {"%lu", "l", "%lu"},
      {"%hf", "f", "%hf"},
      {"%Lf", "f", "%Lf"},
      {"%p", "u", "%p"},
      {"%1$d", "d", "%1$d"},
      {"%'d", "d", "%'d"},
      {"%99999d", "d", "%99999d"},
      {"%.5000f", "f", "%.5000f"},
      {"50%", "", "50%"},
      {"%5", "d", "%5"},
      {"%q", "d", "%q"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_with(c.format, c.conversions), c.result) << c.format << " / " << c.conversions;
  // A null list is accepted and promises no arguments, so the %d stays as text.
  EXPECT_EQ(format_checked("%d", nullptr), "%d");
}

TEST_F(Lang, FormatsFromModuleTexts) {
  load("string 185 \"Internal error %d\"\nstring 186 \"Port %s\"\n");
  EXPECT_EQ(lang_format(185, "d", 4464), "Internal error 4464");
  // Formatting here would make %s read the int 3 as a pointer; the mismatch gives back the text as
  // it stands.
  EXPECT_EQ(lang_format(186, "d", 3), "Port %s");  // a text the call does not fit
  EXPECT_EQ(lang_format(999, ""), "");
}

// ---- text search ----

TEST(TextFindNocase, FindsWordsWithoutRegardToCase) {
  const char* text = "catalogue";
  // The result points into the searched text itself, here at offset 4, and not to a copy.
  EXPECT_EQ(text_find_nocase(text, "Log"), text + 4);
  const char* upper = "CATALOGUE";
  EXPECT_EQ(text_find_nocase(upper, "log"), upper + 4);
  // The accented letters are single bytes, \xE9 in lower and \xC9 in upper case, and have to match
  // each other as plain letters do. A hex escape runs on over any hex digits after it, so the
  // letters that follow are ones like r and T.
  const char* accented = "Temp\xE9rature \xC9T\xC9";
  EXPECT_EQ(text_find_nocase(accented, "\xC9RAT"), accented + 4);
  EXPECT_EQ(text_find_nocase(accented, "\xE9t\xE9"), accented + 12);
  // "log" matches and then "s" meets "u": a partial match is not a find.
  EXPECT_EQ(text_find_nocase(text, "logs"), nullptr);
  EXPECT_EQ(text_find_nocase(text, "dog"), nullptr);
  // An empty word is found at the start of the text, while a null text or word gives nullptr.
  EXPECT_EQ(text_find_nocase(text, ""), text);
  EXPECT_EQ(text_find_nocase(nullptr, "a"), nullptr);
  EXPECT_EQ(text_find_nocase(text, nullptr), nullptr);
}

}  // namespace
