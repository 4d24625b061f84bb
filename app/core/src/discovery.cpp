// Finding boxes: the Bonjour browse with its resolves, the search of a host for a box (the UDP
// port question, then the standard ports in parallel) and the probe of one host and port.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "qlm_app/app_delegate.hpp"
#include "qlm_app/settings.hpp"
#include "qlm_core/files.hpp"
#include "qlm_core/text.hpp"

namespace qlm_app {

namespace {

constexpr const char* kServiceType = "_rizezeduduru._tcp";
constexpr std::int64_t kResolveMs = 5000;
constexpr int kQuestionPort = 47890;
constexpr std::int64_t kQuestionMs = 1500;
constexpr int kHealthMs = 2500;
constexpr int kStateMs = 4000;
constexpr int kFirstPort = 8790, kPorts = 10;

std::optional<nlohmann::json> object_of(const Http::Reply& r) {
  if (r.error != Http::Error::none) return std::nullopt;
  auto v = nlohmann::json::parse(r.body, nullptr, false);
  return v.is_object() ? std::optional(std::move(v)) : std::nullopt;
}

std::optional<std::string> text_at(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
}

}  // namespace

bool usable_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.find(':') != std::string_view::npos) {
    in6_addr a{};
    return ::inet_pton(AF_INET6, std::string(host).c_str(), &a) == 1;
  }
  return std::ranges::all_of(host, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
  });
}

std::optional<int> port_of_answer(std::string_view answer) {
  const auto v = nlohmann::json::parse(answer, nullptr, false);
  if (!v.is_object() || text_at(v, "product") != "knx-quillmere") return std::nullopt;
  const auto it = v.find("port");
  if (it == v.end() || !it->is_number()) return std::nullopt;
  const double p = it->get<double>();
  if (p != std::floor(p) || p < 1 || p > 65535) return std::nullopt;
  return static_cast<int>(p);
}

// ---------------------------------------------------------------- Bonjour

void AppDelegate::startBrowsing() {
  if (!ports.dnssd) return;
  const auto w = life();
  ports.dnssd->browse(
      kServiceType, "local",
      [this, w](const DnsSd::Service& s) {
        if (!w.expired()) serviceFound(s);
      },
      [this, w](const DnsSd::Service& s) {
        if (!w.expired()) serviceRemoved(s);
      });
}

void AppDelegate::serviceFound(const DnsSd::Service& service) {
  const auto w = life();
  Resolving r{service, 0};
  // Not resolved within 5 s: dropped, and never listed.
  r.timer = ports.dispatcher.after(kResolveMs, [this, w, key = service.key] {
    if (w.expired()) return;
    auto it = std::ranges::find_if(resolving, [&](const Resolving& x) { return x.service.key == key; });
    if (it == resolving.end()) return;
    ports.dnssd->cancelResolve(it->service);
    resolving.erase(it);
  });
  resolving.push_back(r);
  ports.dnssd->resolve(service, [this, w, service](DnsSd::Resolved res) {
    if (!w.expired()) serviceResolved(service, res);
  });
}

void AppDelegate::serviceRemoved(const DnsSd::Service& service) {
  found.erase(service.name);
  buildMenu();
}

void AppDelegate::serviceResolved(const DnsSd::Service& service, const DnsSd::Resolved& r) {
  // 1. Only an answer within the time counts.
  auto it = std::ranges::find_if(resolving, [&](const Resolving& x) { return x.service.key == service.key; });
  if (it == resolving.end()) return;
  ports.dispatcher.cancel(it->timer);
  resolving.erase(it);
  // 2. to 4.
  if (!r.host) return;
  const auto txt = [&](const char* key) -> std::optional<std::string> {
    auto t = r.txt.find(key);
    return t == r.txt.end() ? std::nullopt : std::optional(t->second);
  };
  // A service without a box id is none of a box's (another program of the same type, one that
  // took a box's name among them): not listed.
  const auto box = txt("box");
  if (!box) {
    if (found.erase(service.name)) buildMenu();
    return;
  }
  const auto& id = *box;
  // 5. The box of this Mac stays out while the app runs one; an unreadable file hides nothing.
  if (saved_flag_true_by_default(ports.settings, "runLocal"))
    if (auto own = qlm_core::read_file_whole(dataDir / "box-id", 4096))
      if (qlm_core::trim_unicode_space(*own) == id) return;
  // 6. to 9.
  auto host = *r.host;
  if (host.ends_with('.')) host.pop_back();
  // A second service that claims the same box (a name collision renamed one of them) keeps its
  // own instance name, so that its line differs from the box's.
  auto name = txt("name").value_or(id);
  if (std::ranges::any_of(found, [&](const auto& f) { return f.first != service.name && f.second.id == id; }))
    name = service.name;
  found[service.name] = BoxEntry{id, name, "http://" + host + ":" + std::to_string(r.port) + "/"};
  // 10. and 11.
  addModel.found = unsavedFound();
  ports.ui.add_box_changed();
  buildMenu();
}

