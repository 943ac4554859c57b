// Reading the version-6 planner's inputs under its number rule.
#pragma once

#include "common/json.hpp"

#include <vector>

namespace dubloom::duration_timeline {

// The value as a double when it is a JSON number (not a boolean) and finite; otherwise
// timeline::InvalidValue("invalid finite number").
double _number(const Json& value);

// The required field of a record as such a number (MissingField when absent).
double _number_field(const Json& record, const char* key);

// The sum of the values from zero, left to right.
double _sum(const std::vector<double>& values);

}  // namespace dubloom::duration_timeline
