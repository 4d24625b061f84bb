#include "http/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <filesystem>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <thread>

#include "qlm_test/curl.hpp"
#include "qlm_test/support.hpp"

namespace {

using namespace qlm_box::http;

using qlm_test::curl;

qlm_core::awaitable<Response> ok_json(Request req) {
  co_return Response::json(200, "{\"path\":\"" + req.path + "\",\"id\":\"" +
                                    (req.captures.contains("id") ? req.captures["id"] : "") + "\",\"len\":" +
                                    std::to_string(req.body.size()) + "}");
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Router r;
    r.add("GET", "/api/state", ok_json);
    r.add("GET", "/api/health", ok_json);
    r.add("POST", "/api/login", ok_json, Body::json);
    r.add("DELETE", "/api/devices/{id}", ok_json);
    r.add("GET", "/api/devices/list", ok_json);
    r.add("GET", "/api/branding", ok_json);
    r.add("PUT", "/api/branding", ok_json, Body::json);
    r.set_limit("/api/branding", 1000);
    r.add("POST", "/api/backup", ok_json, Body::raw);
    r.set_limit("/api/backup", 3'000'000);
    r.add("GET", "/const", [](Request) -> qlm_core::awaitable<Response> {
      Response resp;
      resp.body_view = "constant bytes";
      co_return resp;
    });
    r.add("GET", "/slow", [this](Request req) -> qlm_core::awaitable<Response> {
      entered.set_value();
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(700));
      co_await t.async_wait(boost::asio::use_awaitable);
      co_return co_await ok_json(std::move(req));
    });
    server = std::make_unique<Server>(std::move(r), [](const Request& req) -> std::optional<Response> {
      if (req.path == "/api/guarded") return Response::json(401, R"({"error":"x","login":true})");
      return std::nullopt;
    });
    ASSERT_TRUE(server->bind("127.0.0.1", 0));
    port = server->local_port();
    done = boost::asio::co_spawn(qlm_core::io(), server->run(), boost::asio::use_future);
  }
  void TearDown() override {
    server->stop();
    EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  std::promise<void> entered;
  std::unique_ptr<Server> server;
  std::uint16_t port = 0;
  std::future<void> done;
};

TEST_F(HttpServerTest, RouterTable) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string body;
    std::string header;
  };
  const Case cases[] = {
      {{"/api/state"}, 200, R"({"path":"/api/state","id":"","len":0})", "application/json"},
      {{"/api/nothing"}, 404, "", ""},
      {{"/api/state/"}, 404, "", ""},
      {{"/api/../api/health"}, 404, "", ""},
      {{"//api/state"}, 404, "", ""},
      {{"-X", "DELETE", "/api/state"}, 405, "", "Allow: GET,HEAD"},
      {{"-X", "GET", "/api/devices/x"}, 405, "", "Allow: DELETE"},
      {{"-X", "DELETE", "/api/devices/W%C3%A4rme%2F1"}, 200, R"({"path":"/api/devices/W%C3%A4rme%2F1","id":"Wärme/1","len":0})", ""},
      {{"/api/devices/list"}, 200, R"({"path":"/api/devices/list","id":"","len":0})", ""},
      {{"-X", "DELETE", "/api/devices/%FF"}, 400, "Invalid URL: invalid percent-encoded UTF-8 in path capture `id`", "text/plain; charset=utf-8"},
      {{"/api/guarded"}, 401, R"({"error":"x","login":true})", ""},
      {{"-I", "/api/state"}, 200, "", "Content-Length: 37"},
      {{"/const"}, 200, "constant bytes", "Content-Length: 14"},
      {{"-I", "/const"}, 200, "", "Content-Length: 14"},
      {{"-X", "POST", "-H", "Content-Type: text/plain", "--data", "{}", "/api/login"}, 415,
       "Expected request with `Content-Type: application/json`", ""},
      {{"-X", "POST", "-H", "Content-Type: application/vnd.x+json; charset=utf-8", "--data", "{}", "/api/login"}, 200,
       R"({"path":"/api/login","id":"","len":2})", ""},
  };
  for (const auto& c : cases) {
    const auto r = curl(port, c.args);
    EXPECT_EQ(r.code, c.code) << c.args.back();
    if (c.args.front() != "-I") {
      EXPECT_EQ(r.body, c.body) << c.args.back();
    }
    EXPECT_NE(r.headers.find(c.header), std::string::npos) << c.args.back() << "\n" << r.headers;
  }
}

