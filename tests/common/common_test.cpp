/*
 * Checks the shared helpers for number text, JSON writing, rounding, text and identifiers, mostly
 * by running tables of inputs against exact expected output. The tests share no state and can run
 * in any order. Most tables stream the input or expected text into the assertion, so a failure
 * names its row.
 */
#include "common/error.hpp"
#include "common/identifier.hpp"
#include "common/json.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace dubloom;

// The text is the shortest one that reads back as the same double, with ".0" kept on whole values.
// The rows sit on both sides of each switch to an exponent: 0.0001 stays plain and 1e-05 does not,
// 1e15 is written out and 1e16 is not.
TEST(Shortest, WritesDoublesAsPythonReprDoes) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {10.0, "10.0"},       {0.1, "0.1"},         {2.5, "2.5"},
      {1e-05, "1e-05"},     {0.0001, "0.0001"},   {0.00012345, "0.00012345"},
      {1e16, "1e+16"},      {1e15, "1000000000000000.0"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-3.0, "-3.0"},       {0.0, "0.0"},         {-0.0, "-0.0"},
      {5e-324, "5e-324"},   {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1.5e-07, "1.5e-07"}, {9999999999999998.0, "9999999999999998.0"},
      {2.220446049250313e-16, "2.220446049250313e-16"},
      {1e100, "1e+100"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortest(c.value), c.text) << c.text;
}

TEST(Json, KeepsKeyOrderAndIntegerness) {
  const Json value = parse(R"({"b": 1, "a": 1.0, "c": [2, 2.5e0, "中文"], "d": {}, "e": []})");
  EXPECT_EQ(dump(value), R"({"b":1,"a":1.0,"c":[2,2.5,"中文"],"d":{},"e":[]})");
  EXPECT_EQ(dump(value, JsonStyle::spaced), R"({"b": 1, "a": 1.0, "c": [2, 2.5, "中文"], "d": {}, "e": []})");
  EXPECT_EQ(dump(Json::parse(R"({"k":[1,{"x":"é"}]})"), JsonStyle::indented),
            "{\n  \"k\": [\n    1,\n    {\n      \"x\": \"é\"\n    }\n  ]\n}");
  EXPECT_EQ(dump(Json("é"), JsonStyle::compact, true), "\"\\u00e9\"");
  EXPECT_EQ(number_text(Json(3)), "3");
  EXPECT_EQ(number_text(Json(3.0)), "3.0");
  EXPECT_THROW(number_text(Json(true)), std::invalid_argument);
}

// Only exact ties go to the even neighbour: 2.5 gives 2 and 1.5 also gives 2, while 2.4999999 is
// no tie and simply rounds down.
TEST(Rounding, HalfToEven) {
  const struct {
    double value;
    std::int64_t rounded;
  } cases[] = {{0.5, 0}, {1.5, 2}, {2.5, 2}, {-2.5, -2}, {-3.5, -4}, {2.4999999, 2}, {320000.5, 320000}};
  for (const auto& c : cases) EXPECT_EQ(round_half_even(c.value), c.rounded) << c.value;
  EXPECT_THROW(round_half_even(std::nan("")), std::domain_error);
  EXPECT_EQ(fixed(1.0 / 3.0, 12), "0.333333333333");
  EXPECT_EQ(fixed(2.5, 0), "2");
}

TEST(Text, CodePointsAndWhiteSpace) {
  EXPECT_EQ(code_point_count("视频a"), 3u);
  // The literal is split because "a" is a hex digit and would otherwise be read as part of the
  // \xff escape. The invalid byte counts as one code point, so the total is 2.
  EXPECT_EQ(code_point_count("\xff" "a"), 2u);
  EXPECT_EQ(strip("\u3000 视频\t\u00a0\n"), "视频");
  EXPECT_EQ(strip("  "), "");
  EXPECT_TRUE(is_unicode_space(U'\u2009'));
  EXPECT_FALSE(is_unicode_space(U'\u200b'));  // zero-width space is not white space
  EXPECT_EQ(encode_utf8(decode_utf8("译制😀")), "译制😀");
}

TEST(Identifier, CanonicalFormAndRefusals) {
  const char* canonical = "0f8fad5b-d9cb-469f-a165-70867728950e";
  for (const char* accepted : {"0f8fad5b-d9cb-469f-a165-70867728950e", "{0F8FAD5B-D9CB-469F-A165-70867728950E}",
                               "0f8fad5bd9cb469fa16570867728950e", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
                               "0f-8fad5bd9cb469fa16570867728950-e"})
    EXPECT_EQ(identifier(std::string_view(accepted)), canonical) << accepted;
  // In order: a digit short, a number, null, a letter that is no hex digit, and an opening brace
  // that is never closed.
  for (const Json& refused : {Json("0f8fad5b-d9cb-469f-a165-70867728950"), Json(12), Json(nullptr),
                              Json("0f8fad5b-d9cb-469f-a165-70867728950g"), Json("{0f8fad5bd9cb469fa16570867728950e")}) {
    try {
      identifier(refused);
      ADD_FAILURE() << refused.dump();
    } catch (const ClientError& e) {
      EXPECT_EQ(e.message(), "任务标识无效");
      EXPECT_EQ(e.code(), "CLIENT_ERROR");
    }
  }
  // A fresh identifier is already canonical, so normalising it returns the same text.
  const auto fresh = fresh_identifier();
  EXPECT_EQ(identifier(std::string_view(fresh)), fresh);
  EXPECT_NE(fresh, fresh_identifier());
}
