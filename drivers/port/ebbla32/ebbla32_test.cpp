// ebbla32 through its exports, loaded with dlopen from a folder of its own
// (so that each test has a fresh driver and its own scale files), against
// the Ebbla's register model on LPT1 (on a stepped counter of 100 counts a
// conversion at 1 MHz) and behind the adapter on the simulated bus. Every
// test expects the model to have heard nothing it could not make sense of.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "drivers/port/common/parallel_test_support.h"
#include "platform/dynlib/dynlib.h"
#include "platform/sysinfo/sysinfo.h"
#include "platform/testing/fast_clock.h"
#include "platform/testing/temp_folder.h"
#include "platform/trace/trace.h"
#include "platform/ui/ui.h"
#include "sim/parallel/sim_parallel.h"
#include "sim/parallel/families/ebbla.h"
#include "sim/usb/parport_adapter.h"
#include "sim/usb/parport_families.h"

namespace {

namespace sp = sim::parallel;
namespace fs = std::filesystem;
namespace ids = sim::usb::ppadapter_ids;

template <class F>
F bound(platform::dynlib::library* lib, const char* name) {
  auto f = platform::dynlib::bind<F>(lib, name);
  if (!f) throw std::runtime_error(std::string("missing export ") + name);
  return f;
}

struct ebbla_api {
  platform::dynlib::library* lib;
  explicit ebbla_api(platform::dynlib::library* l) : lib(l) {}
  template <class T>
  using fn = T;
#define BIND(name, ...) fn<__VA_ARGS__> name = bound<fn<__VA_ARGS__>>(lib, "ebbla_" #name)
  BIND(get_driver_version, uint16_t (*)());
  BIND(open_unit, int16_t (*)(int16_t));
  BIND(close_unit, int16_t (*)(int16_t));
  BIND(set_unit, int16_t (*)(int16_t));
  BIND(get_unit_info, int16_t (*)(char*, int16_t, int16_t, int16_t));
  BIND(apply_fix, int16_t (*)(int16_t, int16_t));
  BIND(set_scaling, int16_t (*)(int16_t, int16_t));
  BIND(get_scalings, int16_t (*)(int16_t*, int16_t));
  BIND(get_channel_text, int16_t (*)(char*, int16_t, int16_t));
  BIND(get_channel_info, int16_t (*)(int16_t*, int16_t*, int16_t*, int16_t*, uint16_t*, int16_t));
  BIND(set_do, void (*)(int16_t));
  BIND(set_led, void (*)(int16_t));
  BIND(get_value, int16_t (*)(int16_t));
  BIND(get_value_and_time, void (*)(int16_t, int32_t*, int16_t*));
  BIND(labview_single, int16_t (*)(float*, int16_t, int16_t));
  BIND(set_trigger, void (*)(int16_t, int16_t, int16_t, int16_t, int16_t, int16_t, int16_t));
  BIND(set_interval, uint32_t (*)(uint32_t, uint32_t, const int16_t*, int16_t));
  BIND(run, void (*)(uint32_t, int16_t));
  BIND(ready, int16_t (*)());
  BIND(stop, void (*)());
  BIND(is_streaming, int16_t (*)());
  BIND(get_values, uint32_t (*)(int16_t*, uint32_t));
  BIND(get_times_and_values, uint32_t (*)(int32_t*, int16_t*, uint32_t));
#undef BIND
};

class Ebbla : public parallel_test::fixture {
 protected:
  void SetUp() override {
    fixture::SetUp();
    lpt1()->set_frequency(1000000);
    lpt1()->set_counter(sp::counter_mode::stepped, 0, 100, 0);  // 100 us a conversion
    ebbla_ = std::make_shared<sp::ebbla_unit>();
    plug(ebbla_);
  }
  void TearDown() override {
    EXPECT_TRUE(ebbla_->complaints().empty()) << ebbla_->complaints().front();
    fixture::TearDown();
    api_.reset();
    if (lib_) platform::dynlib::free(lib_);
    platform::sysinfo::set_version({});
  }
  void close_all() override {
    if (!api_) return;
    for (int16_t p : {1, 2, 3}) api().close_unit(p);
    for (int16_t p = 101; p <= 110; ++p) api().close_unit(p);
  }
  // Puts a scale file beside the driver (before it is loaded).
  void scale_file(const std::string& name, const std::string& text) {
    std::ofstream(fs::path(folder_.path()) / name, std::ios::binary) << text;
  }
  ebbla_api& api() {
    if (!api_) {
      const fs::path copy = fs::path(folder_.path()) / "ebbla32.so";
      fs::copy_file(fs::path(TARVEL_BIN_DIR) / "ebbla32.so", copy, fs::copy_options::overwrite_existing);
      const auto r = platform::dynlib::load(copy.string());
      if (!r.lib) throw std::runtime_error("ebbla32.so does not load: " + r.detail);
      lib_ = r.lib;
      api_ = std::make_unique<ebbla_api>(lib_);
    }
    return *api_;
  }
  std::string info(int line, int port = 1, int length = 80) {
    char text[80] = "unchanged";
    api().get_unit_info(text, int16_t(length), int16_t(line), int16_t(port));
    return text;
  }
  std::string channel_text(int channel, int kind) {
    char text[32] = "unchanged";
    api().get_channel_text(text, int16_t(channel), int16_t(kind));
    return text;
  }
  std::vector<int16_t> scalings(int channel) {
    int16_t numbers[100];
    const int n = api().get_scalings(numbers, int16_t(channel));
    return std::vector<int16_t>(numbers, numbers + n);
  }
  // A sensor plugged into a socket, and the five identifications that
  // fill its history.
  void plug_sensor(int socket, int32_t kilohms) {
    ebbla_->plug_sensor(socket, kilohms);
    for (int i = 0; i < 5; ++i) scalings(socket + 7);
  }

