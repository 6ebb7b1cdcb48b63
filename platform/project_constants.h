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

// The application's version number (shown as release v/1000,
// (v/10) mod 100 and v mod 10 on printed pages).
constexpr uint16_t application_version = 4123;

// The application's identifier, which names its per-user folder.
constexpr guid application_id = {0x6E3B1F52, 0x9A4C, 0x4D7E, {0xB0, 0xA1, 0x2C, 0x5D, 0x08, 0x93, 0x4E, 0x17}};

}  // namespace platform::constants

namespace platform::constants {

// ---- USB ----
// The maker's USB vendor id, the same for every driver and device model.
constexpr uint16_t usb_vendor_id = 0xF3A7;
// The vendor ids under which the units' FX2 chip shows before firmware runs.
constexpr uint16_t usb_fx2_vendor_ids[] = {0x0547, 0x04B4};
// The device-interface class of the maker's units on the generic USB driver.
constexpr guid usb_interface_class = {0x3D8A41C2, 0x5E07, 0x4B19, {0x9F, 0x2E, 0x71, 0xC4, 0x0B, 0x66, 0xA8, 0x3D}};

// Product ids of the drivers' units.
constexpr uint16_t usb_pid_orrin = 0x100C;        // also the current USB Telva units
constexpr uint16_t usb_pid_telva_older = 0x1002;  // the older USB Telva hardware
constexpr uint16_t usb_pid_ebbla = 0x1014;
constexpr uint16_t usb_pid_corvo = 0x1011;
constexpr uint16_t usb_pid_wolde = 0x1015;
constexpr uint16_t usb_pid_zibel = 0x1006;
constexpr uint16_t usb_pid_alternate = 0x1805;    // the alternate product id of the open sequence
constexpr uint16_t usb_pid_bootloader = 0xFFFA;   // the maker's bootloader identity

// Endpoint addresses of the units, in the order the library fills its slots.
constexpr uint8_t usb_ep_command_out = 0x01;
constexpr uint8_t usb_ep_reply_in = 0x81;
constexpr uint8_t usb_ep_data_in = 0x82;
constexpr uint8_t usb_ep_second_out = 0x02;
// Further pipes of the units that have them.
constexpr uint8_t usb_ep_interrupt_in = 0x83;
constexpr uint8_t usb_ep_interrupt_out = 0x03;
constexpr uint8_t usb_ep_iso_in = 0x86;
constexpr uint8_t usb_ep_iso_out = 0x06;

// Vendor control requests (type 0x40) by which the kernel-mode driver
// changes a unit's firmware: load RAM (the FX2's own), program a release,
// renumerate; and the FX2's processor control register.
constexpr uint8_t usb_request_load = 0xA0;
constexpr uint8_t usb_request_program = 0xB0;
constexpr uint8_t usb_request_renumerate = 0xB1;
constexpr uint16_t usb_fx2_cpucs = 0x7F92;

}  // namespace platform::constants
