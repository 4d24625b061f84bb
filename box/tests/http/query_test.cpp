/*
 * Checks the reading of URL queries at three levels: into a plain map, into a typed record, and
 * through a live server. All decode escapes, but they differ on repeated keys: the map keeps the
 * last value, while the record refuses a repeat of a field it knows. A query that does not fit the
 * record is answered 400 and its handler is not called.
 */
#include "http/query.hpp"
#include "http/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <future>

#include "qlm_test/curl.hpp"

namespace {

using namespace qlm_box::http;

// Only ids must be present. A missing optional stays empty, and a missing all stays false.
struct Search {
  std::optional<std::string> hosts;
  std::optional<std::string> nur;
  std::string ids;
  std::optional<std::uint32_t> hours;
  bool all = false;
  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("Search", field("hosts", &Search::hosts), field("nur", &Search::nur),
                  field("ids", &Search::ids, required), field("hours", &Search::hours), field("all", &Search::all));
  }
};

TEST(Query, MapTable) {
  struct Case {
    std::string query;
    QueryMap map;
  };
  const Case cases[] = {
      {"", {}},
      {"a=1&b=zwei", {{"a", "1"}, {"b", "zwei"}}},
      {"a=1&a=2", {{"a", "2"}}},                            // the last value wins
      {"t=a+b%20c%2B", {{"t", "a b c+"}}},                  // "+" is a blank, "%2B" a plus
      {"k&=v&&x=", {{"k", ""}, {"", "v"}, {"x", ""}}},     // no "=", an empty key, empty pieces skipped
      {"e=%zz%4&s=%C3%A4", {{"e", "%zz%4"}, {"s", "ä"}}},  // a broken escape stays as written
      {"a=b=c", {{"a", "b=c"}}},
  };
  for (const auto& c : cases) {
    const auto r = read_query_map(c.query);
    ASSERT_TRUE(r) << c.query << ": " << r.error();
    EXPECT_EQ(*r, c.map) << c.query;
  }
  // A well-formed escape may still decode to bytes that are not UTF-8, and that is an error,
  // unlike a broken escape, which is kept. The text names the key only if the key itself is
  // readable.
  EXPECT_EQ(read_query_map("t=%FF").error(), "invalid UTF-8 in the value of `t`");
  EXPECT_EQ(read_query_map("%C3=1").error(), "invalid UTF-8 in a key");
}

TEST(Query, RecordTable) {
  // other is not a field of Search, so it is ignored even though it appears twice.
  const auto ok = read_query<Search>("ids=a.b,c.d&hosts=10.0.0.1+10.0.0.2&hours=48&all=true&other=1&other=2");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->ids, "a.b,c.d");
  EXPECT_EQ(ok->hosts, "10.0.0.1 10.0.0.2");
  EXPECT_EQ(ok->nur, std::nullopt);
  EXPECT_EQ(ok->hours, 48u);
  EXPECT_TRUE(ok->all);

  struct Case {
    std::string query, error;
  };
  // 4294967296 is 2^32, one more than a u32 holds. An empty hours counts as a bad number, not as
  // absent, and a bool takes only the words, so 1 is refused.
  const Case refused[] = {
      {"ids=a&hosts=1&hosts=2", "duplicate field `hosts`"},
      {"hosts=1", "missing field `ids`"},
      {"ids=a&hours=x", "invalid value `x` for `hours`, expected u32"},
      {"ids=a&hours=-1", "invalid value `-1` for `hours`, expected u32"},
      {"ids=a&hours=4294967296", "invalid value `4294967296` for `hours`, expected u32"},
      {"ids=a&hours=", "invalid value `` for `hours`, expected u32"},
      {"ids=a&all=1", "invalid value `1` for `all`, expected `true` or `false`"},
  };
  for (const auto& c : refused) {
    const auto r = read_query<Search>(c.query);
    // Stops here on an unexpected success, because error() may only be read when there is no
    // value.
    ASSERT_FALSE(r) << c.query;
    EXPECT_EQ(r.error(), c.error) << c.query;
  }
}

// Through the server: the handler never runs for a query it cannot read.
TEST(Query, ServerRefusesWhatItCannotRead) {
  Router r;
  // Returns ids as the body, so the reply shows the decoded value: x%2Cy arrives as x,y.
  r.add("GET", "/search", query_handler<Search>([](Search s, Request) -> qlm_core::awaitable<Response> {
          co_return Response::text(200, s.ids);
        }));
  Server server(std::move(r), {});
  // Port 0 lets the system pick a free port, so local_port() is read only after the bind.
  ASSERT_TRUE(server.bind("127.0.0.1", 0));
  // The server runs on the shared io context while this thread blocks in curl; the future reports
  // when run() has ended.
  auto done = boost::asio::co_spawn(qlm_core::io(), server.run(), boost::asio::use_future);
  const auto port = server.local_port();
  const auto good = qlm_test::curl(port, {"/search?ids=x%2Cy"});
  EXPECT_EQ(good.code, 200);
  EXPECT_EQ(good.body, "x,y");
  const auto twice = qlm_test::curl(port, {"/search?ids=x&ids=y"});
  EXPECT_EQ(twice.code, 400);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `ids`");
  // The refusal is plain text, not the JSON error envelope.
  EXPECT_NE(twice.headers.find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
  // Stop comes before get(), which waits for run() to end and would otherwise block. Waiting also
  // keeps the local server alive until its coroutine is done.
  server.stop();
  done.get();
}

}  // namespace
