// The window-system types the core's interfaces use.
#pragma once
#include "platform/ui/ui.h"

using hwnd = platform::ui::hwnd;
using hmenu = platform::ui::hmenu;
