// An update package of 300 MiB (the download limit) served from loopback, downloaded by the
// box's update agent into memory and checked with the update signature check, beside OpenSSL's
// bare SHA-512 over the same bytes (Ed25519 hashes the message with SHA-512). Each run happens
// in a child process of its own, so that its peak resident memory above its starting point
// can be read; times are min / median / max of the runs.
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "qlm_test/signing.hpp"
#include "qlm_test/support.hpp"
#include "update/install.hpp"
#include "update/signature.hpp"

namespace {

constexpr int kRuns = 3;

long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return -1;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

struct Run {
  double download_ms, verify_ms, sha512_ms;
  long peak_kb;  // above the child's resident memory at its start
  bool ok;
};

Run in_child(const std::string& url, const std::string& signature, const std::vector<unsigned char>& key) {
  int fd[2];
  if (::pipe(fd) != 0) std::exit(1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fd[0]);
    const long base = status_kb("VmRSS:");
    Run r{};
    auto t0 = std::chrono::steady_clock::now();
    const auto body = qlm_box::update::download(url, qlm_box::update::MAX_PACKAGE);
    r.download_ms = ms_since(t0);
    r.ok = body && body->size() == qlm_box::update::MAX_PACKAGE;
    if (r.ok) {
      t0 = std::chrono::steady_clock::now();
      r.ok = qlm_box::update::verify_signature(*body, signature, key).has_value();
      r.verify_ms = ms_since(t0);
      unsigned char md[SHA512_DIGEST_LENGTH];
      t0 = std::chrono::steady_clock::now();
      EVP_Digest(body->data(), body->size(), md, nullptr, EVP_sha512(), nullptr);
      r.sha512_ms = ms_since(t0);
    }
    r.peak_kb = status_kb("VmHWM:") - base;
    (void)!::write(fd[1], &r, sizeof r);
    ::_exit(0);
  }
  ::close(fd[1]);
  Run r{};
  if (::read(fd[0], &r, sizeof r) != sizeof r) std::exit(1);
  ::close(fd[0]);
  ::waitpid(pid, nullptr, 0);
  return r;
}

void line(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-24s min %8.1f  median %8.1f  max %8.1f ms\n", what, v.front(), v[v.size() / 2], v.back());
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = qlm_test::main_in_own_netns(argc, argv)) return *status;
  qlm_test::sh("ip link set lo up");
  qlm_test::TempDir dir;
  const auto package = dir / "paket.zip";
  {
    // Bytes that no compression on the way could shrink.
    std::string block(1 << 20, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    std::ofstream out(package, std::ios::binary);
    for (std::size_t mib = 0; mib < qlm_box::update::MAX_PACKAGE >> 20; ++mib) {
      for (auto& c : block) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  // A key pair of the benchmark's own; the check is the box's, with this key.
  qlm_test::sh("openssl genpkey -algorithm ed25519 -out '" + (dir / "key.pem").string() + "'");
  std::vector<unsigned char> key;
  {
    qlm_test::sh("openssl pkey -in '" + (dir / "key.pem").string() + "' -pubout -outform DER -out '" +
                 (dir / "pub.der").string() + "'");
    const std::string der = qlm_test::read_text(dir / "pub.der");
    key.assign(der.end() - 32, der.end());
  }
  std::string signature;
  {
    const std::string bytes = qlm_test::read_text(package);
    signature = qlm_test::sign_ed25519((dir / "key.pem").string(), bytes);
  }
  const nlohmann::json routes = {{"/paket.zip", {{"body_file", package.string()}, {"content_type", "application/zip"}}}};
  qlm_test::HttpPeer peer(routes);
  std::printf("package: %.1f MiB (%zu bytes), served over HTTP on loopback\n",
              static_cast<double>(qlm_box::update::MAX_PACKAGE) / 1048576, qlm_box::update::MAX_PACKAGE);
  std::vector<double> download, verify, sha;
  long peak = 0;
  bool ok = true;
  for (int i = 0; i < kRuns; ++i) {
    const Run r = in_child(peer.url("/paket.zip"), signature, key);
    ok = ok && r.ok;
    download.push_back(r.download_ms);
    verify.push_back(r.verify_ms);
    sha.push_back(r.sha512_ms);
    peak = std::max(peak, r.peak_kb);
  }
  line("download into memory", download);
  line("signature check", verify);
  line("bare SHA-512", sha);
  std::printf("peak resident memory +%.1f MiB (package %.1f MiB, ratio %.3f)\n", static_cast<double>(peak) / 1024,
              static_cast<double>(qlm_box::update::MAX_PACKAGE) / 1048576,
              static_cast<double>(peak) * 1024 / static_cast<double>(qlm_box::update::MAX_PACKAGE));
  std::sort(verify.begin(), verify.end());
  std::sort(sha.begin(), sha.end());
  std::printf("signature check / SHA-512 (medians): %.3f\n", verify[kRuns / 2] / sha[kRuns / 2]);
  if (!ok) std::printf("FEHLER: download or signature check failed\n");
  return ok ? 0 : 1;
}
