// The USB Corvo and Wolde bindings through the real UsbCorvo and Wolde
// drivers against simulated loggers, one on the simulated bus and one on
// loopback UDP: units found on both sides, opened into rows, readings
// checked against each logger's signal, a unit lost and found again, an
// offline row attached when its unit comes, the settings sections saved,
// loaded and loaded from damaged files, the driver's Ethernet text parsed,
// and the converter details dialog listing and adding Ethernet units.
#include "app/bindings/enumerated/corvo_logger.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app/bindings/classic/corvo_channels.h"
#include "app/bindings/enumerated/orrin_test_util.h"
#include "app/core/convdialogs.h"
#include "app/core/convlist.h"
#include "app/core/datafile_test_util.h"
#include "app/core/devices.h"
#include "app/core/lang.h"
#include "app/core/params.h"
#include "app/core/prefs.h"
#include "app/core/profile_helpers.h"
#include "platform/net/net.h"
#include "platform/testing/script.h"
#include "platform/ui/dialog.h"
#include "platform/ui/ui.h"
#include "platform/ui/ui_driver.h"
#include "sim/net/corvo_ethernet.h"
#include "sim/usb/corvo_unit.h"

namespace {

namespace pn = platform::net;
namespace ui = platform::ui;
namespace cl = corvo_logger;
using datafile_testing::file_text;
using enumerated_testing::reading;
using enumerated_testing::run_until;
using sim::net::corvo_ethernet;
using sim::usb::corvo_logger;
using sim::usb::corvo_unit;
using sim::usb::logger_kind;

struct model_case {
  const char* name;
  const cl::logger_model* model;
  logger_kind kind;
  int usb_type, ethernet_type;
  const char* usb_name;  // the variants' display names
  const char* ethernet_name;
  int data_type;         // the channels' data type in the tests
  // What channel c (from 1) of a logger at its default level stores on that data type.
  double per_channel;
};
const model_case corvo_case{"UsbCorvo", &cl::corvo_model, logger_kind::corvo, 27, 28, "USB Corvo", "USB Corvo Ethernet",
                            3, 100.0};  // 100 ohms x c on the 100-ohm calibration
const model_case wolde_case{"Wolde", &cl::wolde_model, logger_kind::wolde, 30, 31, "Wolde", "Wolde Ethernet",
                            1, 100.0};  // 0.1 V x c: 100000 x c microvolts, stored as thousandths

void PrintTo(const model_case& m, std::ostream* os) { *os << m.name; }

class LoggerBinding : public enumerated_testing::UnitTest, public ::testing::WithParamInterface<model_case> {
 protected:
  void SetUp() override {
    UnitTest::SetUp();
    // Discovery's fixed port and broadcast on loopback from the start.
    pn::map_local_port(23, {pn::loopback_ip, 0});
    pn::add_destination({pn::broadcast_ip, 23}, {pn::loopback_ip, 9});
    pn::remove_destination({pn::broadcast_ip, 23}, {pn::loopback_ip, 9});
    converter_count = 2;
    sampling.mode = 1;
    prefs.fahrenheit = false;
  }
  void TearDown() override {
    for (int r = 0; r < converter_rows; ++r) device_close(r);
    device_drop_all_units();
    for (auto& e : ethernet_) e->stop();
    pn::clear_port_map();
    UnitTest::TearDown();
  }
  const model_case& c() const { return GetParam(); }
  enumerated::binding& frame() const { return cl::binding_of(*c().model); }
  cl::logger_settings* record(int row) const { return cl::record_of(*c().model, row); }
  bool corvo() const { return c().usb_type == 27; }
  void request(int row) const { corvo() ? usbcorvo_device_request(row) : wolde_device_request(row); }

