#include "app/core/convtable.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/core/lang.h"
#include "app/core/prefs.h"
#include "platform/fs/fs.h"

namespace {

class ConvTable : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (int row = 0; row < converter_rows; ++row) converter_row_clear(row);
    converter_count = 0;
  }
  static void put(int row, int type_code, int port, bool open = true) {
    converter_table[row].type_code = type_code;
    converter_table[row].port = port;
    converter_table[row].is_open = open ? 1 : 0;
  }
};

// The type table as the settings files and the dialogs know it.
TEST_F(ConvTable, TypeTableGivesEachCodeItsStoredNumberNameAndFlags) {
  struct row {
    int position, code, stored, name, serial, usb, ethernet, async;
  };
  const row table[] = {
      {0, 0, 0, 13, 0, 0, 0, 0},          {1, 1, 99, 60, 0, 0, 0, 0},
      {2, 2, 2, 198, 1, 0, 0, 0},         {3, 3, 3, 61, 1, 0, 0, 0},
      {4, 4, 8, 5, 1, 0, 0, 0},           {5, 24, 81, 800, 0, 1, 0, 1},
      {6, 5, 10, 62, 0, 0, 0, 0},         {7, 8, 11, 63, 0, 0, 0, 0},
      {8, 7, 111, 410, 0, 1, 0, 1},       {9, 6, 1000, 411, 0, 1, 0, 1},
      {10, 9, 12, 64, 0, 0, 0, 0},        {11, 10, 16, 6, 1, 0, 0, 0},
      {12, 11, 22, 179, 0, 0, 0, 0},      {13, 12, 40, 65, 0, 0, 0, 0},
      {14, 13, 42, 66, 0, 0, 0, 0},       {15, 14, 100, 67, 0, 0, 0, 0},
      {16, 15, 101, 68, 0, 0, 0, 0},      {17, 16, 200, 69, 0, 0, 0, 0},
      {18, 17, 212, 194, 0, 0, 0, 0},     {19, 18, 216, 195, 0, 0, 0, 0},
      {20, 22, 3200, 3200, 0, 1, 0, 1},   {21, 23, 2000, 2000, 0, 1, 0, 1},
      {22, 25, 900, 900, 0, 1, 0, 1},     {23, 26, 5000, 5000, 0, 1, 0, 1},
      {24, 19, 255, 227, 0, 0, 0, 0},     {25, 20, 70, 236, 0, 0, 0, 0},
      {26, 29, 256, 300, 0, 1, 0, 1},     {27, 21, 104, 237, 1, 0, 0, 0},
      {28, 27, 1104, 1104, 0, 1, 0, 0},   {29, 28, 11104, 1105, 0, 0, 1, 0},
      {30, 30, 105, 1081, 0, 1, 0, 0},    {31, 31, 11105, 1091, 0, 0, 1, 0},
  };
  // Every name is a text of the delivered language module.
  platform::fs::set_program_folder(TARVEL_BIN_DIR "/");
  prefs = preferences{};
  ASSERT_TRUE(lang_load_module());
  for (const row& r : table) {
    EXPECT_EQ(converter_type_position(r.code), r.position) << r.code;
    EXPECT_EQ(converter_type_code[r.position], r.code) << r.code;
    EXPECT_EQ(converter_stored_type(r.code), r.stored) << r.code;
    EXPECT_EQ(converter_type_name(r.code), r.name) << r.code;
    EXPECT_EQ(converter_type_is_serial(r.code), r.serial != 0) << r.code;
    EXPECT_EQ(converter_type_is_usb(r.code), r.usb != 0) << r.code;
    EXPECT_EQ(converter_type_is_ethernet(r.code), r.ethernet != 0) << r.code;
    EXPECT_EQ(converter_type_is_async(r.code), r.async != 0) << r.code;
    EXPECT_FALSE(lang_text(r.name).empty()) << "name of type " << r.code;
  }
  lang_free_module();
  platform::fs::set_program_folder("");
}

