// pellar32 through its exports, loaded by file name: the version, the
// ports and lines of units that are missing, and the adapter's firmware.
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "drivers/port/common/parallel_test_support.h"
#include "drivers/port/pellar32/pellar32_api.h"
#include "platform/profile/profile.h"
#include "platform/ui/ui.h"
#include "sim/parallel/families/pellar.h"

using namespace parallel_test;
namespace ids = sim::usb::ppadapter_ids;

namespace {

class Pellar : public fixture {
 protected:
  void close_all() override {
    for (int16_t p : {1, 2, 3, 101, 102}) pellar_test::api().close(p);
  }
  std::string line(int16_t n, int16_t port = 1) { return pellar_test::line(n, port); }
};

TEST_F(Pellar, VersionAndRefusedPorts) {
  auto& a = pellar_test::api();
  EXPECT_EQ(a.version(), 0x457);
  const auto file = platform::dynlib::file_version(a.lib);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ((*file)[0], 4);
  EXPECT_EQ((*file)[1], 87);
  EXPECT_EQ(line(0), "Pellar Driver V4.87");
  for (int16_t p : {0, 4, 100, 108, -1}) {
    EXPECT_EQ(line(1, p), "Invalid port (" + std::to_string(p) + ")");
    EXPECT_EQ(a.open(p), 0) << p;
    EXPECT_EQ(a.set_unit(p), 0) << p;
  }
  // Nothing open: the status of a missing unit, no product, refusals.
  ASSERT_EQ(a.set_unit(3), 1);
  EXPECT_EQ(a.status(), 1);
  EXPECT_EQ(a.product(), 0);
  EXPECT_EQ(a.hw_version(), 0);
  EXPECT_EQ(a.set_range(0, 5000), 0);
  EXPECT_EQ(a.run(100), 0);
  EXPECT_EQ(a.ready(), 0);
  EXPECT_EQ(a.max_samples(), 0);
  EXPECT_EQ(a.four_values(1, 2, 3, 4, 5), 0);
  int16_t v[2] = {7, 7};
  EXPECT_EQ(a.single(v), 0);
  EXPECT_EQ(v[0], 7);
  // A short buffer gets what fits and its terminator.
  char t[8];
  EXPECT_EQ(a.info(t, 8, 0, 1), 7);
  EXPECT_STREQ(t, "Pellar ");
}

TEST_F(Pellar, MissingDevicesNameThePortOrTheDriver) {
  auto& a = pellar_test::api();
  board_->set_pellar_driver(false);
  EXPECT_EQ(a.open(1), 0);
  EXPECT_EQ(a.status(), 1);
  EXPECT_EQ(line(1), "LPT1 not found");
  EXPECT_EQ(line(2), "");
  EXPECT_EQ(line(4), "PELLAR.sys V0.0");
  board_->set_pellar_driver(true);
  EXPECT_EQ(a.open(1), 0);  // nothing on the port answers
  EXPECT_EQ(a.status(), 7);
  EXPECT_EQ(line(1), "Pellar unit not found on LPT1");
  EXPECT_EQ(line(4), "PELLAR.sys V1.3");

  EXPECT_EQ(a.open(101), 0);
  EXPECT_EQ(a.status(), 11);
  EXPECT_EQ(line(1, 101), "USB adapter USB-QL1 not found");
  EXPECT_EQ(line(4, 101), "veskpp.sys V0.0");

  // The older family's direct port: without its port driver, and with it
  // but nothing on the port that answers.
  platform::sysinfo::set_version({4, 10, false});
  board_->set_vxd(false);
  EXPECT_EQ(a.open(2), 0);
  EXPECT_EQ(a.status(), 9);
  EXPECT_EQ(line(1, 2), "vesk.vxd not found");
  board_->set_vxd(true);
  lpt1()->set_base_address(0);
  EXPECT_EQ(a.open(1), 0);
  EXPECT_EQ(line(1, 1), "LPT1 not found");
  lpt1()->set_base_address(0x378);
  EXPECT_EQ(a.open(1), 0);
  EXPECT_EQ(a.status(), 7);
  EXPECT_EQ(line(1, 1), "Pellar unit not found on LPT1");
  EXPECT_EQ(line(4, 1).rfind("vesk.vxd V", 0), 0u) << line(4, 1);
}

TEST_F(Pellar, AForeignAdapterIsNotTaken) {
  plug_adapter(ids::pellar0, nullptr, ids::usb_telva);
  EXPECT_EQ(pellar_test::api().open(101), 0);
  EXPECT_EQ(pellar_test::api().status(), 11);
  EXPECT_EQ(adapter_->images(), 0u);
}

TEST_F(Pellar, TheAdapterTakesTheFirmwareOfTheGateArray) {
  auto& a = pellar_test::api();
  plug_adapter(ids::telva, nullptr);
  // Nothing behind it answers: the firmware went in, no unit is found.
  EXPECT_EQ(a.open(101), 0);
  EXPECT_EQ(adapter_->images(), 1u);
  EXPECT_EQ(adapter_->release(), ids::pellar0);
  EXPECT_EQ(a.status(), 7);
  EXPECT_EQ(line(1, 101), "Pellar unit not found on USB-QL1");
  ASSERT_FALSE(adapter_->commands().empty());
  EXPECT_EQ(adapter_->commands()[0], std::vector<uint8_t>{1});  // identify

  // Already running it: no firmware again.
  EXPECT_EQ(a.open(101), 0);
  EXPECT_EQ(adapter_->images(), 1u);

  // The generation the profile names.
  platform::profile::write_system_string("PELLAR", "GateArray", "1");
  EXPECT_EQ(a.open(101), 0);
  EXPECT_EQ(adapter_->images(), 2u);
  EXPECT_EQ(adapter_->release(), ids::pellar1);
}

}  // namespace

