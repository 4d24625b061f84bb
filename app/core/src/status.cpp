// The status refresh: the API client, the poll of the shown box every 5 s, the box's request
// for the service and the version hand-shake with a service box.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "qlm_app/app_delegate.hpp"
#include "qlm_app/bundle.hpp"
#include "qlm_app/settings.hpp"
#include "qlm_app/texts.hpp"

namespace qlm_app {

namespace {

constexpr int kRequestMs = 3000;
constexpr double kIdleW = 20;

std::optional<nlohmann::json> status_object(const Http::Reply& r) {
  if (r.error != Http::Error::none || r.body.empty()) return std::nullopt;
  auto v = nlohmann::json::parse(r.body, nullptr, false);
  if (!v.is_object()) return std::nullopt;
  return v;
}

const nlohmann::json* member(const nlohmann::json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

std::optional<std::string> text_of(const nlohmann::json& o, const char* key) {
  const auto* v = member(o, key);
  return v && v->is_string() ? std::optional(v->get<std::string>()) : std::nullopt;
}

std::optional<double> number_of(const nlohmann::json& o, const char* key) {
  const auto* v = member(o, key);
  return v && v->is_number() ? std::optional(v->get<double>()) : std::nullopt;
}

bool flag_true(const nlohmann::json& o, const char* key) {
  const auto* v = member(o, key);
  return v && v->is_boolean() && v->get<bool>();
}

// The text of `key` inside the object `outer`, as the energy and plan replies carry it.
std::optional<std::string> inner_text(const std::optional<nlohmann::json>& reply, const char* outer, const char* key) {
  if (!reply) return std::nullopt;
  const auto* o = member(*reply, outer);
  return o ? text_of(*o, key) : std::nullopt;
}

std::string no_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

}  // namespace

int compare_versions(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      std::size_t ei = i, ej = j;
      while (ei < a.size() && digit(a[ei])) ++ei;
      while (ej < b.size() && digit(b[ej])) ++ej;
      auto x = a.substr(i, ei - i), y = b.substr(j, ej - j);
      while (x.size() > 1 && x.front() == '0') x.remove_prefix(1);
      while (y.size() > 1 && y.front() == '0') y.remove_prefix(1);
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (const int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
      i = ei;
      j = ej;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
    ++i;
    ++j;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

void AppDelegate::get(const std::string& path, std::function<void(std::optional<nlohmann::json>)> completion) {
  Http::Headers headers;
  if (isLocal()) headers.emplace_back("X-QLM-App", appToken());
  ports.http.get(base() + path, std::move(headers), kRequestMs,
                 [completion = std::move(completion)](Http::Reply r) { completion(status_object(r)); });
}

void AppDelegate::refresh() {
  const auto w = life();
  // 1. The state.
  get("api/state", [this, w](std::optional<nlohmann::json> r) {
    if (!w.expired()) stateReply(r);
  });
  // 2. The cars, without the app's header: the first car with a state of charge.
  ports.http.get(base() + "api/vehicles", {}, kRequestMs, [this, w](Http::Reply r) {
    if (w.expired()) return;
    auto list = r.error == Http::Error::none ? nlohmann::json::parse(r.body, nullptr, false) : nlohmann::json();
    if (!list.is_array() || !std::ranges::all_of(list, [](const nlohmann::json& c) { return c.is_object(); }))
      list = nlohmann::json::array();
    carSoc.reset();
    for (const auto& car : list) {
      const auto* reading = member(car, "reading");
      if (auto soc = reading ? number_of(*reading, "soc") : std::nullopt) {
        carSoc = soc;
        break;
      }
    }
    drawStatusTitle();
  });
  // 3. The login status of the box on this Mac; another box is never in the customer view.
  if (!isLocal()) {
    if (customerMode) {
      customerMode = false;
      buildMenu();
    }
  } else {
    get("api/auth", [this, w](std::optional<nlohmann::json> r) {
      if (w.expired()) return;
      const bool customer = r && flag_true(*r, "managed") && !flag_true(*r, "integrator");
      if (customer == customerMode) return;
      customerMode = customer;
      buildMenu();
    });
  }
  // 4. The energy state.
  get("api/energy", [this, w](std::optional<nlohmann::json> r) {
    if (w.expired()) return;
    now = inner_text(r, "decision", "text");
    socUsable = inner_text(r, "config", "soc_view") == "usable";
    socMin = r ? number_of(*r, "soc_min").value_or(0) : 0;
    drawStatusTitle();
    buildMenu();
  });
  // 5. The plan.
  get("api/plan", [this, w](std::optional<nlohmann::json> r) {
    if (w.expired()) return;
    plan = inner_text(r, "current", "text");
    buildMenu();
  });
}

void AppDelegate::stateReply(const std::optional<nlohmann::json>& reply) {
  const bool runLocal = saved_flag_true_by_default(ports.settings, "runLocal");
  // 1.
  reachable = reply.has_value();
  // 2. The box asks for the service: acted on once per run.
  if (reply && isLocal() && runLocal && !serviceEnabled() && !switchingService) {
    const auto* mac = member(*reply, "mac");
    if (mac && flag_true(*mac, "service_requested")) {
      switchingService = true;
      toggleService();
    }
  }
  // 3. The version hand-shake with a service box.
  if (reply && serviceEnabled() && isLocal() && !quitting)
    if (auto v = text_of(*reply, "version")) {
      versionHandshake(*v);
      if (quitting) return;
    }
  // 4. No usable reply: the values stay.
  const auto* devices = reply ? member(*reply, "devices") : nullptr;
  if (!devices || !devices->is_array()) {
    noState_ = true;
    drawStatusTitle();
    lines.clear();
    buildMenu();
    return;
  }
  // 5. The values: the first device wins a value, a later one replaces a label.
  std::map<std::string, double> vals;
  std::map<std::string, std::string> labels;
  for (const auto& device : *devices) {
    const auto* points = member(device, "datapoints");
    if (!points || !points->is_array()) continue;
    for (const auto& p : *points) {
      const auto id = text_of(p, "id");
      if (!id || text_of(p, "quality") != "ok") continue;
      const auto dot = id->rfind('.');
      const auto name = dot == std::string::npos ? *id : id->substr(dot + 1);
      if (auto v = number_of(p, "value"); v && !vals.contains(name)) vals[name] = *v;
      if (auto l = text_of(p, "label")) labels[name] = *l;
    }
  }
  values = std::move(vals);
  noState_ = false;
  drawStatusTitle();
  // 6. The lines.
  std::vector<std::string> out;
  const auto value = [&](const std::string& name) -> std::optional<double> {
    auto it = values.find(name);
    return it == values.end() ? std::nullopt : std::optional(it->second);
  };
  if (auto pv = value("pv_power")) out.push_back(L("PV") + ": " + fmtW(*pv));
  if (auto house = value("house_power")) out.push_back(L("Haus") + ": " + fmtW(*house));
  if (auto grid = value("grid_power") ? value("grid_power") : value("grid_power_api")) {
    std::string line = L("Netz") + ": " + fmtW(std::fabs(*grid)) + " ";
    if (*grid > kIdleW) line += L("Bezug");
    else if (*grid < -kIdleW) line += L("Einspeisung");
    out.push_back(std::move(line));
  }
  if (auto soc = value("battery_soc")) {
    std::string line = L("Speicher") + ": " + no_decimals(socShown(*soc)) + " %";
    if (socUsable) line += " (" + L("nutzbar") + ")";
    const double p = value("battery_power").value_or(0);
    if (p > kIdleW) line += ", " + L("entlädt") + " " + fmtW(p);
    else if (p < -kIdleW) line += ", " + L("lädt") + " " + fmtW(-p);
    out.push_back(std::move(line));
  }
  if (auto charge = value("charge_power")) {
    std::string line = L("Wallbox") + ": " + fmtW(*charge);
    if (auto it = labels.find("ocpp_status"); it != labels.end()) line += ", " + it->second;
    out.push_back(std::move(line));
  }
  if (carSoc) out.push_back(L("Auto") + ": " + no_decimals(*carSoc) + " %");
  // 7.
  lines = std::move(out);
  buildMenu();
}

// A service box newer than the app means an update replaced the bundle: the app relaunches, but
// only when the bundle on disk now carries another version than this process read at its start;
// a box of another copy of the app would otherwise make every relaunch find it again. An older
// or other box is restarted once, so that it runs the program of the current bundle.
void AppDelegate::versionHandshake(const std::string& boxVersion) {
  const auto& appVersion = launch.version;
  if (appVersion.empty() || boxVersion == appVersion) return;
  if (compare_versions(boxVersion, appVersion) > 0) {
    const auto onDisk = launch.bundle ? bundle_version(*launch.bundle) : std::nullopt;
    if (onDisk && *onDisk != appVersion) {
      quitting = true;
      relaunch();
      return;
    }
    if (!unchangedLogged_) {
      unchangedLogged_ = true;
      ports.log.line("Dienst-Box meldet Version " + boxVersion + ", die App hat " + appVersion +
                     " – kein Neustart, die App auf der Platte ist unverändert");
    }
    return;
  }
  if (!kicked) {
    kicked = true;
    service.kickstart();
  }
}

}  // namespace qlm_app
