// Values the application, the drivers and the device models share, that
// belong to the project rather than to any one module.
#pragma once

namespace platform::constants {

// The company folder of the per-user folder and of the system profile.
constexpr const char* company_folder = "Vesk Technology";
// The application's identifier: the name of its per-user folder.
constexpr const char* application_id = "{6E3B1F52-9A4C-4D7E-B0A1-2C5D8F934E17}";

}  // namespace platform::constants