namespace {

namespace sp = sim::parallel;

// Channel A's and B's values of sample k of the unit's signal.
int16_t signal_a(int64_t k, int step = 16) {
  const int64_t m = ((k % 200) + 200) % 200;
  return int16_t(step * (m - 100));
}
int16_t signal_b(int64_t k, int step = 16) {
  const int64_t m = ((k % 200) + 200) % 200;
  return int16_t(step * (99 - m));
}

// The unit on LPT1 through the Pellar kernel driver, or behind the adapter
// (port 101) with its firmware.
class PellarUnit : public Pellar, public ::testing::WithParamInterface<int> {
 protected:
  int16_t port() const { return int16_t(GetParam()); }
  bool on_adapter() const { return port() > 100; }
  std::string where() const { return on_adapter() ? "USB-QL1" : "LPT1"; }
  std::string line(int16_t n) { return pellar_test::line(n, port()); }
  std::shared_ptr<sp::pellar_unit> plug_unit(uint8_t variant) {
    unit_ = std::make_shared<sp::pellar_unit>(variant);
    if (on_adapter()) {
      if (fixture::unit_) bus_->detach(fixture::unit_);
      plug_adapter(variant == 13 ? ids::pellar1 : ids::pellar0, unit_);
      // The adapter's model answers a unit only under the firmware of its
      // generation, so the profile names it before the open.
      platform::profile::write_system_string("PELLAR", "GateArray", variant == 13 ? "1" : "0");
    } else {
      plug(unit_);
    }
    return unit_;
  }
  // ETS phase measurements so far: the adapter's ETS phases commands ask
  // for them, the kernel driver's are starts after one that is dropped.
  size_t ets_measurements() {
    size_t n = 0;
    if (!on_adapter()) {
      for (const auto& st : unit_->starts()) n += st.mode == 16 && st.rapid;
      return n;
    }
    for (const auto& c : adapter_->commands())
      if (c.size() == 15 && c[0] == 9) n += size_t(c[13] | c[14] << 8);
    return n;
  }
  // Polls ready at most `tries` times.
  bool wait_ready(int tries = 100) {
    for (int i = 0; i < tries; ++i)
      if (pellar_test::api().ready()) return true;
    return false;
  }
  std::shared_ptr<sp::pellar_unit> unit_;
};

TEST_P(PellarUnit, OpensAndIdentifiesEveryProduct) {
  struct {
    uint8_t variant;
    int16_t product;
    std::string line1;
    size_t configuration;
  } cases[] = {
      {3, 200, "Pellar-10 V62 on " + where(), 1854},   // 1000 / 100 ns
      {6, 200, "Pellar-50 V62 on " + where(), 1854},   // 10 ns without interleaving
      {8, 212, "Pelwin-200 V62 on " + where(), 1854},  // 2000 / 10 ns, interleaving
      {9, 216, "Pelwin216 V62 on " + where(), 1854},
      {10, 214, "Pelwin214 V62 on " + where(), 1854},
      {13, 212, "Pelwin-400 V62 on " + where(), 11968},  // 2000 / 5 ns
  };
  auto& a = pellar_test::api();
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.variant));
    plug_unit(c.variant);
    ASSERT_EQ(a.open(port()), 1) << line(1);
    EXPECT_EQ(a.status(), 0);
    EXPECT_EQ(a.product(), c.product);
    EXPECT_EQ(a.hw_version(), 62);
    EXPECT_EQ(line(0), "Pellar Driver V4.87");
    EXPECT_EQ(line(1), c.line1);
    EXPECT_EQ(line(2), "Batch A1234");
    EXPECT_EQ(line(3), "Cal date 12Mar05");
    EXPECT_EQ(line(4).rfind(on_adapter() ? "veskpp.sys V" : "PELLAR.sys V1.3", 0), 0u) << line(4);
    EXPECT_EQ(a.has_relays(), c.variant >= 5 ? 1 : 0);
    EXPECT_EQ(unit_->last_configuration().size(), c.configuration);
    // Written only when the unit's generation is not the one it names.
    EXPECT_EQ(platform::profile::read_system_int("PELLAR", "GateArray", -1), c.variant == 13 ? 1 : on_adapter() ? 0 : -1);
    if (c.variant == 13) {
      EXPECT_EQ(ets_measurements(), 500u);  // the ETS set-up's
    }
    a.close(port());
    EXPECT_EQ(a.product(), 0);
  }
}

