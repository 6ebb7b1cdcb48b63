// Ethernet: the network settings of the Corvo and Wolde loggers plugged in
// on USB. Its window runs until Exit; a ui script ($TARVEL_UI_SCRIPT) can
// drive it without a screen, as it drives the main program.
#include "platform/ui/ui_driver.h"
#include "tools/ethernet/ethernet_window.h"

int main() {
  if (!platform::ui::driver::start_from_environment()) return 2;
  const int code = ethernet::run();
  platform::ui::driver::stop();
  return code;
}
