// Reading and comparing timing records.
#include "timeline/errors.hpp"
#include "timeline/records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace dubloom::timeline {
namespace {

// Each pair goes through same_value and through canonical_key, and the two must give the same
// answer, so that equal keys mean equal values.
TEST(Records, ComparisonRules) {
  struct Case {
    const char* left;
    const char* right;
    bool same;
  };
  // The large integers catch a comparison made in the wrong type: as doubles, 2^53 + 1 and 2^53
  // would be equal, and as a signed 64-bit number 2^64 - 1 would equal -1.
  const Case cases[] = {
      {"1", "1.0", true},                      // integer equals double of the same value
      {"1", "1.5", false},
      {"-0.0", "0", true},
      {"9007199254740993", "9007199254740992.0", false},  // 2^53 + 1 is not the double 2^53
      {"18446744073709551615", "18446744073709551615", true},
      {"18446744073709551615", "-1", false},
      {"true", "1", false},                    // booleans are not numbers
      {"\"1\"", "1", false},                   // text ids are not integer ids
      {"null", "null", true},
      {R"({"a": 1, "b": [1, 2.0]})", R"({"b": [1.0, 2], "a": 1.0})", true},  // key order ignored
      {R"({"a": 1})", R"({"a": 1, "b": null})", false},  // whole records: the set of keys counts
      {"[1, 2]", "[2, 1]", false},
  };
  for (const auto& c : cases) {
    const Json left = parse(c.left), right = parse(c.right);
    EXPECT_EQ(same_value(left, right), c.same) << c.left << " vs " << c.right;
    EXPECT_EQ(canonical_key(left) == canonical_key(right), c.same) << c.left << " vs " << c.right;
  }
}

// In a single-field comparison an absent field counts as null, unlike in whole records, where an
// extra null key makes a difference. The number 0 is a value and does not match an absent field.
TEST(Records, AbsentFieldEqualsNull) {
  const Json a = parse(R"({"speaker_id": null})"), b = parse(R"({})"), c = parse(R"({"speaker_id": 0})");
  EXPECT_TRUE(same_field(a, b, "speaker_id"));
  EXPECT_FALSE(same_field(b, c, "speaker_id"));
}

// Strings and containers are judged by whether they are empty, not by what they hold, so the text
// "0", [0] and an object with a null value are true.
TEST(Records, Truthiness) {
  for (const char* falsy : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"})
    EXPECT_FALSE(truthy(parse(falsy))) << falsy;
  for (const char* truthy_text : {"true", "1", "-0.5", "\"0\"", "[0]", "{\"a\": null}"})
    EXPECT_TRUE(truthy(parse(truthy_text))) << truthy_text;
}

TEST(Records, NumberReaders) {
  const Json row = parse(R"({"a": 2, "b": 2.5, "c": true, "d": "3", "e": null})");
  EXPECT_EQ(number_field(row, "a"), 2.0);
  EXPECT_EQ(number_field(row, "b"), 2.5);
  EXPECT_THROW(number_field(row, "c"), InvalidValue);
  EXPECT_THROW(number_field(row, "d"), InvalidValue);
  // A null that is present is an invalid value; only an absent key is a missing field.
  EXPECT_THROW(number_field(row, "e"), InvalidValue);
  EXPECT_THROW(number_field(row, "missing"), MissingField);
  // The fallback covers null and absent fields, but a value of the wrong type still throws.
  EXPECT_EQ(number_field_or(row, "e", 7.0), 7.0);
  EXPECT_EQ(number_field_or(row, "missing", 7.0), 7.0);
  EXPECT_THROW(number_field_or(row, "c", 7.0), InvalidValue);
  EXPECT_TRUE(is_finite_number(row["a"]));
  EXPECT_FALSE(is_finite_number(row["c"]));
  // Built directly, since JSON text cannot express infinity or NaN.
  EXPECT_FALSE(is_finite_number(Json(std::numeric_limits<double>::infinity())));
  EXPECT_FALSE(is_finite_number(Json(std::nan(""))));
  EXPECT_TRUE(is_identity(parse("3")));
  EXPECT_TRUE(is_identity(parse("\"a\"")));
  // Refused as an id, although same_value treats 3.0 and 3 as equal.
  EXPECT_FALSE(is_identity(parse("3.0")));
  EXPECT_FALSE(is_identity(parse("true")));
}

TEST(Records, PlanningErrorCarriesCodeSegmentsAndReport) {
  PlanningError error("SPEECH_TOO_LONG", parse(R"([{"id": 1}])"));
  EXPECT_STREQ(error.what(), "SPEECH_TOO_LONG");
  EXPECT_EQ(error.segments().size(), 1u);
  EXPECT_FALSE(error.has_report());
  error.set_report(parse(R"({"valid": false})"));
  EXPECT_TRUE(error.has_report());
  EXPECT_EQ(error.report()["valid"], false);
}

}  // namespace
}  // namespace dubloom::timeline
