// The Ethernet settings program's window: a list of the USB units of the
// chosen logger type (serial, IP address, listening port, whether Ethernet
// is on, MAC address), the address, port and Ethernet switch of the
// selected unit, and the buttons that list the units again, save a unit's
// settings, close a unit and leave the program.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "platform/ui/resources.h"
#include "platform/ui/ui.h"

namespace ethernet {

// The window's template number and its controls.
constexpr int window_id = 1;
constexpr int id_units = 1001;        // list view
constexpr int id_address = 1002;      // IP-address control
constexpr int id_port = 1003;         // listening port
constexpr int id_save = 1004;
constexpr int id_types = 1005;        // device types
constexpr int id_close = 1006;
constexpr int id_exit = 1007;
constexpr int id_refresh = 1008;
constexpr int id_enabled = 1009;      // "Enable Ethernet Settings"

// The window's own messages.
constexpr uint32_t msg_setup_columns = 1025;
constexpr uint32_t msg_fill_types = 1026;
constexpr uint32_t msg_list_type = 1027;
constexpr uint32_t msg_row_selected = 1028;  // second parameter: the row
constexpr uint32_t msg_list_held = 1029;
constexpr uint32_t msg_enable_fields = 1030;  // second parameter: on (non-zero) or off

// The program's texts and window, built into it; nothing when they do not
// read (the reason in `error`).
const platform::ui::resource_module* resources(std::string* error = nullptr);

// The window's procedure.
intptr_t window_proc(platform::ui::hwnd w, uint32_t msg, platform::ui::wparam wp, platform::ui::lparam lp);

// Makes the window, centred on the screen, and runs the message loop until
// the window is gone; gives the quit code, or 2 when the window could not
// be made.
int run();

// The listening port typed into the port field: a number of 1 to 65535;
// nothing for anything else, which is never written to a unit.
std::optional<uint16_t> listening_port(platform::ui::hwnd w);

}  // namespace ethernet
