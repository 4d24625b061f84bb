/*
 * Runs the agent against local HTTP and TLS peers that answer from a table of routes and log what
 * they receive. Each test builds its peer, takes Options that trust the peer's certificate where
 * TLS is used, and checks both the Result and, where it matters, the peer's log or hit count.
 * Together they cover trust, the bytes sent, error replies, redirects, body limits, schemes, time
 * limits, failed connections and cookies. Results are asserted before they are read, since a
 * std::expected must hold the side that is accessed.
 */
#include "qlm_http/client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "qlm_test/support.hpp"

using nlohmann::json;
using qlm_http::Agent;
using qlm_http::Failure;
using qlm_http::Options;
using qlm_http::Request;

namespace {

// A loopback address, so the traffic stays on the machine. The cookie test also relies on it being
// the exact host name under which cookies are stored.
constexpr const char* kHost = "127.0.121.1";

// Options that trust the stand-in's certificate.
Options trusting(const qlm_test::HttpPeer& peer) {
  Options o;
  o.ca_file = peer.ca_file();
  // Shorter than the default of 30 seconds, so a peer that hangs fails the test sooner.
  o.timeout = std::chrono::milliseconds(5000);
  return o;
}

}  // namespace

// The same address is fetched with and without the peer's CA file, so the certificate is the only
// thing that can decide between success and refusal.
TEST(HttpAgent, TlsWithTheExtraCaFileOnly) {
  const qlm_test::HttpPeer peer(qlm_test::HttpPeer::Tls{}, {{"/ok", {{"body", "fine"}}}}, kHost);
  const auto r = Agent(trusting(peer)).get(peer.url("/ok"));
  ASSERT_TRUE(r) << r.error().detail;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "fine");
  EXPECT_EQ(r->url, peer.url("/ok"));

  Options untrusted;  // the system's certificates alone do not know the stand-in
  // Set by hand because the default comes from QLM_CA_FILE, which may be set where the tests run.
  untrusted.ca_file = "";
  const auto refused = Agent(untrusted).get(peer.url("/ok"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Failure::tls);
  EXPECT_EQ(qlm_http::short_text(refused.error()), "Network Error");
  // Only the first fetch was counted: the refused hand-shake ended before a request was sent.
  EXPECT_EQ(peer.hits("/ok"), 1);
}