  platform::testing::temp_folder folder_{"tarvel-ebbla"};
  std::shared_ptr<sp::ebbla_unit> ebbla_;
  platform::dynlib::library* lib_ = nullptr;
  std::unique_ptr<ebbla_api> api_;
};

TEST_F(Ebbla, VersionAndVersionRecord) {
  EXPECT_EQ(api().get_driver_version(), 0x308);
  const auto v = platform::dynlib::file_version(api().lib);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, (std::array<uint16_t, 4>{3, 8, 0, 0}));
}

TEST_F(Ebbla, TheReferenceReadingFindsTheUnit) {
  struct {
    uint16_t reference;
    bool found;
  } cases[] = {{2038, true}, {2056, true}, {2047, true}, {2037, false}, {2057, false}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    ebbla_->set_level(12, c.reference);
    EXPECT_EQ(api().open_unit(1), c.found ? 1 : 0);
    EXPECT_EQ(info(1), c.found ? "Ebbla on LPT1" : "Ebbla not found on LPT1");
    api().close_unit(1);
    EXPECT_EQ(info(1), c.found ? "Port not opened" : "Ebbla not found on LPT1");
  }
}

TEST_F(Ebbla, OpenFailuresAndTheirLines) {
  EXPECT_EQ(api().open_unit(2), 0);  // LPT2 has no base address
  EXPECT_EQ(info(1, 2), "LPT2 not found");
  for (int port : {0, 4, 100, 111}) {
    EXPECT_EQ(api().open_unit(int16_t(port)), 0) << port;
    EXPECT_EQ(info(0, port), "Invalid port") << port;
  }
  board_->set_driver_missing(true);
  EXPECT_EQ(api().open_unit(1), 0);
  EXPECT_EQ(info(1), "vesk.sys not found");
  board_->set_driver_missing(false);
  // The older family's port driver without an I/O base.
  platform::sysinfo::set_version({false, 4, 0});
  board_->set_vxd(true, 0);
  EXPECT_EQ(api().open_unit(1), 0);
  EXPECT_EQ(info(1), "Unknown error");
  EXPECT_EQ(api().set_unit(1), 0);
  EXPECT_EQ(api().get_value(3), 0);  // no current unit
}

