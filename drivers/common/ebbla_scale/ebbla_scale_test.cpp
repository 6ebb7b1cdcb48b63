#include "drivers/common/ebbla_scale/ebbla_scale.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace es = ebbla_scale;
namespace fs = std::filesystem;

namespace {

const es::scaling& builtin(int number) {
  for (const auto& s : es::builtin())
    if (s.number == number) return s;
  throw std::runtime_error("no such record");
}

struct temp_folder {
  fs::path path;
  temp_folder() {
    char t[] = "/tmp/ebbla_scale_XXXXXX";
    path = mkdtemp(t);
  }
  ~temp_folder() { fs::remove_all(path); }
  void put(const std::string& name, const std::string& text) const { std::ofstream(path / name, std::ios::binary) << text; }
};

es::table read(const std::string& text) {
  es::table t = es::builtin_table();
  es::add_file_records(text, t);
  return t;
}

}  // namespace

TEST(EbblaScale, BuiltinRecordsAreTheFifteenInNumberOrder) {
  ASSERT_EQ(es::builtin().size(), 15u);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(es::builtin()[size_t(i)].number, 901 + i);
  EXPECT_EQ(builtin(903).points.size(), 47u);
  EXPECT_EQ(builtin(912).points.size(), 68u);
  EXPECT_EQ(builtin(908).points, builtin(906).points);
  EXPECT_EQ(builtin(906).units, "C");
}

// Every built-in table scaling gives each of its stated points exactly.
TEST(EbblaScale, EveryBuiltinTableGivesItsStatedPoints) {
  for (const auto& s : es::builtin()) {
    if (s.method != es::method_table && s.method != es::method_temperature) continue;
    for (const auto& p : s.points) {
      EXPECT_EQ(es::scale_reading(s, p.raw, 250, es::celsius), p.scaled) << s.number << " at " << p.raw;
      // and the inverse finds the point's raw count again
      EXPECT_EQ(es::threshold_to_raw(s, p.scaled, 250, es::celsius), p.raw) << s.number << " at " << p.scaled;
    }
  }
}

TEST(EbblaScale, MethodsAndRulesAtTheirStatedValues) {
  struct {
    int number;
    uint16_t raw;
    int16_t ph_t;
    int unit;
    int16_t want;
  } cases[] = {
      {909, 4045, 0, 0, 10000},          // resistance: at the top
      {909, 2048, 0, 0, 100},            // against the 100-kilohm reference
      {909, 0, 0, 0, 0},
      {905, 2048, 250, 0, 700},          // pH 7.00 at 25.0 degrees
      {905, 4095, 250, 0, 0},            // clamped at 0
      {905, 0, 250, 0, 1400},            // and at 14.00
      {906, 2048, 0, es::fahrenheit, 770},  // 25.0 C is 77.0 F
      {906, 2048, 0, es::kelvin, 2981},
      {906, 4095, 0, 0, es::no_value},   // outside a refusing table
      {903, 4095, 0, 0, 1030},           // rule 1: the upper end's value
      {903, 0, 0, 0, 550},               // and the lower end's
      {913, 3190 + 319, 0, 0, 1100},     // rule 2: extrapolated along the end segment
      {902, 2047, 0, 0, 2499},           // (5000 x 2047 + 2047) / 4095, truncated
  };
  for (const auto& c : cases)
    EXPECT_EQ(es::scale_reading(builtin(c.number), c.raw, c.ph_t, c.unit), c.want) << c.number << " " << c.raw;
}

TEST(EbblaScale, ThresholdsGoBackToRawCounts) {
  EXPECT_EQ(es::threshold_to_raw(builtin(905), 700, 250, 0), 2048);
  EXPECT_EQ(es::threshold_to_raw(builtin(906), 770, 0, es::fahrenheit), 2048);
  EXPECT_EQ(es::threshold_to_raw(builtin(906), 2981, 0, es::kelvin), 2048);
  EXPECT_EQ(es::threshold_to_raw(builtin(909), 100, 0, 0), 2048);  // no inverse: mid-scale
  EXPECT_EQ(es::threshold_to_raw(builtin(902), 9000, 0, 0), 4095);  // beyond the table: its end
  EXPECT_EQ(es::threshold_to_raw(builtin(905), -30000, 250, 0), 4095);  // bounded to the raw range
}

