/*
 * Checks the reading of a language module and what the program builds from it, with one sample
 * module shared by the reader, menu and key tests. Text goes through parse_resources, either
 * directly or from a temporary file through load_resource_file, and the tests compare the
 * resulting structures, or the exact error text when the input is refused. The menu and key tests
 * then build a real menu and window from the parsed sample and feed key messages to
 * translate_accelerator. Their window procedure records commands in a list shared by the whole
 * file, so that list has to be emptied before each expectation that depends on it.
 */
#include "platform/ui/resources.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

namespace ui = platform::ui;

namespace {

// The expectations below depend on details of this text. The line "end alt 106" sits among the
// accelerators on purpose: "end" followed by more words is the End key, while "end" alone closes
// the block. The "O" and "o" entries differ only in shift, which shows that a small letter is
// stored as its capital.
const char* const sample = R"(# A small module with one of each block.
; a second comment style
string 26 "Tarvel"                         # trailing comment
string 278 "A recording is running.\r\nStop it and exit?"
string 30 "caf\u00e9"
string 31 "Temp \xB0C\t\\ \"q\""
string 32 "Two " "pieces"
string 33 ""

dialog 2048 "Beeps" 0 0 180 90
  check 101 "Beep on each reading" 10 10 150 12
  static -1 "Label" 10 24 40 8
  static - "Another label" 10 34 40 8
  edit 102 "" 60 24 80 12 multiline readonly number
  list 103 "" 10 40 80 30 sorted multiselect
  button 1 "OK" 20 60 50 14 default
  button 2 "Cancel" 80 60 50 14 disabled
end

menu 1001
  popup "&File"
    item 112 "&Open...\tCtrl+O"
    separator
    popup "&Recent" grayed
      item 500 "one" checked
    end
    item 106 "E&xit" greyed
  end
  item 145 "&Help"
end

accelerators 1001
  "O" ctrl 112
  "o" ctrl shift 113
  F1 145
  end alt 106
  0x2E 111
end

data 10001
  u16 1150 30002 30002 0 0 0
  u8 1 255
  u32 0x01020304
end
)";

std::string utf8_sample() {
  // The sample with real UTF-8 in place of the \u00e9 marker (the format
  // has no such escape; the marker keeps this source ASCII).
  std::string s = sample;
  // In a raw literal the marker stays as six plain characters: backslash, u, 0, 0, e, 9. If it
  // were removed from the sample, find would give npos and the replace below would throw
  // out_of_range.
  const size_t at = s.find("\\u00e9");
  // The six characters become the two UTF-8 bytes C3 A9, which the reader must turn into the
  // single byte E9.
  return s.replace(at, 6, "\xC3\xA9");
}

