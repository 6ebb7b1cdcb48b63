// pellar32's exports, bound by their plain names from the library loaded
// by file name, for its tests.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>

#include "drivers/port/common/driver_loading.h"

namespace pellar_test {

// Binds the driver's exports to typed function pointers, so that tests can call them like ordinary
// functions. The member initialisers run in declaration order: lib is loaded first, and each
// pointer below is then looked up through get, so lib must stay above them. api() holds the one
// shared instance, and line() goes through it to turn an info call into a string.
struct pellar_api {
  platform::dynlib::library* lib = port_test::driver("pellar32.so");
  // F appears only in the return type, so it can't be deduced and each caller spells it out.
  // Nothing checks it against the library: a signature that differs from the export's compiles and
  // fails only in the call.
  template <typename F>
  F get(const char* name) {
    return port_test::export_of<F>(lib, name);
  }
  using i16 = int16_t;
  using i32 = int32_t;
  // The high byte is the major version and the low byte the minor: 0x457 is 4 and 0x57 = 87, hence
  // 4.87.
  uint16_t (*version)() = get<uint16_t (*)()>("pellar_get_driver_version");
  i16 (*open)(i16) = get<i16 (*)(i16)>("pellar_open_unit");
  void (*close)(i16) = get<void (*)(i16)>("pellar_close_unit");
  i16 (*set_unit)(i16) = get<i16 (*)(i16)>("pellar_set_unit");
  i16 (*info)(char*, i16, i16, i16) = get<i16 (*)(char*, i16, i16, i16)>("pellar_get_unit_info");
  i16 (*status)() = get<i16 (*)()>("pellar_get_status");
  i16 (*product)() = get<i16 (*)()>("pellar_get_product");
  i16 (*hw_version)() = get<i16 (*)()>("pellar_get_hw_version");
  i16 (*apply_fix)(i16, i16) = get<i16 (*)(i16, i16)>("pellar_apply_fix");
  i16 (*set_range)(i16, i16) = get<i16 (*)(i16, i16)>("pellar_set_range");
  i16 (*set_dc)(i16, i16) = get<i16 (*)(i16, i16)>("pellar_set_dc");
  i16 (*has_relays)() = get<i16 (*)()>("pellar_has_relays");
  i16 (*set_channels)(i16) = get<i16 (*)(i16)>("pellar_set_channels");
  i16 (*set_time_units)(i16) = get<i16 (*)(i16)>("pellar_set_time_units");
  i16 (*set_timebase)(i32*, char*, i16) = get<i16 (*)(i32*, char*, i16)>("pellar_set_timebase");
  i16 (*get_timebase)(i16, i16, i16, i16, i16, i16, i32*, uint32_t*) =
      get<i16 (*)(i16, i16, i16, i16, i16, i16, i32*, uint32_t*)>("pellar_get_timebase");
  i16 (*set_oversample)(i16) = get<i16 (*)(i16)>("pellar_set_oversample");
  // The fourth argument is the delay in percent of the block: -50 with 1000 samples puts the
  // trigger at sample 500.
  void (*set_trigger)(i16, i16, i16, i16, i16) = get<void (*)(i16, i16, i16, i16, i16)>("pellar_set_trigger");
  i16 (*max_ets)() = get<i16 (*)()>("pellar_get_max_ets");
  i32 (*ets_time)() = get<i32 (*)()>("pellar_get_ets_time");
  i16 (*set_ets)(i16, i16, i16) = get<i16 (*)(i16, i16, i16)>("pellar_set_ets");
  i16 (*read_variant)() = get<i16 (*)()>("pellar_read_variant");
  i16 (*write_variant)(i16) = get<i16 (*)(i16)>("pellar_write_variant");
  i16 (*read_nvr)(uint8_t*) = get<i16 (*)(uint8_t*)>("pellar_read_nvr");
  // Not const, because the driver puts the checksum into the first two bytes of the caller's
  // 128-byte record.
  i16 (*write_nvr)(uint8_t*) = get<i16 (*)(uint8_t*)>("pellar_write_nvr");
  void (*set_nvr)(const uint8_t*) = get<void (*)(const uint8_t*)>("pellar_set_nvr");
  void (*read_default_nvr)(uint8_t*) = get<void (*)(uint8_t*)>("pellar_read_default_nvr");
  i32 (*max_samples)() = get<i32 (*)()>("pellar_max_samples");
  i32 (*set_frequency)(i32) = get<i32 (*)(i32)>("pellar_set_frequency");
  void (*set_rapid)(i16) = get<void (*)(i16)>("pellar_set_rapid");
  i32 (*run)(i32) = get<i32 (*)(i32)>("pellar_run");
  i32 (*ready)() = get<i32 (*)()>("pellar_ready");
  void (*stop)() = get<void (*)()>("pellar_stop");
  i16 (*values)(i16*, i16*, i32) = get<i16 (*)(i16*, i16*, i32)>("pellar_get_values");
  i32 (*times_values)(i32*, i16*, i16*, i32) = get<i32 (*)(i32*, i16*, i16*, i32)>("pellar_get_times_and_values");
  // Needs room for two values, A's and then B's.
  i32 (*single)(i16*) = get<i32 (*)(i16*)>("pellar_get_single");
  i16 (*overflow)(i16) = get<i16 (*)(i16)>("pellar_get_overflow");
  i32 (*test)(i32, i32) = get<i32 (*)(i32, i32)>("pellar_test");
  i16 (*four_values)(i32, i32, i32, i32, i32) = get<i16 (*)(i32, i32, i32, i32, i32)>("pellar_get_four_values");
};

inline pellar_api& api() {
  // Built on the first call, so the library isn't loaded before a test asks for it.
  static pellar_api a;
  return a;
}

inline std::string line(int16_t n, int16_t port) {
  char t[80] = {};
  const int16_t len = api().info(t, 80, n, port);
  // A length that disagrees with the text comes back as a different string, so the caller's
  // comparison fails and shows both.
  if (len != int16_t(std::strlen(t))) return "length " + std::to_string(len) + " of " + t;
  return t;
}

}  // namespace pellar_test