TEST_F(HttpServerTest, RouteLimitAppliesToEveryMethodOfThePath) {
  qlm_test::TempDir d;
  qlm_test::write_text(d / "ok", std::string(1000, ' '));
  qlm_test::write_text(d / "big", std::string(1001, ' '));
  const std::vector<std::string> json{"-H", "Content-Type: application/json"};
  auto put = [&](const std::string& file, const std::string& method) {
    std::vector<std::string> a{"-X", method};
    a.insert(a.end(), json.begin(), json.end());
    a.insert(a.end(), {"--data-binary", "@" + (d / file).string(), "/api/branding"});
    return curl(port, a);
  };
  EXPECT_EQ(put("ok", "PUT").code, 200);
  const auto big = put("big", "PUT");
  EXPECT_EQ(big.code, 413);
  EXPECT_EQ(big.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(put("big", "GET").code, 413);
}

// A declared length above the default limit is judged by the route's own limit, after the guard.
TEST_F(HttpServerTest, BodiesAboveTheDefaultLimit) {
  qlm_test::TempDir d;
  qlm_test::write_text(d / "big", std::string(2'500'000, ' '));
  auto post = [&](const std::string& path) {
    return curl(port, {"-X", "POST", "-H", "Content-Type: application/json", "-H", "Expect:", "--data-binary",
                       "@" + (d / "big").string(), path});
  };
  const auto backup = post("/api/backup");
  EXPECT_EQ(backup.code, 200);
  EXPECT_EQ(backup.body, R"({"path":"/api/backup","id":"","len":2500000})");
  const auto login = post("/api/login");
  EXPECT_EQ(login.code, 413);
  EXPECT_EQ(login.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(post("/api/guarded").code, 401);
}

TEST_F(HttpServerTest, StopLetsTheRunningRequestFinish) {
  auto slow = std::async(std::launch::async, [&] { return curl(port, {"/slow"}); });
  entered.get_future().wait();
  server->stop();
  const auto r = slow.get();
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(curl(port, {"/api/state"}).code, 0);  // nobody listens any more
}

// Waiting for a request head or for a body is bounded; a handler is not. A connection that was
// answered once and then stays silent is closed once the idle time is over.
TEST(HttpServer, TimeoutsCloseSilentConnectionsButNotSlowHandlers) {
  using boost::asio::ip::tcp;
  Router r;
  r.add("GET", "/api/state", ok_json);
  r.add("GET", "/slow", [](Request req) -> qlm_core::awaitable<Response> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(1500));
    co_await t.async_wait(boost::asio::use_awaitable);
    co_return co_await ok_json(std::move(req));
  });
  r.add("POST", "/api/backup", ok_json, Body::raw);
  Server server(std::move(r), {}, Limits{.idle_s = 1, .stall_s = 1});
  ASSERT_TRUE(server.bind("127.0.0.1", 0));
  auto done = boost::asio::co_spawn(qlm_core::io(), server.run(), boost::asio::use_future);

  boost::asio::io_context client;
  // Sends the bytes, then reads until the server closes; the reply and the seconds it took.
  auto exchange = [&](const std::string& bytes) {
    tcp::socket s(client);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), server.local_port()});
    boost::asio::write(s, boost::asio::buffer(bytes));
    const auto start = std::chrono::steady_clock::now();
    std::string got;
    char chunk[4096];
    boost::system::error_code ec;
    pollfd p{.fd = s.native_handle(), .events = POLLIN, .revents = 0};
    while (!ec && ::poll(&p, 1, 10'000) == 1) got.append(chunk, s.read_some(boost::asio::buffer(chunk), ec));
    return std::pair{got, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
  };
  struct Case {
    std::string request;
    std::string reply_starts;  // empty: closed without a reply
  };
  const Case cases[] = {
      {"", ""},
      {"GET /api/state HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /slow HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
      {"POST /api/backup HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab", ""},
  };
  for (const auto& c : cases) {
    const auto [got, seconds] = exchange(c.request);
    EXPECT_EQ(got.substr(0, c.reply_starts.size()), c.reply_starts) << c.request;
    if (c.reply_starts.empty()) {
      EXPECT_EQ(got, "") << c.request;
    }
    EXPECT_LT(seconds, 9) << c.request;  // closed, not given up by the client
  }
  server.stop();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(HttpServer, TakenPortGivesTheSystemText) {
  Server a(Router{}, {});
  ASSERT_TRUE(a.bind("127.0.0.1", 0));
  Server b(Router{}, {});
  const auto r = b.bind("127.0.0.1", a.local_port());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Address already in use");
}

// A raw client connection on loopback, for what curl will not send.
class Raw {
 public:
  // `receive_buffer`: a small receive buffer of this many bytes, so that the client takes little.
  // `from`: the loopback address it connects from (127.0.0.1 when 0).
  explicit Raw(std::uint16_t port, int receive_buffer = 0, std::uint8_t from = 0)
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (from > 0) {
      sockaddr_in b{};
      b.sin_family = AF_INET;
      b.sin_addr.s_addr = htonl((127u << 24) | from);
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&b), sizeof b), 0);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Raw() { ::close(fd_); }
  void send(const std::string& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // What arrives within `ms`, up to `want` bytes or the end of the connection.
  std::string read(int ms, std::size_t want = std::string::npos) {
    std::string got;
    char chunk[4096];
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < want) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
      const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
  }
  // One whole reply (head and a body of its Content-Length), or what came until the end or `ms`.
  std::string reply(int ms = 5000) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (const auto end = got.find("\r\n\r\n"); end != std::string::npos) {
        std::string head = got.substr(0, end);
        for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const auto at = head.find("content-length: ");
        const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
        if (got.size() >= end + 4 + length) return got;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      const auto more = read(static_cast<int>(std::max<long>(left.count(), 0)), 1);
      if (more.empty()) return got;
      got += more;
    }
  }
  bool closed() const { return closed_; }

 private:
  int fd_;
  bool closed_ = false;
};

