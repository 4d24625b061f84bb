// The update check of the running box against its own manifest location on a local HTTPS
// stand-in, asked through POST /api/update/check with curl.
#include <gtest/gtest.h>

#include <string>

#include "box_process.hpp"
#include "qlm_test/curl.hpp"
#include "qlm_test/support.hpp"

namespace {

using nlohmann::json;
using qlm_box::test::Box;
using qlm_box::test::write_login_file;
using qlm_test::curl;

// The box gets this value as QLM_APP_TOKEN and the requests send it as x-qlm-app; if the two
// differed, the integrator cases would end in 401.
const std::string kUpdateAppToken(40, 'a');

TEST(UpdateE2E, CheckAgainstTheOwnManifestLocation) {
  qlm_test::HttpPeer peer(qlm_test::HttpPeer::Tls{}, {{"/latest.json", {{"body", R"({"version":"0.40.0"})"}}}},
                          "127.0.122.9");
  Box box;
  write_login_file(box.data());
  box.set_env("QLM_UPDATE_MANIFEST=" + peer.url("/latest.json"));
  box.set_env("QLM_CA_FILE=" + peer.ca_file());
  box.set_env("QLM_APP_TOKEN=" + kUpdateAppToken);
  ASSERT_FALSE(box.serve().empty());
  const auto check = [&](bool integrator) {
    std::vector<std::string> args{"-X", "POST", "-H", "Content-Type: application/json", "--data", "{}"};
    if (integrator) args.insert(args.end(), {"-H", "x-qlm-app: " + kUpdateAppToken});
    args.push_back("/api/update/check");
    return curl(box.port(), args);
  };
  struct Case {
    json manifest;  // null: the location answers 404
    bool integrator;
    int status;
    std::string body;
  };
  // The box runs as 0.39.2, so a manifest with 0.40.0 is offered as available, while one with
  // 0.39.2 gives null.
  const Case cases[] = {
      {{{"version", "0.40.0"}}, true, 200, R"({"ok":true,"result":{"available":"0.40.0"}})"},
      {{{"version", "0.39.2"}}, true, 200, R"({"ok":true,"result":{"available":null}})"},
      {nullptr, true, 400, R"({"error":"Noch keine Update-Information auf dem Server."})"},
      {{{"version", "0.40.0"}}, false, 401, R"({"error":"Bitte anmelden.","login":true})"},
  };
  for (const auto& c : cases) {
    // Replaces the route set at construction; a null manifest leaves no route, which makes the
    // location answer 404.
    peer.set_routes(c.manifest.is_null() ? json::object()
                                         : json{{"/latest.json", {{"body", c.manifest.dump()}}}});
    // The hit count runs on across the cases, so only the difference to this value belongs to the
    // case.
    const int before = peer.hits("/latest.json");
    const auto r = check(c.integrator);
    EXPECT_EQ(r.code, c.status) << c.body;
    EXPECT_EQ(r.body, c.body);
    // One fetch per permitted check shows that no earlier answer is reused; the guest is turned
    // away before the manifest is asked for.
    EXPECT_EQ(peer.hits("/latest.json") - before, c.integrator ? 1 : 0) << c.body;
  }
  // The guest case fetched nothing, so the last recorded request is the one that got the 404.
  EXPECT_EQ(peer.requests().back().header("User-Agent"), "knx-quillmere/0.39.2");
}

}  // namespace
