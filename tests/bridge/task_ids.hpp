// The ids every bridge test fixture shares, defined once so that fixtures can meet in one
// test binary.
#pragma once

namespace dubloom::testing {

inline const char* const TASK = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline const char* const OTHER_TASK = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
inline const char* const RUN = "44444444-4444-4444-4444-444444444444";

}  // namespace dubloom::testing
