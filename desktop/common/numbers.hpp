// Rounding helpers. Conversions of seconds to samples, milliseconds, centiseconds or frames
// round half to even; percentages truncate.
#pragma once

#include <cstdint>
#include <string>

namespace dubloom {

// Nearest integer, ties to even (2.5 -> 2, 3.5 -> 4, -2.5 -> -2).
// Throws std::domain_error for non-finite values or values outside int64.
std::int64_t round_half_even(double value);

// Nearest integral double, ties to even (keeps the value a double).
double round_half_even_double(double value);

// The value with exactly `decimals` digits after the point, correctly rounded from the
// exact binary value (as printf's "%.Nf" writes it).
std::string fixed(double value, int decimals);

}  // namespace dubloom