// Goes through the sample block by block. Sizes are checked with ASSERT before elements are
// indexed, so a short vector ends the test instead of being read past its end.
TEST(ResourceFile, ReadsEveryKindOfBlock) {
  // Starts with a non-empty text to show that a successful parse clears the caller's string and
  // does not merely leave it alone.
  std::string error = "unchanged";
  auto m = ui::parse_resources(utf8_sample(), "sample.lng", &error);
  ASSERT_TRUE(m) << error;
  EXPECT_EQ(error, "");

  EXPECT_EQ(m->strings.at(26), "Tarvel");
  EXPECT_EQ(m->strings.at(278), "A recording is running.\r\nStop it and exit?");
  EXPECT_EQ(m->strings.at(30), "caf\xE9");  // converted to the code page
  // \x takes exactly two digits in the module format, so \xB0C there is the byte B0 and then the
  // letter C. A C++ hex escape runs on through further hex digits, so the expected text has to be
  // split after B0.
  EXPECT_EQ(m->strings.at(31),
            "Temp \xB0"
            "C\t\\ \"q\"");
  EXPECT_EQ(m->strings.at(32), "Two pieces");
  EXPECT_EQ(m->strings.at(33), "");

  const ui::dialog_template& d = m->dialogs.at(2048);
  EXPECT_EQ(d.id, 2048);
  EXPECT_EQ(d.caption, "Beeps");
  EXPECT_EQ(d.width, 180);
  EXPECT_EQ(d.height, 90);
  ASSERT_EQ(d.controls.size(), 7u);
  const ui::control_template& check = d.controls[0];
  EXPECT_EQ(check.kind, ui::control_kind::check_box);
  EXPECT_EQ(check.id, 101);
  EXPECT_EQ(check.text, "Beep on each reading");
  EXPECT_EQ(check.x, 10);
  EXPECT_EQ(check.y, 10);
  EXPECT_EQ(check.width, 150);
  EXPECT_EQ(check.height, 12);
  // The two labels write "no id" differently, one as -1 and one as a bare dash, and both must give
  // -1.
  EXPECT_EQ(d.controls[1].id, -1);
  EXPECT_EQ(d.controls[2].id, -1);
  // The style words add up as bits: multiline 0x4, readonly 0x8 and number 0x80 make 0x8C.
  EXPECT_EQ(d.controls[3].style, ui::cs_multiline | ui::cs_read_only | ui::cs_number);
  EXPECT_EQ(d.controls[4].style, ui::cs_sorted | ui::cs_multi_select);
  // The module says "button ... default": that style word changes the control's kind, unlike the
  // other style words, which set flag bits.
  EXPECT_EQ(d.controls[5].kind, ui::control_kind::default_button);
  EXPECT_EQ(d.controls[6].kind, ui::control_kind::push_button);
  EXPECT_EQ(d.controls[6].style, ui::cs_disabled);

  const ui::menu_template& menu = m->menus.at(1001);
  ASSERT_EQ(menu.items.size(), 2u);
  const auto& file = menu.items[0];
  EXPECT_EQ(file.type, ui::menu_template_item::kind::popup);
  EXPECT_EQ(file.text, "&File");
  ASSERT_EQ(file.items.size(), 4u);
  EXPECT_EQ(file.items[0].id, 112u);
  EXPECT_EQ(file.items[0].text, "&Open...\tCtrl+O");
  EXPECT_EQ(file.items[1].type, ui::menu_template_item::kind::separator);
  EXPECT_EQ(file.items[2].type, ui::menu_template_item::kind::popup);
  // A popup can be greyed itself, and its flags stay apart from those of its items: "Recent" is
  // greyed while the item inside it is only checked.
  EXPECT_EQ(file.items[2].flags, ui::mf_grayed);
  ASSERT_EQ(file.items[2].items.size(), 1u);
  EXPECT_EQ(file.items[2].items[0].flags, ui::mf_checked);
  // The sample spells this one "greyed", so the same flag as for "grayed" is expected.
  EXPECT_EQ(file.items[3].flags, ui::mf_grayed);
  EXPECT_EQ(menu.items[1].type, ui::menu_template_item::kind::command);
  EXPECT_EQ(menu.items[1].id, 145u);

  const auto& keys = m->accelerators.at(1001).keys;
  ASSERT_EQ(keys.size(), 5u);
  EXPECT_EQ(keys[0].key, 'O');
  EXPECT_EQ(keys[0].modifiers, ui::accel_control);
  EXPECT_EQ(keys[0].command, 112);
  EXPECT_EQ(keys[1].key, 'O');
  EXPECT_EQ(keys[1].modifiers, ui::accel_control | ui::accel_shift);
  EXPECT_EQ(keys[2].key, 0x70);  // F1
  EXPECT_EQ(keys[2].modifiers, 0);
  // This entry proves that "end alt 106" was read as a key and did not close the table early;
  // otherwise the table would hold three keys.
  EXPECT_EQ(keys[3].key, 0x23);  // End
  EXPECT_EQ(keys[3].modifiers, ui::accel_alt);
  EXPECT_EQ(keys[4].key, 0x2E);

  // Values of different widths are packed without padding, low byte first. 1150 is 0x047E and
  // gives 7E 04; 30002 is 0x7532 and gives 32 75; the three zeros give six bytes. Six u16, two u8
  // and one u32 make 12 + 2 + 4 = 18 bytes.
  const std::vector<uint8_t> data = {0x7E, 0x04, 0x32, 0x75, 0x32, 0x75, 0,    0,    0,
                                     0,    0,    0,    1,    255,  0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(m->data.at(10001), data);
}

// Covers the range 0x80 to 0x9F, where Windows-1252 differs from Latin-1, and characters with no
// place in the code page. A character of several bytes must give a single '?', not one for each
// byte.
TEST(ResourceFile, ConvertsTextToTheCodePage) {
  struct conversion {
    std::string utf8, single_byte;
  } cases[] = {
      {"\xE2\x82\xAC", "\x80"},                          // euro sign: the code page's 0x80
      {"\xC5\x93", "\x9C"},                              // oe ligature
      {"\xC2\xB0", "\xB0"},                              // degree sign
      {"\xC3\xBF", "\xFF"},      {"\xE2\x86\x92", "?"},  // an arrow: not in the code page
      {"\xF0\x9F\x98\x80", "?"},                         // beyond the basic plane
      {"\xC2\x81", "\x81"},                              // a control the code page keeps
  };
  for (const auto& c : cases) {
    std::string error;
    // The bytes are pasted straight between quotes, so a new case must not contain a quote or a
    // backslash, which the reader would take as syntax.
    auto m = ui::parse_resources("string 1 \"" + c.utf8 + "\"\n", "t", &error);
    ASSERT_TRUE(m) << error;
    EXPECT_EQ(m->strings.at(1), c.single_byte) << c.utf8;
  }
}

// A mark in the middle of the text is what joining files leaves behind, so it must be skipped at
// the start of a later line too. Left in place, it would become part of the key word "string".
TEST(ResourceFile, AcceptsWindowsLineEndsAndByteOrderMarks) {
  // Two joined source files, each opening with a byte-order mark.
  const std::string text =
      "\xEF\xBB\xBF# first\r\nstring 1 \"one\"\r\n\xEF\xBB\xBFstring 2 \"two\"\r\n";
  std::string error;
  auto m = ui::parse_resources(text, "t", &error);
  ASSERT_TRUE(m) << error;
  EXPECT_EQ(m->strings.at(1), "one");
  EXPECT_EQ(m->strings.at(2), "two");
}

// The error is placed at the second definition and names the first one as well. Blank and comment
// lines count, as the gaps in the "string 26" and "data 9" cases show. Controls clash by id even
// when their kinds differ: a check and a radio cannot both be 7.
TEST(ResourceFile, DuplicateNumbersNameBothLines) {
  struct clash {
    const char* text;
    const char* message;
  } cases[] = {
      {"string 26 \"a\"\n\nstring 26 \"b\"\n",
       "t.lng: line 3: string 26 is defined twice (lines 1 and 3)"},
      {"dialog 5 \"a\" 0 0 1 1\nend\ndialog 5 \"b\" 0 0 1 1\nend\n",
       "t.lng: line 3: dialog 5 is defined twice (lines 1 and 3)"},
      {"menu 9\nend\nmenu 9\nend\n", "t.lng: line 3: menu 9 is defined twice (lines 1 and 3)"},
      {"accelerators 9\nend\naccelerators 9\nend\n",
       "t.lng: line 3: accelerators 9 is defined twice (lines 1 and 3)"},
      {"data 9\nend\n# x\ndata 9\nend\n", "t.lng: line 4: data 9 is defined twice (lines 1 and 4)"},
      {"dialog 5 \"a\" 0 0 1 1\n check 7 \"\" 0 0 1 1\n radio 7 \"\" 0 0 1 1\nend\n",
       "t.lng: line 3: control id 7 is used twice in dialog 5 (lines 2 and 3)"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(ui::parse_resources(c.text, "t.lng", &error)) << c.text;
    EXPECT_EQ(error, c.message);
  }
  // One number for blocks of different kinds is no clash, and labels may
  // share an id.
  std::string error;
  // Five kinds of block use 1001 here, which works because each kind has its own map in the
  // module.
  EXPECT_TRUE(ui::parse_resources(
      "string 1001 \"x\"\nmenu 1001\nend\naccelerators 1001\nend\ndata 1001\nend\n"
      "dialog 1001 \"d\" 0 0 1 1\n static 5 \"a\" 0 0 1 1\n static 5 \"b\" 0 0 1 1\nend\n",
      "t.lng", &error))
      << error;
}

// Each case holds a single mistake, since reading stops at the first error. When "end" is missing,
// the error is placed at the last line read, and the message names the line that opened the block.
TEST(ResourceFile, MalformedInputGivesTheLineAndWhy) {
  struct bad {
    // A std::string rather than a char pointer, because one case contains a NUL byte. That case
    // passes its length, 14, explicitly; otherwise the text would be cut at the NUL and fail for a
    // missing closing quote instead.
    std::string text;
    int line;
    const char* why;  // a part of the message
  } cases[] = {
      {"string", 1, "string number is missing"},
      {"string x \"a\"", 1, "must be a number, not 'x'"},
      {"string 70000 \"a\"", 1, "outside 0..65535"},
      {"string -1 \"a\"", 1, "outside 0..65535"},
      {"string 5", 1, "the text is missing"},
      {"string 5 six", 1, "must be a text in quotes"},
      {"string 5 \"open", 1, "closing quote"},
      {"string 5 \"a\\\"", 1, "closing quote"},
      {"string 5 \"a\\q\"", 1, "unknown escape \\q"},
      {"string 5 \"\\x4\"", 1, "two hex digits"},
      {"string 5 \"\\x00\"", 1, "\\x00"},
      {"string 5 \"\xC3(\"", 1, "not UTF-8"},
      {"string 5 \"\xED\xA0\x80\"", 1, "not UTF-8"},  // a surrogate
      {"string 5 \"\xC0\xAF\"", 1, "not UTF-8"},      // overlong
      {"string 5 \"\xE2\x82\"", 1, "not UTF-8"},      // cut short
      {"string 5 \"a\x01\"", 1, "control character"},
      {std::string("string 5 \"a\0b\"", 14), 1, "NUL"},
      {"string 5 \"a\" 6", 1, "a further piece of the text must be a text"},
      {"strings 5 \"a\"", 1, "unknown block 'strings'"},
      {"\"text\"", 1, "must start with a key word"},
      {"# fine\nend", 2, "'end' without an open block"},
      {"dialog 1 \"A\" 0 0 10", 1, "the height is missing"},
      {"dialog 0 \"A\" 0 0 10 10\nend", 1, "outside 1..65535"},
      {"dialog 1 \"A\" 0 0 -10 10\nend", 1, "the width -10 is outside"},
      {"dialog 1 \"A\" 0 0 10 10 9\nend", 1, "unexpected '9'"},
      {"dialog 1 \"A\" 0 0 10 10\n knob 1 \"x\" 0 0 1 1\nend", 2, "unknown control 'knob'"},
      {"dialog 1 \"A\" 0 0 10 10\n check 1 \"x\" 0 0 1 1 sorted\nend", 2,
       "style 'sorted' does not apply to a check control"},
      {"dialog 1 \"A\" 0 0 10 10\n check 1 \"x\" 0 0 1 1 number\nend", 2,
       "style 'number' does not apply to a check control"},
      {"dialog 1 \"A\" 0 0 10 10\n check 1 \"x\" 0 0 1 1 default\nend", 2,
       "style 'default' does not apply"},
      {"dialog 1 \"A\" 0 0 10 10\n edit 1 \"x\" 0 0 1 1 bold\nend", 2, "unknown style 'bold'"},
      {"dialog 1 \"A\" 0 0 10 10\n edit -2 \"x\" 0 0 1 1\nend", 2, "outside -1..65535"},
      {"dialog 1 \"A\" 0 0 10 10\n edit 1 0 0 1 1\nend", 2, "the control text must be a text"},
      {"dialog 1 \"A\" 0 0 10 10\n check 1 \"x\" 0 0 1 1", 2,
       "'end' missing for dialog 1 opened at line 1"},
      {"menu 5\n item x \"a\"\nend", 2, "the command must be a number"},
      {"menu 5\n item 5 \"a\" bold\nend", 2, "unexpected 'bold'"},
      {"menu 5\n separator 3\nend", 2, "unexpected '3'"},
      {"menu 5\n choice 3 \"a\"\nend", 2, "unknown menu line 'choice'"},
      {"menu 5\n popup \"a\"\n  item 1 \"b\"\nend", 4, "'end' missing for menu 5"},
      {"menu 5\n popup\nend\nend", 2, "the popup text is missing"},
      {"accelerators 1\n \"OK\" ctrl 1\nend", 2, "one letter or digit"},
      {"accelerators 1\n \"+\" 1\nend", 2, "one letter or digit"},
      {"accelerators 1\n \"O\" meta 1\nend", 2, "unexpected 'meta'"},
      {"accelerators 1\n F99 1\nend", 2, "unknown key 'F99'"},
      {"accelerators 1\n F0 1\nend", 2, "unknown key 'F0'"},
      {"accelerators 1\n \"O\" ctrl\nend", 2, "the command must be a number, not 'ctrl'"},
      {"accelerators 1\n \"O\"\nend", 2, "the command is missing"},
      {"accelerators 1\n 300 5\nend", 2, "the key 300 is outside 1..254"},
      {"accelerators 1\n \"O\" ctrl 0\nend", 2, "the command 0 is outside"},
      {"accelerators 1\n \"O\" ctrl 1\n \"o\" control 2\nend", 3, "the same key is given twice"},
      {"data 1\n u16 70000\nend", 2, "a value 70000 is outside 0..65535"},
      {"data 1\n u8 -1\nend", 2, "outside 0..255"},
      {"data 1\n u12 1\nend", 2, "unknown data line 'u12'"},
      {"data 1\n u16\nend", 2, "at least one value"},
      {"data 1\n u32 0x100000000\nend", 2, "must be a number"},
      {"data 1\n u16 \"a\"\nend", 2, "must be a number, not a text"},
      {"data 1\n u16 1", 2, "'end' missing for data 1 opened at line 1"},
      {"string 5 caf\xC3\xA9", 1, "characters other than ASCII"},
  };
  for (const auto& c : cases) {
    std::string error;
    auto m = ui::parse_resources(c.text, "bad.lng", &error);
    EXPECT_FALSE(m) << c.text;
    const std::string where = "bad.lng: line " + std::to_string(c.line) + ": ";
    // rfind with position 0 can match only at the very start, so this tests for a prefix: the
    // origin and the line must open the message.
    EXPECT_EQ(error.rfind(where, 0), 0u) << c.text << "\n -> " << error;
    EXPECT_NE(error.find(c.why), std::string::npos) << c.text << "\n -> " << error;
  }
  // Popups nest eight deep, no deeper.
  std::string nested = "menu 1\n";
  for (int i = 0; i < 9; ++i) nested += "popup \"p\"\n";
  std::string error;
  EXPECT_FALSE(ui::parse_resources(nested, "deep.lng", &error));
  EXPECT_EQ(error, "deep.lng: line 10: popups nest more than 8 deep");
}

// Callers may pass null for the error text; the parse must still fail normally, without writing
// through the pointer.
TEST(ResourceFile, NoErrorTextNeededAndGarbageIsRefused) {
  EXPECT_FALSE(ui::parse_resources("string 1 \"", "t", nullptr));
  // Arbitrary bytes never bring the reader down.
  std::string noise;
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  uint32_t x = 12345;
  for (int i = 0; i < 20000; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, which this generator relies on. The top byte is used
    // below because the low bits of such a generator repeat after short periods.
    x = x * 1103515245 + 12345;
    noise += char(x >> 24);
  }
  std::string error;
  EXPECT_FALSE(ui::parse_resources(noise, "noise", &error));
  EXPECT_EQ(error.rfind("noise: line ", 0), 0u) << error;
}

// Gives each test a new folder of its own and removes it afterwards. Files should be made through
// write(), which records them for removal.
class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so this must be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/resources_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The files go first, because rmdir removes only an empty folder.
    for (const auto& f : files_) unlink(f.c_str());
    rmdir(dir_.c_str());
  }
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before its path is returned. Binary mode keeps the bytes as given, line
    // ends included.
    std::ofstream(path, std::ios::binary) << text;
    files_.push_back(path);
    return path;
  }
  std::string dir_;
  std::vector<std::string> files_;
};

