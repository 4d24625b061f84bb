#pragma once
// curl as the real client of the box's HTTP server: what the browser and the desktop app speak.
#include <cstdint>
#include <string>
#include <vector>

#include "qlm_test/support.hpp"

namespace qlm_test {

struct Reply {
  int code = 0;  // 0: no answer
  std::string headers;
  std::string body;
};

// Arguments that begin with "/" become URLs on 127.0.0.1:port; paths are sent as written.
inline Reply curl(std::uint16_t port, std::vector<std::string> args) {
  qlm_test::TempDir dir;
  std::vector<std::string> argv{"/usr/bin/curl", "-s", "--path-as-is", "-D", (dir / "h").string(), "-o",
                                (dir / "b").string(), "-w", "%{http_code}"};
  for (auto& a : args) {
    if (a.starts_with("/")) a = "http://127.0.0.1:" + std::to_string(port) + a;
    argv.push_back(a);
  }
  qlm_test::Process p(argv);
  p.wait(20000);
  Reply r;
  r.code = std::stoi(p.output().empty() ? "0" : p.output());
  r.headers = qlm_test::read_text(dir / "h");
  r.body = qlm_test::read_text(dir / "b");
  return r;
}

// The value of the first header `name` of the reply, or "".
inline std::string header(const Reply& r, const std::string& name) {
  const auto at = r.headers.find(name + ": ");
  if (at == std::string::npos) return "";
  const auto end = r.headers.find("\r\n", at);
  return r.headers.substr(at + name.size() + 2, end - at - name.size() - 2);
}

// "qlm_session=<token>" of the reply's Set-Cookie header, ready for a Cookie header.
inline std::string session_of(const Reply& r) {
  const auto c = header(r, "Set-Cookie");
  return c.substr(0, c.find(';'));
}

}  // namespace qlm_test
