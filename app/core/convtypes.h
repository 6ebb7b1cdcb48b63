// The converter types' stored numbers: the number written as Type for each
// type code in settings files and in the preferences.
//
// TEMPORARY: this small table stands in for the converter type table until
// that module is built; it then replaces this header.
#pragma once

namespace convtypes_detail {
struct stored_type {
  int type_code;
  int stored;
};
// In position order.
inline constexpr stored_type table[32] = {
    {0, 0},     {1, 99},    {2, 2},     {3, 3},     {4, 8},    {24, 81},  {5, 10},
    {8, 11},    {7, 111},   {6, 1000},  {9, 12},    {10, 16},  {11, 22},  {12, 40},
    {13, 42},   {14, 100},  {15, 101},  {16, 200},  {17, 212}, {18, 216}, {22, 3200},
    {23, 2000}, {25, 900},  {26, 5000}, {19, 255},  {20, 70},  {29, 256}, {21, 104},
    {27, 1104}, {28, 11104}, {30, 105}, {31, 11105},
};
}  // namespace convtypes_detail

// The position of a type code in the table, or 32 when it is not there.
inline int converter_type_position(int type_code) {
  for (int i = 0; i < 32; ++i)
    if (convtypes_detail::table[i].type_code == type_code) return i;
  return 32;
}

// The first type code, in code order, whose stored number is `stored`; 1
// (the demo converter) when none is.
inline int converter_type_from_stored(int stored) {
  for (int code = 0; code < 32; ++code)
    if (convtypes_detail::table[converter_type_position(code)].stored == stored) return code;
  return 1;
}

// The stored number of a type code, or -1 for a code not in the table.
inline int converter_stored_type(int type_code) {
  const int position = converter_type_position(type_code);
  return position < 32 ? convtypes_detail::table[position].stored : -1;
}

// Whether some type stores the number.
inline bool converter_stored_type_known(int stored) {
  return converter_stored_type(converter_type_from_stored(stored)) == stored;
}