using ResourceLoad = TempFolder;

// The two overloads differ in the name that opens the error: the full path, or the origin the
// caller gives. The same error string is reused, so each failure must replace the previous text.
TEST_F(ResourceLoad, ReadsAFileAndNamesItInErrors) {
  const std::string good = write("good.lng", utf8_sample());
  std::string error;
  auto m = ui::load_resource_file(good, &error);
  ASSERT_TRUE(m) << error;
  EXPECT_EQ(m->strings.at(26), "Tarvel");

  const std::string bad = write("bad.lng", "string 1 \"a\"\nstring 1 \"b\"\n");
  EXPECT_FALSE(ui::load_resource_file(bad, &error));
  EXPECT_EQ(error, bad + ": line 2: string 1 is defined twice (lines 1 and 2)");
  EXPECT_FALSE(ui::load_resource_file(bad, "bad.lng", &error));
  EXPECT_EQ(error, "bad.lng: line 2: string 1 is defined twice (lines 1 and 2)");

  EXPECT_FALSE(ui::load_resource_file(dir_ + "/missing.lng", &error));
  // A file that cannot be read has no line to name, so the reason follows the path directly. Only
  // the start is compared, leaving the rest of the message free.
  EXPECT_EQ(error.rfind(dir_ + "/missing.lng: cannot be read", 0), 0u) << error;
}

