// The program's entry point: the arguments become one command-line text,
// as the frame parses it.
#include "app/core/cmdline.h"
#include "app/core/frame.h"

int main(int argc, char** argv) {
  const std::string text = cmdline_from_arguments(argc, argv);
  return WinMain(nullptr, nullptr, text.c_str(), platform::ui::sw_shownormal);
}