// Sends a POST and then a GET through one agent, so it also shows that nothing of the first
// request leaks into the second over the reused handle.
TEST(HttpAgent, RequestLineHeadersAndBodyAsSent) {
  const qlm_test::HttpPeer peer(qlm_test::HttpPeer::Tls{},
                                {{"POST /form", {{"body", "{}"}}}, {"/form", {{"status", 405}}}}, kHost);
  Options o = trusting(peer);
  o.user_agent = "knx-quillmere/0.39.2";
  const Agent agent(o);
  const auto posted = agent.post_form(peer.url("/form"), {{"username", "a b@c.de"}, {"state", "x&y=ü"}},
                                      {{"Accept", "application/json"}, {"traceId", "00ff"}});
  ASSERT_TRUE(posted) << posted.error().detail;
  // The plain route would answer 405; getting 404 instead shows that the query took part in the
  // match.
  const auto got = agent.get(peer.url("/form?q=1"), {{"Authorization", "Bearer t"}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Failure::status);
  EXPECT_EQ(got.error().status, 404);  // the query is part of the path the stand-in matches
  EXPECT_EQ(qlm_http::short_text(got.error()), "HTTP 404");

  const auto log = peer.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "POST");
  // Pairs stay in the given order. The reserved characters inside a value are escaped, so the "&"
  // and "=" left bare are the separators, and "ü" is sent as its two UTF-8 bytes.
  EXPECT_EQ(log[0].body, "username=a%20b%40c.de&state=x%26y%3D%C3%BC");
  EXPECT_EQ(log[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(log[0].header("Accept"), "application/json");
  EXPECT_EQ(log[0].header("traceId"), "00ff");
  EXPECT_EQ(log[0].header("User-Agent"), "knx-quillmere/0.39.2");
  EXPECT_EQ(log[1].method, "GET");
  EXPECT_EQ(log[1].path, "/form?q=1");
  EXPECT_EQ(log[1].header("Authorization"), "Bearer t");
  // The form's Content-Type was set for the first request only; the reset in send has dropped that
  // header list.
  EXPECT_EQ(log[1].header("Content-Type"), "");
}

// The body of a refused request must reach the caller through the error, since there is no
// Response to hold it.
TEST(HttpAgent, ErrorStatusKeepsItsBody) {
  const qlm_test::HttpPeer peer(qlm_test::HttpPeer::Tls{},
                                {{"/busy", {{"status", 429}, {"body", "<Reason>slow down</Reason>"}}}}, kHost);
  const auto r = Agent(trusting(peer)).get(peer.url("/busy"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Failure::status);
  EXPECT_EQ(r.error().status, 429);
  EXPECT_EQ(r.error().body, "<Reason>slow down</Reason>");
}

TEST(HttpAgent, RedirectsWithinTheLimitAndOnlyToHttp) {
  const qlm_test::HttpPeer peer(qlm_test::HttpPeer::Tls{},
                                {{"/r1", {{"status", 302}, {"headers", {{"Location", "/r2"}}}}},
                                 {"/r2", {{"status", 301}, {"headers", {{"Location", "/end"}}}}},
                                 {"/end", {{"body", "here"}}},
                                 {"/ftp", {{"status", 302}, {"headers", {{"Location", "ftp://127.0.121.1/x"}}}}}},
                                kHost);
  // One row per limit and start path. When status is not 0, kind is ignored and may stay at its
  // default.
  struct Case {
    std::string path;
    int max_redirects;
    long status;  // 0: a failure of `kind`
    Failure kind;
  };
  // From "/r1" the end is two hops away, so a limit of 2 suffices and a limit of 1 fails at the
  // second hop. The row for "/ftp" allows 5 hops, so its failure comes from the scheme and not
  // from the limit.
  const Case cases[] = {
      {"/r1", 2, 200, {}},
      {"/r1", 1, 0, Failure::too_many_redirects},
      {"/r1", 0, 302, {}},  // not followed: the redirect itself comes back
      {"/ftp", 5, 0, Failure::unknown_scheme},
  };
  for (const auto& c : cases) {
    Options o = trusting(peer);
    o.max_redirects = c.max_redirects;
    const auto r = Agent(o).get(peer.url(c.path));
    if (c.status == 0) {
      ASSERT_FALSE(r) << c.path << " " << c.max_redirects;
      EXPECT_EQ(r.error().kind, c.kind) << c.path << " " << c.max_redirects << ": " << r.error().detail;
      EXPECT_EQ(qlm_http::short_text(r.error()),
                c.kind == Failure::too_many_redirects ? "Too Many Redirects" : "Unknown Scheme");
      continue;
    }
    ASSERT_TRUE(r) << c.path << " " << c.max_redirects << ": " << r.error().detail;
    EXPECT_EQ(r->status, c.status) << c.path << " " << c.max_redirects;
  }
  // The table checks the status alone; this run also checks that body and address are those of the
  // last reply, not of a hop.
  Options o = trusting(peer);
  o.max_redirects = 2;
  const auto followed = Agent(o).get(peer.url("/r1"));
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->body, "here");
  EXPECT_EQ(followed->url, peer.url("/end"));
}

// The limit is kept in two places: libcurl refuses a declared length that is too long, while a
// chunked body declares none and is counted by collect as it arrives. The sizes 1000 and 1001 test
// both sides of the limit.
TEST(HttpAgent, BodyCapDeclaredOrStreamed) {
  const qlm_test::HttpPeer peer(qlm_test::HttpPeer::Tls{},
                                {{"/fits", {{"body_size", 1000}}},
                                 {"/declared", {{"body_size", 1001}}},
                                 {"/streamed", {{"body_size", 100000}, {"chunked", true}}},
                                 {"/streamed-fits", {{"body_size", 1000}, {"chunked", true}}}},
                                kHost);
  Options o = trusting(peer);
  o.max_body = 1000;
  const Agent agent(o);
  // A body of exactly max_body bytes is still accepted, with or without a declared length.
  for (const auto* path : {"/fits", "/streamed-fits"}) {
    const auto r = agent.get(peer.url(path));
    ASSERT_TRUE(r) << path << ": " << r.error().detail;
    EXPECT_EQ(r->body, std::string(1000, 'x')) << path;
  }
  // One agent serves every request of this test, so the later successes also show that a failed
  // transfer leaves the handle usable.
  for (const auto* path : {"/declared", "/streamed"}) {
    const auto r = agent.get(peer.url(path));
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind, Failure::too_large) << path << ": " << r.error().detail;
  }
  // A request's own limit; a body cut at it instead of failing.
  for (const auto* path : {"/declared", "/streamed"}) {
    Request cut;
    cut.url = peer.url(path);
    // Below the agent's own 1000, so the 500 bytes received prove that the request's limit is the
    // one applied.
    cut.max_body = 500;
    cut.cut_body = true;
    const auto r = agent.send(cut);
    ASSERT_TRUE(r) << path << ": " << r.error().detail;
    EXPECT_EQ(r->body, std::string(500, 'x')) << path;
    EXPECT_EQ(r->status, 200) << path;
  }
  // The override can also raise the limit: these 1001 bytes failed above under the agent's 1000.
  Request wide;
  wide.url = peer.url("/declared");
  wide.max_body = 2000;
  const auto wider = agent.send(wide);
  ASSERT_TRUE(wider) << wider.error().detail;
  EXPECT_EQ(wider->body.size(), 1001u);
}

// A plain address can be reached directly or through a redirect from a TLS page; libcurl has a
// separate protocol option for each way, and both must refuse.
TEST(HttpAgent, HttpsOnlyRefusesPlainAddressesAndRedirects) {
  const qlm_test::HttpPeer plain({{"/x", {{"body", "klar"}}}}, kHost);
  const qlm_test::HttpPeer peer(qlm_test::HttpPeer::Tls{},
                                {{"/ok", {{"body", "fine"}}},
                                 {"/down", {{"status", 302}, {"headers", {{"Location", plain.url("/x")}}}}}},
                                kHost);
  Options o = trusting(peer);
  // Leaves room for the redirect, so that its refusal can only come from the scheme.
  o.max_redirects = 5;
  o.protocols = "https";
  const Agent agent(o);
  // Shows first that https works with these options, so the failures below are not caused by the
  // set-up.
  ASSERT_TRUE(agent.get(peer.url("/ok")));
  for (const auto& url : {plain.url("/x"), peer.url("/down")}) {
    const auto r = agent.get(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().kind, Failure::unknown_scheme) << url << ": " << r.error().detail;
  }
  // The error kind alone would not show this: no request got as far as the plain peer.
  EXPECT_EQ(plain.hits("/x"), 0);
}

// The two delays add up to 600 ms, more than the limit of 450, although each is only 300. A limit
// that started afresh at every redirect would let this request pass.
TEST(HttpAgent, TimeLimitCoversTheWholeRequest) {
  const qlm_test::HttpPeer peer(qlm_test::HttpPeer::Tls{},
                                {{"/hop", {{"status", 302}, {"headers", {{"Location", "/slow"}}}, {"delay_ms", 300}}},
                                 {"/slow", {{"body", "late"}, {"delay_ms", 300}}}},
                                kHost);
  Options o = trusting(peer);
  o.max_redirects = 1;
  o.timeout = std::chrono::milliseconds(450);  // each hop fits, both together do not
  const auto start = std::chrono::steady_clock::now();
  const auto r = Agent(o).get(peer.url("/hop"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Failure::timeout) << r.error().detail;
  // A loose bound that leaves room for a busy machine yet still catches a limit that is not
  // enforced.
  EXPECT_LT(took, std::chrono::seconds(3));
  // The same route succeeds with more time, so the failure above was due to the limit and not to
  // the redirect.
  o.timeout = std::chrono::milliseconds(5000);
  const auto in_time = Agent(o).get(peer.url("/hop"));
  ASSERT_TRUE(in_time) << in_time.error().detail;
  EXPECT_EQ(in_time->body, "late");
}

// Three failures that occur before any reply exists: a port without a listener, an address whose
// bracket is never closed, and a scheme outside the default list. The last matters because libcurl
// itself can read local files.
TEST(HttpAgent, NobodyListening) {
  const auto port = qlm_test::free_port(kHost);
  const auto r = Agent().get("http://" + std::string(kHost) + ":" + std::to_string(port) + "/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Failure::connection_failed);
  EXPECT_EQ(qlm_http::short_text(r.error()), "Connection Failed");
  const auto bad = Agent().get("http://[::1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, Failure::bad_url);
  const auto scheme = Agent().get("file:///etc/passwd");
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().kind, Failure::unknown_scheme);
}

TEST(HttpAgent, CookiesOfRedirectHopsAreKeptAndSent) {
  // The header pairs are built with json::array because nlohmann::json turns a braced list of
  // string pairs into an object, where the repeated Set-Cookie names could not all be kept.
  const qlm_test::HttpPeer peer(
      qlm_test::HttpPeer::Tls{},
      {{"POST /login",
        {{"status", 302},
         {"headers", json::array({json::array({"Location", "/home"}),
                                  json::array({"Set-Cookie", "access_token=tok1; Path=/; HttpOnly; Secure"}),
                                  json::array({"Set-Cookie", "sub=s; Path=/api"}),
                                  json::array({"Set-Cookie", "old=o; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT"}),
                                  json::array({"Set-Cookie", "later=l; Path=/; Max-Age=3600"})})}}},
       {"/home", {{"body", "<html></html>"}}}},
      kHost);
  Options o = trusting(peer);
  o.max_redirects = 15;
  // Needed for both halves of the check: it makes libcurl store and send cookies, and without it
  // cookie returns nothing.
  o.cookies = true;
  const Agent agent(o);
  const auto r = agent.post_form(peer.url("/login"), {{"password", "p"}});
  ASSERT_TRUE(r) << r.error().detail;
  EXPECT_EQ(r->url, peer.url("/home"));
  // This cookie is HttpOnly and has no expiry, so finding it depends on removing the line's mark
  // and on taking expiry 0 as a session cookie. The next one carries a real expiry an hour ahead.
  EXPECT_EQ(agent.cookie(kHost, "/", "access_token"), "tok1");
  EXPECT_EQ(agent.cookie(kHost, "/", "later"), "l");
  EXPECT_EQ(agent.cookie(kHost, "/api", "sub"), "s");
  EXPECT_EQ(agent.cookie(kHost, "/", "sub"), std::nullopt);            // exactly the path
  EXPECT_EQ(agent.cookie("127.0.121.2", "/", "access_token"), std::nullopt);  // exactly the host
  EXPECT_EQ(agent.cookie(kHost, "/", "old"), std::nullopt);            // expired
  const auto log = peer.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].method, "GET");  // a 302 after a POST goes on as GET, as a browser does
  EXPECT_EQ(log[1].path, "/home");
  const auto sent = log[1].header("Cookie");
  EXPECT_NE(sent.find("access_token=tok1"), std::string::npos) << sent;
  EXPECT_NE(sent.find("later=l"), std::string::npos) << sent;
  // The cookie for "/api" is in the store but does not apply to "/home", so it must not be sent
  // there.
  EXPECT_EQ(sent.find("sub="), std::string::npos) << sent;

  Options plain = trusting(peer);  // without a store nothing is kept
  plain.max_redirects = 15;
  const Agent forgetful(plain);
  ASSERT_TRUE(forgetful.post_form(peer.url("/login"), {}));
  EXPECT_EQ(forgetful.cookie(kHost, "/", "access_token"), std::nullopt);
  // The last logged request is the redirected GET of "/home", the one that would carry the cookies
  // just set.
  EXPECT_EQ(peer.requests().back().header("Cookie"), "");
}