// The older Windows family: the VxD's conversion port and counter.
TEST_F(Ebbla, TheOlderFamilysPath) {
  platform::sysinfo::set_version({false, 4, 0});
  ebbla_->set_level(3, 2047);
  ASSERT_EQ(api().open_unit(1), 1);
  EXPECT_EQ(info(2), "vesk.vxd V1.2");
  EXPECT_EQ(api().get_value(3), 2499);
  api().set_do(1);
  EXPECT_TRUE(ebbla_->digital_output());
  std::vector<int32_t> times(10);
  std::vector<int16_t> values(10);
  const int16_t three[] = {3};
  api().set_trigger(0, 0, 0, 3, 0, 0, 0);
  EXPECT_GT(api().set_interval(20000, 10, three, 1), 0u);
  EXPECT_GT(api().get_times_and_values(times.data(), values.data(), 10), 0u);
  EXPECT_EQ(values[9], 2499);
  api().close_unit(1);
  EXPECT_EQ(info(1), "Port not opened");
}

TEST_F(Ebbla, EveryInformationLine) {
  EXPECT_EQ(info(0), "Ebbla Driver V3.8");
  EXPECT_EQ(info(1), "Port not opened");
  ASSERT_EQ(api().open_unit(1), 1);
  EXPECT_EQ(info(0), "Ebbla Driver V3.8");
  EXPECT_EQ(info(1), "Ebbla on LPT1");
  EXPECT_EQ(info(2), "vesk.sys V1.2");
  // Five collections of 100 samples at 100 us a conversion: the block
  // triggers on its third sample and takes 100 more, 103 conversions.
  EXPECT_EQ(info(3), "9708 samples/sec");
  EXPECT_EQ(info(4), "");
  EXPECT_EQ(info(0, 101), "EBBLA USB Driver V3.8");
  EXPECT_EQ(info(1, 101), "USB-QL1 not opened");
  // Every line is cut to the caller's length.
  EXPECT_EQ(info(0, 1, 5), "Ebbl");
  EXPECT_EQ(info(3, 1, 3), "97");
  EXPECT_EQ(info(1, 1, 1), "");
  // the length of the text
  char text[80];
  EXPECT_EQ(api().get_unit_info(text, 80, 0, 1), 17);
  EXPECT_EQ(api().get_unit_info(text, 4, 0, 1), 3);
}

TEST_F(Ebbla, SensorsOnEverySocket) {
  ASSERT_EQ(api().open_unit(1), 1);
  const std::vector<int16_t> fixed[] = {{}, {904}, {903}, {902}, {901}, {905}, {906}, {907}};
  for (int c = 1; c <= 7; ++c) EXPECT_EQ(scalings(c), fixed[c]) << c;
  EXPECT_EQ(channel_text(10, 0), "Detect 1");
  int16_t places = -1;
  EXPECT_EQ(api().get_channel_info(nullptr, nullptr, &places, nullptr, nullptr, 10), 1);  // 909 Detect
  // External sockets by their identification resistors (five
  // identifications fill the history that gives the median).
  struct {
    int32_t kilohms;
    std::vector<int16_t> offered;
    const char* name;
  } sockets[] = {
      {330, {908}, "Temperature"}, {150, {910}, "Humidity"}, {120, {911}, "Reed switch"},
      {82, {914, 915}, "D02 %"},   {91, {913}, "Oxygen"},     {sp::ebbla_unit::nothing_plugged, {}, ""},
      {33, {}, ""},  // no record for this sensor
      {700, {907}, "Light"},  // nearer 1000 than any resistor: the Light scaling's code
  };
  for (int socket : {8, 9}) {
    for (const auto& s : sockets) {
      SCOPED_TRACE(std::to_string(socket) + " " + std::to_string(s.kilohms));
      plug_sensor(socket - 7, s.kilohms);
      EXPECT_EQ(scalings(socket), s.offered);
      EXPECT_EQ(channel_text(socket, 2), s.name);
    }
  }
}

