// Waveform measurements and integer maths.
//
// A captured block of samples is reduced to one value: the DC level, the
// AC RMS value, the level in dBu, the frequency, or the phase against a
// second (reference) channel. Means and RMS values are taken over the whole
// cycles of the block, between the first and last crossings of its mean.
// The multiply-divide helpers round to the nearest and are used by the views.
//
// All functions are pure: they read the caller's buffers and nothing else.
#pragma once
#include <cstdint>

// Measurement kinds (the `type` argument).
namespace measure_type {
constexpr uint32_t dc = 0, ac_rms = 1, dbu = 2, frequency = 3, phase = 4;
}

// The result that marks a reading that cannot be measured.
constexpr float measure_invalid = -1e30f;

// times:      time of each sample in units of time_unit, or null (frequency only)
// samples:    the measured channel, count values
// scale:      units per sample step (DC, RMS and dBu)
// samples2:   the reference channel, count values, or null (phase only)
// reserved:   passed by the callers, not read
// count:      number of samples, at least 2
// offset:     zero offset in sample steps (DC only)
// total_time: duration of the whole block (frequency without times, phase)
// time_unit:  seconds per unit of the times values
// type:       a measure_type value
// milli:      multiply a DC or RMS result by 1000
//
// A block without two cycles has frequency 0. A phase that cannot be
// determined, a type outside 0..4, fewer than 2 samples, a missing buffer,
// a non-positive time base, a sample that is not a finite number and a
// result that does not fit a float all give measure_invalid.
float measure_block_int16(const int32_t* times, const int16_t* samples, float scale,
                          const int16_t* samples2, float reserved, uint32_t count,
                          int16_t offset, float total_time, float time_unit, uint32_t type,
                          bool milli);
float measure_block_float(const int32_t* times, const float* samples, float scale,
                          const float* samples2, float reserved, uint32_t count,
                          int16_t offset, float total_time, float time_unit, uint32_t type,
                          bool milli);

// (a * b + c / 2) / c, rounded to the nearest.
// A quotient outside the result type saturates at its nearest limit; a zero
// divisor gives 0.
// 32-bit unsigned arithmetic.
uint16_t mul_div_round_u16(uint16_t a, uint16_t b, uint16_t c);
// 32-bit signed arithmetic; divisions truncate toward zero, so
// mul_div_round_s16(-7, 3, 2) is -10.
int16_t mul_div_round_s16(int16_t a, int16_t b, int16_t c);
// 64-bit product.
uint32_t mul_div_round_u32(uint32_t a, uint32_t b, uint32_t c);
// mul_div_round_u32 of the magnitudes, negated when an odd number of the
// arguments is negative, so mul_div_round(-7, 3, 2) is -11.
int32_t mul_div_round(int32_t a, int32_t b, int32_t c);
