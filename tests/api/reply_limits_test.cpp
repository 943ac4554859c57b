// Replies that are too long, too deep or too wide: refused as malformed replies, in bounded time
// and memory.
#include "api/api.hpp"
#include "api/api_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace dubloom::api_testing;
using dubloom::Json;
using dubloom::api::Reply;

namespace {

// The status is fixed at 200 in the text, so this fits only replies that succeed over HTTP but
// fail to parse.
std::string not_json(const std::string& url) {
  return "接口返回 HTTP 200，响应不是 JSON：" + url + "。请检查服务地址及部署版本。";
}

class ReplyLimits : public ApiTest {};

TEST_F(ReplyLimits, ABodyPastTheLimitStopsTheTransferAndIsNotJson) {
  // An endless body: the client stops reading at MAX_REPLY_BYTES.
  server.on("GET", "/v1/huge", [](const httplib::Request&, httplib::Response& response) {
    // The declared length is 4 GiB (2^32 bytes), but chunks are produced on demand, so the server
    // never holds the body in memory.
    response.set_content_provider(
        std::size_t(1) << 32, "application/json", [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          static const std::string block(1 << 16, ' ');
          // The first 21 bytes open the envelope and a string value that later chunks fill with
          // spaces and never close. Each later call writes at most 65536 bytes.
          if (offset == 0) return sink.write("{\"code\":\"OK\",\"data\":\"", 21);
          return sink.write(block.data(), std::min(length, block.size()));
        });
  });
  // The counterpart below the limit is 21 + 1048576 + 2 = 1048599 bytes long.
  server.reply("GET", "/v1/fits", 200, R"({"code":"OK","data":")" + std::string(1 << 20, 'x') + "\"}");
  auto api = client();
  const Failure failure = failure_of([&] { api->call("GET", "/v1/huge"); });
  EXPECT_EQ(failure.code, "INVALID_RESPONSE");
  EXPECT_EQ(failure.message, not_json(server.url() + "/v1/huge"));
  // The same client is used again, so an aborted transfer must not spoil the next call.
  EXPECT_EQ(api->call("GET", "/v1/fits").get_ref<const std::string&>().size(), std::size_t(1) << 20);
}

TEST_F(ReplyLimits, DeepOrWideRepliesAreHandledByTheOneWayIn) {
  const std::string url = "https://api.example/v1/x";
  // Builds 50,000 nested objects around the value 1. Each level gets a second key after its child,
  // so a parser has to resume every level on the way out. With the member "code" the envelope
  // carries that key twice.
  auto deep = [](const std::string& member) {
    std::string text = R"({"code":"OK",")" + member + "\":";
    for (int i = 0; i < 50000; ++i) text += "{\"a\":";
    text += "1";
    for (int i = 0; i < 50000; ++i) text += ",\"b\":2}";
    return text + "}";
  };
  for (const char* member : {"data", "message", "code"}) {
    SCOPED_TRACE(member);
    const Failure failure = failure_of([&] { API::_response(Reply{200, deep(member)}, url); });
    EXPECT_EQ(failure.code, "INVALID_RESPONSE");
    EXPECT_EQ(failure.message, not_json(url));
  }
  // 200,000 keys: read in linear time, in order.
  std::string wide = R"({"code":"OK","data":{)";
  for (int i = 0; i < 200000; ++i) wide += (i ? ",\"" : "\"") + std::to_string(i) + "\":" + std::to_string(i);
  wide += "}}";
  const Json payload = API::_response(Reply{200, wide}, url);
  EXPECT_EQ(payload["data"].size(), 200000u);
  // This holds only if keys keep their insertion order: sorted as strings, the last key would be
  // "99999", not "199999".
  EXPECT_EQ(payload["data"].back(), 199999);
}

}  // namespace