TEST_F(Ebbla, ScalingsAreChosenOnlyForTheirSensor) {
  ASSERT_EQ(api().open_unit(1), 1);
  plug_sensor(1, 82);
  EXPECT_EQ(api().set_scaling(8, 915), 1);
  EXPECT_EQ(channel_text(8, 2), "DO2 mg/l");
  EXPECT_EQ(api().set_scaling(8, 906), 0);  // not this sensor's
  EXPECT_EQ(api().set_scaling(8, 999), 0);
  EXPECT_EQ(api().set_scaling(10, 909), 0);  // not a channel that takes a choice
  EXPECT_EQ(channel_text(8, 2), "DO2 mg/l");
  plug_sensor(1, sp::ebbla_unit::nothing_plugged);
  EXPECT_EQ(api().set_scaling(8, 915), 0);
  EXPECT_EQ(channel_text(8, 2), "");
  int16_t mn = -1, mx = -1, pl = -1, dv = -1;
  uint16_t fast = 9;
  EXPECT_EQ(api().get_channel_info(&mn, &mx, &pl, &dv, &fast, 8), 0);
  EXPECT_EQ(std::vector<int>({mn, mx, pl, dv, fast}), std::vector<int>({0, 100, 0, 1, 0}));
  EXPECT_EQ(api().get_channel_info(&mn, &mx, &pl, &dv, &fast, 12), 0);  // outside the table
  EXPECT_EQ(api().get_channel_text(nullptr, 1, 0), 0);
  EXPECT_EQ(channel_text(12, 0), "unchanged");
}

TEST_F(Ebbla, ChannelTextsAndTemperatureUnits) {
  ASSERT_EQ(api().open_unit(1), 1);
  EXPECT_EQ(channel_text(6, 0), "Temperature");
  EXPECT_EQ(channel_text(6, 1), "Temp");
  EXPECT_EQ(channel_text(6, 3), "Temp");
  EXPECT_EQ(channel_text(6, 4), "\xB0" "C");
  EXPECT_EQ(channel_text(6, 5), "unchanged");
  int16_t mn, mx, pl, dv;
  uint16_t fast;
  struct {
    int16_t fix;
    const char* units;
    int16_t min, max, value;
  } units[] = {{1, "\xB0" "F", 0, 2500, 770}, {2, "K", 2000, 4000, 2981}, {0, "\xB0" "C", 0, 1000, 250},
               {-2, "\xB0" "F", 0, 2500, 770}};
  ebbla_->set_level(6, 2048);
  for (const auto& u : units) {
    EXPECT_EQ(api().apply_fix(0, u.fix), u.fix / 3);
    EXPECT_EQ(channel_text(6, 4), u.units);
    ASSERT_EQ(api().get_channel_info(&mn, &mx, &pl, &dv, &fast, 6), 1);
    EXPECT_EQ(mn, u.min);
    EXPECT_EQ(mx, u.max);
    EXPECT_EQ(dv, 10);
    EXPECT_EQ(api().get_value(6), u.value);
  }
  EXPECT_EQ(channel_text(3, 4), "mV");
}

