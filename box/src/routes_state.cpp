/*
 * Gathers what a client needs to know about the box, its devices, its health and the known
 * templates, and lets it read and change the extra scan ranges. The state is put together anew on
 * each request from the configuration, the registry and the check results; devices and checks are
 * copied first, so their locks are not held while the JSON grows. The one writing path goes
 * through set_scan_ranges, which checks the whole list before it touches the configuration.
 */
#include "routes_state.hpp"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "api.hpp"
#include "config_watch.hpp"
#include "environment.hpp"
#include "qlm_core/text.hpp"
#include "qlm_knx/tunnel.hpp"
#include "scan.hpp"
#include "version.hpp"

namespace qlm_box {
namespace {

constexpr std::string_view kUnknownTemplate = "Unbekannte Vorlage";

// An environment variable; a value that is not valid UTF-8 counts as absent.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable gives a null pointer, which must be caught before the text is examined.
  if (!v || !http::valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

nlohmann::json datapoints_json(const std::vector<qlm_core::Datapoint>& points) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& p : points) out.push_back(p.to_json());
  return out;
}

nlohmann::json device_json(const App& app, const qlm_devices::DeviceConfig& d,
                           const std::map<std::string, std::vector<qlm_devices::CheckResult>>& checks) {
  // The template may be gone while the device is still configured; the device is then listed with
  // the fallback name instead of being dropped.
  const auto* t = qlm_devices::find_template(app.templates, d.template_id);
  nlohmann::json checks_out = nlohmann::json::array();
  if (const auto it = checks.find(d.id); it != checks.end()) {
    // Taken into a free JSON value, so their keys come out in byte order like the rest.
    for (const auto& c : it->second) checks_out.push_back(nlohmann::json(c.to_json()));
  }
  nlohmann::json out = nlohmann::json::object();
  out["checks"] = std::move(checks_out);
  // The dot ends the id, so a device "wr1" does not also collect the datapoints of "wr10".
  out["datapoints"] = datapoints_json(app.registry.with_prefix(d.id + "."));
  out["host"] = d.host;
  out["id"] = d.id;
  out["name"] = t ? t->name : std::string(kUnknownTemplate);
  out["template"] = d.template_id;
  return out;
}

}  // namespace

std::string lan_address(std::uint16_t port) {
  using qlm_core::Ipv4;
  // The second destination is a multicast address and is tried only when the first yields no local
  // address. If neither does, the result is an empty text.
  for (const Ipv4 towards : {Ipv4::of(8, 8, 8, 8), Ipv4::of(224, 0, 23, 12)}) {
    const Ipv4 local = qlm_knx::tunnel::local_ip_for(towards);
    if (local != Ipv4{}) return local.text() + ":" + std::to_string(port);
  }
  return "";
}

nlohmann::json state_json(App& app) {
  const auto devices = app.config.lock()->devices;
  const auto checks = app.checks.copy();
  // An absent variable compares unequal to the text, so it counts as not being the Mac app.
  const bool mac_app = env("QLM_PLATFORM") == "Mac-App";

  nlohmann::json out = nlohmann::json::object();
  out["version"] = VERSION;
  nlohmann::json list = nlohmann::json::array();
  for (const auto& d : devices) list.push_back(device_json(app, d, checks));
  out["devices"] = std::move(list);
  out["virtual"] = datapoints_json(app.registry.with_prefix("quillmere."));
  out["external_change"] = external_change_json();
  out["platform"] = platform();
  out["knx_nat"] = qlm_knx::tunnel::nat_mode();
  out["name"] = site_name(app);
  out["box_id"] = app.box_id;
  out["lan"] = lan_address(port());
  out["country"] = app.config.lock()->country;
  out["mac"] = {{"app", mac_app},
                {"service", mac_app && env("QLM_SERVICE") == "1"},
                {"service_requested", SERVICE_REQUEST.load()}};
  return out;
}

http::Response api_state(App& app) { return json_reply(state_json(app)); }

// Needs neither the App nor a lock, so it can answer whatever the rest of the state is doing.
nlohmann::json health_json() {
  nlohmann::json out = nlohmann::json::object();
  out["ok"] = true;
  out["pid"] = static_cast<std::int64_t>(::getpid());
  out["platform"] = env("QLM_PLATFORM").value_or("");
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
    // Blanks are trimmed and empty entries dropped before the count, so " a ", "" and "b" make two
    // ranges.
    std::string t = qlm_core::trim(r);
    if (!t.empty()) cleaned.push_back(std::move(t));
  }
  for (const auto& r : cleaned) {
    // The first range that cannot be read rejects the whole list, before anything is changed.
    if (auto read = scan::parse_one(r); !read) return std::unexpected(read.error());
  }
  if (cleaned.size() > kMaxScanRanges) return std::unexpected(std::string("Höchstens 8 Bereiche."));
  {
    // The lock is kept until the configuration is saved, so no other change can come between the
    // new ranges and the saved copy. It ends before the decision is logged.
    auto cfg = app.config.lock();
    cfg->scan_ranges = cleaned;
    if (auto saved = save_config(*cfg); !saved)
      return std::unexpected("Konfiguration nicht gespeichert: " + saved.error());
  }
  std::string reason;
  // The separator is put in front of each range but the first, so two ranges read "a, b" in the
  // log.
  for (const auto& r : cleaned) reason += (reason.empty() ? "" : ", ") + r;
  app.decide("system", "Suchbereiche geändert", cleaned.empty() ? "Keine zusätzlichen Bereiche." : reason);
  return cleaned;
}

void add_state_routes(http::Router& router, std::shared_ptr<App> app) {
  using Reply = qlm_core::awaitable<http::Response>;
  router.add("GET", "/api/state", [app](http::Request) -> Reply { co_return api_state(*app); });
  router.add("GET", "/api/health", [](http::Request) -> Reply { co_return json_reply(health_json()); });
  router.add("GET", "/api/templates", [app](http::Request) -> Reply { co_return json_reply(templates_json(*app)); });
  router.add("GET", "/api/scan_ranges",
             [app](http::Request) -> Reply {
               // A copy is taken, so the lock ends here and the reply is built without it.
               const auto ranges = app->config.lock()->scan_ranges;
               co_return json_reply(ranges);
             });
  router.add("POST", "/api/scan_ranges", json_handler<RangesReq>([app](RangesReq in, http::Request) -> Reply {
               auto saved = set_scan_ranges(*app, std::move(in.ranges));
               if (!saved) co_return api_error(400, saved.error());
               // The stored list goes back to the client in its trimmed form, which can differ
               // from what was sent.
               co_return to_api(std::expected<nlohmann::json, std::string>(std::move(*saved)));
             }),
             http::Body::json);
}

}  // namespace qlm_box
