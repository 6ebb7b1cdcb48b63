// The ui driver: does what a person at the keyboard would, from a script
// ($TARVEL_UI_SCRIPT) or from a test. Script lines, one action each
// ('#' starts a comment, blank lines are skipped):
//   wait <milliseconds>                  pause the script
//   wait <condition> [timeout-ms]        until a named condition holds
//                                        (default 10000 ms); fails on time-out
//   menu <command id>                    the main window's menu command
//   answer <ok|cancel|yes|no|abort|retry|ignore>
//                                        the answer to the next message box
//   close                                close the main window as a person does
// An action that cannot be done ends the process with exit code 2 and a
// line "ui-script: line N: <why>" on standard error. Later issues add
// dialog, snapshot and file-dialog actions through `add_action`.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/ui.h"

namespace platform::ui::driver {

// The window that `menu` and `close` act on (the main or the player window).
void set_main_window(hwnd w);
hwnd main_window();

// A condition the script can wait for; it is evaluated on the thread that
// runs the message loop (the ui thread).
void add_condition(const std::string& name, std::function<bool()> test);

// A further action word. The handler runs on the ui thread with the words
// after the action word; it returns an empty text on success or why not.
using action_handler = std::function<std::string(const std::vector<std::string>& args)>;
void add_action(const std::string& word, action_handler handler);

// Queues the answer to the next message box (a test's or the script's).
void queue_answer(int answer);
// Takes the queued answer, or `fallback` when none is queued.
int take_answer(int fallback);

// Reads $TARVEL_UI_SCRIPT (nothing when unset) and starts running it; the
// actions are carried out on the calling thread, which must run a message
// loop. False, after the reason on standard error, when the file cannot be
// read or has a line that is not an action.
bool start_from_environment();
// The same with script text (tests).
bool start_script(const std::string& text, const std::string& origin = "script");
// Stops a running script (tests; the program's exit).
void stop();
// True while a script still has actions to do.
bool running();

// Parses one line into words; empty for blank and comment lines.
std::vector<std::string> split_words(const std::string& line);

}  // namespace platform::ui::driver
