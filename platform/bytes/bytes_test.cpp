#include "platform/bytes/bytes.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace by = platform::bytes;

namespace {

// Each field writes its exact little-endian bytes and reads back the value.
struct field_case {
  const char* name;
  std::function<void(by::writer&)> put;
  std::vector<uint8_t> bytes;
  std::function<bool(by::reader&)> get_matches;
};

const field_case field_cases[] = {
    {"u8", [](by::writer& w) { w.u8(0xAB); }, {0xAB}, [](by::reader& r) { return r.u8() == 0xAB; }},
    {"u16", [](by::writer& w) { w.u16(0x1234); }, {0x34, 0x12}, [](by::reader& r) { return r.u16() == 0x1234; }},
    {"u32", [](by::writer& w) { w.u32(0xDEADBEEF); }, {0xEF, 0xBE, 0xAD, 0xDE},
     [](by::reader& r) { return r.u32() == 0xDEADBEEF; }},
    {"u64", [](by::writer& w) { w.u64(0x0102030405060708ull); }, {8, 7, 6, 5, 4, 3, 2, 1},
     [](by::reader& r) { return r.u64() == 0x0102030405060708ull; }},
    {"i16 -2", [](by::writer& w) { w.i16(-2); }, {0xFE, 0xFF}, [](by::reader& r) { return r.i16() == -2; }},
    {"i16 min", [](by::writer& w) { w.i16(-32768); }, {0x00, 0x80}, [](by::reader& r) { return r.i16() == -32768; }},
    {"i32", [](by::writer& w) { w.i32(-123456789); }, {0xEB, 0x32, 0xA4, 0xF8},
     [](by::reader& r) { return r.i32() == -123456789; }},
    {"f32 1.5", [](by::writer& w) { w.f32(1.5f); }, {0x00, 0x00, 0xC0, 0x3F}, [](by::reader& r) { return r.f32() == 1.5f; }},
    {"f32 -0.1", [](by::writer& w) { w.f32(-0.1f); }, {0xCD, 0xCC, 0xCC, 0xBD},
     [](by::reader& r) { return r.f32() == -0.1f; }},
    {"f64 -2.5", [](by::writer& w) { w.f64(-2.5); }, {0, 0, 0, 0, 0, 0, 0x04, 0xC0},
     [](by::reader& r) { return r.f64() == -2.5; }},
    {"f64 -5e30", [](by::writer& w) { w.f64(-5e30); }, {0x24, 0xB0, 0x08, 0x88, 0xEF, 0x8D, 0x4F, 0xC6},
     [](by::reader& r) { return r.f64() == -5e30; }},
    {"raw", [](by::writer& w) { w.raw("\x01\x02\x03", 3); }, {1, 2, 3},
     [](by::reader& r) { uint8_t b[3]; return r.raw(b, 3) && b[0] == 1 && b[2] == 3; }},
};

TEST(Bytes, FieldsRoundTripWithTheirExactBytes) {
  for (const field_case& c : field_cases) {
    SCOPED_TRACE(c.name);
    by::writer w;
    w.u8(0x55);  // a field after another starts where that one ended
    c.put(w);
    const std::vector<uint8_t> want = [&] { std::vector<uint8_t> v{0x55}; v.insert(v.end(), c.bytes.begin(), c.bytes.end()); return v; }();
    EXPECT_EQ(w.data(), want);

    by::reader r(w.data());
    EXPECT_EQ(r.u8(), 0x55);
    EXPECT_TRUE(c.get_matches(r));
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.remaining(), 0u);
  }
}

TEST(Bytes, ReadingPastTheEndFailsWithZeros) {
  const std::vector<uint8_t> three{1, 2, 3};
  by::reader r(three);
  EXPECT_EQ(r.u16(), 0x0201);
  EXPECT_EQ(r.u32(), 0u);  // only one byte left
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.u8(), 0u);   // a failed reader stays failed
  EXPECT_EQ(r.f64(), 0.0);
  EXPECT_EQ(r.remaining(), 0u);

  by::reader empty(nullptr, 0);
  uint8_t out[4] = {9, 9, 9, 9};
  EXPECT_FALSE(empty.raw(out, 4));
  EXPECT_EQ(out[0] + out[1] + out[2] + out[3], 0);
  EXPECT_EQ(empty.text(4), "");
  EXPECT_FALSE(empty.ok());
}

TEST(Bytes, TextFieldsAreCutAndPadded) {
  by::writer w;
  w.text("ABCDEFG", 5);        // cut, one NUL kept
  w.text("AB", 5);             // padded
  w.text(std::string("X\0Y", 3), 4);  // stops at its NUL
  w.text("ignored", 0);
  const std::vector<uint8_t> want{'A', 'B', 'C', 'D', 0, 'A', 'B', 0, 0, 0, 'X', 0, 0, 0};
  EXPECT_EQ(w.data(), want);

  const std::vector<uint8_t> full{'V', 'e', 's', 'k', 'z', 'Q'};
  by::reader r(full);
  EXPECT_EQ(r.text(5), "Veskz");  // a field with no NUL is read to its size
  EXPECT_EQ(r.position(), 5u);
  EXPECT_EQ(r.text(2), "");       // past the end
  EXPECT_FALSE(r.ok());

  by::reader back(w.data());
  EXPECT_EQ(back.text(5), "ABCD");
  EXPECT_EQ(back.text(5), "AB");
  EXPECT_EQ(back.position(), 10u);
}

}  // namespace