  corvo_logger::options options(const std::string& serial) const {
    corvo_logger::options o;
    o.kind = c().kind;
    o.serial = serial;
    return o;
  }
  std::shared_ptr<corvo_unit> attach_usb(const std::string& serial) {
    auto m = std::make_shared<corvo_unit>(options(serial));
    usb_.push_back({m, corvo_unit::attach(*bus_, m)});
    return m;
  }
  void detach_usb(const std::shared_ptr<corvo_unit>& m) {
    for (auto it = usb_.begin(); it != usb_.end(); ++it)
      if (it->model == m) {
        bus_->detach(it->unit);
        usb_.erase(it);
        return;
      }
  }
  std::shared_ptr<corvo_ethernet> start_ethernet(const std::string& serial) {
    auto e = std::make_shared<corvo_ethernet>(std::make_shared<corvo_logger>(options(serial)));
    EXPECT_TRUE(e->start());
    ethernet_.push_back(e);
    return e;
  }

  // The USB unit with the serial opened into the row.
  bool open_usb(int row, const std::string& serial) {
    const int n = device_count_units(c().usb_type);
    char text[80];
    for (int i = 0; i < n; ++i)
      if (device_unit_serial(c().usb_type, i, text, sizeof text) && serial == text)
        return device_open_unit(c().usb_type, i, row, 0) == 1;
    return false;
  }
  // The listed Ethernet unit with the serial opened into the row.
  bool open_ethernet(int row, const std::string& serial) {
    ethernet_unit_list list;
    EXPECT_EQ(device_list_ethernet(c().ethernet_type, &list), 1);
    for (size_t i = 0; i < list.size(); ++i)
      if (serial == list[i].serial) return device_open_ethernet(c().ethernet_type, int(i), row, 0) == 1;
    return false;
  }
  // Channel `ch` (from 0) of the row on the test's data type, feeding a new parameter.
  int use_channel(int row, int ch) {
    cl::logger_settings* s = record(row);
    EXPECT_NE(s, nullptr);
    if (!s) return 0;
    corvo_channel& k = s->channel[ch];
    k.data_type = c().data_type;
    k.wires = 2;
    const std::string name = std::string("R") + std::to_string(row) + "C" + std::to_string(ch + 1);
    k.param_no = define(name.c_str(), "x", 3);
    s->changed = 1;
    return k.param_no;
  }
  // Requests until the parameter reads near the value.
  bool reads(int row, int param, double value) {
    return run_until([&] { request(row); },
                     [&] { return std::fabs(reading(param) - value) < value * 1e-3; }, 15000);
  }