// ---- menus and accelerators ----

std::vector<uint32_t> commands;

// Stores the whole first parameter, so tests can check the high word as well as the command.
// EXPECT is used inside because gtest's ASSERT macros need a function returning void.
ui::lresult command_proc(ui::hwnd w, uint32_t msg, ui::wparam wp, ui::lparam lp) {
  if (msg == ui::msg_command) {
    commands.push_back(uint32_t(wp));
    EXPECT_EQ(lp, 0);
    return 0;
  }
  // Messages other than commands, such as those sent while the window is created, still get their
  // default handling.
  return ui::default_window_proc(w, msg, wp, lp);
}

// Sets up a window that records its commands, together with the parsed sample. The user interface
// is reset before and after each test, so the class name can be registered again and no window
// carries over.
class MenusAndKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::reset();
    commands.clear();
    ui::window_class wc;
    wc.name = "KeysTest";
    wc.proc = command_proc;
    // The class has to be registered before create_window can refer to it by name.
    ASSERT_TRUE(ui::register_class(wc));
    window_ = ui::create_window("KeysTest", "t", ui::ws_overlapped_window, 0, 0, 100, 100, nullptr,
                                nullptr);
    ASSERT_NE(window_, nullptr);
    std::string error;
    auto m = ui::parse_resources(utf8_sample(), "sample.lng", &error);
    ASSERT_TRUE(m) << error;
    // The module moves into the fixture, so the references tests take to its menus and tables stay
    // valid until the test ends.
    module_ = std::move(*m);
  }
  void TearDown() override { ui::reset(); }

  // Makes a key press in the headless form: the key code in the first parameter, the held
  // modifiers in the second. The message is not queued; tests hand it to translate_accelerator
  // themselves.
  ui::message key(ui::wparam code, uint8_t modifiers) {
    ui::message m;
    m.window = window_;
    m.id = ui::msg_keydown;
    m.w = code;
    m.l = modifiers;
    return m;
  }

  ui::hwnd window_ = nullptr;
  ui::resource_module module_;
};