// Sends the piece every `ms` until the server closes the connection, at most `times` pieces;
// what the server sent meanwhile.
std::string trickle(Raw& c, const std::string& piece, int ms, int times) {
  std::string got;
  for (int i = 0; i < times && !c.closed(); ++i) {
    c.send(piece);
    got += c.read(ms);
  }
  return got;
}

struct Running {
  Running(Router r, Limits l, Guard g = {}) : server(std::move(r), std::move(g), l) {
    EXPECT_TRUE(server.bind("127.0.0.1", 0));
    done = boost::asio::co_spawn(qlm_core::io(), server.run(), boost::asio::use_future);
  }
  ~Running() {
    server.stop();
    EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  std::uint16_t port() { return server.local_port(); }
  Server server;
  std::future<void> done;
};

qlm_core::awaitable<Response> sleep_then_ok(Request req, int ms) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(boost::asio::use_awaitable);
  co_return co_await ok_json(std::move(req));
}

// Whether this process holds a descriptor of the file (also after its name is gone).
bool holds_open(const std::filesystem::path& p) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.starts_with(p.string())) return true;
  }
  return false;
}

// A reply from a file goes out in pieces with the file's length, for GET and HEAD alike, and
// the connection serves on. A temporary file loses its name once the reply has it open, and its
// descriptor once the reply is done or the client has gone; a file that is not the reply's own
// stays; one that cannot be opened is answered 500.
TEST(HttpServer, FileReplies) {
  qlm_test::TempDir dir;
  Router r;
  r.add("GET", "/file/{name}", [&dir](Request req) -> qlm_core::awaitable<Response> {
    auto file = std::make_shared<BodyFile>(dir / req.captures["name"], req.query == "temp");
    co_return Response::file(200, std::move(file)).with_header("Content-Type", "application/zip");
  });
  r.add("GET", "/api/state", ok_json);
  Running s(std::move(r), Limits{.stall_s = 2});

  std::string content(3 * 65536 + 17, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7919 >> 3);
  const std::string length = "Content-Length: " + std::to_string(content.size());
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int code;
    std::string body;
    std::string header;
    bool stays;
  };
  const Case cases[] = {
      {"own", {"/file/own"}, 200, content, length, true},
      {"temp", {"/file/temp?temp"}, 200, content, length, false},
      {"head", {"-I", "/file/head?temp"}, 200, "", length, false},
      {"", {"/file/missing?temp"}, 500, "Interner Fehler", "Content-Length: 15", false},
  };
  for (const auto& c : cases) {
    if (!c.name.empty()) qlm_test::write_text(dir / c.name, content);
    const auto got = curl(s.port(), c.args);
    EXPECT_EQ(got.code, c.code) << c.args.back();
    if (c.args.front() != "-I") {
      EXPECT_TRUE(got.body == c.body) << c.args.back() << ": " << got.body.size() << " bytes";
    }
    EXPECT_NE(got.headers.find(c.header), std::string::npos) << c.args.back() << "\n" << got.headers;
    if (!c.name.empty()) {
      EXPECT_EQ(std::filesystem::exists(dir / c.name), c.stays) << c.args.back();
    }
  }
  EXPECT_FALSE(holds_open(dir.path()));

  // Keep-alive: the next request on the connection is answered after the file.
  {
    qlm_test::write_text(dir / "again", content);
    Raw c(s.port());
    c.send("GET /file/again?temp HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto first = c.reply();
    EXPECT_TRUE(first.ends_with("\r\n\r\n" + content)) << first.size();
    c.send("GET /api/state HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(c.reply().starts_with("HTTP/1.1 200 OK")) << "no second reply";
  }

  // A client that leaves mid-way: the file is open while the reply goes out, its name already
  // gone; once the client has closed, the descriptor goes too.
  const std::string big(32u << 20, 'x');
  qlm_test::write_text(dir / "big", big);
  {
    Raw c(s.port());
    c.send("GET /file/big?temp HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(c.read(5000, 100000).starts_with("HTTP/1.1 200 OK"));
    EXPECT_TRUE(holds_open(dir / "big"));
    EXPECT_FALSE(std::filesystem::exists(dir / "big"));
  }
  for (int i = 0; i < 250 && holds_open(dir.path()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(holds_open(dir.path()));
}

// Only chunked is understood: any other transfer coding is refused and the connection closed, so
// its body is never read as a request of its own.
TEST_F(HttpServerTest, OtherTransferCodingsAreRefused) {
  for (const std::string coding : {"gzip", "chunked, gzip", "identity"}) {
    Raw c(port);
    c.send("POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: " + coding +
           "\r\n\r\nGET /api/state HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto got = c.read(5000);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 ")) << coding << "\n" << got;
    EXPECT_EQ(got.find("/api/state"), std::string::npos) << coding << "\n" << got;
    EXPECT_TRUE(c.closed()) << coding;
  }
  Raw ok(port);
  ok.send("POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
          "2\r\n{}\r\n0\r\n\r\n");
  EXPECT_TRUE(ok.reply().ends_with(R"({"path":"/api/login","id":"","len":2})"));
}

// A client that waits for "100 Continue" gets it once the head has passed the guard and the
// limits; a refused head is answered at once instead.
TEST_F(HttpServerTest, ExpectContinue) {
  const std::string head = "Host: x\r\nContent-Type: application/json\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n";
  Raw c(port);
  c.send("POST /api/login HTTP/1.1\r\n" + head);
  EXPECT_EQ(c.read(5000, 25), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("{}");
  EXPECT_TRUE(c.reply().ends_with(R"({"path":"/api/login","id":"","len":2})"));

  Raw refused(port);
  refused.send("POST /api/guarded HTTP/1.1\r\n" + head);
  EXPECT_TRUE(refused.reply().starts_with("HTTP/1.1 401 "));
}

// Bodies held at once share one budget, whatever the route's limit: a body that would exceed it
// gets 503 and the connection closes; once the budget is free again the same body passes. Only a
// body spooled to a file is not counted.
TEST(HttpServer, BodyBudget) {
  Router r;
  r.add("POST", "/api/login", ok_json, Body::json);
  r.add("PUT", "/api/knx/gas", ok_json, Body::raw);
  r.set_limit("/api/knx/gas", 3'000'000);
  r.add(
      "POST", "/api/backup",
      [](Request req) -> qlm_core::awaitable<Response> {
        co_return Response::json(200, "{\"file\":" + std::to_string(std::filesystem::file_size(req.body_file)) +
                                          "}");
      },
      Body::file);
  r.set_limit("/api/backup", 3'000'000);
  qlm_test::TempDir spool;
  r.set_spool_dir(spool.path());
  Running s(std::move(r), Limits{.body_budget = 1000});
  const auto post = [](const std::string& method_path, std::size_t length) {
    return method_path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
  };
  Raw holder(s.port());
  holder.send(post("POST /api/login", 800) + "{");
  EXPECT_EQ(holder.read(300), "");  // the server waits for the rest

  for (const char* refused_route : {"POST /api/login", "PUT /api/knx/gas"}) {
    SCOPED_TRACE(refused_route);
    Raw over(s.port());
    over.send(post(refused_route, 300) + "{}");
    const auto refused = over.read(5000);
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 ")) << refused;
    EXPECT_TRUE(refused.ends_with("Die Box ist gerade ausgelastet. Bitte gleich noch einmal versuchen.")) << refused;
    EXPECT_TRUE(over.closed());
  }

  Raw backup(s.port());
  backup.send(post("POST /api/backup", 5000) + std::string(5000, ' '));
  EXPECT_TRUE(backup.reply().ends_with(R"({"file":5000})"));

  holder.send(std::string(799, ' '));
  EXPECT_TRUE(holder.reply().ends_with(R"({"path":"/api/login","id":"","len":800})"));
  Raw again(s.port());
  again.send(post("PUT /api/knx/gas", 300) + "{}" + std::string(298, ' '));
  EXPECT_TRUE(again.reply().ends_with(R"({"path":"/api/knx/gas","id":"","len":300})"));
}

// A body that trickles in, a byte now and then, is closed once its total time is over: a byte
// does not buy the whole stall time again.
TEST(HttpServer, TricklingBodyHasATotalTime) {
  Router r;
  r.add("POST", "/api/login", ok_json, Body::json);
  Running s(std::move(r), Limits{.stall_s = 1});
  Raw slow(s.port());
  slow.send("POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{");
  const auto start = std::chrono::steady_clock::now();
  // One byte every 200 ms for up to 6 s; the connection closes without a reply.
  EXPECT_EQ(trickle(slow, " ", 200, 30), "");
  EXPECT_TRUE(slow.closed());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

// At the cap a connection that sends its body slowly is as far behind as an idle one: the one
// that has sent the least for the longest is closed for the newcomer.
TEST(HttpServer, ConnectionCapClosesTheSlowestBody) {
  Router r;
  r.add("GET", "/api/health", ok_json);
  r.add("POST", "/api/login", ok_json, Body::json);
  Running s(std::move(r), Limits{.max_connections = 2});
  const std::string head =
      "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{";
  Raw oldest(s.port());
  oldest.send(head);
  EXPECT_EQ(oldest.read(300), "");
  Raw younger(s.port());
  younger.send(head);
  EXPECT_EQ(younger.read(300), "");
  Raw health(s.port());
  health.send("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(health.reply(2000).ends_with("\"len\":0}"));
  EXPECT_EQ(oldest.read(1000), "");
  EXPECT_TRUE(oldest.closed());
  younger.send(std::string(999, ' '));
  EXPECT_TRUE(younger.reply().ends_with(R"({"path":"/api/login","id":"","len":1000})"));
}

// At the connection cap the connection idle the longest is closed to make room; one whose request
// is in progress is not.
TEST(HttpServer, ConnectionCapClosesTheLongestIdle) {
  Router r;
  r.add("GET", "/api/state", ok_json);
  // The busy request runs until the test lets it end (at most 30 s).
  std::promise<void> entered;
  std::atomic<bool> release{false};
  r.add("GET", "/slow", [&entered, &release](Request req) -> qlm_core::awaitable<Response> {
    entered.set_value();
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < 3000 && !release.load(); ++i) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    co_return co_await ok_json(std::move(req));
  });
  Running s(std::move(r), Limits{.max_connections = 3});
  const std::string get = "GET /api/state HTTP/1.1\r\nHost: x\r\n\r\n";
  Raw busy(s.port());
  busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  // Until its request is in progress the busy connection would count as idle the longest.
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The server marks a connection idle just after its reply went out, which the client may read
  // first: each is waited for, so the first is idle the longer.
  const auto idle = [&](std::size_t n) {
    for (int i = 0; i < 2000 && s.server.idle_connections() != n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return s.server.idle_connections();
  };
  Raw first_idle(s.port());
  first_idle.send(get);
  EXPECT_TRUE(first_idle.reply().ends_with("\"len\":0}"));
  ASSERT_EQ(idle(1), 1u);
  Raw second_idle(s.port());
  second_idle.send(get);
  EXPECT_TRUE(second_idle.reply().ends_with("\"len\":0}"));
  ASSERT_EQ(idle(2), 2u);

  Raw newcomer(s.port());
  newcomer.send(get);
  EXPECT_TRUE(newcomer.reply().ends_with("\"len\":0}"));
  EXPECT_EQ(first_idle.read(1000), "");
  EXPECT_TRUE(first_idle.closed());
  second_idle.send(get);
  EXPECT_TRUE(second_idle.reply().ends_with("\"len\":0}"));
  release = true;
  EXPECT_TRUE(busy.reply().ends_with("\"len\":0}"));
}

// A reply of many MB from constant memory, for clients that take it slowly.
const std::string& big_page() {
  static const std::string page(16u << 20, 'p');
  return page;
}
qlm_core::awaitable<Response> big_reply(Request) {
  Response resp;
  resp.body_view = big_page();
  co_return resp;
}

// At the cap a connection that takes its reply too slowly is as far behind as an idle one: it
// is closed for the newcomer, although its reply is still being written.
TEST(HttpServer, ConnectionCapClosesTheSlowestReader) {
  Router r;
  r.add("GET", "/api/health", ok_json);
  r.add("GET", "/big", big_reply);
  Running s(std::move(r), Limits{.min_rate = 4u << 20, .max_connections = 1});
  Raw reader(s.port(), 4096);
  reader.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(reader.read(10000, 100).starts_with("HTTP/1.1 200 OK"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // now far behind 4 MiB/s
  Raw health(s.port());
  health.send("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(health.reply(3000).ends_with("\"len\":0}"));
  while (!reader.closed() && !reader.read(1000).empty()) {
  }
  EXPECT_TRUE(reader.closed());
}

// A reply must be taken at the least rate on average: a client that takes a piece now and then
// does not buy the whole stall time again with each piece.
TEST(HttpServer, SlowReaderHasATotalTime) {
  Router r;
  r.add("GET", "/big", big_reply);
  Running s(std::move(r), Limits{.stall_s = 1, .min_rate = 4u << 20});
  Raw reader(s.port(), 4096);
  reader.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto start = std::chrono::steady_clock::now();
  std::size_t taken = 0;
  // 4 KiB every 100 ms, about 40 KiB/s, for at most 8 s.
  for (int i = 0; i < 80 && !reader.closed(); ++i) {
    taken += reader.read(100, 4096).size();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(reader.closed()) << taken << " bytes taken";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
  EXPECT_LT(taken, big_page().size());
}

// A reply much larger than the buffers on the way: a client that takes it steadily a little
// above the least rate is never reset, however long the reply takes and however long one write
// waits for room in the send buffer; one a little below it is reset after the grace.
TEST(HttpServer, SteadyReaderOfALargeReplyKeepsItsConnection) {
  constexpr std::uint64_t kRate = 256 * 1024;
  static const std::string_view body = std::string_view(big_page()).substr(0, 6u << 20);
  Router r;
  r.add("GET", "/large", [](Request) -> qlm_core::awaitable<Response> {
    Response resp;
    resp.body_view = body;
    co_return resp;
  });
  Running s(std::move(r), Limits{.stall_s = 1, .min_rate = kRate});
  struct Case {
    std::uint64_t rate;
    bool kept;
  };
  for (const auto [rate, kept] : {Case{kRate * 5 / 4, true}, Case{kRate * 3 / 4, false}}) {
    Raw reader(s.port(), 64 * 1024);
    reader.send("GET /large HTTP/1.1\r\nHost: x\r\n\r\n");
    // 4 KiB pieces on a fixed schedule at the rate, for at most 40 s.
    const auto start = std::chrono::steady_clock::now();
    std::string got;
    while (!reader.closed() && got.size() < body.size() + 100 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(40)) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(got.size() * 1'000'000 / rate));
      const auto piece = reader.read(1000, 4096);
      if (piece.empty() && got.ends_with(body.substr(body.size() - 16))) break;
      got += piece;
    }
    const auto took = std::chrono::steady_clock::now() - start;
    if (kept) {
      EXPECT_FALSE(reader.closed()) << rate << " B/s, " << got.size() << " bytes taken";
      EXPECT_TRUE(got.ends_with(body)) << got.size();
    } else {
      EXPECT_TRUE(reader.closed()) << rate << " B/s";
      EXPECT_LT(got.size(), body.size());
      // Behind from the grace on: 1 s + rate / least rate of the time, give or take the buffers.
      EXPECT_LT(took, std::chrono::seconds(12));
    }
  }
}

// Requests sent ahead of the replies are answered up to the bound; the reply to the one beyond
// closes the connection, and the rest are not answered.
TEST(HttpServer, RequestsSentAheadAreBounded) {
  Router r;
  r.add("GET", "/api/state", ok_json);
  Running s(std::move(r), Limits{.max_pipelined = 3});
  Raw c(s.port());
  std::string requests;
  for (int i = 0; i < 20; ++i) requests += "GET /api/state HTTP/1.1\r\nHost: x\r\n\r\n";
  c.send(requests);
  std::string got;
  for (int i = 0; i < 50 && !c.closed(); ++i) got += c.read(100);
  EXPECT_TRUE(c.closed());
  std::size_t replies = 0;
  for (auto at = got.find("HTTP/1.1 200 OK"); at != std::string::npos; at = got.find("HTTP/1.1 200 OK", at + 1))
    ++replies;
  EXPECT_EQ(replies, 4u) << got;
  const auto last = got.rfind("HTTP/1.1 200 OK");
  EXPECT_NE(got.find("Connection: close", last), std::string::npos) << got;

  // One request after the other, each after its reply, is never bounded.
  Raw patient(s.port());
  for (int i = 0; i < 10; ++i) {
    patient.send("GET /api/state HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(patient.reply().ends_with("\"len\":0}")) << i;
  }
  EXPECT_FALSE(patient.closed());
}

// The first byte of a request may take the idle time; the rest of its head comes within the
// head time, however it trickles.
TEST(HttpServer, SlowHeadHasATotalTime) {
  Router r;
  r.add("GET", "/api/state", ok_json);
  Running s(std::move(r), Limits{.head_s = 1});
  Raw slow(s.port());
  EXPECT_EQ(slow.read(1500), "");  // the idle time is longer than the head time
  EXPECT_FALSE(slow.closed());
  slow.send("GET /api/state HTTP/1.1\r\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(trickle(slow, "X-A: b\r\n", 100, 40), "");
  EXPECT_TRUE(slow.closed());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// Two Host headers are refused, whichever comes first; the connection closes.
TEST_F(HttpServerTest, TwoHostHeadersAreRefused) {
  Raw c(port);
  c.send("GET /api/state HTTP/1.1\r\nHost: 192.168.1.20\r\nHost: evil.example\r\n\r\n");
  const auto got = c.read(5000);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400 ")) << got;
  EXPECT_TRUE(got.ends_with("Die Anfrage nennt mehr als einen Host.")) << got;
  EXPECT_TRUE(c.closed());
}

// Spooled uploads run a few at once, one per client address: one more is answered 503 at once,
// in the envelope, before a byte of its body is read; once one is done the next one passes. The
// spool priority lets an upload pass beyond the bound, but never a second one of an address.
TEST(HttpServer, SpooledUploadsAreBounded) {
  Router r;
  r.add(
      "POST", "/api/backup",
      [](Request req) -> qlm_core::awaitable<Response> {
        co_return Response::json(200, "{\"file\":" + std::to_string(std::filesystem::file_size(req.body_file)) + "}");
      },
      Body::file);
  r.set_limit("/api/backup", 3'000'000);
  r.set_spool_priority([](const Request& req, const std::string& address) {
    return req.header("x-owner").has_value() && address.starts_with("127.0.0.");
  });
  qlm_test::TempDir spool;
  r.set_spool_dir(spool.path());
  Running s(std::move(r), Limits{.max_spools = 2});
  const std::string head = "POST /api/backup HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n";
  const std::string owner = "POST /api/backup HTTP/1.1\r\nHost: x\r\nX-Owner: 1\r\nContent-Length: 5000\r\n\r\n";
  const auto refused = [](Raw& c) {
    const auto got = c.read(5000);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 503 ")) << got;
    EXPECT_TRUE(got.ends_with(
        R"({"error":"Die Box nimmt gerade schon andere Uploads an. Bitte gleich noch einmal versuchen."})"))
        << got;
  };
  Raw first(s.port(), 0, 2), second(s.port(), 0, 3);
  first.send(head + "x");
  second.send(head + "x");
  EXPECT_EQ(first.read(300), "");
  EXPECT_EQ(second.read(300), "");
  Raw third(s.port(), 0, 4);
  third.send(head);
  refused(third);
  // The owner's upload passes although both slots are held, but not a second one of its address.
  Raw mine(s.port(), 0, 5), again(s.port(), 0, 5);
  mine.send(owner + "x");
  EXPECT_EQ(mine.read(300), "");
  again.send(owner);
  refused(again);
  // An address with an upload running gets no second one, whatever slots are free.
  mine.send(std::string(4999, 'x'));
  EXPECT_TRUE(mine.reply().ends_with(R"({"file":5000})"));
  first.send(std::string(4999, 'x'));
  EXPECT_TRUE(first.reply().ends_with(R"({"file":5000})"));
  Raw second_again(s.port(), 0, 3);
  second_again.send(head);
  refused(second_again);
  Raw fourth(s.port(), 0, 4);
  fourth.send(head + std::string(5000, 'x'));
  EXPECT_TRUE(fourth.reply().ends_with(R"({"file":5000})"));
}

// The stop closes a connection still sending its body at once and waits for a running handler
// only up to the drain bound.
TEST(HttpServer, DrainIsBounded) {
  Router r;
  r.add("POST", "/api/login", ok_json, Body::json);
  std::promise<void> entered;
  r.add("GET", "/hang", [&entered](Request req) {
    entered.set_value();
    return sleep_then_ok(std::move(req), 60'000);
  });
  auto s = std::make_unique<Running>(std::move(r), Limits{.drain_s = 1});
  Raw half(s->port());
  half.send("POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{");
  Raw hanging(s->port());
  hanging.send("GET /hang HTTP/1.1\r\nHost: x\r\n\r\n");
  entered.get_future().wait();
  EXPECT_EQ(half.read(200), "");

  s->server.stop();
  EXPECT_EQ(half.read(5000), "");
  EXPECT_TRUE(half.closed());
  EXPECT_EQ(s->done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(hanging.read(2000), "");
  EXPECT_TRUE(hanging.closed());
}

}  // namespace
