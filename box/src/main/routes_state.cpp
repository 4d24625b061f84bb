#include "main/routes_state.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "core/config_watch.hpp"
#include "core/environment.hpp"
#include "core/version.hpp"
#include "http/api.hpp"
#include "qlm_core/env.hpp"
#include "qlm_core/text.hpp"
#include "qlm_knx/tunnel.hpp"
#include "scan/scan.hpp"

namespace qlm_box {
namespace {

constexpr std::string_view kUnknownTemplate = "Unbekannte Vorlage";

// Compact JSON written straight into one text. The state reply is polled by every open page
// and is large with live devices, so it is not built as a tree first: the writer below writes
// object keys in the order it is given them, which every caller keeps in byte order, and texts
// come out exactly as the generic writer escapes them.
class JsonOut {
 public:
  std::string s;

  JsonOut& open(char c) {
    item();
    s += c;
    first_ = true;
    return *this;
  }
  JsonOut& close(char c) {
    s += c;
    first_ = false;
    return *this;
  }
  JsonOut& key(std::string_view k) {
    text(k);
    s += ':';
    first_ = true;
    return *this;
  }
  JsonOut& text(std::string_view v) {
    item();
    const std::size_t start = s.size();
    s += '"';
    unsigned char seen = 0;
    std::size_t run = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
      const auto c = static_cast<unsigned char>(v[i]);
      seen |= c;
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      s.append(v.substr(run, i - run));
      run = i + 1;
      switch (c) {
        case '"': s += "\\\""; break;
        case '\\': s += "\\\\"; break;
        case '\b': s += "\\b"; break;
        case '\f': s += "\\f"; break;
        case '\n': s += "\\n"; break;
        case '\r': s += "\\r"; break;
        case '\t': s += "\\t"; break;
        default: {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          s += buf;
        }
      }
    }
    if ((seen & 0x80) != 0 && !qlm_core::valid_utf8(v)) {
      // Rare: the generic writer replaces what is not UTF-8.
      s.resize(start);
      s += nlohmann::json(std::string(v)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return *this;
    }
    s.append(v.substr(run));
    s += '"';
    return *this;
  }
  JsonOut& boolean(bool b) { return raw(b ? "true" : "false"); }
  JsonOut& number(std::int64_t n) { return raw(std::to_string(n)); }
  // Any value; fractions, lists and objects through the generic writer (keys in byte order
  // there too).
  JsonOut& tree(const nlohmann::json& v) {
    switch (v.type()) {
      case nlohmann::json::value_t::null: return raw("null");
      case nlohmann::json::value_t::boolean: return boolean(v.get<bool>());
      case nlohmann::json::value_t::string: return text(v.get_ref<const std::string&>());
      case nlohmann::json::value_t::number_integer: return raw(std::to_string(v.get<std::int64_t>()));
      case nlohmann::json::value_t::number_unsigned: return raw(std::to_string(v.get<std::uint64_t>()));
      default: return raw(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
  }

 private:
  JsonOut& raw(std::string_view v) {
    item();
    s += v;
    return *this;
  }
  void item() {
    if (!first_) s += ',';
    first_ = false;
  }
  bool first_ = true;
};

// A datapoint with the keys of its own writer, in byte order.
void put(JsonOut& o, const qlm_core::Datapoint& p) {
  o.open('{').key("error");
  if (p.error) o.text(*p.error);
  else o.tree(nullptr);
  o.key("id").text(p.id);
  if (p.label) o.key("label").text(*p.label);
  o.key("name").text(p.name).key("quality").text(qlm_core::quality_word(p.quality)).key("source").text(p.source);
  if (p.states) {
    o.key("states").open('{');
    for (const auto& [k, v] : *p.states) o.key(k).text(v);
    o.close('}');
  }
  o.key("ts").number(p.ts).key("unit").text(p.unit).key("value").tree(p.value).close('}');
}

void put(JsonOut& o, const std::vector<qlm_core::Datapoint>& points) {
  o.open('[');
  for (const auto& p : points) put(o, p);
  o.close(']');
}

// A check result with the keys of its own writer, in byte order.
void put(JsonOut& o, const qlm_devices::CheckResult& c) {
  o.open('{').key("guide").open('[');
  for (const auto& g : c.guide) o.text(g);
  o.close(']').key("id").text(c.id).key("label").text(c.label);
  o.key("state").text(qlm_devices::check_state_word(c.state)).key("text").text(c.text).close('}');
}

}  // namespace

namespace {

// The local address of the route towards the outside, else towards the KNX group; none without.
std::optional<qlm_core::Ipv4> lan_ip() {
  using qlm_core::Ipv4;
  for (const Ipv4 towards : {Ipv4::of(8, 8, 8, 8), Ipv4::of(224, 0, 23, 12)}) {
    const Ipv4 local = qlm_knx::tunnel::local_ip_for(towards);
    if (local != Ipv4{}) return local;
  }
  return std::nullopt;
}

std::string with_port(const std::optional<qlm_core::Ipv4>& ip, std::uint16_t port) {
  return ip ? ip->text() + ":" + std::to_string(port) : std::string();
}

// Found by the last tick; the outer optional is empty until the first.
Guarded<std::optional<std::optional<qlm_core::Ipv4>>> LAN_IP;

// Everything a state reply is made of besides the box's constants (box id, templates, version):
// the versions of what changes with a tick or a configuration change, taken before the copies,
// and the environment's flags, read anew for every reply. Two replies with equal keys are
// equal byte for byte.
struct StateKey {
  std::uint64_t config = 0, checks = 0, registry = 0, external = 0, lan = 0;
  std::uint16_t port = 0;
  bool mac_app = false, service = false, service_requested = false, nat = false;
  std::string platform;

