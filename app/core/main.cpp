// The program's entry point: the arguments become one command-line text,
// as the frame parses it.
#include <string>

#include "app/core/cmdline.h"
#include "app/core/frame.h"
#include "platform/ui/ui.h"

int main(int argc, char** argv) {
  close_on_signals();
  const std::optional<std::string> text = cmdline_from_arguments(argc, argv);
  if (!text) {
    // An argument the command line cannot carry: refused, as a restart file
    // that cannot be opened is, before anything starts.
    platform::ui::message_box(nullptr,
                              "An argument holds a blank and both quote characters\r\n"
                              "and cannot be passed on.",
                              "Error", platform::ui::mb_ok | platform::ui::mb_iconerror);
    return 0;
  }
  return WinMain(nullptr, nullptr, text->c_str(), platform::ui::sw_shownormal);
}
