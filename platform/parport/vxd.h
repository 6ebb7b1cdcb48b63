// The older Windows family's port driver, reached only when the platform
// reports that family: the device "\\.\Vesk" grants a block of virtual
// I/O ports at its I/O base, and the port drivers use processor port
// instructions, on the LPT registers directly and on those virtual ports
// with their parameters in the processor registers. Both are served here
// by the installed parallel-port back end: a byte port instruction on an
// LPT register is that register's read or write; a read of a virtual port
//   base + 2  (16-bit): the abort word, non-zero ends a collection early;
//   base + 8  (32-bit): the counter, 1193046 counts per second;
//   base + 0x1E (16-bit, AX = port number 1..3): that port's base address;
//   base + 12, 20, 22, 24, 26, 28, 32, 34 (16-bit, AX = LPT base address,
//     control bytes 0, 1, 2 in BH, BL, CL): one conversion of the request
//     code of that offset (QUARN_A, QUARN_B, DRAVO, DRAVO_ADAPTER,
//     TELVA_B, TESCA, EBBLA, TELVA_A), its reading in AX.
#pragma once
#include <cstdint>
#include <string>

#include "platform/parport/parport.h"

namespace platform::parport::vxd {

constexpr uint32_t VXD_IOCTL_GET_VERSION = 1;
constexpr uint32_t VXD_IOCTL_GET_IO_BASE = 2;
constexpr uint16_t abort_port = 2;
constexpr uint16_t counter_port = 8;
constexpr uint16_t base_address_port = 0x1E;

// The request code a conversion port offset stands for; 0 for none.
uint32_t code_of_offset(uint16_t offset);

// "\\.\Vesk": invalid_handle when the driver is not there.
handle open(const std::string& name);
void close(handle h);
// The driver's requests: 2-byte outputs (the version word, the I/O base).
bool io_control(handle h, uint32_t code, void* out, uint32_t out_len, uint32_t* returned);

struct registers {
  uint16_t ax = 0;
  uint8_t bh = 0, bl = 0, cl = 0;
};
// Port instructions (valid while the back end that granted the ports is
// installed; the ports stay granted when the handle is closed).
uint8_t in8(uint16_t address);
void out8(uint16_t address, uint8_t value);
uint16_t in16(uint16_t address, const registers& r);
uint32_t in32(uint16_t address);

}  // namespace platform::parport::vxd
