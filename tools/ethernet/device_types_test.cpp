// The program's bindings of the two drivers, loaded by file name from the
// program folder as the program loads them, against simulated Corvo and
// Wolde loggers on the simulated bus.
#include "tools/ethernet/device_types.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/fs/fs.h"
#include "platform/testing/fast_clock.h"
#include "platform/testing/temp_folder.h"
#include "sim/usb/corvo_unit.h"
#include "sim/usb/test_bus.h"
#include "tools/ethernet/test_units.h"
#include "tools/ethernet/ethernet_window.h"

namespace {

using ethernet::DeviceTypeList;
using ethernet::row_details;
using sim::usb::corvo_logger;
using sim::usb::corvo_unit;
using sim::usb::logger_kind;
using bytes = std::vector<uint8_t>;

class Bindings : public ethernet::testing::logger_units {
 protected:
  // A program folder holding only the named files, each a link to the
  // build's library `to` (a path under the build).
  std::string Folder(const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [name, to] : files) std::filesystem::create_symlink(to, folder_.path() + "/" + name);
    return folder_.path() + "/";
  }

  platform::testing::temp_folder folder_{"ethernet-folder"};
};

// The rows count the held units across the bindings in list order, the
// Corvo driver's first, then the Wolde driver's.
TEST_F(Bindings, RowsCountTheHeldUnitsOfBothDriversCorvoFirst) {
  auto wolde = Attach(logger_kind::wolde, "WD0001", 0xC0A80115, 5001, false);
  auto corvo1 = Attach(logger_kind::corvo, "CV111/222", 0xC0A80114, 5000);
  auto corvo2 = Attach(logger_kind::corvo, "CV333/444", 0x0A000005, 6001);
  DeviceTypeList list(ethernet::resources());
  ASSERT_EQ(list.Types().size(), 2u);
  EXPECT_EQ(list.Types()[0]->GetNameStringId(), 300);
  EXPECT_EQ(list.Types()[1]->GetNameStringId(), 301);
  EXPECT_EQ(list.Text(300), "Corvo (USB)");
  EXPECT_EQ(list.Text(301), "Wolde");
  ASSERT_TRUE(list.Types()[1]->OpenAllUnits());
  ASSERT_TRUE(list.Types()[0]->OpenAllUnits());
  EXPECT_EQ(list.Types()[0]->GetUnitCount(), 2);
  EXPECT_EQ(list.Types()[1]->GetUnitCount(), 1);
  ASSERT_EQ(list.RowCount(), 3);

  struct expected {
    const char* serial;
    const char* address;
    uint16_t port;
    bool enabled;
    const char* mac;
  };
  const expected rows[] = {{"CV111/222", "192.168.1.20", 5000, true, "00:0C:5E:00:00:02"},
                           {"CV333/444", "10.0.0.5", 6001, true, "00:0C:5E:00:00:03"},
                           {"WD0001", "192.168.1.21", 5001, false, "00:0C:5E:00:00:01"}};
  for (int r = 0; r < 3; ++r) {
    row_details d;
    ASSERT_TRUE(list.GetRowDetails(r, d)) << r;
    EXPECT_EQ(d.serial, rows[r].serial) << r;
    EXPECT_EQ(d.address, rows[r].address) << r;
    EXPECT_EQ(d.port, rows[r].port) << r;
    EXPECT_EQ(d.enabled, rows[r].enabled) << r;
    EXPECT_EQ(d.mac_address, rows[r].mac) << r;
  }
  row_details none;
  EXPECT_FALSE(list.GetRowDetails(3, none));
  EXPECT_FALSE(list.GetRowDetails(-1, none));

  // The third row is the Wolde unit: a write there reaches it alone.
  ASSERT_TRUE(list.SetRowIpDetails(2, true, "192.168.7.9", 7000));
  EXPECT_EQ(wolde->logger().net().ip, 0xC0A80709u);
  EXPECT_EQ(wolde->logger().net().port, 7000);
  EXPECT_TRUE(wolde->logger().net().ethernet);
  EXPECT_EQ(corvo2->logger().net().ip, 0x0A000005u);

  // Every unit closed, and opened again without any held twice.
  list.CloseAllUnits();
  EXPECT_EQ(list.RowCount(), 0);
  ASSERT_TRUE(list.Types()[0]->OpenAllUnits());
  EXPECT_EQ(list.Types()[0]->GetUnitCount(), 2);
  EXPECT_FALSE(list.Types()[1]->GetUnitCount());
}

