// The app's state as one JSON object, read through the control socket.
#include "qlm_app/app_delegate.hpp"
#include "qlm_app/control.hpp"
#include "qlm_app/texts.hpp"

namespace qlm_app {

// Turns the live fields of AppDelegate into plain JSON values, so that a reader outside the
// process sees what the menus, the window and the box supervision hold at that moment. state() is
// the entry: it copies simple fields as they are and hands menus, the icon, box entries and
// optionals to the small converters before it. Menus are walked recursively, one array per level.
// The snapshot is taken in a const method and returned by value, so later changes in the app don't
// reach it.
nlohmann::json menu_json(const std::vector<MenuItem>& items) {
  // Indexed by the number of the item's check value, so the order here must follow that enum: 0
  // gives "off", 1 "on", 2 "mixed". A further enum value needs a further name, or the lookup reads
  // past the end.
  static constexpr const char* kChecks[] = {"off", "on", "mixed"};
  nlohmann::json out = nlohmann::json::array();
  for (const auto& i : items) {
    // A separator carries this one key only; a reader must test for it before asking for a title.
    if (i.separator) {
      out.push_back({{"separator", true}});
      continue;
    }
    nlohmann::json o{{"title", i.title},
                     {"action", i.action},
                     {"key", i.key},
                     {"enabled", i.enabled},
                     {"check", kChecks[static_cast<int>(i.check)]},
                     {"toolTip", i.toolTip},
                     {"image", i.image}};
    // These three keys are left out when there is nothing to tell, not set to null.
    if (i.represented) o["represented"] = *i.represented;
    if (i.wrappedText) o["wrapped"] = *i.wrappedText;
    if (!i.submenu.empty()) o["submenu"] = menu_json(i.submenu);
    out.push_back(std::move(o));
  }
  return out;
}

namespace {

nlohmann::json icon_json(const Icon& icon) {
  nlohmann::json strokes = nlohmann::json::array();
  for (const auto& s : icon.strokes)
    strokes.push_back({{"points", s.points}, {"width", s.width}, {"dash", s.dash}, {"phase", s.phase}});
  nlohmann::json circles = nlohmann::json::array();
  for (const auto& c : icon.circles) circles.push_back({{"x", c.x}, {"y", c.y}, {"w", c.w}, {"h", c.h}});
  return {{"width", icon.width},     {"height", icon.height},  {"template", icon.isTemplate},
          {"description", icon.description}, {"strokes", strokes}, {"circles", circles}};
}

// Keeps the key in the output when the value is missing: an empty optional becomes null.
template <class T>
nlohmann::json opt(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

nlohmann::json entry_json(const BoxEntry& e) { return {{"id", e.id}, {"name", e.name}, {"url", e.url}}; }

}  // namespace

nlohmann::json AppDelegate::state() const {
  nlohmann::json s;
  s["defaultPort"] = defaultPort;
  s["port"] = port;
  s["home"] = home.string();
  s["dataDir"] = dataDir.string();
  s["logDir"] = logDir.string();
  s["devData"] = devData.string();
  s["appLang"] = appLang();
  s["version"] = launch.version;
  s["bundle"] = launch.bundle ? nlohmann::json(launch.bundle->string()) : nlohmann::json(nullptr);
  s["pid"] = ports.proc.own_pid();
  s["mainMenu"] = menu_json(mainMenu);

  s["status"] = opt(status);
  s["statusMenu"] = menu_json(statusMenu);
  // An empty submenu still gives "items" as [], while inside menu_json its key would be missing.
  s["sitesMenu"] = {{"title", anlageMenu.title}, {"items", menu_json(anlageMenu.submenu)}};
  s["icon"] = icon_json(menuBarIcon());
  s["window"] = {{"made", window.made},
                 {"shown", window.shown},
                 {"title", window.title},
                 {"url", window.url},
                 {"loads", window.loads}};
  s["box"] = box ? nlohmann::json{{"pid", box->pid()}, {"running", box->running()}} : nlohmann::json(nullptr);
  s["earlierBoxes"] = earlierPids();
  s["external"] = external;
  s["quitting"] = quitting;
  s["poweringOff"] = poweringOff;
  s["kicked"] = kicked;
  s["customerMode"] = customerMode;
  s["switchingService"] = switchingService;
  // boxEnded counts failed ends here: the sixth in a row leaves 6 and sets boxStopped.
  s["restarts"] = restarts;
  s["boxStopped"] = boxStopped;
  s["boxStoppedCause"] = boxStoppedCause();
  // Empty once a spawn has succeeded, as startBox clears it then.
  s["startError"] = startError_;
  s["lines"] = lines;
  s["now"] = opt(now);
  s["plan"] = opt(plan);
  s["reachable"] = reachable;
  // Started as an object so that no finds give {}; a default json would be null.
  nlohmann::json f = nlohmann::json::object();
  for (const auto& [name, e] : found) f[name] = entry_json(e);
  s["found"] = std::move(f);
  nlohmann::json res = nlohmann::json::array();
  for (const auto& r : resolving) res.push_back(r.service.name);
  s["resolving"] = std::move(res);
  s["dialog"] = addBoxView();
  s["values"] = values;
  s["carSoc"] = opt(carSoc);
  s["socUsable"] = socUsable;
  s["socMin"] = socMin;
  s["awake"] = opt(awake);
  s["service"] = {{"label", service.spec().label}, {"enabled", service.enabled()}, {"needsApproval", service.needsApproval()}};
  s["loginItem"] = {{"label", loginItem.spec().label}, {"enabled", loginItem.enabled()}};

  nlohmann::json settings = nlohmann::json::object();
  // A key that was never stored is left out, which tells it apart from a stored false or 0.
  for (const char* key : {"localPort", "runLocal", "openAtStart", "current", "boxes", "statusShow"})
    if (auto v = ports.settings.get(key)) settings[key] = *v;
  s["settings"] = std::move(settings);
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : saved()) list.push_back(entry_json(e));
  s["saved"] = std::move(list);

  s["localBase"] = localBase();
  s["currentURL"] = opt(currentURL());
  s["isLocal"] = isLocal();
  s["base"] = base();
  s["pageURL"] = pageURL();
  s["currentName"] = currentName();
  if (const auto* a = pendingAlert())
    s["alert"] = {{"message", a->message}, {"informative", a->informative}, {"buttons", a->buttons}};
  else
    s["alert"] = nullptr;
  return s;
}

}  // namespace qlm_app