TEST_P(PellarUnit, RefusedIdentitiesAndADamagedCalibration) {
  auto& a = pellar_test::api();
  plug_unit(6)->set_hw_version(58);
  EXPECT_EQ(a.open(port()), 0);
  EXPECT_EQ(a.status(), 3);
  EXPECT_EQ(line(1), "Error 3 (H6 S58)");
  unit_->set_hw_version(60);
  unit_->set_variant(14);
  EXPECT_EQ(a.open(port()), 0);
  EXPECT_EQ(a.status(), 2);
  EXPECT_EQ(line(1), "Error 2 (H14 S60)");

  // A gate array that takes no configuration (three sends on generation 0).
  plug_unit(6)->refuse_configurations(true);
  EXPECT_EQ(a.open(port()), 0);
  EXPECT_EQ(a.status(), 5);
  EXPECT_EQ(line(1), "Error 5 (H6 S62)");
  plug_unit(13)->refuse_configurations(true);
  EXPECT_EQ(a.open(port()), 0);
  EXPECT_EQ(a.status(), 5);

  // A bad checksum: the unit works with the variant's defaults.
  plug_unit(6)->spoil_nvr_checksum();
  ASSERT_EQ(a.open(port()), 1);
  EXPECT_EQ(a.status(), 6);
  EXPECT_EQ(line(1), "Pellar-50 V62 on " + where());
  EXPECT_EQ(line(2), "Batch 00000");
  uint8_t rec[128], def[128];
  EXPECT_EQ(a.read_nvr(rec), 0);
  a.read_default_nvr(def);
  EXPECT_EQ(std::memcmp(rec, def, 128), 0);
}

