// A Sennet driver that claims more than it gives: one unit whose streaming
// fetch reports more samples than it was asked for and whose count of
// enabled inputs is whatever the test sets, for the binding's bounds.
// Each streamed value is the count 2^22 (half the positive full scale).
#include <cstdint>
#include <cstdio>
#include <cstring>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
int16_t claimed_inputs = 2;
bool opened = false;

int16_t copy(const char* text, char* out, int16_t size) {
  if (!out || size <= 0) return 0;
  std::snprintf(out, size_t(size), "%s", text);
  return int16_t(std::strlen(out));
}
}  // namespace

EXPORT void greedy_set_enabled_inputs(int16_t n) { claimed_inputs = n; }

EXPORT int16_t SennetGetUnitInfo(int16_t handle, char* text, int16_t size, int16_t line) {
  if (handle == 0) return line == 0 ? copy("1, 0, 0, 1", text, size) : line == 7 ? copy("0", text, size) : 0;
  switch (line) {
    case 3: return copy("24", text, size);
    case 4: return copy("GREEDY", text, size);
    case 8: return copy("0", text, size);
    default: return copy("x", text, size);
  }
}
EXPORT int16_t SennetOpenUnit() {
  if (opened) return 0;
  opened = true;
  return 1;
}
EXPORT int16_t SennetOpenUnitAsync() { return 0; }
EXPORT int16_t SennetOpenUnitProgress(int16_t*, int16_t*) { return -1; }
EXPORT int16_t SennetCloseUnit(int16_t) {
  opened = false;
  return 1;
}
EXPORT int16_t SennetSetMains(int16_t, int16_t) { return 1; }
EXPORT int16_t SennetSetDigitalIOChannel(int16_t, int16_t, int16_t, int16_t) { return 1; }
EXPORT int16_t SennetGetSingleValue(int16_t, int16_t, int16_t, int16_t, int16_t, int16_t*, int32_t* v) {
  if (v) *v = 0;
  return 1;
}
EXPORT int16_t SennetCollectSingleValueAsync(int16_t, int16_t, int16_t, int16_t, int16_t) { return 1; }
EXPORT int16_t SennetReady(int16_t) { return 1; }
EXPORT int16_t SennetGetSingleValueAsync(int16_t, int32_t* count, int16_t* overflow) {
  if (count) *count = 1 << 22;
  if (overflow) *overflow = 0;
  return 1;
}
EXPORT int16_t SennetAcknowledge(int16_t) { return 1; }
EXPORT int16_t SennetGetMinMaxAdcCounts(int16_t, int32_t* minimum, int32_t* maximum, int16_t) {
  if (minimum) *minimum = -(1 << 23);
  if (maximum) *maximum = 1 << 23;
  return 1;
}
EXPORT int16_t SennetSetAnalogInChannel(int16_t, int16_t, int16_t, int16_t, int16_t) { return 1; }
EXPORT int16_t SennetSetInterval(int16_t, int32_t, int16_t) { return 1; }
EXPORT int16_t SennetRun(int16_t, int32_t, int16_t) { return 1; }
EXPORT int16_t SennetStop(int16_t) { return 1; }
EXPORT int16_t SennetGetNumberOfEnabledChannels(int16_t, int16_t* count) {
  if (count) *count = claimed_inputs;
  return 1;
}
// Fills what it was asked for, and claims four times as much.
EXPORT int32_t SennetGetValues(int16_t, int32_t* values, int16_t* overflow, int32_t max_samples) {
  const int n = claimed_inputs > 0 ? claimed_inputs : 0;
  for (int32_t i = 0; i < max_samples * n; ++i) values[i] = 1 << 22;
  if (overflow) *overflow = 0;
  return max_samples * 4;
}
EXPORT int32_t SennetGetTimesAndValues(int16_t, int32_t*, int32_t*, int16_t*, int32_t) { return 0; }
