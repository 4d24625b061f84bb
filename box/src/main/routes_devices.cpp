#include "main/routes_devices.hpp"

#include <algorithm>

#include "core/config.hpp"
#include "core/config_watch.hpp"
#include "http/api.hpp"
#include "main/hand_back.hpp"
#include "qlm_core/env.hpp"
#include "qlm_core/ipv4.hpp"
#include "qlm_core/text.hpp"

namespace qlm_box {
namespace {

constexpr std::size_t kMaxIdChars = 40;

// Ids the user chooses: live values are stored under "<id>.<datapoint>", so the id must be a
// plain word that cannot reach into another device's keys or the box's own ("quillmere.").
std::optional<std::string> id_problem(const std::string& id) {
  const auto plain = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  };
  if (id.empty() || id.size() > kMaxIdChars || !std::all_of(id.begin(), id.end(), plain))
    return "Die Geräte-ID darf nur Buchstaben, Ziffern, „-“ und „_“ enthalten (1 bis 40 Zeichen).";
  if (qlm_core::to_lower(id) == "quillmere") return "Die Geräte-ID „" + id + "“ ist für die Box selbst reserviert.";
  return std::nullopt;
}

// Devices and bridge devices keep their values under the same "<id>." keys: one space of ids.
bool has_id(const Config& cfg, const std::string& id) {
  return std::ranges::any_of(cfg.devices, [&](const auto& d) { return d.id == id; }) ||
         std::ranges::any_of(cfg.bridge, [&](const auto& d) { return d.id == id; });
}

// The base itself when it is free, else base-2, base-3, … with the base shortened so that the
// id stays within the 40 characters of an id.
std::string free_id(const Config& cfg, const std::string& base) {
  std::string id = base.substr(0, kMaxIdChars);
  for (int n = 2; has_id(cfg, id); ++n) {
    const std::string suffix = "-" + std::to_string(n);
    id = base.substr(0, kMaxIdChars - suffix.size()) + suffix;
  }
  return id;
}

// The configuration part of the removal: 404, 500 or none when it is done and saved. The
// removed device's values are those under "<id>." apart from those of a configured device
// with a longer id ("a.b" of "a", from a hand-edited file); their prefixes go to `keep`.
std::optional<http::Response> remove_configured(App& app, const std::string& id, std::vector<std::string>& keep) {
  auto cfg = app.config.lock();
  const auto before = cfg->devices.size();
  std::erase_if(cfg->devices, [&](const auto& d) { return d.id == id; });
  if (cfg->energy.wallbox == id) cfg->energy.wallbox.reset();
  if (cfg->energy.inverter == id) cfg->energy.inverter.reset();
  if (cfg->devices.size() == before) return api_error(404, "Gerät nicht gefunden");
  if (auto saved = save_config(*cfg); !saved) return api_error(500, "Konfiguration nicht gespeichert: " + saved.error());
  for (const auto& d : cfg->devices)
    if (d.id.starts_with(id + ".")) keep.push_back(d.id + ".");
  return std::nullopt;
}

// Anything but an object whose "accept" is the boolean true discards.
bool accepts(const nlohmann::json& body) {
  if (!body.is_object()) return false;
  const auto it = body.find("accept");
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

http::Response request_service(App& app) {
  if (qlm_core::env_var("QLM_PLATFORM") != "Mac-App") return api_error(400, "Nur bei der Mac-App möglich.");
  if (qlm_core::env_var("QLM_SERVICE") == "1") return to_api(std::expected<nlohmann::json, std::string>(nlohmann::json{{"already", true}}));
  SERVICE_REQUEST = true;
  app.decide("system", "Box als Dienst angefordert",
             "Die Mac-App stellt in den nächsten Sekunden auf Dienst um. Danach läuft die Box auch ohne geöffnete App.");
  return to_api(std::expected<nlohmann::json, std::string>(nlohmann::json{{"ok", true}}));
}

}  // namespace

http::Response api_add_device(App& app, AddDevice req) {
  const std::string host = qlm_core::trim_unicode_space(req.host);
  if (!qlm_core::Ipv4::parse(host)) return api_error(400, "Bitte eine gültige IPv4-Adresse angeben.");
  const auto* templ = qlm_devices::find_template(app.templates, req.template_id);
  if (!templ) return api_error(400, "Diese Gerätevorlage gibt es nicht.");
  if (req.id) {
    if (auto problem = id_problem(*req.id)) return api_error(400, *problem);
  }

  // Held from the duplicate check to the end of the save: two additions at once can take
  // neither the same id nor the same address.
  auto cfg = app.config.lock();
  // Port settings as stored and sent: absent, 0 and 502 are three different settings.
  const auto same_place = [&](const qlm_devices::DeviceConfig& d) { return d.host == host && d.port == req.port; };
  for (const auto& d : cfg->devices)
    if (same_place(d) && d.template_id == req.template_id) return api_error(400, "Dieses Gerät ist bereits eingerichtet.");
  for (const auto& d : cfg->devices) {
    if (!same_place(d)) continue;
    const auto* other = qlm_devices::find_template(app.templates, d.template_id);
    return api_error(400, "Unter dieser Adresse ist bereits " + (other ? other->name : d.template_id) +
                              " eingerichtet (" + d.id + "). Erst dort entfernen, wenn es wirklich ein anderes Gerät ist.");
  }
  // A sent id that a bridge device has is that device's: refused, not renamed.
  if (req.id && std::ranges::any_of(cfg->bridge, [&](const auto& d) { return d.id == *req.id; }))
    return api_error(400, "Dieses Gerät ist bereits eingerichtet.");
  const std::string id = free_id(*cfg, req.id ? *req.id : req.template_id.substr(req.template_id.rfind('-') + 1));

  qlm_devices::DeviceConfig device;
  device.id = id;
  device.template_id = req.template_id;
  device.host = host;
  if (req.port && *req.port != 0) device.port = req.port;
  cfg->devices.push_back(std::move(device));

  const auto choose = [&](std::optional<std::string>& slot, const char* kind) {
    if (slot) return;
    slot = id;
    app.decide("energy", std::string(kind) + " " + id + " fürs Energiemanagement gewählt",
               "Automatisch beim Einrichten, weil noch keine gewählt war. Gesteuert wird erst nach Freigabe.");
  };
  if (templ->category == "inverter") choose(cfg->energy.inverter, "Wechselrichter");
  if (templ->category == "wallbox") choose(cfg->energy.wallbox, "Wallbox");

  if (auto saved = save_config(*cfg); !saved) return api_error(500, "Konfiguration nicht gespeichert: " + saved.error());
  return json_reply({{"id", id}, {"ok", true}});
}

qlm_core::awaitable<http::Response> api_remove_device(std::shared_ptr<App> app, std::string id) {
  co_await hand_back(*app, id, "Gerät wurde entfernt.");
  std::vector<std::string> keep;
  if (auto failed = remove_configured(*app, id, keep)) co_return std::move(*failed);
  app->registry.remove_prefix(id + ".", keep);
  app->checks.lock()->erase(id);
  co_return json_reply({{"ok", true}});
}

void add_device_routes(http::Router& router, std::shared_ptr<App> app) {
  router.add("POST", "/api/devices",
             json_handler<AddDevice>([app](AddDevice in, http::Request) -> qlm_core::awaitable<http::Response> {
               co_return api_add_device(*app, std::move(in));
             }),
             http::Body::json);
  router.add("DELETE", "/api/devices/{id}",
             [app](http::Request req) { return api_remove_device(app, req.captures["id"]); });
  router.add("POST", "/api/config/external",
             json_handler<nlohmann::json>([app](nlohmann::json body, http::Request) -> qlm_core::awaitable<http::Response> {
               co_return to_api(settle_external(*app, accepts(body)));
             }),
             http::Body::json);
  router.add("POST", "/api/mac/service", [app](http::Request) -> qlm_core::awaitable<http::Response> {
    co_return request_service(*app);
  });
}

}  // namespace qlm_box