// Lookups by position see one menu's own items, while lookups by command also search its popups:
// 500 is found from the bar although it lies two levels down, in "Recent" inside "File".
TEST_F(MenusAndKeys, BuildsTheMenuOfATemplate) {
  ui::hmenu bar = ui::create_menu_from(module_.menus.at(1001));
  ASSERT_NE(bar, nullptr);
  ASSERT_EQ(ui::menu_item_count(bar), 2);
  EXPECT_EQ(ui::menu_item_text(bar, 0, ui::mf_byposition), "&File");
  EXPECT_EQ(ui::menu_item_id(bar, 1), 145u);
  ui::hmenu file = ui::sub_menu(bar, 0);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(ui::menu_item_count(file), 4);
  EXPECT_EQ(ui::menu_item_id(file, 0), 112u);
  EXPECT_EQ(ui::menu_item_text(file, 112, ui::mf_bycommand), "&Open...\tCtrl+O");
  // The state is masked to the one bit in question, so other bits of the item do not affect the
  // comparison.
  EXPECT_EQ(ui::menu_state(file, 1, ui::mf_byposition) & ui::mf_separator, ui::mf_separator);
  ui::hmenu recent = ui::sub_menu(file, 2);
  ASSERT_NE(recent, nullptr);
  EXPECT_EQ(ui::menu_state(file, 2, ui::mf_byposition) & ui::mf_grayed, ui::mf_grayed);
  EXPECT_EQ(ui::menu_state(bar, 500, ui::mf_bycommand) & ui::mf_checked, ui::mf_checked);
  EXPECT_EQ(ui::menu_state(bar, 106, ui::mf_bycommand) & ui::mf_grayed, ui::mf_grayed);
  EXPECT_EQ(ui::menu_state(bar, 112, ui::mf_bycommand) & (ui::mf_grayed | ui::mf_checked), 0u);
  EXPECT_TRUE(ui::has_command(bar, 500));
  // This bar was never given to a window, so it still belongs to the test.
  ui::destroy_menu(bar);
}

