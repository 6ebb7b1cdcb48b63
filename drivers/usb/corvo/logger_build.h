// What tells the two builds of the logger driver apart: the UsbCorvo
// library for the Corvo logger and the Wolde library for the Wolde current
// logger come from the same sources; every difference between them is a
// row of this table.
#pragma once
#include <cstdint>

#include "drivers/usblib/operation_manager.h"

namespace corvo {

enum class LoggerKind { corvo, wolde };

struct LoggerBuild {
  LoggerKind kind;
  const char* prefix;              // of the exports and the traces
  uint16_t product_id;             // USB product id
  usblib::FirmwareVersion required;  // unit firmware the driver wants
  const char* usb_type_text;       // information line 3 of a USB unit
  const char* ip_type_text;        // ... of an Ethernet unit
  const char* tag;                 // product tag of the discovery answer
  int channels;                    // channel numbers 1 to this
  int inputs;                      // hardware inputs
  uint16_t version[4];             // the library's own file version
};

inline constexpr LoggerBuild corvo_build{
    LoggerKind::corvo, "UsbCorvo", 0x1011, {1, 1, 0, 0}, "CORVO (USB)", "CORVO (Ethernet)", "CORVO", 8, 4,
    {1, 0, 0, 4}};
inline constexpr LoggerBuild wolde_build{
    LoggerKind::wolde, "Wolde", 0x1015, {1, 0, 0, 0}, "Wolde (USB)", "Wolde (Ethernet)", "WLD", 3, 3, {1, 0, 0, 0}};

}  // namespace corvo
