/*
 * Tests fetching JSON over HTTP and picking a value out of it by a dotted path. The fetch runs
 * against a small local server and must turn each kind of failure into one fixed text: a bad
 * status, a body that is no JSON, or no reply in time. The path lookup needs no server and returns
 * a pointer into the document, or null when nothing is found.
 */
#include "qlm_devices/http_json.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <string>

#include "qlm_core/runtime.hpp"
#include "qlm_test/support.hpp"

using nlohmann::json;
using qlm_devices::http_get_json;
using qlm_devices::json_path;

namespace {

constexpr const char* kHttpHost = "127.0.105.1";

std::expected<json, std::string> get(const std::string& url) { return qlm_core::block_on(http_get_json(url)); }

}  // namespace

TEST(HttpGetJson, RepliesAndTheirTexts) {
  const qlm_test::HttpPeer peer(
      {{"/ok", {{"body", R"({"Body": {"Data": {"P": 1.5}}})"}}},
       {"/fail", {{"status", 500}, {"body", "{}"}}},
       {"/html", {{"body", "<html>Wartung</html>"}}},
       {"/empty", json::object()},
       {"/slow", {{"body", "{}"}, {"delay_ms", 4000}}}},
      kHttpHost);
  struct Case {
    std::string path;
    std::string error;  // empty: a JSON reply
  };
  // /fail has a valid JSON body, so its error shows that the status is judged before the body.
  // /missing is not set up on the server, which answers 404. /slow replies after 4 s, later than
  // the client waits, and that counts as no connection.
  const Case cases[] = {
      {"/ok", ""},
      {"/fail", "HTTP-Fehler 500"},
      {"/missing", "HTTP-Fehler 404"},
      {"/html", "Antwort ist kein gültiges JSON"},
      {"/empty", "Antwort ist kein gültiges JSON"},
      {"/slow", "Keine Verbindung (HTTP)"},
  };
  for (const auto& c : cases) {
    const auto r = get(peer.url(c.path));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.path << ": " << r.error();
      // dump() writes without spaces, so the text differs from the body sent although the content
      // is the same.
      EXPECT_EQ(r->dump(), R"({"Body":{"Data":{"P":1.5}}})");
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error(), c.error) << c.path;
    }
  }
}

TEST(HttpGetJson, NobodyListening) {
  // The port is looked up on the same host that is then asked.
  const auto port = qlm_test::free_port(kHttpHost);
  const auto r = get("http://" + std::string(kHttpHost) + ":" + std::to_string(port) + "/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Keine Verbindung (HTTP)");
}

TEST(JsonPath, FollowsObjectKeysOnly) {
  const json doc = json::parse(R"({"a": {"b": 1, "": {"c": 2}, "l": [{"x": 3}]}, "": 4, "n": null})");
  struct Case {
    std::string path;
    // Null cannot mean "not found" here, because it is a value a path may lead to; the discarded
    // state is one that no parsed document contains.
    json want;  // discarded: not found
  };
  // The path is split at each dot and empty parts count as keys: "a..c" asks for "a", then "",
  // then "c", and "a." ends with the empty key.
  const Case cases[] = {
      {"a.b", 1},
      {"", 4},                            // one empty key
      {"a..c", 2},                        // two dots: an empty key between them
      {"n", nullptr},                     // found, and null
      {"a.l", json::parse(R"([{"x": 3}])")},
      {"a.l.0", json::value_t::discarded},  // lists are never indexed
      {"a.l.x", json::value_t::discarded},
      {"a.b.c", json::value_t::discarded},  // 1 is no object
      {"a.z", json::value_t::discarded},
      {"a.", json::parse(R"({"c": 2})")},  // the empty key of a
      {"a.b.", json::value_t::discarded},
  };
  for (const auto& c : cases) {
    const json* got = json_path(doc, c.path);
    if (c.want.is_discarded()) {
      EXPECT_EQ(got, nullptr) << c.path;
    } else {
      // A null found in the document is still a valid pointer, to a JSON null, so the pointer is
      // checked before the value.
      ASSERT_NE(got, nullptr) << c.path;
      EXPECT_EQ(*got, c.want) << c.path;
    }
  }
  // The root has to be an object too, or the first key already fails.
  EXPECT_EQ(json_path(json(5), "a"), nullptr);
}
