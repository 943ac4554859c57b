// JSON from outside the process: deep, wide, long or odd text is refused or handled in linear
// time, and nothing that writes JSON recurses. Each case bounds its time by the test timeout.
#include "common/json.hpp"
#include "common/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>

namespace {

using dubloom::Json;
using dubloom::JsonLimits;

std::string nested(std::size_t depth, const std::string& open = "[", const std::string& close = "]",
                   const std::string& inner = "1") {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(JsonWayIn, DeepTextIsRefusedAndTheLimitItselfIsRead) {
  // 50,000 levels, as arrays and as objects with a key appended after the deep value.
  const std::string deep_objects = nested(50000, "{\"a\":", ",\"b\":2}");
  for (const std::string& text : {nested(50000), deep_objects}) {
    try {
      dubloom::parse(text);
      ADD_FAILURE() << "accepted";
    } catch (const Json::parse_error& e) {
      EXPECT_NE(std::string(e.what()).find("deeper than 512"), std::string::npos) << e.what();
    }
  }
  // 512 levels are read, and written back (also as a copy) exactly.
  const std::string limit = nested(512, "{\"a\":", ",\"b\":2}");
  const Json value = dubloom::parse(limit);
  const Json copy = value;
  EXPECT_EQ(dubloom::dump(copy), limit);
  EXPECT_THROW(dubloom::parse(nested(513)), Json::parse_error);
}

TEST(JsonWayIn, TheWriterTakesAnyDepth) {
  // Built in code, deeper than any parse allows: written without recursion.
  Json value = 1;
  for (int i = 0; i < 100000; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  const std::string text = dubloom::dump(value, dubloom::JsonStyle::compact);
  EXPECT_EQ(text, nested(100000));
  EXPECT_EQ(dubloom::dump(Json::parse("{\"a\":[1,{\"b\":[]}],\"c\":{}}"), dubloom::JsonStyle::indented),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": []\n    }\n  ],\n  \"c\": {}\n}");
}

TEST(JsonWayIn, ManyKeysAreReadInLinearTimeInTheirOrder) {
  // 200,000 distinct keys (about 2.5 MB; quadratic lookups took 23 s for half as many) and a
  // repeated one: the first place, the last value.
  std::string text = "{\"k\":0";
  for (int i = 0; i < 200000; ++i) text += ",\"" + std::to_string(i) + "\":" + std::to_string(i);
  text += ",\"k\":1}";
  const Json value = dubloom::parse(text);
  ASSERT_EQ(value.size(), 200001u);
  EXPECT_EQ(value.begin().key(), "k");
  EXPECT_EQ(value.begin().value(), 1);
  EXPECT_EQ((++value.begin()).key(), "0");
  EXPECT_EQ(value.back(), 199999);
  // Written back in the same order.
  EXPECT_EQ(dubloom::dump(dubloom::parse(R"({"b":1,"a":2,"b":3})")), R"({"b":3,"a":2})");
}

TEST(JsonWayIn, SizeLimitsAndNulBytesAreRefused) {
  JsonLimits limits;
  limits.max_bytes = 10;
  EXPECT_EQ(dubloom::parse("[1,2,3,4]", limits), Json::parse("[1,2,3,4]"));
  EXPECT_THROW(dubloom::parse("[1,2,3,4,5]", limits), Json::parse_error);
  // The parser would end the text at the NUL and ignore the rest.
  EXPECT_THROW(dubloom::parse(std::string("{\"id\":1}\0{\"x\"", 14)), Json::parse_error);
  EXPECT_THROW(dubloom::parse(std::string("{\"id\":1}\0", 9)), Json::parse_error);
  EXPECT_THROW(dubloom::parse("{\"id\":1} x"), Json::parse_error);
}

TEST(JsonWayIn, NonFiniteWordsOnlyWhereAskedAndOnlyTheThree) {
  JsonLimits limits;
  limits.non_finite = true;
  const Json value = dubloom::parse(R"([NaN, Infinity, -Infinity, "NaN", {"Infinity": -Infinity}, "a\"NaN"])", limits);
  EXPECT_TRUE(std::isnan(value[0].get<double>()));
  EXPECT_EQ(value[1].get<double>(), INFINITY);
  EXPECT_EQ(value[2].get<double>(), -INFINITY);
  EXPECT_EQ(value[3], "NaN");  // a string stays a string
  EXPECT_EQ(value[4]["Infinity"].get<double>(), -INFINITY);
  EXPECT_EQ(value[5], "a\"NaN");
  for (const char* text : {"[Inf]", "[-NaN]", "[NaNa]", "[infinity]", "[Infinityx]", "[\"\\u0001non-finite:x\", x]"})
    EXPECT_THROW(dubloom::parse(text, limits), Json::parse_error) << text;
  EXPECT_THROW(dubloom::parse("[NaN]"), Json::parse_error);
}

TEST(WorkerPool, AnyNumberOfCallsCompletesOnAFixedSetOfThreads) {
  std::atomic<int> done{0}, running{0}, most{0};
  {
    dubloom::WorkerPool pool(4);
    for (int i = 0; i < 40000; ++i)
      pool.post([&] {
        const int now = ++running;
        for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        --running;
        ++done;
      });
    pool.finish();
  }
  EXPECT_EQ(done, 40000);
  EXPECT_LE(most, 4);
}

}  // namespace
