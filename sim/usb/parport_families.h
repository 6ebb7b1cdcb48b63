// The parallel-port converter families behind the adapter: pp_family
// implementations over the families' register models (sim/parallel/
// families), so that one unit answers with the same signal and keeps the
// same state (outputs, conversion counts, complaints) whether a test
// reaches it on an LPT port or through the adapter.
//
// Telva and Tesca (telva_unit): the channel of a conversion is the one its
// adapter code names for the unit's variant; the output byte sets the
// unit's outputs 1 and 2 (bits 0 and 1); a code without a channel reads
// 0x3FFF and is a complaint. On a simulation-file line of the USB Telva
// unit (pid 0x1002) the model is a USB unit (telva_unit::set_usb) and the
// unit's stored block names its variant (12-bit unless variant=111).
//
// Dravo (dravo_unit): channel 0 A, 1 B; the command's range byte is the
// unit's range byte from then on; its accessory mode must match the unit
// (else a complaint); the identify command answers the unit's accessory
// flag; readings go out as 2048 - reading.
//
// Quarn (quarn_unit): one reading a conversion; the firmware's resolution
// (0x1001 and the USB Quarn unit 8-bit, 0x1004 12-bit) must be the unit's
// model's, else a complaint. No power from data lines is needed there.
//
// Ebbla (ebbla_unit): on the Telva firmware's commands (release 0x1002)
// with byte 1 always 1; the channel is the one its adapter code names; the
// output byte sets the digital output (bit 0) and the LED (bit 1).
//
// Pellar (pellar_unit): the Pellar firmware's commands (releases 0x1008
// for a generation-0 unit, 0x1009 for generation 1; identify and init are
// answered under either generation's image, every other command under the
// other generation's image, and any command under another family's
// firmware, answers nothing and is a complaint), the unit's
// operations as on an LPT port (families/pellar.h: the same counters,
// signal, calibration memory and knobs), laid out as the firmware has them,
// one command a write on the command pipe, its answer on the reply pipe:
// - identify [1]: 10 bytes, hardware version, variant, then 0 (255, 255
//   from a unit that does not answer);
// - read calibration memory [1, length / 64, addressing mode]: length bytes;
// - configure [2, sequence number 0, 1, 2 ..., up to 62 bytes], at most 64
//   bytes a packet: the packet with fewer than 62 bytes (or a full one that
//   completes the unit's size exactly) ends it, and then one byte answers, 1 when the
//   unit took the bytes (its size, sequence numbers in order), else 0;
//   another command before the end drops what came (a complaint);
// - start [3, variant, rapid flag, control word bits 8-15, 0-7, 24-31,
//   16-23, prescaler, divider, mode, level, timebase, first count bytes
//   0..3, second count bytes 0..3]: 20 bytes, byte 0 the ok flag;
// - stop [4, variant, rapid flag]: 10 bytes, 0-2 the trigger position
//   (counter state, least significant first), 4-5 the ETS phase state;
// - ready [5]: 10 bytes, byte 0 the ready flag;
// - read block [6, variant, start position bytes 0..3, number of samples
//   bytes 0..3]: samples x 2 bytes (generation 0) or x 4 (generation 1), as
//   READ_DATA of PELLAR.sys; the driver reads them in pieces;
// - init [8, flag]: no answer;
// - ETS phases [9, variant, mode, level, timebase, first count bytes 0..3,
//   second count bytes 0..3, u16 number of measurements]: 2 bytes (the
//   phase state, little-endian) a measurement, 0 for one that never gets
//   ready; one byte 0 when the unit is not configured or does not answer.
// A command of another length is a complaint and answers nothing. The
// unit's wrong-length fault shapes its next answers (as does the adapter's
// own, ppadapter::wrong_length). The adapter's calibration memory cannot be
// written: the firmware has no such command.
//
// A `usb` line of a simulation file names one with `family=NAME` (the
// names of families/families.h) and the family's words after it, on a
// `model=ppadapter` unit.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "sim/parallel/families/unit_model.h"
#include "sim/usb/parport_adapter.h"

namespace sim::usb {

// The family for a register model (nullptr for a model of no family that
// goes behind the adapter).
std::shared_ptr<pp_family> behind_adapter(const std::shared_ptr<sim::parallel::unit_model>& model);

// A family model by name with its words, behind the adapter; nullptr with
// a text in `error` when the name or a word is not understood.
std::shared_ptr<pp_family> make_pp_family(const std::string& name, const std::vector<std::string>& words,
                                          std::string& error);

}  // namespace sim::usb