// The window has no menu here, so no greyed item can swallow a command and each match must send
// one. That is why Alt+End sends 106 here, although the sample's menu greys it.
TEST_F(MenusAndKeys, KeysOfTheTableSendTheirCommands) {
  const ui::accelerator_table& table = module_.accelerators.at(1001);
  struct press {
    ui::wparam code;
    uint8_t modifiers;
    bool taken;
    // Zero can stand for "none" because the module format refuses 0 as an accelerator's command.
    uint32_t command;  // 0: none sent
  } cases[] = {
      {'O', ui::accel_control, true, 112},
      {'O', ui::accel_control | ui::accel_shift, true, 113},
      {'O', 0, false, 0},  // modifiers must match exactly
      {'O', ui::accel_control | ui::accel_alt, false, 0},
      {0x70, 0, true, 145},
      {0x70, ui::accel_shift, false, 0},
      {0x23, ui::accel_alt, true, 106},
      {0x2E, 0, true, 111},
      {'P', ui::accel_control, false, 0},
      {0x10000 + 'O', ui::accel_control, false, 0},  // not a key code
  };
  for (const auto& c : cases) {
    // Emptied for each press, so the comparison below also catches a command that was sent twice.
    commands.clear();
    EXPECT_EQ(ui::translate_accelerator(window_, table, key(c.code, c.modifiers)), c.taken)
        << c.code;
    if (c.command) {
      // The high word 1 marks a command that came from a key. For command 112 the value is
      // 0x10070, or 65648.
      EXPECT_EQ(commands, std::vector<uint32_t>{uint32_t(ui::makelong(uint16_t(c.command), 1))});
    } else {
      EXPECT_TRUE(commands.empty());
    }
  }
  // Other bits of the second parameter do not count; other messages are
  // not keys.
  commands.clear();
  // The second parameter is 0x9. Only the bits 0x4, 0x8 and 0x10 count, which leaves 0x8, exactly
  // control.
  EXPECT_TRUE(ui::translate_accelerator(window_, table, key('O', ui::accel_control | 0x1)));
  ui::message m = key('O', ui::accel_control);
  m.id = ui::msg_char;
  EXPECT_FALSE(ui::translate_accelerator(window_, table, m));
  EXPECT_FALSE(ui::translate_accelerator(nullptr, table, key('O', ui::accel_control)));
  // Of the four calls since the list was emptied, only the first may send: the character message
  // and the press without a window are both refused.
  EXPECT_EQ(commands.size(), 1u);
}