TEST_F(Ebbla, SingleReadings) {
  EXPECT_EQ(api().get_value(3), 0);  // no unit
  ASSERT_EQ(api().open_unit(1), 1);
  ebbla_->set_level(3, 2047);
  const uint64_t before = ebbla_->conversions(3);
  EXPECT_EQ(api().get_value(3), 2499);  // (5000 x 2047 + 2047) / 4095
  EXPECT_EQ(ebbla_->conversions(3) - before, 2u);  // one made and discarded
  ebbla_->set_level(4, 2048);
  EXPECT_EQ(api().get_value(4), 100);
  // The detect channels read their socket's resistor in kilohms.
  ebbla_->plug_sensor(2, 150);
  EXPECT_EQ(api().get_value(11), 150);
  EXPECT_EQ(api().get_value(10), 10000);  // nothing in socket 1
  EXPECT_EQ(scalings(10), std::vector<int16_t>{});  // only channels 1 to 9 offer scalings
  EXPECT_EQ(api().get_value(12), -32768);  // outside the user channels
  EXPECT_EQ(api().get_value(0), -32768);
  // pH at the temperature of channel 6: 25.0 degrees there, 2048 raw is 7.00
  ebbla_->set_level(6, 2048);
  ebbla_->set_level(5, 2048);
  EXPECT_EQ(api().get_value(5), 700);
  // The pH is compensated by that temperature; a temperature channel
  // without a scaling (socket 1 empty) leaves the last temperature in place.
  ebbla_->set_level(5, 1000);
  const int16_t at25 = api().get_value(5);
  ebbla_->set_level(6, 3187);  // 0.0 degrees
  EXPECT_NE(api().get_value(5), at25);
  ebbla_->set_level(6, 2048);
  EXPECT_EQ(api().get_value(5), at25);
  api().apply_fix(1, 1);  // the temperature from channel 8
  EXPECT_EQ(api().get_value(5), at25);
  api().apply_fix(1, 0);
  int32_t time = -1;
  int16_t value = -1;
  ebbla_->set_level(3, 1234);
  api().get_value_and_time(3, &time, &value);
  EXPECT_EQ(value, 1234);  // raw
  EXPECT_GT(time, 0);
  float f = 0;
  api().close_unit(1);
  EXPECT_EQ(api().labview_single(&f, 1, 3), 1);  // opens, reads and closes
  EXPECT_FLOAT_EQ(f, 1507.0f);  // 1234 raw in millivolts
  EXPECT_EQ(info(1), "Port not opened");
  EXPECT_EQ(api().labview_single(&f, 14, 3), 0);
  EXPECT_EQ(api().labview_single(&f, 1, 10), 0);
  EXPECT_EQ(api().labview_single(&f, 4, 3), 0);
}

TEST_F(Ebbla, OutputsAndLed) {
  ASSERT_EQ(api().open_unit(1), 1);
  auto p = board_->port(1);
  auto writes = [&] {
    std::vector<std::pair<uint16_t, uint8_t>> w;
    for (const auto& r : p->log())
      if (r.address == 0x378 ? r.value >= 0xCE && r.value <= 0xCF : r.address == 0x37A && (r.value == 4 || r.value == 6))
        w.push_back({r.address, r.value});
    return w;
  };
  // The open switched the LED on.
  EXPECT_TRUE(ebbla_->led());
  EXPECT_FALSE(ebbla_->digital_output());
  ASSERT_FALSE(writes().empty());
  EXPECT_EQ(writes().front(), (std::pair<uint16_t, uint8_t>{0x37A, 4}));
  p->clear_log();
  api().set_do(1);
  api().set_led(0);
  api().set_do(0);
  api().set_led(5);
  EXPECT_EQ(writes(), (std::vector<std::pair<uint16_t, uint8_t>>{{0x378, 0xCF}, {0x37A, 6}, {0x378, 0xCE}, {0x37A, 4}}));
  api().set_do(1);
  api().set_led(0);
  EXPECT_TRUE(ebbla_->digital_output());
  EXPECT_FALSE(ebbla_->led());
  // The output byte goes with every conversion.
  uint8_t sent = 0xFF;
  p->on_converted([&](uint32_t, const uint8_t c[3], uint16_t) { sent = c[1]; });
  api().set_do(1);
  api().get_value(3);
  EXPECT_EQ(sent, 1);
  api().set_do(0);
  api().get_value(3);
  EXPECT_EQ(sent, 0);
}