TEST(EbblaScale, IdentificationPicksTheNearestResistor) {
  EXPECT_EQ(es::identify(1000), 33);   // r = 32
  EXPECT_EQ(es::identify(4000), 10000);
  EXPECT_EQ(es::identify(3900), 1000);  // r = 2000: nothing nearer than 1000
  EXPECT_EQ(es::identify(3000), 220);   // r = 273
  EXPECT_EQ(es::identify(3072), 330);   // r = 300
  EXPECT_EQ(es::identify(3583), 1000);  // r = 699: nearer 1000 than 330
  EXPECT_EQ(es::identify(0), 1);        // r = 0: the nearest is 1
  EXPECT_EQ(es::identify(1024), 33);    // r = 33
}

TEST(EbblaScale, AFileRecordJoinsTheTable) {
  const es::table t = read(
      "junk=before the first section\r\n"
      "[Scale920]\r\n\tLongName=Probe\r\nResistor=330\r\nNoOfPoints=2\r\nRaw1=0\r\nRaw2=2.5\r\n"
      "Scaled1=0\r\nScaled2=100\r\n");
  ASSERT_EQ(t.records.size(), 16u);
  const es::scaling& s = t.records.back();
  EXPECT_EQ(s.number, 920);
  EXPECT_EQ(s.code, 330);
  EXPECT_EQ(s.long_name, "Probe");
  ASSERT_EQ(s.points.size(), 2u);
  EXPECT_EQ(s.points[0].raw, 0);
  EXPECT_EQ(s.points[1].raw, 4095);
  EXPECT_EQ(s.points[1].scaled, 100);
  EXPECT_EQ(t.pool_used, es::record_bytes + 2 * es::point_bytes);
}

TEST(EbblaScale, KeysByTheDriversRules) {
  struct {
    const char* text;
    int16_t min;
    size_t points;
    const char* long_name;
  } cases[] = {
      {"[Scale1]\nMinValue=2.5\nPlaces=1\n", 3, 0, ""},      // Places after the value: multiplier 1
      {"[Scale1]\nPlaces=1\nMinValue=2.5\n", 25, 0, ""},     // before it: 25
      {"[Scale1]\nPlaces=1\nMinValue=-2.25\n", -23, 0, ""},  // half away from zero
      {"[Scale1]\nlongname=lower\n", 0, 0, "lower"},         // names without regard to case
      {"[Scale1]\nNoOfPoints=1\nraw1=1\n", 0, 1, ""},        // but Raw only as written
      {"[Scale1]\nLongName =x\n", 0, 0, ""},                 // a blank before "=" is part of the key
      {"[Scale1]\nLongName= x\n", 0, 0, " x"},               // one after it belongs to the value
      {"[Scale1]\nLongName=123456789012345678901234567890\n", 0, 0, ""},  // "=" and value too long
      {"[Scale1]\nMinValue=abc\n", 0, 0, ""},                // a non-number reads 0
      {"[Scale1]\nMinValue=1e9\n", 32767, 0, ""},            // clamped to the field
      {"[Scale1]\nMinValue=nan\n", 0, 0, ""},
      {"[Scale1]\nNoOfPoints=-5\n", 0, 0, ""},               // refused counts
      {"[Scale1]\nNoOfPoints=999999\n", 0, 0, ""},
      {"  [Scale1]\nLongName=x\n", 0, 0, nullptr},           // a section only at a line's start
  };
  for (const auto& c : cases) {
    const es::table t = read(c.text);
    if (!c.long_name) {
      EXPECT_EQ(t.records.size(), 15u) << c.text;
      continue;
    }
    ASSERT_EQ(t.records.size(), 16u) << c.text;
    EXPECT_EQ(t.records.back().min, c.min) << c.text;
    EXPECT_EQ(t.records.back().points.size(), c.points) << c.text;
    EXPECT_EQ(t.records.back().long_name, c.long_name) << c.text;
  }
  // Raw and Scaled before NoOfPoints or outside its count are ignored.
  const es::table t = read("[Scale2]\nRaw1=1\nNoOfPoints=2\nRaw0=1\nRaw3=1\nScaled2=7\n");
  ASSERT_EQ(t.records.back().points.size(), 2u);
  EXPECT_EQ(t.records.back().points[0].raw, 0);
  EXPECT_EQ(t.records.back().points[1].scaled, 7);
}