  bool operator==(const StateKey&) const = default;
};

StateKey state_key(const App& app) {
  StateKey k;
  k.config = app.config.version();
  k.checks = app.checks.version();
  k.registry = app.registry.version();
  k.external = EXTERNAL.version();
  k.lan = LAN_IP.version();
  k.port = bound_port();
  k.mac_app = qlm_core::env_var("QLM_PLATFORM") == "Mac-App";
  k.service = k.mac_app && qlm_core::env_var("QLM_SERVICE") == "1";
  k.service_requested = SERVICE_REQUEST.load();
  k.nat = qlm_knx::tunnel::nat_mode();
  k.platform = platform();
  return k;
}

std::string lan_text(std::uint16_t port) {
  auto known = LAN_IP.copy();
  if (!known) {
    known = lan_ip();
    LAN_IP.set(known);
  }
  return with_port(*known, port);
}

// The state object for `key`, gathered one lock after the other, each held only for its copy.
std::string build_state(App& app, const StateKey& key, std::size_t expected_size) {
  struct Device {
    std::string id, template_id, host;
  };
  std::vector<Device> devices;
  {
    const auto cfg = app.config.read();
    devices.reserve(cfg->devices.size());
    for (const auto& d : cfg->devices) devices.push_back({d.id, d.template_id, d.host});
  }
  const auto checks = app.checks.copy();
  std::vector<std::vector<qlm_core::Datapoint>> points;
  points.reserve(devices.size());
  for (const auto& d : devices) points.push_back(app.registry.with_prefix(d.id + "."));
  const auto virtual_points = app.registry.with_prefix("quillmere.");
  const auto external = external_change_json();
  const auto name = site_name(app);
  const auto lan = lan_text(key.port);
  const auto country = app.config.read()->country;

  JsonOut o;
  o.s.reserve(std::max<std::size_t>(expected_size + expected_size / 8, 4096));
  o.open('{').key("box_id").text(app.box_id).key("country").text(country).key("devices").open('[');
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const auto& d = devices[i];
    const auto* t = qlm_devices::find_template(app.templates, d.template_id);
    o.open('{').key("checks").open('[');
    if (const auto it = checks.find(d.id); it != checks.end())
      for (const auto& c : it->second) put(o, c);
    o.close(']').key("datapoints");
    put(o, points[i]);
    o.key("host").text(d.host).key("id").text(d.id).key("name").text(t ? std::string_view(t->name) : kUnknownTemplate);
    o.key("template").text(d.template_id).close('}');
  }
  o.close(']').key("external_change").tree(external).key("knx_nat").boolean(key.nat).key("lan").text(lan);
  o.key("mac").open('{').key("app").boolean(key.mac_app).key("service").boolean(key.service);
  o.key("service_requested").boolean(key.service_requested).close('}');
  o.key("name").text(name).key("platform").text(key.platform);
  o.key("version").text(VERSION).key("virtual");
  put(o, virtual_points);
  o.close('}');
  return std::move(o.s);
}

}  // namespace

std::string lan_address(std::uint16_t port) { return with_port(lan_ip(), port); }

void refresh_lan_address() {
  // Set only when it moved, so that a state reply built before stays valid.
  std::optional<std::optional<qlm_core::Ipv4>> found = lan_ip();
  if (LAN_IP.copy() != found) LAN_IP.set(found);
}

std::string known_lan_address() { return lan_text(bound_port()); }

std::string state_text(App& app) { return build_state(app, state_key(app), 0); }

struct StateReplies::Last {
  StateKey key;
  std::shared_ptr<const std::string> text;
};

StateReplies::StateReplies(std::shared_ptr<App> app) : app_(std::move(app)), last_(std::make_unique<Last>()) {}
StateReplies::~StateReplies() = default;

std::shared_ptr<const std::string> StateReplies::text() {
  // The key is read before anything is copied: a change during the build leaves the stored
  // reply under its older key, so the next reply is built again.
  StateKey key = state_key(*app_);
  std::size_t last_size = 0;
  {
    std::lock_guard lock(mutex_);
    if (last_->text) {
      if (last_->key == key) return last_->text;
      last_size = last_->text->size();
    }
  }
  auto text = std::make_shared<const std::string>(build_state(*app_, key, last_size));
  std::lock_guard lock(mutex_);
  last_->key = std::move(key);
  last_->text = text;
  return text;
}

http::Response StateReplies::reply() { return http::Response::json(200, text()); }

nlohmann::json health_json() {
  nlohmann::json out = nlohmann::json::object();
  out["ok"] = true;
  out["pid"] = static_cast<std::int64_t>(::getpid());
  out["platform"] = qlm_core::env_var("QLM_PLATFORM").value_or("");
  out["product"] = "knx-quillmere";
  out["version"] = VERSION;
  return out;
}

nlohmann::json templates_json(const App& app) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& t : app.templates)
    out.push_back({{"category", t.category}, {"id", t.id}, {"manufacturer", t.manufacturer}, {"name", t.name}});
  return out;
}

