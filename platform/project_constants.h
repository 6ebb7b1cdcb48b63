// Values the application, the drivers and the device models share, that
// belong to the project rather than to any one module.
#pragma once
#include <cstdint>

namespace platform::constants {

// The company folder of the per-user folder and of the system profile.
constexpr const char* company_folder = "Vesk Technology";
struct guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};

// The application's identifier, which names its per-user folder.
constexpr guid application_id = {0x6E3B1F52, 0x9A4C, 0x4D7E, {0xB0, 0xA1, 0x2C, 0x5D, 0x08, 0x93, 0x4E, 0x17}};

}  // namespace platform::constants