TEST_P(PellarUnit, SettingsAtTheirLimits) {
  auto& a = pellar_test::api();
  plug_unit(3);
  ASSERT_EQ(a.open(port()), 1);
  EXPECT_EQ(a.set_range(0, 5000), 5000);
  EXPECT_EQ(a.set_range(0, 1), 0);  // index 1 is below variant 3's lowest
  EXPECT_EQ(a.set_range(1, 2), 50);
  EXPECT_EQ(a.set_range(1, 20000), 20000);
  EXPECT_EQ(a.set_range(1, 30000), 0);
  EXPECT_EQ(a.set_range(2, 8), 0);
  EXPECT_EQ(a.set_dc(1, 1), 1);
  EXPECT_EQ(a.set_dc(2, 1), 0);
  EXPECT_EQ(a.set_channels(3), 0);
  EXPECT_EQ(a.set_channels(2), 2);
  EXPECT_EQ(a.set_time_units(0), 0);
  EXPECT_EQ(a.set_time_units(5), 0);
  EXPECT_EQ(a.set_time_units(2), 1);
  EXPECT_EQ(a.set_oversample(0), 0);
  EXPECT_EQ(a.set_oversample(17), 0);
  EXPECT_EQ(a.set_oversample(1), 1);
  int32_t st = 0;
  char slow = 9;
  EXPECT_EQ(a.set_timebase(&st, &slow, 18), 1);
  EXPECT_EQ(st, 100 << 18);
  EXPECT_EQ(slow, 0);
  EXPECT_EQ(a.set_timebase(&st, &slow, 19), 0);  // kept, and reported
  EXPECT_EQ(st, 100 << 18);
  EXPECT_EQ(a.set_timebase(&st, &slow, -1), 0);
  EXPECT_EQ(a.max_samples(), 8192 - 35);
  EXPECT_EQ(a.set_frequency(1000), 1000);
  EXPECT_EQ(a.set_frequency(300000), 250000);
  EXPECT_EQ(a.set_frequency(0), 0);
  EXPECT_EQ(a.max_ets(), 0);
  EXPECT_EQ(a.set_ets(1, 1, 1), 0);
  EXPECT_EQ(a.set_ets(0, 0, 0), 1);
  EXPECT_EQ(a.apply_fix(4, 7), 4);
  EXPECT_EQ(a.four_values(1, 2, 3, 4, 5), 0);
  EXPECT_EQ(a.test(0, 0), 1);
  a.close(port());

  plug_unit(8);
  ASSERT_EQ(a.open(port()), 1);
  EXPECT_EQ(a.set_range(0, 1), 20);
  uint32_t max = 0;
  EXPECT_EQ(a.get_timebase(2, 0, 0, 0, 0, 1, &st, &max), 1);
  EXPECT_EQ(st, 20);  // both converters: interleave factor 2
  EXPECT_EQ(max, 32768u / 2);
  EXPECT_EQ(a.get_timebase(0, 0, 0, 0, 19, 1, &st, &max), 1);  // one channel on an interleaving unit
  EXPECT_EQ(a.get_timebase(2, 0, 0, 0, 19, 1, &st, &max), 0);
  a.close(port());

  plug_unit(10);
  ASSERT_EQ(a.open(port()), 1);
  EXPECT_EQ(a.set_channels(14), 4);
  EXPECT_EQ(a.set_channels(15), 0);
  a.close(port());

  plug_unit(13);
  ASSERT_EQ(a.open(port()), 1);
  EXPECT_EQ(a.max_ets(), 100);
  EXPECT_EQ(a.set_ets(5, 10, 1), 1);
  EXPECT_EQ(a.set_ets(101, 200, 1), 0);
  EXPECT_EQ(a.set_ets(5, 4, 1), 0);
  EXPECT_EQ(a.set_time_units(1), 1);
  EXPECT_EQ(a.ets_time(), 5000);
  EXPECT_EQ(a.set_time_units(3), 1);
  EXPECT_EQ(a.ets_time(), 0);  // 5 ns in microseconds
}

TEST_P(PellarUnit, ATriggeredBlockMatchesTheSignal) {
  auto& a = pellar_test::api();
  plug_unit(6);
  ASSERT_EQ(a.open(port()), 1);
  ASSERT_EQ(a.set_channels(2), 2);
  a.set_trigger(1, 0, 0, -50, 0);
  int32_t ns = 0;
  char slow = 0;
  ASSERT_EQ(a.set_timebase(&ns, &slow, 3), 1);
  EXPECT_EQ(ns, 10 << 4);  // variant 6 at 10 ns counts from 1
  // The unit stops the trigger-delay steps after its trigger: one step of
  // 512 for a delay of -50 % of 1000.
  unit_->set_post_trigger(512);
  constexpr int n = 1000;
  ASSERT_EQ(a.run(n), 1);
  const auto start = unit_->starts().back();
  if (!on_adapter()) {
    EXPECT_EQ(start.base, 0x378);
  }
  EXPECT_EQ(start.first, 15874u);  // (3f/2 - 500 - 10) mod f
  EXPECT_EQ(start.timebase, 4);
  EXPECT_EQ(start.level, 128);  // NOT (2046 >> 4)
  EXPECT_EQ(start.control_word, 0x8000580Fu);
  EXPECT_EQ(start.rapid, 0);
  ASSERT_TRUE(wait_ready());
  std::vector<int32_t> times(n);
  std::vector<int16_t> va(n), vb(n);
  ASSERT_EQ(a.times_values(times.data(), va.data(), vb.data(), n), n);
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(va[i], signal_a(i - 500)) << i;
    ASSERT_EQ(vb[i], signal_b(i - 500)) << i;
  }
  EXPECT_EQ(times[500], 0);  // the trigger's sample
  EXPECT_EQ(times[0], -500 * ns);
  EXPECT_EQ(times[999] - times[998], ns);
  EXPECT_EQ(a.overflow(0), 0);
  EXPECT_EQ(a.overflow(1), 0);
  // The same block's times in picoseconds and in microseconds.
  ASSERT_EQ(a.set_time_units(1), 1);
  ASSERT_EQ(a.times_values(times.data(), va.data(), vb.data(), n), n);
  EXPECT_EQ(times[500], 0);
  EXPECT_EQ(times[501], ns * 1000);
  ASSERT_EQ(a.set_time_units(3), 1);
  ASSERT_EQ(a.times_values(times.data(), va.data(), vb.data(), n), n);
  EXPECT_EQ(times[0], -80);  // (160 x 1000 / 1000) x -50 / 100
  EXPECT_EQ(times[500], 0);
  EXPECT_EQ(va[500], signal_a(0));
}

