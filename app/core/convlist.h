// The converter list in the settings file: [General] NoOfConverters and one
// section "Converter %d" per row in use, followed by every binding's own
// sections; loading opens (or finds again) every converter it names.
#pragma once
#include <cstdint>

// Reads the converter sections of the current profile file, opens or
// re-finds every converter, then lets every binding read its own sections.
// With show_messages a unit that is not attached is reported.
void device_load_settings(int show_messages);
// Writes the converter sections, then every binding's own sections.
void device_save_settings();

// "%u.%u.%u.%u" of an address, most significant byte first.
void ip_to_text(uint32_t address, char* out, int size);
// The address of a dotted text: part n (n = 0..3) shifted left by
// 8 * (3 - n), the parts read as decimal numbers.
uint32_t ip_from_text(const char* text, int length);
