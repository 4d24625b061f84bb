/*
 * Checks how results and request bodies turn into HTTP replies, without a running server. to_api
 * wraps a success as ok plus result and an error text as a 400, while api_error takes its status
 * from the caller. json_handler parses the body into a record before it calls the handler, and a
 * body it cannot read becomes a plain error text.
 */
#include "http/api.hpp"

#include <gtest/gtest.h>

namespace {

using qlm_box::api_error;
using qlm_box::to_api;

TEST(Envelope, Table) {
  struct Case {
    qlm_box::http::Response reply;
    unsigned status;
    std::string body;
  };
  // A void success still carries a result, null. Object keys come out sorted, because
  // nlohmann::json keeps them in order: b, a becomes a, b.
  const Case cases[] = {
      {to_api(std::expected<void, std::string>{}), 200, R"({"ok":true,"result":null})"},
      {to_api(std::expected<std::string, std::string>{""}), 200, R"({"ok":true,"result":""})"},
      {to_api(std::expected<nlohmann::json, std::string>{nlohmann::json{{"b", 1}, {"a", 2}}}), 200,
       R"({"ok":true,"result":{"a":2,"b":1}})"},
      {to_api(std::expected<void, std::string>{std::unexpected("Gerät „x“ nicht gefunden")}), 400,
       R"({"error":"Gerät „x“ nicht gefunden"})"},
      {api_error(404, "a \"b\" \\ c\nd"), 404, R"({"error":"a \"b\" \\ c\nd"})"},
      {api_error(500, ""), 500, R"({"error":""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.status, c.status);
    EXPECT_EQ(c.reply.body, c.body);
    // Must stop the test on failure, since the next line indexes the first header.
    ASSERT_EQ(c.reply.headers.size(), 1u);
    EXPECT_EQ(c.reply.headers[0].second, "application/json");
  }
}

}  // namespace

namespace {

// Only password is required; a body without user is accepted and leaves it empty.
struct LoginLike {
  std::string password;
  std::optional<std::string> user;
  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("LoginLike", field("password", &LoginLike::password, required), field("user", &LoginLike::user));
  }
};

// Text that is not JSON gives 400. Valid JSON that does not fit the record gives 422, and so does
// a repeated key.
TEST(Envelope, JsonBodiesTheServerCannotRead) {
  auto h = qlm_box::json_handler<LoginLike>(
      [](LoginLike in, qlm_box::http::Request) -> qlm_core::awaitable<qlm_box::http::Response> {
        // Echoes the parsed field, so a 200 also proves that the value reached the handler.
        co_return qlm_box::http::Response::json(200, in.password);
      });
  struct Case {
    std::string body;
    unsigned status;
    std::string reply;
  };
  const Case cases[] = {
      {R"({"password":"geheim123"})", 200, "geheim123"},
      {"{}", 422, "Failed to deserialize the JSON body into the target type: missing field `password` at line 1 column 2"},
      {R"({"password":1})", 422, "Failed to deserialize the JSON body into the target type: password: "},
      {R"({"password":"a","password":"b"})", 422, "Failed to deserialize the JSON body into the target type: "},
      {"", 400, "Failed to parse the request body as JSON: "},
      {R"({"password":"a"} x)", 400, "Failed to parse the request body as JSON: "},
  };
  for (const auto& c : cases) {
    qlm_box::http::Request req;
    req.body = c.body;
    const auto r = qlm_core::block_on(h(req));
    EXPECT_EQ(r.status, c.status) << c.body;
    // Compares only the start, so the parser's own wording after it may vary.
    EXPECT_TRUE(r.body.starts_with(c.reply)) << c.body << " -> " << r.body;
  }
}

}  // namespace