TEST_P(PellarUnit, ASpartanBlockTriggeredOnB) {
  auto& a = pellar_test::api();
  plug_unit(13);
  ASSERT_EQ(a.open(port()), 1);
  ASSERT_EQ(a.set_channels(2), 2);
  a.set_trigger(1, 1, 0, -20, 0);
  int32_t ns = 0;
  char slow = 0;
  ASSERT_EQ(a.set_timebase(&ns, &slow, 2), 1);
  EXPECT_EQ(ns, 20);  // 5 ns x 2^2
  constexpr int n = 500;
  ASSERT_EQ(a.run(n), 1);
  ASSERT_TRUE(wait_ready());
  std::vector<int32_t> times(n);
  std::vector<int16_t> va(n), vb(n);
  ASSERT_EQ(a.times_values(times.data(), va.data(), vb.data(), n), n);
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(va[i], signal_a(i - 100)) << i;
    ASSERT_EQ(vb[i], signal_b(i - 100)) << i;
  }
  EXPECT_EQ(times[100], 0);
  EXPECT_EQ(times[101], ns);
}

TEST_P(PellarUnit, RapidRunsSkipTheControlBytes) {
  auto& a = pellar_test::api();
  plug_unit(6);
  ASSERT_EQ(a.open(port()), 1);
  a.set_rapid(1);
  ASSERT_EQ(a.run(100), 1);
  EXPECT_EQ(unit_->starts().back().rapid, 0);
  ASSERT_TRUE(wait_ready());
  ASSERT_EQ(a.run(100), 1);
  EXPECT_EQ(unit_->starts().back().rapid, 1);
  a.set_rapid(0);
  ASSERT_EQ(a.run(100), 1);
  EXPECT_EQ(unit_->starts().back().rapid, 0);
}

TEST_P(PellarUnit, OnlyTheDirectionChangesTheStreamsDirectionBits) {
  auto& a = pellar_test::api();
  plug_unit(6);
  ASSERT_EQ(a.open(port()), 1);
  a.set_trigger(1, 0, 0, 0, 0);
  ASSERT_EQ(a.run(100), 1);
  const std::vector<uint8_t> first = unit_->last_configuration();
  const uint32_t sent = unit_->configurations();
  ASSERT_EQ(a.run(100), 1);
  EXPECT_EQ(unit_->configurations(), sent);  // nothing changed: not sent again
  a.set_trigger(1, 0, 1, 0, 0);
  ASSERT_EQ(a.run(100), 1);
  ASSERT_EQ(unit_->configurations(), sent + 1);
  const std::vector<uint8_t> second = unit_->last_configuration();
  ASSERT_EQ(second.size(), first.size());
  std::vector<size_t> changed;
  for (size_t i = 0; i < first.size(); ++i)
    if (first[i] != second[i]) changed.push_back(i);
  EXPECT_EQ(changed, std::vector<size_t>{107});  // the direction option's bytes 106-107
}

TEST_P(PellarUnit, SingleReadingsAverageTenValues) {
  auto& a = pellar_test::api();
  plug_unit(6);
  ASSERT_EQ(a.open(port()), 1);
  unit_->set_value(0, 320);
  unit_->set_value(1, -160);
  int16_t v[2] = {};
  ASSERT_EQ(a.single(v), 1);
  EXPECT_EQ(v[0], 320);
  EXPECT_EQ(v[1], -160);
  const size_t starts = unit_->starts().size();
  ASSERT_EQ(a.single(v), 1);
  ASSERT_EQ(unit_->starts().size(), starts + 1);
  EXPECT_EQ(unit_->starts().back().rapid, 1);  // the second single skips the control bytes
}