// Texts, places and the table's limits guard the records.
TEST(EbblaScale, FileLimitsAreKept) {
  es::table t = read("[Scale3]\nShortName=ABCDEFGHIJ\nUnits=0123456789\n[Scale4]\nPlaces=5\n[Scale5]\nPlaces=-1\n");
  ASSERT_EQ(t.records.size(), 16u);  // records with places outside 0..4 are refused
  EXPECT_EQ(t.records.back().short_name, "ABCDEFG");
  EXPECT_EQ(t.records.back().units, "01234567");
  std::string many;
  for (int i = 0; i < 150; ++i) many += "[Scale" + std::to_string(1000 + i) + "]\n";
  t = read(many);
  EXPECT_EQ(t.records.size(), es::max_records);
  std::string big;
  for (int i = 0; i < 10; ++i) big += "[Scale7]\nNoOfPoints=5000\n";
  t = read(big);
  EXPECT_LE(t.pool_used, es::pool_bytes);
  EXPECT_EQ(t.records.size(), 15u + 6u);  // 6 x (68 + 20000) bytes fit in 128000
}

// A bracket of equal values returns its first value instead of dividing.
TEST(EbblaScale, EqualNeighboursDoNotDivide) {
  const es::table t = read("[Scale9]\nOutOfRange=2\nNoOfPoints=3\nRaw1=1\nRaw2=1\nRaw3=2\nScaled1=5\nScaled2=5\nScaled3=9\n");
  const es::scaling& s = t.records.back();
  EXPECT_EQ(s.points[0].raw, s.points[1].raw);
  EXPECT_EQ(es::raw_to_value(s, s.points[0].raw), 5);
  EXPECT_EQ(es::value_to_raw(s, 5), s.points[0].raw);
  es::scaling one = s;
  one.points.resize(1);
  EXPECT_EQ(es::raw_to_value(one, 4000), 5);
  one.points.clear();
  EXPECT_EQ(es::raw_to_value(one, 4000), es::no_value);
}

TEST(EbblaScale, FilesAreWrittenAndReadBackUnchanged) {
  temp_folder dir;
  std::vector<es::section> sections;
  for (const auto& s : es::builtin()) sections.push_back(es::to_section(s));
  ASSERT_TRUE(es::write_file((dir.path / "Sensors.EBQ").string(), sections));
  std::string text;
  ASSERT_TRUE(es::read_file((dir.path / "Sensors.EBQ").string(), es::file_read_limit * 4, text));
  EXPECT_EQ(es::read_lines(text).size(), sections.size());
  es::table t;
  es::add_file_records(text, t);
  ASSERT_EQ(t.records.size(), es::builtin().size());
  for (size_t i = 0; i < t.records.size(); ++i) EXPECT_EQ(t.records[i], es::builtin()[i]) << t.records[i].number;
  // and the sections written again are the same text
  EXPECT_EQ(es::write_lines(es::read_lines(text)), text);
}

TEST(EbblaScale, FilesAreFoundWithoutRegardToCaseAndCutShort) {
  temp_folder dir;
  dir.put("b.EbQ", "[Scale931]\nLongName=B\n");
  dir.put("a.ebq", "[Scale930]\nLongName=A\nNoOfPoints=2\nRaw1=0\nRa");  // cut short
  dir.put("c.txt", "[Scale932]\n");
  fs::create_directory(dir.path / "d.ebq");
  fs::create_symlink(dir.path / "nowhere", dir.path / "gone.ebq");  // names a file that is not there
  const auto files = es::find_scale_files(dir.path.string());
  ASSERT_EQ(files.size(), 2u);
  const es::table t = es::load_folder(dir.path.string());
  ASSERT_EQ(t.records.size(), 17u);
  EXPECT_EQ(t.records[15].number, 930);
  EXPECT_EQ(t.records[15].points.size(), 2u);
  EXPECT_EQ(t.records[16].number, 931);
  EXPECT_EQ(es::load_folder((dir.path / "missing").string()).records.size(), 15u);
}

