// Test double, not a driver: a library that stands under the Wolde
// driver's file name and exports three of the four entry points the
// Ethernet settings program binds (no close-unit export), so that the
// program's test can show that such a library is left out.
#include <cstdint>

#define DOUBLE_EXPORT extern "C" __attribute__((visibility("default")))

DOUBLE_EXPORT uint32_t WoldeOpenUnit(int16_t* handle, char*) {
  if (handle) *handle = 0;
  return 0;
}
DOUBLE_EXPORT uint32_t WoldeGetUnitInfo(int16_t, char* string, int16_t length, int16_t* required, int32_t) {
  if (string && length > 0) string[0] = 0;
  if (required) *required = 0;
  return 42;
}
DOUBLE_EXPORT uint32_t WoldeIpDetails(int16_t, int16_t*, char*, uint16_t*, uint16_t*, int32_t) { return 12; }
