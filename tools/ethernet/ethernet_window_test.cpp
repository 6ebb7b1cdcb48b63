// The program's window worked as a person works it, by ui script, with
// the two drivers loaded from the program folder against simulated
// loggers on the simulated bus.
#include "tools/ethernet/ethernet_window.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/dynlib/dynlib.h"
#include "platform/fs/fs.h"
#include "platform/net/net.h"
#include "platform/testing/fast_clock.h"
#include "platform/testing/script.h"
#include "platform/ui/dialog.h"
#include "platform/ui/ui_driver.h"
#include "sim/net/corvo_ethernet.h"
#include "sim/usb/corvo_unit.h"
#include "sim/usb/test_bus.h"
#include "tools/ethernet/test_units.h"
#include "tools/ethernet/device_types.h"

namespace {

namespace ui = platform::ui;
using sim::usb::corvo_logger;
using sim::usb::corvo_unit;
using sim::usb::logger_kind;

// What the window showed when the script's "probe" action ran.
struct seen {
  int rows = 0;
  std::vector<std::vector<std::string>> cells;
  std::vector<std::string> columns;
  std::vector<std::string> types;
  int ticked = -1;
  bool address_on = false, port_on = false;
  std::string address, port;
};

class Window : public ethernet::testing::logger_units {
 protected:
  void SetUp() override {
    logger_units::SetUp();
    ui::driver::add_action("probe", [this](const std::vector<std::string>&) {
      ui::hwnd w = ui::find_dialog(ethernet::window_id);
      if (!w) return std::string("no window");
      seen s;
      s.rows = ui::listview_row_count(w, ethernet::id_units);
      const int columns = ui::listview_column_count(w, ethernet::id_units);
      for (int r = 0; r < s.rows; ++r) {
        s.cells.emplace_back();
        for (int c = 0; c < columns; ++c) s.cells.back().push_back(ui::listview_cell(w, ethernet::id_units, r, c));
      }
      for (int i = 0; i < ui::list_count(w, ethernet::id_types); ++i)
        s.types.push_back(ui::list_text(w, ethernet::id_types, i));
      s.ticked = ui::button_state(w, ethernet::id_enabled);
      s.address_on = ui::is_enabled(ui::dialog_item(w, ethernet::id_address));
      s.port_on = ui::is_enabled(ui::dialog_item(w, ethernet::id_port));
      s.address = ui::item_text(w, ethernet::id_address);
      s.port = ui::item_text(w, ethernet::id_port);
      for (int c = 0; c < columns; ++c) s.columns.push_back(std::to_string(ui::listview_column_width(w, ethernet::id_units, c)));
      probes_.push_back(s);
      return std::string();
    });
  }
  void TearDown() override {
    ui::driver::stop();
    ui::reset();
    logger_units::TearDown();
  }
  // Runs the window with the actions and Exit after them; gives what it
  // wrote on standard output (its rows).
  std::string Run(const std::string& actions) {
    probes_.clear();
    testing::internal::CaptureStdout();
    const int code = platform::testing::with_script(actions + "dialog 1 press 1007\n", [] { return ethernet::run(); });
    EXPECT_EQ(code, 0);
    return testing::internal::GetCapturedStdout();
  }
  static uint32_t Ip(const std::shared_ptr<corvo_unit>& u) { return u->logger().net().ip; }