  struct plugged {
    std::shared_ptr<corvo_unit> model;
    std::shared_ptr<sim::usb::unit> unit;
  };
  std::vector<plugged> usb_;
  std::vector<std::shared_ptr<corvo_ethernet>> ethernet_;
};

TEST_P(LoggerBinding, UsbAndEthernetUnitsAreFoundOpenedAndReadTheirLoggersSignal) {
  attach_usb("USB111/01");
  auto e = start_ethernet("NET222/02");
  // Both sides are listed: the USB unit by the count, the Ethernet one by the listing.
  ASSERT_EQ(device_count_units(c().usb_type), 1);
  char text[256] = {};
  ASSERT_EQ(device_unit_serial(c().usb_type, 0, text, sizeof text), 1);
  EXPECT_STREQ(text, "USB111/01");
  EXPECT_EQ(device_unit_variant(c().usb_type, 0, text, sizeof text), cl::variant_usb);
  EXPECT_STREQ(text, c().usb_name);
  ethernet_unit_list list;
  ASSERT_EQ(device_list_ethernet(c().ethernet_type, &list), 1);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_STREQ(list[0].serial, "NET222/02");
  EXPECT_STREQ(list[0].ip_text, "127.0.0.1");
  EXPECT_EQ(list[0].listening_port, e->address().port);
  EXPECT_EQ(list[0].kind, cl::variant_ethernet);
  char name[256] = {};
  EXPECT_EQ(device_variant_name(c().ethernet_type, list[0].kind, name, sizeof name), 1);
  EXPECT_STREQ(name, c().ethernet_name);

  ASSERT_EQ(device_open_unit(c().usb_type, 0, 0, 0), 1);
  ASSERT_EQ(device_open_ethernet(c().ethernet_type, 0, 1, 0), 1);
  device_keep_units(c().usb_type, 1);
  const converter_row& usb = converter_table[0];
  const converter_row& net = converter_table[1];
  EXPECT_EQ(usb.type_code, c().usb_type);
  EXPECT_EQ(usb.variant, cl::variant_usb);
  EXPECT_EQ(net.type_code, c().ethernet_type);
  EXPECT_EQ(net.variant, cl::variant_ethernet);
  EXPECT_STREQ(net.serial, "NET222/02");
  EXPECT_STREQ(net.ip_text, "127.0.0.1");
  EXPECT_EQ(net.listening_port, e->address().port);
  EXPECT_GE(net.port, 0x6000);
  ASSERT_EQ(frame().units().size(), 2u);
  for (const enumerated_unit& u : frame().units()) EXPECT_EQ(u.in_use, 1);
  // The status dialog's lines: the variant's text, the serial.
  const std::string info = frame().unit_info_text(int16_t(net.port));
  EXPECT_NE(info.find(corvo() ? "CORVO (Ethernet)" : "Wolde (Ethernet)"), std::string::npos) << info;
  EXPECT_NE(info.find("NET222/02"), std::string::npos) << info;
  EXPECT_EQ(platform::testing::with_script("dialog 2064 press 1\n",
                                           [&] { return corvo() ? usbcorvo_device_unit_info(nullptr, 0, 0) : wolde_device_unit_info(nullptr, 0, 0); }),
            1);

  const int p1 = use_channel(0, 0), p2 = use_channel(0, 1), p3 = use_channel(1, 2);
  EXPECT_TRUE(reads(0, p1, c().per_channel)) << reading(p1);
  EXPECT_TRUE(reads(0, p2, 2 * c().per_channel)) << reading(p2);
  EXPECT_TRUE(reads(1, p3, 3 * c().per_channel)) << reading(p3);
  EXPECT_EQ(usb.link_state, link_normal);
  EXPECT_EQ(net.link_state, link_normal);
}

TEST_P(LoggerBinding, AUnitLostMidRecordingIsFoundAgainByItsSerial) {
  auto m = attach_usb("LOST1/01");
  ASSERT_TRUE(open_usb(0, "LOST1/01"));
  device_keep_units(c().usb_type, 1);
  const int p = use_channel(0, 0);
  ASSERT_TRUE(reads(0, p, c().per_channel));
  detach_usb(m);
  // The driver's transport sees the unit gone when its next packet does not come.
  ASSERT_TRUE(run_until([&] { request(0); }, [&] { return converter_table[0].link_state == link_lost; }, 30000))
      << "still reading " << reading(p);
  EXPECT_FLOAT_EQ(reading(p), READING_INVALID);
  // The core disconnects the row; the lost row then reads disconnected.
  device_disconnect(0);
  EXPECT_EQ(converter_table[0].link_state, link_closed);
  request(0);
  EXPECT_FLOAT_EQ(reading(p), READING_DISCONNECTED);
  reconnect_procedure proc = converter_table[0].reconnect_proc;
  ASSERT_NE(proc, nullptr);
  EXPECT_EQ(proc(converter_table, 0, nullptr, -1), 0);  // not back yet
  m = attach_usb("LOST1/01");
  // Another model's arriving product does not start an attempt.
  EXPECT_EQ(proc(converter_table, 0, nullptr, c().usb_type == 27 ? 0x1015 : 0x1011), 0);
  ASSERT_EQ(proc(converter_table, 0, nullptr, c().usb_type == 27 ? 0x1011 : 0x1015), 1);
  converter_table[0].link_state = link_normal;
  EXPECT_EQ(frame().units().size(), 1u);
  EXPECT_EQ(frame().units()[0].handle, uint16_t(converter_table[0].port));
  EXPECT_TRUE(reads(0, p, c().per_channel)) << reading(p);
}

TEST_P(LoggerBinding, AnOfflineRowKeepsTheUnitItsReconnectionOpens) {
  // As the loader makes it for a saved Ethernet unit that did not answer.
  converter_row& r = converter_table[0];
  r.type_code = c().ethernet_type;
  r.is_open = 1;
  r.variant = cl::variant_ethernet;
  std::strcpy(r.serial, "LATE1/01");
  std::strcpy(r.ip_text, "127.0.0.1");
  r.settings = c().usb_type == 27 ? usbcorvo_device_create_offline(0) : wolde_device_create_offline(0);
  r.reconnect_proc = c().usb_type == 27 ? usbcorvo_device_reconnect : wolde_device_reconnect;
  r.link_state = link_offline;
  const int p = use_channel(0, 1);
  request(0);
  EXPECT_FLOAT_EQ(reading(p), READING_DISCONNECTED);
  auto e = start_ethernet("LATE1/01");
  r.listening_port = e->address().port;
  ASSERT_EQ(r.reconnect_proc(converter_table, 0, nullptr, -1), 1);
  r.link_state = link_normal;
  // The handle is kept in a unit-list entry of the row, never closed.
  ASSERT_EQ(frame().units().size(), 1u);
  EXPECT_EQ(frame().units()[0].row, 0);
  EXPECT_EQ(frame().units()[0].in_use, 1);
  EXPECT_EQ(frame().units()[0].handle, uint16_t(r.port));
  EXPECT_TRUE(reads(0, p, 2 * c().per_channel)) << reading(p);
}

TEST_P(LoggerBinding, SettingsSavedAndLoadedGiveTheSameRows) {
  attach_usb("SET1/01");
  ASSERT_TRUE(open_usb(0, "SET1/01"));
  cl::logger_settings* s = record(0);
  ASSERT_NE(s, nullptr);
  s->sixty_hertz = 1;
  use_channel(0, 0);
  s->channel[0].wires = 3;
  s->channel[0].filter_enable = c().usb_type == 27 ? 1 : 0;
  use_channel(0, 2);
  const cl::logger_settings before = *s;
  converter_count = 1;
  device_save_settings();
  const std::string text = file_text(working_settings_file);
  EXPECT_NE(text.find("[Unit 1]\r\nSixtyHertz=Yes"), std::string::npos) << text;
  EXPECT_EQ(text.find("[Unit 1 Channel 2]"), std::string::npos) << text;  // unused: no section
  EXPECT_EQ(text.find("FilterEnable") != std::string::npos, c().usb_type == 27) << text;
  for (int ch = 0; ch < 3; ++ch) s->channel[ch] = {0, 0, 0, 2};
  s->sixty_hertz = 0;
  device_load_settings(1);
  s = record(0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(converter_table[0].link_state, link_normal);
  EXPECT_EQ(s->sixty_hertz, 1);
  for (int ch = 0; ch < 3; ++ch) {
    EXPECT_EQ(s->channel[ch].data_type, before.channel[ch].data_type) << ch;
    EXPECT_EQ(s->channel[ch].param_no, before.channel[ch].param_no) << ch;
    EXPECT_EQ(s->channel[ch].filter_enable, before.channel[ch].filter_enable) << ch;
    if (before.channel[ch].data_type) {
      EXPECT_EQ(s->channel[ch].wires, before.channel[ch].wires) << ch;
    }
  }
  EXPECT_EQ(s->changed, 1);
}

TEST_P(LoggerBinding, DamagedSectionsLoadClampedOrOff) {
  attach_usb("BAD1/01");
  const std::string type = std::to_string(c().usb_type == 27 ? 1104 : 105);
  const std::string damaged("[General]\r\nNoOfConverters=1\r\n[Converter 1]\r\nType=" + type +
                  "\r\nSerial=BAD1/01\r\nVariant=104\r\n[Unit 1]\r\nSixtyHertz=Perhaps\r\n"
                  "[Unit 1 Channel 1]\r\nDataType=99\r\nParamNo=3\r\nNoOfWires=2\r\n"
                  "[Unit 1 Channel 2]\r\nDataType=1\r\nParamNo=9999\r\nNoOfWires=17\r\n"
                  "[Unit 1 Channel 3]\r\nDataType=-4\r\nParamNo=-1\r\nNoOfWires=-3\r\n"
                  "[Unit 1 Channel 4]\r\nDataType=abc\r\n");
  datafile_testing::write_bytes(working_settings_file, {damaged.begin(), damaged.end()});
  device_load_settings(1);
  cl::logger_settings* s = record(0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->sixty_hertz, 0);
  EXPECT_EQ(s->channel[0].data_type, 0);
  EXPECT_EQ(s->channel[0].param_no, 0);
  EXPECT_EQ(s->channel[1].data_type, 1);
  EXPECT_EQ(s->channel[1].param_no, 250);
  EXPECT_EQ(s->channel[1].wires, 4);
  EXPECT_EQ(s->channel[2].data_type, 0);
  EXPECT_EQ(s->channel[2].wires, 2);
  EXPECT_EQ(s->channel[3].data_type, 0);
  request(0);  // a pass over what was loaded sends it and reads it
}

TEST_P(LoggerBinding, TheChannelListAndChannelDialogEditARowsChannels) {
  attach_usb("DLG1/01");
  ASSERT_TRUE(open_usb(0, "DLG1/01"));
  // Channel 2 set up through the channel dialog, then the list confirmed
  // with 60 Hz; a picture of each dialog for a person to look at.
  const std::string dir = ::testing::TempDir() + "logger-dialogs-" + c().name + "/";
  std::filesystem::create_directories(dir);
  EXPECT_EQ(platform::testing::with_script(
                "dialog 2081 select 903 1\ndialog 2081 press 907\n"
                "dialog 2082 set 901 \"Oven\"\ndialog 2082 select 902 2\n"
                "snapshot 2082 " + dir + "2082.png\ndialog 2082 press 1\n"
                "dialog 2081 check 1902\nsnapshot 2081 " + dir + "2081.png\ndialog 2081 press 1\n",
                [&] { return corvo() ? usbcorvo_device_setup(nullptr, 0) : wolde_device_setup(nullptr, 0); }),
            1);
  EXPECT_TRUE(std::filesystem::exists(dir + "2081.png"));
  std::printf("dialog pictures in %s\n", dir.c_str());
  cl::logger_settings* s = record(0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->sixty_hertz, 1);
  EXPECT_EQ(s->channel[1].data_type, 2);
  ASSERT_NE(s->channel[1].param_no, 0);
  EXPECT_STREQ(param_name(s->channel[1].param_no), "Oven");
  EXPECT_EQ(s->channel[0].data_type, 0);
}

// The converter details dialog on the Ethernet type: the listed unit and
// the one added by its address and port, the second opened into a row.
TEST_P(LoggerBinding, TheDetailsDialogListsAndAddsEthernetUnits) {
  auto listed = start_ethernet("LIST1/01");
  // A unit on another loopback address is not in the broadcast's reach:
  // only adding it by address finds it.
  corvo_ethernet::options far;
  far.ip = 0x7F000002;
  far.map_discovery = false;
  auto added = std::make_shared<corvo_ethernet>(std::make_shared<corvo_logger>(options("ADD2/02")), far);
  ASSERT_TRUE(added->start());
  ethernet_.push_back(added);
  pn::map_local_port(added->address().port, {pn::loopback_ip, 0});
  converter_count = 0;
  sampling.multi_converter = true;
  const std::string dir = ::testing::TempDir() + "logger-dialogs-" + c().name + "/";
  std::filesystem::create_directories(dir);
  const std::string type = lang_text(converter_type_name(c().ethernet_type));
  const std::string port = std::to_string(added->address().port);
  const intptr_t result = platform::testing::with_script(
      "dialog 2007 select 901 \"" + type + "\"\n"
      "dialog 2007 set 256 127.0.0.2\ndialog 2007 set 257 " + port + "\ndialog 2007 press 925\n"
      "snapshot 2007 " + dir + "2007.png\n"
      "dialog 2007 select 330 1\ndialog 2007 press 1\n",
      [] { return lang_dialog_box_param(nullptr, converter_details_dlgproc, 2007, 1); });
  EXPECT_EQ(result, 1);
  const converter_row& r = converter_table[0];
  EXPECT_EQ(r.type_code, c().ethernet_type);
  EXPECT_STREQ(r.serial, "ADD2/02");
  EXPECT_STREQ(r.ip_text, "127.0.0.2");
  EXPECT_EQ(r.listening_port, added->address().port);
  EXPECT_EQ(converter_count, 1);
  EXPECT_TRUE(added->locked());
  EXPECT_FALSE(listed->locked());
}

INSTANTIATE_TEST_SUITE_P(Models, LoggerBinding, ::testing::Values(corvo_case, wolde_case),
                         [](const auto& info) { return std::string(info.param.name); });

// The Corvo conversions by data type, and the Wolde one for every type.
TEST(LoggerValues, EachDataTypeStoresItsUnitsValue) {
  struct value_case {
    const cl::logger_model* model;
    bool fahrenheit;
    int data_type;
    int32_t reading;
    double stored;
  };
  const value_case cases[] = {
      {&cl::corvo_model, false, 1, 25000, 25.0},       {&cl::corvo_model, true, 1, 25000, 77.0},
      {&cl::corvo_model, false, 2, -12500, -12.5},     {&cl::corvo_model, false, 3, 100000000, 100.0},
      {&cl::corvo_model, false, 4, 5000000, 5.0},      {&cl::corvo_model, false, 5, 50000000, 50.0},
      {&cl::corvo_model, false, 6, 250000000, 2.5},    {&cl::corvo_model, false, 8, 100000000, 1.0},
      {&cl::wolde_model, false, 1, 12345, 12.345},     {&cl::wolde_model, true, 4, 12345, 12.345},
  };
  for (const value_case& v : cases) {
    prefs.fahrenheit = v.fahrenheit;
    EXPECT_NEAR(cl::stored_value(*v.model, v.data_type, v.reading), v.stored, 1e-9) << v.data_type;
  }
  prefs.fahrenheit = false;
}

// The driver's Ethernet text, entry by entry: every listing ends, an entry
// that does not parse is skipped to the next comma.
TEST(EthernetEntries, EachEntryParsesOrIsSkippedToTheNextComma) {
  struct entry_case {
    const char* text;
    std::vector<std::string> found;  // "serial ip port" of each record
  };
  const entry_case cases[] = {
      {"", {}},
      {"IP:AB123[192.168.1.7:1234:Locked],IP:CD4[10.0.0.1:80:]", {"AB123 192.168.1.7 1234", "CD4 10.0.0.1 80"}},
      {"IP:ABCDEFGHIJ[127.0.0.1:5000:]", {"ABCDEFGHIJ 127.0.0.1 5000"}},       // ten characters fit
      {"IP:ABCDEFGHIJK[127.0.0.1:5000:],IP:OK[1.2.3.4:9:]", {"OK 1.2.3.4 9"}},  // eleven do not
      {"USB:U1,IP:E1[1.2.3.4:5:]", {"E1 1.2.3.4 5"}},
      {"IP:NOBRACKET,IP:E2[1.2.3.4:6:]", {"E2 1.2.3.4 6"}},
      {"IP:NOCOLON[1.2.3.4],IP:E3[1.2.3.4:7]", {"E3 1.2.3.4 7"}},
      {"IP:BIG[1.2.3.4:70000:],IP:ZERO[1.2.3.4:0:],IP:E4[1.2.3.4:65535:]", {"E4 1.2.3.4 65535"}},
      {"IP:LONGIP[1234567890.1234567:5:]", {}},
      {"IP:OPEN[1.2.3.4:5", {}},
      {",,,", {}},
  };
  for (const entry_case& ec : cases) {
    const std::string text = ec.text;
    std::vector<std::string> found;
    int steps = 0;
    for (size_t pos = 0; pos != std::string::npos && steps < 100; ++steps) {
      ethernet_unit u;
      bool ok = false;
      pos = cl::parse_ethernet_entry(text, pos, u, ok);
      if (ok) {
        EXPECT_EQ(u.kind, 105);
        found.push_back(std::string(u.serial) + " " + u.ip_text + " " + std::to_string(u.listening_port));
      }
    }
    EXPECT_LT(steps, 100) << text;
    EXPECT_EQ(found, ec.found) << text;
  }
}

}  // namespace