std::vector<BoxEntry> AppDelegate::unsavedFound() const {
  const auto list = saved();
  std::vector<BoxEntry> out;
  for (const auto& [service, e] : found)
    if (std::ranges::none_of(list, [&](const BoxEntry& s) { return s.id == e.id; })) out.push_back(e);
  std::ranges::stable_sort(out, {}, &BoxEntry::name);
  return out;
}

// ---------------------------------------------------------------- search of a host

std::function<void()> AppDelegate::probeBox(const std::string& host, int port,
                                            std::function<void(std::optional<BoxEntry>)> done) {
  struct Probe {
    std::uint64_t request = 0;
    bool aborted = false;
  };
  auto probe = std::make_shared<Probe>();
  const auto base = "http://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                    std::to_string(port) + "/";
  const auto w = life();
  probe->request = ports.http.fetch(
      base + "api/health", {}, kHealthMs, [this, w, probe, base, host, done = std::move(done)](Http::Reply r) {
        if (w.expired() || probe->aborted) return;
        const auto health = object_of(r);
        if (!health || text_at(*health, "product") != "knx-quillmere") {
          done(std::nullopt);
          return;
        }
        probe->request = ports.http.fetch(base + "api/state", {}, kStateMs, [w, probe, base, host, done](Http::Reply s) {
          if (w.expired() || probe->aborted) return;
          const auto state = object_of(s);
          if (!state) {
            done(BoxEntry{base, host, base});
            return;
          }
          done(BoxEntry{text_at(*state, "box_id").value_or(base), text_at(*state, "name").value_or(host), base});
        });
      });
  return [this, w, probe] {
    if (w.expired() || probe->aborted) return;
    probe->aborted = true;
    ports.http.cancel(probe->request);
  };
}

void AppDelegate::findBox(const std::string& host, std::optional<int> port,
                          std::function<void(std::optional<BoxEntry>)> done) {
  if (!usable_host(host)) {
    done(std::nullopt);
    return;
  }
  if (port) {
    probeBox(host, *port, std::move(done));
    return;
  }
  // The ten standard ports at once: the first box found wins, the other probes end.
  auto result = std::make_shared<std::function<void(std::optional<BoxEntry>)>>(std::move(done));
  auto scan = [this, host, result] {
    struct Scan {
      bool over = false;
      int pending = kPorts;
      std::vector<std::function<void()>> aborts;
    };
    auto s = std::make_shared<Scan>();
    for (int p = kFirstPort; p < kFirstPort + kPorts; ++p)
      s->aborts.push_back(probeBox(host, p, [s, result](std::optional<BoxEntry> e) {
        if (s->over) return;
        --s->pending;
        if (!e && s->pending > 0) return;
        s->over = true;
        for (auto& abort : s->aborts) abort();
        (*result)(std::move(e));
      }));
    if (s->over)  // a probe that answered at once
      for (auto& abort : s->aborts) abort();
  };
  // First the port the host reports, when it answers the question.
  const auto w = life();
  askPort(host, [this, w, host, scan, result](std::optional<int> reported) {
    if (w.expired()) return;
    if (!reported) {
      scan();
      return;
    }
    probeBox(host, *reported, [scan, result](std::optional<BoxEntry> e) {
      if (e) (*result)(std::move(e));
      else scan();
    });
  });
}

void AppDelegate::askPort(const std::string& host, std::function<void(std::optional<int>)> done) {
  if (!ports.udp) {
    done(std::nullopt);
    return;
  }
  struct Question {
    bool over = false;
    std::uint64_t socket = 0, timer = 0;
    std::function<void(std::optional<int>)> done;
  };
  auto q = std::make_shared<Question>();
  q->done = std::move(done);
  const auto w = life();
  auto finish = [this, w, q](std::optional<int> port) {
    if (w.expired() || q->over) return;
    q->over = true;
    ports.udp->cancel(q->socket);
    ports.dispatcher.cancel(q->timer);
    q->done(port);
  };
  q->timer = ports.dispatcher.after(kQuestionMs, [finish] { finish(std::nullopt); });
  q->socket = ports.udp->ask(host, kQuestionPort, "QLM?", [finish](Udp::Outcome o) {
    finish(o.failed ? std::nullopt : port_of_answer(o.data));
  });
}

}  // namespace qlm_app