  std::vector<seen> probes_;
};

// The chosen type's units, one row each with five columns; the selected
// row's settings in the fields; Save writes them and the row shows the
// unit's answer.
TEST_F(Window, ListsTheChosenTypesUnitsAndSavesTheSelectedRow) {
  auto corvo1 = Attach(logger_kind::corvo, "CV111/222", 0xC0A80114, 5000);
  auto wolde = Attach(logger_kind::wolde, "WD0001", 0xC0A80115, 5001, false);
  auto corvo2 = Attach(logger_kind::corvo, "CV333/444", 0x0A000005, 6001);
  const std::string shown = Run(
      "probe\n"
      "dialog 1 select 1005 \"Corvo (USB)\"\n"
      "probe\n"
      "dialog 1 select 1001 1\n"
      "probe\n"
      "snapshot 1 " TARVEL_BIN_DIR "/../tests/ethernet_window.png\n"
      "dialog 1 set 1002 192.168.1.30\n"
      "dialog 1 set 1003 6100\n"
      "dialog 1 press 1004\n"
      "probe\n"
      "dialog 1 select 1005 Wolde\n"
      "probe\n");
  ASSERT_EQ(probes_.size(), 5u) << shown;
  EXPECT_EQ(probes_[0].types, (std::vector<std::string>{"Corvo (USB)", "Wolde"}));
  EXPECT_EQ(probes_[0].rows, 0);
  EXPECT_FALSE(probes_[0].address_on) << "off until a row says Yes";
  EXPECT_FALSE(probes_[0].port_on);

  ASSERT_EQ(probes_[1].rows, 2) << shown;
  EXPECT_EQ(probes_[1].cells[0],
            (std::vector<std::string>{"CV111/222", "192.168.1.20", "5000", "Yes", "00:0C:5E:00:00:01"}));
  EXPECT_EQ(probes_[1].cells[1],
            (std::vector<std::string>{"CV333/444", "10.0.0.5", "6001", "Yes", "00:0C:5E:00:00:03"}));

  EXPECT_EQ(probes_[2].ticked, 1);
  EXPECT_TRUE(probes_[2].address_on);
  EXPECT_TRUE(probes_[2].port_on);
  EXPECT_EQ(probes_[2].address, "10.0.0.5");
  EXPECT_EQ(probes_[2].port, "6001");

  EXPECT_EQ(Ip(corvo2), 0xC0A8011Eu);
  EXPECT_EQ(corvo2->logger().net().port, 6100);
  EXPECT_EQ(Ip(corvo1), 0xC0A80114u) << "the other unit untouched";
  EXPECT_EQ(probes_[3].cells[1],
            (std::vector<std::string>{"CV333/444", "192.168.1.30", "6100", "Yes", "00:0C:5E:00:00:03"}));

  // The other type: the Corvo units closed, the Wolde unit listed.
  ASSERT_EQ(probes_[4].rows, 1);
  EXPECT_EQ(probes_[4].cells[0],
            (std::vector<std::string>{"WD0001", "192.168.1.21", "5001", "No", "00:0C:5E:00:00:02"}));
  EXPECT_NE(shown.find("row 1: CV333/444  192.168.1.30  6100  Yes  00:0C:5E:00:00:03"), std::string::npos) << shown;
}

// A "No" row unticks the box and turns the fields off; ticking it turns
// them on, and Save then switches the unit's Ethernet on.
TEST_F(Window, ARowWithEthernetOffTurnsTheFieldsOff) {
  auto wolde = Attach(logger_kind::wolde, "WD0001", 0xC0A80115, 5001, false);
  Run("dialog 1 select 1005 Wolde\n"
      "dialog 1 select 1001 0\n"
      "probe\n"
      "snapshot 1 " TARVEL_BIN_DIR "/../tests/ethernet_window_off.png\n"
      "dialog 1 check 1009 1\n"
      "probe\n"
      "dialog 1 press 1004\n"
      "probe\n");
  ASSERT_EQ(probes_.size(), 3u);
  EXPECT_EQ(probes_[0].ticked, 0);
  EXPECT_FALSE(probes_[0].address_on);
  EXPECT_FALSE(probes_[0].port_on);
  EXPECT_EQ(probes_[0].address, "192.168.1.21") << "the fields still show the row";
  EXPECT_TRUE(probes_[1].address_on);
  EXPECT_TRUE(probes_[1].port_on);
  EXPECT_TRUE(wolde->logger().net().ethernet);
  EXPECT_EQ(probes_[2].cells[0][3], "Yes");
}

// What is not saved: no row selected, a blank address, a port that is no
// number or outside 1 to 65535 (never cut to 16 bits), and what the
// driver refuses. Nothing reaches the unit and the row keeps its values.
TEST_F(Window, SettingsThatCannotBeSavedLeaveTheUnitAndTheRowAsTheyWere) {
  auto unit = Attach(logger_kind::corvo, "CV111/222", 0xC0A80114, 5000);
  struct attempt {
    const char* actions;
    const char* why;
  } const attempts[] = {
      {"dialog 1 check 1009 1\ndialog 1 set 1002 10.0.0.9\ndialog 1 set 1003 5000\ndialog 1 press 1004\n",
       "no row selected"},
      {"dialog 1 select 1001 0\ndialog 1 set 1002 \"\"\ndialog 1 press 1004\n", "blank address"},
      {"dialog 1 select 1001 0\ndialog 1 set 1003 70000\ndialog 1 press 1004\n", "port above 65535"},
      {"dialog 1 select 1001 0\ndialog 1 set 1003 65536\ndialog 1 press 1004\n", "port 65536"},
      {"dialog 1 select 1001 0\ndialog 1 set 1003 0\ndialog 1 press 1004\n", "port 0"},
      {"dialog 1 select 1001 0\ndialog 1 set 1003 \"\"\ndialog 1 press 1004\n", "no port"},
      {"dialog 1 select 1001 0\ndialog 1 set 1003 50x\ndialog 1 press 1004\n", "port no number"},
      {"dialog 1 select 1001 0\ndialog 1 set 1003 23\ndialog 1 press 1004\n", "port the driver refuses"},
      {"dialog 1 select 1001 0\ndialog 1 set 1002 192.168.1.255\ndialog 1 press 1004\n", "broadcast address"},
      {"dialog 1 select 1001 0\ndialog 1 set 1002 127.0.0.1\ndialog 1 press 1004\n", "loopback address"},
  };
  for (const attempt& a : attempts) {
    const size_t sent = unit->commands().size();
    Run(std::string("dialog 1 select 1005 0\n") + a.actions + "probe\n");
    ASSERT_EQ(probes_.size(), 1u) << a.why;
    const auto c = unit->commands();
    for (size_t i = sent; i < c.size(); ++i)
      EXPECT_TRUE(c[i].empty() || (c[i][0] != 0xC5 && c[i][0] != 0xC7 && c[i][0] != 0xC8))
          << a.why << ": nothing written";
    EXPECT_EQ(Ip(unit), 0xC0A80114u) << a.why;
    EXPECT_EQ(unit->logger().net().port, 5000) << a.why;
    ASSERT_EQ(probes_[0].rows, 1) << a.why;
    EXPECT_EQ(probes_[0].cells[0][1], "192.168.1.20") << a.why;
    EXPECT_EQ(probes_[0].cells[0][2], "5000") << a.why;
  }
  // The last port that fits is saved.
  Run("dialog 1 select 1005 0\ndialog 1 select 1001 0\ndialog 1 set 1003 65535\ndialog 1 press 1004\n");
  EXPECT_EQ(unit->logger().net().port, 65535);
}

// With no unit attached a type lists nothing, chosen once or twice.
TEST_F(Window, ATypeWithoutUnitsLeavesTheListEmpty) {
  Run("dialog 1 select 1005 1\nprobe\ndialog 1 select 1005 1\ndialog 1 press 1008\nprobe\n");
  ASSERT_EQ(probes_.size(), 2u);
  EXPECT_EQ(probes_[0].rows, 0);
  EXPECT_EQ(probes_[1].rows, 0);
  EXPECT_EQ(probes_[1].columns.size(), 5u);
}

// Choosing the type again, or Refresh, lists the same units once each;
// Close takes the selected unit off the list and the rest show all five
// columns again.
TEST_F(Window, RefreshListsEachUnitOnceAndCloseTakesOneOff) {
  Attach(logger_kind::corvo, "CV111/222", 0xC0A80114, 5000);
  Attach(logger_kind::corvo, "CV333/444", 0x0A000005, 6001);
  Run("dialog 1 select 1005 0\n"
      "dialog 1 press 1008\n"
      "probe\n"
      "dialog 1 select 1005 0\n"
      "probe\n"
      "dialog 1 select 1001 0\n"
      "dialog 1 press 1006\n"
      "probe\n"
      "dialog 1 press 1008\n"
      "probe\n");
  ASSERT_EQ(probes_.size(), 4u);
  EXPECT_EQ(probes_[0].rows, 2);
  EXPECT_EQ(probes_[1].rows, 2);
  ASSERT_EQ(probes_[2].rows, 1);
  EXPECT_EQ(probes_[2].cells[0],
            (std::vector<std::string>{"CV333/444", "10.0.0.5", "6001", "Yes", "00:0C:5E:00:00:02"}));
  EXPECT_EQ(probes_[3].rows, 2) << "the closed unit is free again";
}

// A unit whose settings cannot be read is not listed; Save on the row
// under it writes the unit that row shows.
TEST_F(Window, SaveWritesTheUnitItsRowShowsWhenAnotherIsNotListed) {
  auto a = Attach(logger_kind::corvo, "CV111/222", 0xC0A80114, 5000);
  auto b = Attach(logger_kind::corvo, "CV333/444", 0x0A000005, 6001);
  auto c = Attach(logger_kind::corvo, "CV555/666", 0x0A000006, 6002);
  ui::driver::add_action("stall-first", [this](const std::vector<std::string>&) {
    units_[0]->stall(0x01);
    return std::string();
  });
  Run("dialog 1 select 1005 0\n"
      "stall-first\n"
      "dialog 1 select 1001 2\n"
      "dialog 1 press 1006\n"  // closes the third unit and lists the held ones again
      "probe\n"
      "dialog 1 select 1001 0\n"
      "dialog 1 set 1002 10.0.0.77\n"
      "dialog 1 press 1004\n"
      "probe\n");
  ASSERT_EQ(probes_.size(), 2u);
  ASSERT_EQ(probes_[0].rows, 1) << "the first unit does not answer";
  EXPECT_EQ(probes_[0].cells[0][0], "CV333/444");
  EXPECT_EQ(Ip(b), 0x0A00004Du) << "the unit of the row";
  EXPECT_EQ(Ip(a), 0xC0A80114u);
  ASSERT_EQ(probes_[1].rows, 1);
  EXPECT_EQ(probes_[1].cells[0][1], "10.0.0.77");
}

// The address and port written over USB are where the unit answers on
// the network once it starts again: the driver finds it there by
// discovery and opens it.
TEST_F(Window, AUnitWrittenOverUsbIsReachedOverEthernetAtItsNewAddress) {
  auto unit = Attach(logger_kind::corvo, "CV111/222", 0xC0A80114, 5000, false);
  // A port no one uses on this machine just now.
  platform::net::udp_socket probe;
  ASSERT_TRUE(probe.open() && probe.bind({0x7F000005u, 0}));
  const uint16_t port = probe.local().port;
  probe.close();
  Run("dialog 1 select 1005 0\n"
      "dialog 1 select 1001 0\n"
      "dialog 1 check 1009 1\n"
      "dialog 1 set 1002 127.0.0.5\n"
      "dialog 1 set 1003 " + std::to_string(port) + "\n"
      "dialog 1 press 1004\n"
      "probe\n");
  ASSERT_EQ(probes_.size(), 1u);
  EXPECT_EQ(probes_[0].cells[0][1], "127.0.0.5");
  EXPECT_EQ(probes_[0].cells[0][2], std::to_string(port));
  EXPECT_EQ(probes_[0].cells[0][3], "Yes");
  const corvo_logger::network net = unit->logger().net();
  ASSERT_EQ(net.ip, 0x7F000005u);
  ASSERT_EQ(net.port, port);
  ASSERT_TRUE(net.ethernet);

  // The same logger on the network at what it holds now.
  sim::net::corvo_ethernet::options where;
  where.ip = net.ip;
  where.port = net.port;
  sim::net::corvo_ethernet on_network(unit->shared_logger(), where);
  ASSERT_TRUE(on_network.start());
  platform::dynlib::library* lib = platform::dynlib::load("UsbCorvo.dll").lib;
  ASSERT_NE(lib, nullptr);
  auto open_via_ip = platform::dynlib::bind<uint32_t (*)(int16_t*, char*, char*)>(lib, "UsbCorvoOpenUnitViaIp");
  auto info = platform::dynlib::bind<ethernet::get_unit_info_fn>(lib, "UsbCorvoGetUnitInfo");
  auto close = platform::dynlib::bind<ethernet::close_unit_fn>(lib, "UsbCorvoCloseUnit");
  ASSERT_TRUE(open_via_ip && info && close);
  std::string at = "127.0.0.5:" + std::to_string(port);
  int16_t h = 0;
  EXPECT_EQ(open_via_ip(&h, nullptr, at.data()), 0u);
  ASSERT_GT(h, 0);
  char serial[32] = {};
  int16_t required = 0;
  EXPECT_EQ(info(h, serial, sizeof serial, &required, ethernet::line_serial), 0u);
  EXPECT_STREQ(serial, "CV111/222");
  EXPECT_TRUE(on_network.locked());
  close(h);
  on_network.stop();
  platform::dynlib::free(lib);
}

}  // namespace
