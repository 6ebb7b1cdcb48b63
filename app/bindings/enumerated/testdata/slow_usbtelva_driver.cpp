// A UsbTelva driver whose unit takes a block's whole time to capture it, as
// a real unit does: one USB TelvaB unit whose capture is ready only once
// the time granted for the block has passed on the real clock, and whose
// every value is the count 1000.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using steady = std::chrono::steady_clock;

bool opened = false;
bool listed = false;
uint32_t block_us = 0;
bool running = false;
steady::time_point started;

int16_t copy(const char* text, char* out, int16_t size) {
  if (!out || size <= 0) return 0;
  std::snprintf(out, size_t(size), "%s", text);
  return int16_t(std::strlen(out));
}

}  // namespace

EXPORT int16_t UsbTelvaGetUnitInfo(int16_t handle, char* text, int16_t size, int16_t line) {
  if (handle != 1 || !opened) return line == 0 ? copy("1, 0, 1, 5", text, size) : line == 7 ? copy("0", text, size) : 0;
  switch (line) {
    case 0: return copy("1, 0, 1, 5", text, size);
    case 3: return copy("USB TelvaB", text, size);
    case 4: return copy("SLOW/1", text, size);
    default: return copy("1", text, size);
  }
}
EXPORT int16_t UsbTelvaOpenUnit() {
  if (listed) return 0;
  listed = opened = true;
  return 1;
}
EXPORT int16_t UsbTelvaOpenUnitAsync() { return -1; }
EXPORT int16_t UsbTelvaOpenUnitProgress(int16_t*, int16_t*) { return -1; }
EXPORT int16_t UsbTelvaCloseUnit(int16_t) {
  opened = listed = false;
  return 1;
}
EXPORT int16_t UsbTelvaMaxValue(int16_t, int16_t* v) {
  *v = 4095;
  return 1;
}
EXPORT int16_t UsbTelvaSetDo(int16_t, int16_t, int16_t) { return 1; }
EXPORT uint32_t UsbTelvaSetInterval(int16_t, uint32_t us, uint32_t, int16_t*, int16_t) {
  block_us = us;
  return us;
}
EXPORT int16_t UsbTelvaRun(int16_t, uint32_t, int16_t) {
  running = true;
  started = steady::now();
  return 1;
}
EXPORT int16_t UsbTelvaStop(int16_t) {
  running = false;
  return 1;
}
EXPORT int16_t UsbTelvaReady(int16_t) {
  return running && steady::now() - started >= std::chrono::microseconds(block_us) ? 1 : 0;
}
EXPORT int16_t UsbTelvaSetTrigger(int16_t, int16_t, int16_t, int16_t, int16_t, int16_t, int16_t, uint16_t) { return 1; }
EXPORT uint32_t UsbTelvaGetTimesAndValues(int16_t, int32_t* times, int16_t* values, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    if (times) times[i] = int32_t(uint64_t(i) * block_us / (n ? n : 1));
    values[i] = 1000;
  }
  running = false;
  return n;
}
EXPORT uint32_t UsbTelvaGetValues(int16_t h, int16_t* values, uint32_t n) {
  return UsbTelvaGetTimesAndValues(h, nullptr, values, n);
}
EXPORT int16_t UsbTelvaGetValue(int16_t, int16_t, int16_t* v) {
  *v = 1000;
  return 1;
}
