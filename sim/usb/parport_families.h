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