TEST_P(PellarUnit, AnEtsRun) {
  auto& a = pellar_test::api();
  plug_unit(13);
  ASSERT_EQ(a.open(port()), 1);
  ASSERT_EQ(a.set_channels(0), 1);
  a.set_trigger(1, 2, 0, 10, 0);
  ASSERT_EQ(a.set_ets(4, 8, 1), 1);
  ASSERT_EQ(a.set_time_units(1), 1);
  constexpr int n = 100;
  const size_t before = ets_measurements();
  ASSERT_EQ(a.run(n), 1);
  EXPECT_EQ(ets_measurements(), before + 100);
  ASSERT_TRUE(wait_ready(400));
  std::vector<int32_t> times(n, -1);
  std::vector<int16_t> va(n, 12345);
  ASSERT_EQ(a.times_values(times.data(), va.data(), nullptr, n), n);
  for (int i = 0; i < n; ++i) {
    ASSERT_NE(va[i], 12345) << i;
    ASSERT_EQ(va[i] % 16, 0) << i;  // a value of the signal
    ASSERT_GE(va[i], -1600) << i;
    ASSERT_LT(va[i], 1600) << i;
  }
}

TEST_P(PellarUnit, CalibrationMemoryReadAndWritten) {
  auto& a = pellar_test::api();
  plug_unit(11);
  ASSERT_EQ(a.open(port()), 1);
  uint8_t rec[128] = {};
  ASSERT_EQ(a.read_nvr(rec), 1);
  const auto held = unit_->nvr();
  EXPECT_EQ(std::memcmp(rec, held.data(), 128), 0);
  std::memcpy(rec + 7, "Z9876", 5);
  rec[0] = rec[1] = 0;  // the driver puts the checksum in
  if (on_adapter()) {
    // The adapter cannot write the memory, and says so.
    EXPECT_EQ(a.write_nvr(rec), 0);
    EXPECT_EQ(unit_->nvr_writes(), 0u);
    sp::pellar_unit::nvr_image sealed;
    std::memcpy(sealed.data(), rec, 128);
    EXPECT_EQ(rec[0] | rec[1] << 8, sp::pellar_unit::nvr_checksum(sealed));  // the checksum went into the record
    EXPECT_EQ(a.write_variant(9), 0);
    EXPECT_EQ(unit_->nvr()[117], 11);
    return;
  }
  ASSERT_EQ(a.write_nvr(rec), 1);
  EXPECT_EQ(unit_->nvr_writes(), 1u);
  const auto written = unit_->nvr();
  EXPECT_EQ(std::string(written.begin() + 7, written.begin() + 12), "Z9876");
  EXPECT_EQ(written[0] | written[1] << 8, sp::pellar_unit::nvr_checksum(written));
  EXPECT_EQ(rec[0], written[0]);
  ASSERT_EQ(a.read_nvr(rec), 1);
  EXPECT_EQ(std::string(rec + 7, rec + 12), "Z9876");

  a.set_nvr(rec);
  EXPECT_EQ(a.write_variant(9), 1);
  EXPECT_EQ(a.read_variant(), 9);
  EXPECT_EQ(unit_->nvr()[117], 9);

  unit_->spoil_nvr_checksum();
  EXPECT_EQ(a.read_nvr(rec), 0);
  uint8_t def[128];
  a.read_default_nvr(def);
  EXPECT_EQ(std::memcmp(rec, def, 128), 0);
}

TEST_P(PellarUnit, ABlockThatNeverCompletes) {
  auto& a = pellar_test::api();
  plug_unit(6)->set_never_ready(true);
  ASSERT_EQ(a.open(port()), 1);
  ASSERT_EQ(a.run(100), 1);
  EXPECT_FALSE(wait_ready(50));
  int16_t v[2] = {5, 5};
  int32_t result = 1;
  // The single reading gives up after its bounded wait (5 s of the clock).
  EXPECT_LT(real_ms([&] { result = a.single(v); }), 20000);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(v[0], 5);
}