// A swallowed key still counts as taken, so the caller does not pass it on as ordinary typing. The
// return value is therefore true in each step, and only the recorded commands tell the cases
// apart.
TEST_F(MenusAndKeys, GreyedMenuCommandsAreSwallowed) {
  ui::hmenu bar = ui::create_menu_from(module_.menus.at(1001));
  // The item's state is looked up in the window's own menu, so the bar must be attached before the
  // first key.
  ASSERT_TRUE(ui::set_menu(window_, bar));
  const ui::accelerator_table& table = module_.accelerators.at(1001);
  // 106 is greyed in the menu: the key is taken but sends nothing.
  EXPECT_TRUE(ui::translate_accelerator(window_, table, key(0x23, ui::accel_alt)));
  EXPECT_TRUE(commands.empty());
  // The state is read at each press and not kept from the template: once the item is enabled, the
  // same key sends its command.
  ui::enable_menu_item(bar, 106, ui::mf_bycommand | ui::mf_enabled);
  EXPECT_TRUE(ui::translate_accelerator(window_, table, key(0x23, ui::accel_alt)));
  EXPECT_EQ(commands, std::vector<uint32_t>{uint32_t(ui::makelong(106, 1))});
  // 111 is in no menu: it is sent whatever the menu says.
  commands.clear();
  // 112 is greyed after the menu was built, then both keys are pressed. Both are taken, but only
  // 111 may appear in the list.
  ui::enable_menu_item(bar, 112, ui::mf_bycommand | ui::mf_grayed);
  EXPECT_TRUE(ui::translate_accelerator(window_, table, key(0x2E, 0)));
  EXPECT_TRUE(ui::translate_accelerator(window_, table, key('O', ui::accel_control)));
  EXPECT_EQ(commands, std::vector<uint32_t>{uint32_t(ui::makelong(111, 1))});
}

}  // namespace
