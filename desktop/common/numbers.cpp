#include "common/numbers.hpp"

#include <cfenv>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace dubloom {

double round_half_even_double(double value) {
  // nearbyint follows the current rounding mode, which this program never changes from
  // round-to-nearest-even.
  return std::nearbyint(value);
}

std::int64_t round_half_even(double value) {
  if (!std::isfinite(value)) throw std::domain_error("cannot round a non-finite value");
  const double r = std::nearbyint(value);
  if (r < -9.2233720368547758e18 || r >= 9.2233720368547758e18)
    throw std::domain_error("value out of range");
  return static_cast<std::int64_t>(r);
}

std::string fixed(double value, int decimals) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

}  // namespace dubloom
