// The program's entry point: the arguments are joined back into one
// command-line text, as the frame parses it; an argument with blanks in it
// is put in double quotes so that it stays one word.
#include <string>

#include "app/core/frame.h"

int main(int argc, char** argv) {
  std::string text;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (!text.empty()) text += ' ';
    if (arg.empty() || arg.find(' ') != std::string::npos) text += '"' + arg + '"';
    else text += arg;
  }
  return WinMain(nullptr, nullptr, text.c_str(), platform::ui::sw_shownormal);
}