// A write goes through the driver with the text's length and the unit's
// answer read back; what the driver refuses leaves the unit as it was.
TEST_F(Bindings, ARowsNetworkSettingsAreWrittenAndReadThroughTheDriver) {
  auto unit = Attach(logger_kind::corvo, "CV111/222", 0xC0A80114, 5000);
  DeviceTypeList list(ethernet::resources());
  ASSERT_TRUE(list.Types()[0]->OpenAllUnits());
  ASSERT_TRUE(list.SetRowIpDetails(0, false, "10.1.2.3", 6001));
  const auto c = unit->commands();
  ASSERT_GE(c.size(), 2u);
  EXPECT_EQ(c[c.size() - 2], (bytes{0xC5, 0xFF, 10, 1, 2, 3, 0x71, 0x17}));
  EXPECT_EQ(c.back(), bytes{0xC8});
  row_details d;
  ASSERT_TRUE(list.GetRowDetails(0, d));
  EXPECT_EQ(d.address, "10.1.2.3");
  EXPECT_EQ(d.port, 6001);
  EXPECT_FALSE(d.enabled);

  struct refused {
    const char* address;
    uint16_t port;
  } const cases[] = {{"192.168.1.255", 5000}, {"192.168.1.0", 5000}, {"127.0.0.1", 5000},
                     {"255.255.255.255", 5000}, {"192.168.1.9", 23}};
  const size_t sent = unit->commands().size();
  for (const refused& r : cases) EXPECT_FALSE(list.SetRowIpDetails(0, true, r.address, r.port)) << r.address;
  EXPECT_EQ(unit->commands().size(), sent) << "nothing written";
  EXPECT_EQ(unit->logger().net().ip, 0x0A010203u);
  EXPECT_FALSE(list.SetRowIpDetails(1, true, "10.1.2.4", 5000)) << "no such row";
}

// A unit that does not answer its network settings has no details; the
// rows after it still name their own units.
TEST_F(Bindings, AUnitWhoseSettingsCannotBeReadHasNoDetails) {
  auto first = Attach(logger_kind::corvo, "CV111/222", 0xC0A80114, 5000);
  auto second = Attach(logger_kind::corvo, "CV333/444", 0x0A000005, 6001);
  DeviceTypeList list(ethernet::resources());
  ASSERT_TRUE(list.Types()[0]->OpenAllUnits());
  units_[0]->stall(0x01);
  row_details d;
  EXPECT_FALSE(list.GetRowDetails(0, d));
  ASSERT_TRUE(list.GetRowDetails(1, d));
  EXPECT_EQ(d.serial, "CV333/444");
}

// A library that is not there, or lacks one of the four entry points, is
// left out; the other still comes.
TEST_F(Bindings, ALibraryMissingOrLackingAnEntryIsLeftOut) {
  const std::string corvo = std::string(TARVEL_BIN_DIR) + "/UsbCorvo.so";
  const std::string wolde = std::string(TARVEL_BIN_DIR) + "/Wolde.so";
  const std::string partial = std::string(ETHERNET_PARTIAL_DIR) + "/Wolde.so";
  struct folder_case {
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<int> names;
  };
  const folder_case cases[] = {
      {{}, {}},
      {{{"UsbCorvo.so", corvo}}, {300}},
      {{{"Wolde.so", wolde}}, {301}},
      {{{"UsbCorvo.so", corvo}, {"Wolde.so", partial}}, {300}},
      {{{"UsbCorvo.so", wolde}, {"Wolde.so", corvo}}, {}},  // each under the other's name: no entry found
  };
  for (const folder_case& c : cases) {
    std::filesystem::remove_all(folder_.path());
    std::filesystem::create_directories(folder_.path());
    platform::fs::set_program_folder(Folder(c.files));
    DeviceTypeList list(ethernet::resources());
    std::vector<int> names;
    for (const auto& t : list.Types()) {
      EXPECT_TRUE(t->IsAvailable());
      names.push_back(t->GetNameStringId());
    }
    EXPECT_EQ(names, c.names) << c.files.size() << " files";
    EXPECT_EQ(list.RowCount(), 0);
  }
}

TEST(DottedIp, FourPartsOfAtMostThreeDigitsUpTo255) {
  struct parse_case {
    const char* text;
    bool ok;
    uint8_t parts[4];
  } const cases[] = {
      {"192.168.1.20", true, {192, 168, 1, 20}},
      {"0.0.0.0", true, {0, 0, 0, 0}},
      {"255.255.255.255", true, {255, 255, 255, 255}},
      {"010.001.2.3", true, {10, 1, 2, 3}},
      {"1.2.3", false, {}},
      {"1.2.3.4.5", false, {}},
      {"1.2.3.256", false, {}},
      {"1234.1.1.1", false, {}},
      {"1..2.3", false, {}},
      {"1.2.3.", false, {}},
      {".1.2.3", false, {}},
      {" 1.2.3.4", false, {}},
      {"1.2.3.4 ", false, {}},
      {"1.2.3.x", false, {}},
      {"-1.2.3.4", false, {}},
      {"", false, {}},
  };
  for (const parse_case& c : cases) {
    uint8_t parts[4] = {9, 9, 9, 9};
    ASSERT_EQ(ethernet::ParseDottedIp(c.text, parts), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(std::vector<uint8_t>(parts, parts + 4), std::vector<uint8_t>(c.parts, c.parts + 4)) << c.text;
    }
  }
}

}  // namespace