TEST_P(PellarUnit, UnpluggedMidRun) {
  auto& a = pellar_test::api();
  plug_unit(6);
  ASSERT_EQ(a.open(port()), 1);
  unit_->unplug_after_starts(1);
  ASSERT_EQ(a.run(100), 1);
  EXPECT_FALSE(wait_ready(50));
  std::vector<int16_t> va(100), vb(100);
  EXPECT_EQ(a.values(va.data(), vb.data(), 100), 0);
  EXPECT_EQ(a.run(100), 0);  // the next start is not taken
  int16_t v[2] = {};
  EXPECT_EQ(a.single(v), 0);
  // The kernel driver's initialisation answers; the adapter's has no answer.
  if (!on_adapter()) {
    EXPECT_EQ(a.test(0, 0), 0);
  }
}

TEST_P(PellarUnit, ACalibrationOfZeros) {
  auto& a = pellar_test::api();
  plug_unit(6);
  ASSERT_EQ(a.open(port()), 1);
  // Valid (layout 3, its checksum) but without interval or gains: the
  // line has no rate and a run still starts.
  uint8_t zeros[128] = {};
  zeros[4] = 3;
  zeros[0] = 0xB0;
  zeros[1] = 0xDE;
  a.set_nvr(zeros);
  EXPECT_EQ(line(1), "Pellar V62 on " + where());
  a.set_trigger(1, 0, 0, 0, 100);
  EXPECT_EQ(a.run(100), 1);
  ASSERT_TRUE(wait_ready());
  std::vector<int16_t> va(100, 1), vb(100, 1);
  EXPECT_EQ(a.values(va.data(), vb.data(), 100), 0);
  EXPECT_EQ(va[0], 0);
  // ETS without cycles is no run.
  plug_unit(13);
  ASSERT_EQ(a.open(port()), 1);
  EXPECT_EQ(a.set_ets(0, 0, 1), 1);
  EXPECT_EQ(a.run(100), 0);
}

TEST_P(PellarUnit, BadCountsAndRepliesOfTheWrongLength) {
  auto& a = pellar_test::api();
  plug_unit(6);
  ASSERT_EQ(a.open(port()), 1);
  EXPECT_EQ(a.run(0), 0);
  EXPECT_EQ(a.run(-5), 0);
  std::vector<int16_t> va(4, 7), vb(4, 7);
  EXPECT_EQ(a.values(va.data(), vb.data(), 0), 0);
  EXPECT_EQ(va[0], 7);
  // Above the memory: the block is what the memory holds, the rest of the
  // caller's values are still written within the caller's count.
  ASSERT_EQ(a.run(40000), 1);
  ASSERT_TRUE(wait_ready());
  std::vector<int16_t> big(40000), bigb(40000);
  EXPECT_EQ(a.values(big.data(), bigb.data(), 40000), 0);
  // A short block reply: what did not come stays the unit's zero.
  ASSERT_EQ(a.run(100), 1);
  ASSERT_TRUE(wait_ready());
  unit_->wrong_length(-100);
  std::vector<int16_t> sa(100), sb(100);
  EXPECT_EQ(a.values(sa.data(), sb.data(), 100), 0);
  // A short identify reply: no unit.
  a.close(port());
  unit_->wrong_length(-2);
  EXPECT_EQ(a.open(port()), 0);
  EXPECT_EQ(a.status(), 7);
  // A long calibration reply is not taken as the memory.
  unit_->wrong_length(0, 0);
  ASSERT_EQ(a.open(port()), 1);
  uint8_t rec[128];
  unit_->wrong_length(4);
  a.read_nvr(rec);
}

TEST_F(Pellar, TheProfileAndTheFixesChooseTheServiceFiles) {
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(home_.path().c_str()), 0);
  auto unit = std::make_shared<sim::parallel::pellar_unit>(6);
  plug(unit);
  auto& a = pellar_test::api();
  // [PELLAR] WriteBit: the stream goes out to OUT.BIT after 118 zeros.
  platform::profile::write_system_string("PELLAR", "WriteBit", "1");
  ASSERT_EQ(a.open(1), 1);
  std::ifstream out("OUT.BIT", std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  const std::vector<uint8_t> sent = unit->last_configuration();
  EXPECT_EQ(written, std::string(118, '\0') + std::string(sent.begin(), sent.end()));
  // Fix 1 is ForceBit's default: FORCE.BIT's stream is what the unit gets.
  platform::profile::write_system_string("PELLAR", "WriteBit", "0");
  {
    std::ofstream f("FORCE.BIT", std::ios::binary);
    f << std::string(118, '\0') << std::string(1854, 'F');
  }
  ASSERT_EQ(a.set_unit(1), 1);
  EXPECT_EQ(a.apply_fix(1, 1), 1);
  ASSERT_EQ(a.open(1), 1);
  EXPECT_EQ(unit->last_configuration(), std::vector<uint8_t>(1854, 'F'));
  EXPECT_EQ(chdir(saved), 0);
}