std::expected<std::vector<std::string>, std::string> set_scan_ranges(App& app, std::vector<std::string> ranges) {
  std::vector<std::string> cleaned;
  for (const auto& r : ranges) {
    std::string t = qlm_core::trim_unicode_space(r);
    if (!t.empty()) cleaned.push_back(std::move(t));
  }
  for (const auto& r : cleaned) {
    if (auto read = scan::parse_one(r); !read) return std::unexpected(read.error());
  }
  if (cleaned.size() > kMaxScanRanges) return std::unexpected(std::string("Höchstens 8 Bereiche."));
  {
    auto cfg = app.config.lock();
    cfg->scan_ranges = cleaned;
    if (auto saved = save_config(*cfg); !saved)
      return std::unexpected("Konfiguration nicht gespeichert: " + saved.error());
  }
  std::string reason;
  for (const auto& r : cleaned) reason += (reason.empty() ? "" : ", ") + r;
  app.decide("system", "Suchbereiche geändert", cleaned.empty() ? "Keine zusätzlichen Bereiche." : reason);
  return cleaned;
}

void add_state_routes(http::Router& router, std::shared_ptr<App> app) {
  using Reply = qlm_core::awaitable<http::Response>;
  auto replies = std::make_shared<StateReplies>(app);
  router.add("GET", "/api/state", [replies](http::Request) -> Reply { co_return replies->reply(); });
  router.add("GET", "/api/health", [](http::Request) -> Reply { co_return json_reply(health_json()); });
  router.add("GET", "/api/templates", [app](http::Request) -> Reply { co_return json_reply(templates_json(*app)); });
  router.add("GET", "/api/scan_ranges",
             [app](http::Request) -> Reply {
               const auto ranges = app->config.lock()->scan_ranges;
               co_return json_reply(ranges);
             });
  router.add("POST", "/api/scan_ranges", json_handler<RangesReq>([app](RangesReq in, http::Request) -> Reply {
               auto saved = set_scan_ranges(*app, std::move(in.ranges));
               if (!saved) co_return api_error(400, saved.error());
               co_return to_api(std::expected<nlohmann::json, std::string>(std::move(*saved)));
             }),
             http::Body::json);
}

}  // namespace qlm_box
