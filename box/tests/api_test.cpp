/*
 * Compares the replies that to_api and api_error build with the expected status, exact JSON text
 * and single content type header.
 */
#include "api.hpp"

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
  // nlohmann::json sorts object keys, so b and a come out as a, b. A failed result gives 400,
  // whereas api_error takes its status from the caller.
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
    // Must stop the test on failure, because the next line reads the first header.
    ASSERT_EQ(c.reply.headers.size(), 1u);
    EXPECT_EQ(c.reply.headers[0].second, "application/json");
  }
}

}  // namespace