// Blocks on channel 3 at 200 us a sample (two conversions of 100 us).
class EbblaBlocks : public Ebbla {
 protected:
  void SetUp() override {
    Ebbla::SetUp();
    ASSERT_EQ(api().open_unit(1), 1);
  }
  uint32_t block(int n, std::vector<int32_t>& times, std::vector<int16_t>& values, int channels = 1,
                 const int16_t* list = nullptr) {
    static const int16_t three[] = {3};
    times.assign(size_t(n), 0);
    values.assign(size_t(n) * channels, 0);
    EXPECT_EQ(api().set_interval(uint32_t(200 * n), uint32_t(n), list ? list : three, int16_t(channels)),
              uint32_t(200 * n));
    api().run(uint32_t(n), 0);
    EXPECT_EQ(api().ready(), 1);
    return api().get_times_and_values(times.data(), values.data(), uint32_t(n));
  }
};

// A millivolt value of channel 3 from its raw counts (the voltage scaling).
int16_t millivolts(int raw) { return int16_t((5000 * raw + 2047) / 4095); }

TEST_F(EbblaBlocks, AveragedSamplesAndTheirTimesByDelay) {
  struct {
    int16_t delay;
    int32_t first_time, last_time;
  } cases[] = {{0, 0, 1800}, {-100, -1800, 0}, {100, 2000, 3800}, {-50, -1000, 800}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delay);
    ebbla_->set_level(3, 2047);
    api().set_trigger(0, 0, 0, 3, 0, 0, c.delay);
    std::vector<int32_t> times;
    std::vector<int16_t> values;
    EXPECT_GT(block(10, times, values), 0u);
    EXPECT_EQ(times.front(), c.first_time);
    EXPECT_EQ(times.back(), c.last_time);
    for (size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], 200);
    for (int16_t v : values) EXPECT_EQ(v, 2499);
  }
  // On a ramp of one count a conversion, four conversions a sample: each
  // value is the mean of its sample's four readings (k + 1.5, truncated),
  // the last sample's being those of the channel's last four conversions.
  ebbla_->set_level(3, 1000);
  ebbla_->set_ramp(1);
  api().set_trigger(0, 0, 0, 3, 0, 0, 0);
  const int16_t three[] = {3};
  std::vector<int32_t> times(10);
  std::vector<int16_t> values(10);
  ASSERT_EQ(api().set_interval(4000, 10, three, 1), 4000u);
  const uint64_t before = ebbla_->conversions(3);
  EXPECT_GT(api().get_times_and_values(times.data(), values.data(), 10), 0u);
  const int last = int(ebbla_->conversions(3) - 1);  // the ramp's k of the last conversion
  (void)before;
  for (int j = 0; j < 10; ++j) EXPECT_EQ(values[size_t(9 - j)], millivolts(1000 + last - 3 - 4 * j + 1)) << j;
  EXPECT_EQ(times[1] - times[0], 400);
}

TEST_F(EbblaBlocks, ARisingTriggerAndTheAutoTrigger) {
  // A rising ramp of 10 counts a conversion crosses raw 2000 once.
  ebbla_->set_level(3, 1000);
  ebbla_->set_ramp(10);
  api().set_trigger(1, 0, 0, 3, 0, millivolts(2000), 0);  // at raw 2000, rising
  std::vector<int32_t> times;
  std::vector<int16_t> values;
  EXPECT_GT(block(10, times, values), 0u);
  EXPECT_EQ(times.front(), 0);
  // The trigger sample is the first above: its mean exceeds the threshold
  // by less than one sample's rise (two conversions of 10).
  EXPECT_GT(values.front(), millivolts(2000));
  EXPECT_LE(values.front(), millivolts(2020));
  for (size_t i = 1; i < values.size(); ++i) EXPECT_GT(values[i], values[i - 1]);
  // Never crossing: the auto trigger fires after its time.
  ebbla_->set_ramp(0);
  ebbla_->set_level(3, 1000);
  api().set_trigger(1, 1, 5, 3, 0, millivolts(2000), 0);
  EXPECT_GT(block(10, times, values), 0u);
  EXPECT_EQ(values.front(), 1221);
  // Never crossing, no auto trigger: the collection ends without a block.
  api().set_trigger(1, 0, 0, 3, 0, millivolts(2000), 0);
  times.assign(10, 77);
  EXPECT_EQ(api().get_times_and_values(times.data(), values.data(), 10), 0u);
  EXPECT_EQ(times.front(), 77);
}