TEST_F(Pellar, AnAdapterThatDoesNotComeBackIsNotSetUp) {
  sim::usb::ppadapter::options o;
  o.release = ids::telva;
  o.replug_ms = 60000;  // longer than the open's ten tries
  adapter_ = std::make_shared<sim::usb::ppadapter>(o);
  adapter_->set_family(sim::usb::behind_adapter(std::make_shared<sim::parallel::pellar_unit>(6)));
  unit_ = sim::usb::ppadapter::attach(*bus_, adapter_);
  EXPECT_EQ(pellar_test::api().open(101), 0);
  EXPECT_EQ(pellar_test::api().status(), 12);
  EXPECT_EQ(line(1, 101), "USB adapter USB-QL1 not configured");
}

TEST_F(Pellar, AQuitMessageGivesTheFirmwareWaitUp) {
  plug_adapter(ids::telva, std::make_shared<sim::parallel::pellar_unit>(6));
  platform::ui::post_quit_message(3);
  // Without the quit this open takes its firmware and succeeds.
  EXPECT_EQ(pellar_test::api().open(101), 0);
  EXPECT_EQ(pellar_test::api().status(), 12);
  platform::ui::message m;
  ASSERT_TRUE(platform::ui::peek_message(m, true));  // still queued for the thread's loop
  EXPECT_EQ(m.id, platform::ui::msg_quit);
  EXPECT_EQ(m.w, 3u);
}

TEST_F(Pellar, TheAdapterSendsTheConfigurationInPackets) {
  auto unit = std::make_shared<sp::pellar_unit>(6);
  plug_adapter(ids::pellar0, unit);
  ASSERT_EQ(pellar_test::api().open(101), 1) << line(1, 101);
  EXPECT_EQ(adapter_->images(), 0u);  // already running the generation's firmware
  std::vector<std::vector<uint8_t>> packets;
  for (const auto& c : adapter_->commands())
    if (!c.empty() && c[0] == 2) packets.push_back(c);
  ASSERT_EQ(packets.size(), 30u);  // 29 of 62 bytes and one of 56
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i][1], i);
    EXPECT_EQ(packets[i].size(), i < 29 ? 64u : 58u);
  }
  EXPECT_EQ(unit->configurations(), 1u);
  EXPECT_EQ(line(4, 101).rfind("veskpp.sys V", 0), 0u);
}

// The profile's GateArray names the other generation than the unit's: the
// open identifies the unit under the image of the generation named, then
// closes the adapter and opens it again with the unit's own image.
TEST_F(Pellar, AUnitOfTheOtherGenerationIsFoundBehindTheAdapterOnItsFirstOpen) {
  struct {
    uint8_t variant;
    const char* gate_array;  // nullptr: no key, generation 0
    uint16_t image;
    int16_t product;
  } cases[] = {{13, nullptr, ids::pellar1, 212}, {13, "0", ids::pellar1, 212}, {6, "1", ids::pellar0, 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.variant));
    if (c.gate_array) platform::profile::write_system_string("PELLAR", "GateArray", c.gate_array);
    auto unit = std::make_shared<sp::pellar_unit>(c.variant);
    if (unit_) bus_->detach(unit_);
    plug_adapter(ids::telva, unit);
    ASSERT_EQ(pellar_test::api().open(101), 1) << line(1, 101);
    EXPECT_EQ(pellar_test::api().product(), c.product);
    EXPECT_EQ(adapter_->images(), 2u);  // the named generation's image, then the unit's
    EXPECT_EQ(adapter_->release(), c.image);
    EXPECT_EQ(platform::profile::read_system_int("PELLAR", "GateArray", -1), c.variant == 13 ? 1 : 0);
    EXPECT_EQ(unit->configurations(), 1u);
    EXPECT_TRUE(unit->complaints().empty());
    pellar_test::api().close(101);
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, PellarUnit, ::testing::Values(1, 101),
                         [](const ::testing::TestParamInfo<int>& i) { return i.param == 1 ? "KernelDriver" : "Adapter"; });

}  // namespace
