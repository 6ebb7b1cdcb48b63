// The converter families' register models by the names a simulation
// file's `parallel` line gives them (`unit=NAME` or `family=NAME`), made
// from the line's family words:
//   telva  [variant=111|112|113|22] [usb]   (default 113; usb: a USB Telva unit)
//   tesca                             (the Telva family's 22-channel unit)
//   dravo  [accessory] [pulse]        (pulse: answers only after the power-up pulse)
//   quarn  [model=10|40|12|42]        (default 12)
//   ebbla  [ext1=KOHM|none] [ext2=KOHM|none]
//   pellar [variant=3..13] [hw=N] [memory=N] ... (families/pellar.h; reached
//          through "\\.\PELLAR<n>", not through conversions)
// and, for every one of them, `silent`, `ramp=N`, `ch<N>=READING` and
// `ch<N>=A,B,C...` (a sequence; unit_model.h).
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "sim/parallel/families/unit_model.h"

namespace sim::parallel {

// nullptr with an empty `error` when no family has that name; nullptr
// with a text when one of the words is not the family's.
std::shared_ptr<unit_model> make_unit_model(const std::string& name, const std::vector<std::string>& words,
                                            std::string& error);

}  // namespace sim::parallel