TEST_F(ConvTable, CodesNoTypeHasReadAsNone) {
  for (int code : {-1, 32, 99, 1000}) {
    EXPECT_EQ(converter_type_position(code), 32) << code;
    EXPECT_EQ(converter_stored_type(code), -1) << code;
    EXPECT_EQ(converter_type_name(code), 13) << code;
    EXPECT_FALSE(converter_type_is_usb(code) || converter_type_is_serial(code) ||
                 converter_type_is_ethernet(code) || converter_type_is_async(code) ||
                 converter_type_is_classic(code) || converter_type_is_enumerated(code))
        << code;
  }
}

TEST_F(ConvTable, StoredTypeNumbersLeadBackToTheirCode) {
  struct lookup {
    int stored, code;
    bool known;
  };
  for (const lookup& l : std::vector<lookup>{{11104, 28, true}, {105, 30, true},  {99, 1, true},
                                             {22, 11, true},    {8, 4, true},     {0, 0, true},
                                             {11105, 31, true}, {7, 1, false},    {-1, 1, false},
                                             {123456, 1, false}}) {
    EXPECT_EQ(converter_type_from_stored(l.stored), l.code) << l.stored;
    EXPECT_EQ(converter_stored_type_known(l.stored), l.known) << l.stored;
  }
}

TEST_F(ConvTable, TypeListsFollowDemoModeSamplingModeAndSocketClient) {
  struct list_case {
    bool demo;
    int mode;
    bool client;
    std::vector<int> want;
  };
  const std::vector<int> real_time = {1,  22, 23, 16, 17, 18, 24, 4,  6,  7,  8,  11, 20, 29, 5,
                                      9,  12, 13, 10, 21, 27, 28, 30, 31, 2,  25, 26, 3,  14, 15};
  std::vector<int> with_socket = real_time;
  with_socket.push_back(19);
  const std::vector<list_case> cases = {
      {true, 2, true, {1}},
      {false, 2, true, {1, 22, 23, 6, 26, 29}},
      {false, 3, true, {1, 22, 23, 16, 17, 18, 6, 7, 8, 11, 20, 29, 5, 9, 12, 13, 14, 15}},
      {false, 1, false, real_time},
      {false, 0, true, with_socket},
  };
  for (const list_case& c : cases) {
    int out[converter_type_list_max];
    const int n = converter_type_list_for(c.demo, c.mode, c.client, out, converter_type_list_max);
    EXPECT_EQ(std::vector<int>(out, out + n), c.want) << c.demo << " " << c.mode << " " << c.client;
  }
  // A short buffer takes the first entries only.
  int out[3] = {0, 0, 0};
  EXPECT_EQ(converter_type_list_for(false, 1, true, out, 3), 3);
  EXPECT_EQ(std::vector<int>(out, out + 3), (std::vector<int>{1, 22, 23}));
  EXPECT_EQ(converter_type_list_for(false, 1, true, out, 0), 0);
}

TEST_F(ConvTable, PortTextNamesWhereTheConverterIs) {
  platform::fs::set_program_folder(TARVEL_BIN_DIR "/");
  prefs = preferences{};
  ASSERT_TRUE(lang_load_module());
  struct port_case {
    int type_code, port;
    std::string want;
  };
  const std::vector<port_case> cases = {
      {5, 101, lang_text(70)},  {5, 2, lang_text(81)},    {4, 3, lang_text(7003)},
      {21, 20, lang_text(7020)}, {1, 0, lang_text(79)},   {14, 104, lang_text(73)},
      {8, 50, "50"},            {2, 21, "21"},            {6, 9, "UNIT-0042"},
      {28, 3, "UNIT-0042"},
  };
  for (const port_case& c : cases) {
    put(6, c.type_code, c.port);
    std::snprintf(converter_table[6].serial, sizeof converter_table[6].serial, "UNIT-0042");
    char text[40] = "old";
    converter_port_text(text, sizeof text, 6);
    EXPECT_EQ(text, c.want) << c.type_code << " " << c.port;
  }
  EXPECT_EQ(lang_text(81), "LPT2");
  char small[5];
  converter_port_text(small, sizeof small, 6);
  EXPECT_STREQ(small, "UNIT");
  char none[8] = "old";
  converter_port_text(none, sizeof none, 20);
  EXPECT_STREQ(none, "");
  lang_free_module();
  platform::fs::set_program_folder("");
}

