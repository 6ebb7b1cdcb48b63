// libusb-1.0 as a double, for running the real libusb backend over the
// simulated units: the library's calls (platform/usb/libusb_api.h) served
// from a simulated bus that is not itself installed. It keeps libusb's
// ways: transfers are submitted and end only through event handling, which
// runs their callbacks; nothing ends a pending transfer but its time-out,
// its completion or libusb_cancel_transfer (there is no abort); the pipes
// carry packets (a read shorter than a packet overflows), stall until the
// halt is cleared, and a unit the user may not open gives
// LIBUSB_ERROR_ACCESS. Each unit sits at a port of its own, kept while it
// stays attached, and gets a new address at every arrival.
#pragma once
#include <memory>

#include "platform/usb/libusb_api.h"
#include "sim/usb/sim_usb.h"

namespace sim::usb {

class libusb_double {
 public:
  // One double at a time serves the table.
  explicit libusb_double(std::shared_ptr<bus> units);
  ~libusb_double();
  libusb_double(const libusb_double&) = delete;
  libusb_double& operator=(const libusb_double&) = delete;

  const platform::usb::libusb_api& api() const;
  // Installs the libusb backend over this double as the platform's USB backend.
  void install(bool generic_driver);

  int submitted() const;  // transfers submitted so far
  int cancelled() const;  // libusb_cancel_transfer calls that found their transfer pending
  int pending() const;    // transfers submitted and not yet handed back
  int open_handles() const;

  struct state;

 private:
  std::shared_ptr<state> s_;
};

}  // namespace sim::usb
