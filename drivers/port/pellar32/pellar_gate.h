// The gate array's configuration: generation 0's 1854-byte stream, built
// from the variant's template by the option patches of the current
// settings, and generation 1's 11968-byte Spartan images; with the service
// files of the current folder that replace them ("FORCE.BIT", "force.BIT")
// or receive a copy ("OUT.BIT"), each noticed once in the process.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pellar {

constexpr size_t stream_size = 1854;
constexpr size_t spartan_size = 11968;

// The settings built into a generation-0 stream.
struct gate_settings {
  int timebase = 1;   // s
  int source = 0;     // t
  int direction = 0;  // d
  int selection = 0;  // c
  int steps = 0;      // q
  bool double_rate = false;
  int interleave = 1;
  bool operator==(const gate_settings&) const = default;
};

// The stream of a variant's template patched for the settings (empty for
// a variant without a template).
std::vector<uint8_t> build_stream(int variant, const gate_settings& s);
// The stream as the unit gets it, after the service-file options.
std::vector<uint8_t> configuration_stream(int variant, const gate_settings& s, bool force_bit, bool write_bit);
// The Spartan image for the double-rate setting (force.BIT with ForceBit).
std::vector<uint8_t> spartan_image(bool double_rate, bool force_bit);

// For tests: forget the once-a-process notice and the image a force.BIT
// replaced.
void reset_service_files();

}  // namespace pellar