// ---- the joined form ----

TEST(EbblaScale, JoinedTextOfEveryLine) {
  temp_folder dir;
  dir.put("x.ebq", "[Scale]\r\nLongName=X\nUnits=V");
  EXPECT_EQ(es::gather_scale_text(dir.path.string()), "[Scale]\rLongName=X\rUnits=V\r");
}

TEST(EbblaScale, JoinedRecordsByTheirKeys) {
  std::vector<es::scale_record> r;
  EXPECT_FALSE(es::parse_scale_text("LongName=x\r", r));
  ASSERT_TRUE(es::parse_scale_text(
      "[Scale 1]Resistor=1500\rMethod=1\rScopeRange=5V\rGain=1\r"
      "[Scale 2]Resistor=1\rPlaces=1\rMinValue=-5\rNoOfPoints=2\rRaw1=3\rRaw2=1.25\rScaled1=1\rScaled2=2\r"
      "[Scale 3]Resistor=1400\rNoOfPoints=1\rRaw1=3\rScaled1=1\rPlaces=-1\rMinValue=50\r"
      "[Scale 4]Method=1\r"                              // linear without gain: refused
      "[Scale 5]NoOfPoints=1\rOutOfRange=4\rRaw1=1\r"    // one point, extrapolated: refused
      "[Scale 6]Resistor =1\rLongName=12345678901234567890123\rMethod=1\rGain=2\r",
      r));
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].type, 18);
  EXPECT_EQ(r[0].scope_range, 2);
  EXPECT_FLOAT_EQ(r[0].gain, 5.0f / 2950);
  EXPECT_EQ(r[1].type, 0);
  EXPECT_FLOAT_EQ(r[1].min, -50);
  EXPECT_FLOAT_EQ(r[1].points[0].raw, 4095);  // 3 volts is beyond full scale
  EXPECT_FLOAT_EQ(r[1].points[1].scaled, 20);
  EXPECT_EQ(r[2].type, 9);
  EXPECT_FLOAT_EQ(r[2].points[0].raw, 2047);
  EXPECT_FLOAT_EQ(r[2].min, 5);
  EXPECT_EQ(r[3].type, 0);  // "Resistor =" is not the key
  EXPECT_EQ(r[3].long_name, "1234567890123456789");
}

// The authored curves keep their stated lengths and ends and are monotone.
TEST(EbblaScale, TheUsbCurvesKeepTheirStatedEnds) {
  struct {
    es::usb_curve c;
    size_t n;
    float r0, s0, r1, s1;
  } cases[] = {
      {es::usb_curve::sound_level, 46, 4, 570, 2843, 1030},
      {es::usb_curve::temperature_channel, 94, 557, 866, 3354, -107},
      {es::usb_curve::temperature_probe, 201, 54, 1500, 4046, -500},
      {es::usb_curve::humidity, 15, 38, 900, 4031, 200},
      {es::usb_curve::conductivity, 68, 210, 30469, 4039, 55},
  };
  for (const auto& c : cases) {
    const auto p = es::usb_builtin_curve(c.c);
    ASSERT_EQ(p.size(), c.n);
    EXPECT_EQ(p.front().raw, c.r0);
    EXPECT_EQ(p.front().scaled, c.s0);
    EXPECT_EQ(p.back().raw, c.r1);
    EXPECT_EQ(p.back().scaled, c.s1);
    const bool up = c.s1 > c.s0;
    for (size_t i = 1; i < p.size(); ++i) {
      EXPECT_LT(p[i - 1].raw, p[i].raw);
      EXPECT_TRUE(up ? p[i - 1].scaled < p[i].scaled : p[i - 1].scaled > p[i].scaled) << i;
    }
  }
}