TEST_F(EbblaBlocks, PhTriggersFallThrough) {
  // pH rises as the counts fall: direction 0 fires on falling counts. A
  // ramp from 3000 wraps past 4095 to the bottom once.
  ebbla_->set_level(6, 2048);
  ebbla_->set_level(5, 3000);
  ebbla_->set_ramp(50);
  api().set_trigger(1, 0, 0, 5, 0, 700, 0);
  static const int16_t five[] = {5};
  std::vector<int32_t> times(10);
  std::vector<int16_t> values(10);
  EXPECT_EQ(api().set_interval(2000, 10, five, 1), 2000u);
  EXPECT_GT(api().get_times_and_values(times.data(), values.data(), 10), 0u);
  EXPECT_GT(values.front(), 700);
  EXPECT_EQ(times.front(), 0);
}

TEST_F(EbblaBlocks, ManyChannelsAndTheListsLimits) {
  ebbla_->set_level(3, 2047);
  ebbla_->set_level(4, 2048);
  const int16_t two[] = {3, 4};
  std::vector<int32_t> times(10);
  std::vector<int16_t> values(20);
  api().set_trigger(0, 0, 0, 3, 0, 0, 0);
  EXPECT_EQ(api().set_interval(4000, 10, two, 2), 4000u);
  EXPECT_GT(api().get_times_and_values(times.data(), values.data(), 10), 0u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(values[size_t(2 * i)], 2499);
    EXPECT_EQ(values[size_t(2 * i + 1)], 100);
  }
  // A trigger channel outside the list is converted too: its samples are
  // longer at the shortest interval.
  api().set_trigger(1, 1, 1, 5, 0, 700, 0);
  EXPECT_EQ(api().set_interval(1, 10, two, 2), 3u * 10u * 103u);
  // Twelve channels: the first nine are taken.
  api().set_trigger(0, 0, 0, 3, 0, 0, 0);
  const int16_t twelve[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 1};
  EXPECT_EQ(api().set_interval(1, 10, twelve, 12), 9u * 10u * 103u);
  const int16_t bad[] = {3, 12};
  EXPECT_EQ(api().set_interval(4000, 10, bad, 2), 0u);
  EXPECT_EQ(api().set_interval(4000, 0, two, 2), 0u);
  // A block larger than memory can hold is refused, not attempted.
  EXPECT_EQ(api().get_times_and_values(times.data(), values.data(), 0xFFFFFFFFu), 0u);
}

TEST_F(Ebbla, ScaleFilesBesideTheDriver) {
  scale_file("Extra.EBQ",
             "[Scale920]\r\nLongName=Probe\r\nResistor=330\r\nNoOfPoints=2\r\nRaw1=0\r\nRaw2=2.5\r\n"
             "Scaled1=0\r\nScaled2=100\r\n");
  scale_file("broken.ebq", "[Scale921]\r\nResistor=330\r\nPlaces=9\r\n[Scale922]\r\nResistor=33\r\nNoOfPoints=x");
  ASSERT_EQ(api().open_unit(1), 1);
  plug_sensor(1, 330);
  EXPECT_EQ(scalings(8), (std::vector<int16_t>{908, 920}));
  EXPECT_EQ(api().set_scaling(8, 920), 1);
  ebbla_->set_level(8, 4095);
  EXPECT_EQ(api().get_value(8), 100);
  plug_sensor(1, 33);
  EXPECT_EQ(scalings(8), (std::vector<int16_t>{922}));
}

// ---- the adapter ----