TEST_F(ConvTable, PortInUseComparesPortsOfTheSameKind) {
  struct use_case {
    const char* what;
    int other_type, other_port, type_code, port;
    bool want;
  };
  const std::vector<use_case> cases = {
      {"Telva and Dravo on parallel port 1", 8, 1, 14, 1, true},
      {"Frell on serial port 1, Telva on parallel port 1", 4, 1, 8, 1, false},
      {"two serial converters on port 1", 4, 1, 2, 1, true},
      {"two Orrin units with one handle", 6, 7, 6, 7, true},
      {"Orrin and USB Telva with equal handles", 6, 7, 7, 7, false},
      {"USB Telva and a parallel converter on 7", 7, 7, 8, 7, false},
      {"different ports", 8, 1, 14, 2, false},
      {"port 0", 1, 0, 1, 0, false},
  };
  for (const use_case& c : cases) {
    clear();
    put(3, c.other_type, c.other_port);
    EXPECT_EQ(converter_port_in_use(0, c.type_code, c.port), c.want) << c.what;
    // The row itself, and a closed row, do not count.
    EXPECT_FALSE(converter_port_in_use(3, c.type_code, c.port)) << c.what;
    converter_table[3].is_open = 0;
    EXPECT_FALSE(converter_port_in_use(0, c.type_code, c.port)) << c.what;
  }
}

TEST_F(ConvTable, RowLookups) {
  put(0, 8, 1);
  put(1, 6, 5);
  converter_table[1].link_state = link_lost;
  put(2, 14, 1, false);
  put(3, 1, 0);
  EXPECT_EQ(converter_first_free_row(), 2);
  EXPECT_TRUE(converter_row_is(0, 8, 1));
  EXPECT_FALSE(converter_row_is(0, 8, 2));
  EXPECT_FALSE(converter_row_is(2, 14, 1)) << "closed";
  EXPECT_EQ(converter_nth_active_row(0), 0);
  EXPECT_EQ(converter_nth_active_row(1), 3) << "row 1 is lost, row 2 closed";
  EXPECT_EQ(converter_nth_active_row(2), -1);
  EXPECT_EQ(converter_nth_active_row(-1), -1);
  for (int row = 0; row < converter_rows; ++row) put(row, 1, 0);
  EXPECT_EQ(converter_first_free_row(), 20);
}

TEST_F(ConvTable, SingleStreamingNeedsExactlyOneOpenRowInUse) {
  struct streaming_case {
    int count;
    bool row0_open, row0_streams, row1_open;
    bool want;
  };
  for (const streaming_case& c : std::vector<streaming_case>{{2, true, true, false, true},
                                                             {2, true, true, true, false},
                                                             {2, true, false, false, false},
                                                             {1, true, true, true, true},
                                                             {0, true, true, false, false},
                                                             {-3, true, true, false, false},
                                                             {25, true, true, false, true}}) {
    clear();
    put(0, 5, 1, c.row0_open);
    converter_table[0].is_streaming = c.row0_streams;
    put(1, 8, 2, c.row1_open);
    converter_count = c.count;
    EXPECT_EQ(converter_single_streaming(), c.want) << c.count << c.row0_open << c.row0_streams << c.row1_open;
  }
}

// Row indexes from outside the table are no row: nothing is read or written.
TEST_F(ConvTable, RowIndexesOutsideTheTableAreNoRow) {
  for (int row : {-1, 20, 99999}) {
    EXPECT_FALSE(converter_row_valid(row));
    EXPECT_FALSE(converter_row_is(row, 0, 0));
    EXPECT_FALSE(converter_port_in_use(row, 8, 1));
    converter_row_init(row);
    converter_row_clear(row);
  }
  EXPECT_TRUE(converter_row_valid(0));
  EXPECT_TRUE(converter_row_valid(19));
  for (int count : {-5, 21, 1 << 30}) {
    converter_count = count;
    EXPECT_GE(converter_count_bounded(), 0);
    EXPECT_LE(converter_count_bounded(), 20);
  }
}

}  // namespace
