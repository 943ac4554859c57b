// Canonical identifiers: task ids, step ids and client run ids are UUIDs written as 36
// lower-case characters in groups of 8-4-4-4-12.
#pragma once

#include "common/json.hpp"

#include <string>
#include <string_view>

namespace dubloom {

// Accepts 32 hex digits in either case, hyphens anywhere, optional braces and an optional
// "urn:uuid:" prefix. Anything else (not text, wrong digit count, a stray character)
// throws ClientError("任务标识无效").
std::string identifier(const Json& value);
std::string identifier(std::string_view text);
inline std::string identifier(const std::string& text) { return identifier(std::string_view(text)); }
inline std::string identifier(const char* text) { return identifier(std::string_view(text)); }

// A fresh random UUID (version 4) in canonical form.
std::string fresh_identifier();

}  // namespace dubloom