class EbblaAdapter : public Ebbla {
 protected:
  void plug_ebbla_adapter(uint16_t release) {
    ebbla_->set_level(3, 2047);
    model_ = plug_adapter(release, ebbla_);
  }
  // Runs a block of 20 values of one channel and waits for it.
  bool block_of(int16_t channel) {
    EXPECT_GT(api().set_interval(10000, 20, &channel, 1), 0u);
    api().run(20, 0);
    for (int i = 0; i < 3000; ++i) {
      model_->pump();
      if (api().ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  std::shared_ptr<sim::usb::ppadapter> model_;
};

TEST_F(EbblaAdapter, OpensSinglesOutputsAndAStream) {
  plug_ebbla_adapter(ids::dravo);  // another family's firmware: programmed to the Ebbla's
  ASSERT_EQ(api().open_unit(101), 1);
  EXPECT_EQ(model_->release(), ids::telva);
  EXPECT_EQ(model_->programs(), 1u);
  EXPECT_EQ(model_->renumerations(), 0u);
  EXPECT_EQ(api().is_streaming(), 1);
  EXPECT_EQ(info(1, 101), "EBBLA on USB-QL1");
  EXPECT_EQ(info(2, 101).rfind("VESKPP.SYS V", 0), 0u);
  EXPECT_EQ(model_->outputs() & 2, 2);  // the LED
  EXPECT_EQ(api().get_value(3), 2499);
  api().set_do(1);
  EXPECT_EQ(model_->outputs(), 3);
  api().set_led(0);
  EXPECT_EQ(model_->outputs(), 1);
  EXPECT_TRUE(ebbla_->digital_output());
  EXPECT_FALSE(ebbla_->led());
  // Every command is the 15-byte block with byte 1 set.
  for (const auto& c : model_->commands()) {
    EXPECT_EQ(c.size(), 15u);
    EXPECT_EQ(c[1], 1);
  }
  // A block of voltage readings.
  api().set_trigger(0, 0, 0, 3, 0, 0, 0);
  ASSERT_TRUE(block_of(3));
  std::vector<int32_t> times(20);
  std::vector<int16_t> values(20);
  EXPECT_GT(api().get_times_and_values(times.data(), values.data(), 20), 0u);
  for (int16_t v : values) EXPECT_EQ(v, 2499);
  EXPECT_EQ(times[0], 0);
  // Another channel on the stream still open: only a new start is sent.
  ASSERT_TRUE(block_of(4));
  EXPECT_GT(api().get_values(values.data(), 20), 0u);
  const auto commands = model_->commands();
  ASSERT_GE(commands.size(), 2u);
  EXPECT_EQ(commands[commands.size() - 2][0], 1);
  EXPECT_EQ(commands[commands.size() - 2][6], 0x90);
  EXPECT_EQ(commands.back()[0], 1);
  EXPECT_EQ(commands.back()[6], 0xA0);
  api().close_unit(101);
  EXPECT_EQ(info(1, 101), "USB-QL1 not opened");
  EXPECT_EQ(api().is_streaming(), 0);
}

// Frames whose descriptors claim more than the stride are cut to it and
// noted in the trace, never read past.
TEST_F(EbblaAdapter, OverLongFramesAreCutAndTraced) {
  const std::string trace = (fs::path(folder_.path()) / "trace.txt").string();
  ASSERT_TRUE(platform::trace::open(trace));
  platform::ui::clear_shown_boxes();
  plug_ebbla_adapter(ids::telva);
  ASSERT_EQ(api().open_unit(101), 1);
  model_->claim_extra(200);  // every frame claims more than the stride holds
  api().set_trigger(0, 0, 0, 3, 0, 0, 0);
  ASSERT_TRUE(block_of(3));
  std::vector<int16_t> values(20);
  EXPECT_GT(api().get_values(values.data(), 20), 0u);
  api().close_unit(101);
  platform::trace::close();
  std::ifstream in(trace);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Length Error"), std::string::npos);
  EXPECT_TRUE(platform::ui::shown_boxes().empty());  // no box from the worker
}

}  // namespace
