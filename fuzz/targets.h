// Fuzz targets. Each takes one input as the fuzzer gives it and drives a
// reader of outside input through its real entry points: the data-file
// opener with its walks and its export, the settings loader with every
// binding's sections, the profile parser with a write-read round trip, the
// language module's resource parser, the command line, equations and
// scaling tables, sensor files, the Ebbla scale files, and the IP-socket converter's requests and
// replies. A fault shows as
// a crash, a sanitizer report or a broken promise, which `fuzz::require`
// reports on standard error before it aborts.
//
// The libFuzzer programs (fuzz_main.cpp, built by -DTARVEL_FUZZ=ON with
// clang; scripts/fuzz runs one) and the replay test (every input kept in
// fuzz/testdata/<target>/, run by scripts/test) call the same functions.
#pragma once
#include <cstddef>
#include <cstdint>

namespace fuzz {

using entry = int (*)(const uint8_t* data, size_t size);

int datafile(const uint8_t* data, size_t size);
int settings(const uint8_t* data, size_t size);
int profile(const uint8_t* data, size_t size);
int resources(const uint8_t* data, size_t size);
int cmdline(const uint8_t* data, size_t size);
int equation(const uint8_t* data, size_t size);
int sensor_file(const uint8_t* data, size_t size);
int socket_request(const uint8_t* data, size_t size);
int socket_reply(const uint8_t* data, size_t size);
int ebbla_scale(const uint8_t* data, size_t size);

struct target {
  const char* name;  // also the folder of its kept inputs
  entry run;
};
inline constexpr target targets[] = {
    {"datafile", datafile}, {"settings", settings}, {"profile", profile},
    {"resources", resources}, {"cmdline", cmdline}, {"equation", equation},
    {"sensor_file", sensor_file}, {"socket_request", socket_request}, {"socket_reply", socket_reply},
    {"ebbla_scale", ebbla_scale},
};

}  // namespace fuzz
