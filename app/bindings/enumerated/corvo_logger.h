// The USB Corvo (converter types 27 on USB, 28 over Ethernet) and Wolde
// (30, 31) bindings: one implementation over the UsbCorvo and Wolde
// drivers, which are one source built twice, on the enumerated-unit frame.
// The two models differ only by the values of their `logger_model`: the
// driver, its entry names and version, the variant texts, the product id,
// the number of channels (four Corvo inputs with their wire count and
// filter, three Wolde inputs), the data types and their conversions, and
// the dialog titles. Besides the frame's USB units, each binding lists the
// units its driver finds over Ethernet, adds units by address and opens a
// listed Ethernet unit into a row.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/bindings/classic/serial_loggers.h"
#include "app/bindings/enumerated/frame.h"
#include "app/core/bindings.h"
#include "app/core/convtable.h"

namespace corvo_logger {

constexpr int max_channels = 4;
constexpr int32_t variant_usb = 104, variant_ethernet = 105;

// A row's settings record (`usbcorvo_settings`, `wolde_settings`): the
// Wolde logger uses channels 1 to 3 and no filter.
struct logger_settings {
  int32_t changed = 1;  // the channels and the mains go to the unit before the next reading
  int32_t sixty_hertz = 0;
  corvo_channel channel[max_channels] = {{0, 0, 0, 2}, {0, 0, 0, 2}, {0, 0, 0, 2}, {0, 0, 0, 2}};
};

struct logger_model;
extern const logger_model corvo_model;
extern const logger_model wolde_model;

// The binding of a model (its frame: driver and unit list), for tests.
enumerated::binding& binding_of(const logger_model& model);
// The row's record, or nullptr when the row is no row of the model with one.
logger_settings* record_of(const logger_model& model, int row);
// The value a model stores for the driver's reading on a channel of the data type.
double stored_value(const logger_model& model, int data_type, int32_t reading);

// One entry of the driver's enumeration text from `pos`: "IP:", the
// serial (at most 10 characters), "[", the address (at most 15), ":", the
// port (1 to 65535) and whatever else up to "]". `ok` says whether `out`
// got a record; the result is the position of the next entry (after one
// ","), or npos at the end. An entry that does not parse is skipped to
// the next ",", so that a listing always ends.
size_t parse_ethernet_entry(const std::string& text, size_t pos, ethernet_unit& out, bool& ok);

}  // namespace corvo_logger

using usbcorvo_settings = corvo_logger::logger_settings;
using wolde_settings = corvo_logger::logger_settings;
