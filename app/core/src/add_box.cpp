// The add-a-box dialog: its model, choosing a found box, connecting to a typed address, and the
// state its view shows.
#include <algorithm>
#include <cctype>

#include "qlm_app/app_delegate.hpp"
#include "qlm_app/texts.hpp"
#include "qlm_core/text.hpp"

namespace qlm_app {

std::optional<UrlHostPort> url_host_port(std::string_view url) {
  const auto colon = url.find("://");
  if (colon == 0 || colon == std::string_view::npos || !std::isalpha(static_cast<unsigned char>(url[0])))
    return std::nullopt;
  for (char c : url.substr(0, colon))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  auto authority = url.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  UrlHostPort out;
  std::string_view rest;
  // An IPv6 address has colons of its own, so in brackets the host ends at "]" and only a port may
  // follow: "[::1]:8790" gives "::1" and ":8790".
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(authority.substr(1, close - 1));
    rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
  } else {
    const auto p = authority.find(':');
    out.host = std::string(authority.substr(0, p));
    rest = p == std::string_view::npos ? std::string_view() : authority.substr(p);
  }
  if (rest.starts_with(':')) {
    rest.remove_prefix(1);
    if (!rest.empty()) {
      // At most five digits and nothing else, so std::stoi can neither throw nor overflow; "99999"
      // still passes here and is refused by the range check below.
      if (rest.size() > 5 || !std::ranges::all_of(rest, [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
        return std::nullopt;
      const int port = std::stoi(std::string(rest));
      if (port < 1 || port > 65535) return std::nullopt;
      out.port = port;
    }
  }
  return out;
}

void AppDelegate::addBox() {
  // 1. and 2.
  addModel.found = unsavedFound();
  addModel.error.reset();
  addModel.busy = false;
  addModel.address.clear();
  // 3. The actions hold the delegate weakly.
  const auto w = life();
  // Drops entries with the same address or the same id before adding the new one, so a box found
  // under a new address replaces its old entry; the list is saved before the switch.
  addModel.pick = [this, w](const BoxEntry& entry) {
    if (w.expired()) return;
    std::vector<BoxEntry> list;
    for (const auto& e : saved())
      if (e.url != entry.url && e.id != entry.id) list.push_back(e);
    list.push_back(entry);
    setSaved(list);
    switchTo(entry.url);
    addWindow.shown = false;
    ports.ui.add_box_changed();
  };
  addModel.connect = [this, w](const std::string& typed) {
    if (w.expired()) return;
    addModel.busy = true;
    addModel.error.reset();
    auto text = qlm_core::trim_unicode_space(typed);
    if (text.find("://") == std::string::npos) text = "http://" + text;
    const auto parts = url_host_port(text);
    if (!parts || parts->host.empty()) {
      addModel.error = L("Bitte eine IP-Adresse eingeben, z. B. 192.168.1.20.");
      addModel.busy = false;
      ports.ui.add_box_changed();
      return;
    }
    ports.ui.add_box_changed();
    findBox(parts->host, parts->port, [this, w, host = parts->host](std::optional<BoxEntry> entry) {
      if (w.expired()) return;
      if (entry) {
        // Saving, switching and hiding the window are left to pick, so a typed box and a found one
        // end the same way.
        if (addModel.pick) addModel.pick(*entry);
      } else {
        addModel.error = qlm_app::fill(L("Unter %@ antwortet keine KNX-Quillmere-Box. Läuft die Box, und ist der "
                                         "Rechner im selben Netz (oder per VPN verbunden)?"),
                                       host);
      }
      addModel.busy = false;
      ports.ui.add_box_changed();
    });
  };
  // 4. and 5. The window, made once, to the front.
  if (!addWindow.made) {
    addWindow.made = true;
    addWindow.title = L("Box hinzufügen");
  }
  addWindow.shown = true;
  ports.ui.bring_to_front();
  ports.ui.add_box_changed();
}

// Unlike addBoxButton, this lets a blank address through, and connect then answers with its error
// text.
void AppDelegate::addBoxReturn() {
  if (!addModel.busy && addModel.connect) addModel.connect(addModel.address);
}

void AppDelegate::addBoxButton() {
  if (addModel.busy || qlm_core::trim_space_tab(addModel.address).empty() || !addModel.connect) return;
  addModel.connect(addModel.address);
}

nlohmann::json AppDelegate::addBoxView() const {
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& e : addModel.found) {
    const auto parts = url_host_port(e.url);
    // Shows only the host, or the full address when no host can be split off.
    rows.push_back({{"id", e.id}, {"name", e.name}, {"host", parts && !parts->host.empty() ? parts->host : e.url}});
  }
  nlohmann::json empty = nullptr;
  if (addModel.found.empty())
    empty = {{"activity", true},
             {"text", L("Keine weitere Box gefunden. Über VPN oder in einem anderen Netz: IP-Adresse unten eingeben.")}};
  // Keep this test in step with the one in addBoxButton, or the button looks enabled while a press
  // does nothing.
  const bool enabled = !addModel.busy && !qlm_core::trim_space_tab(addModel.address).empty();
  return {{"window", {{"made", addWindow.made}, {"shown", addWindow.shown}, {"title", addWindow.title}}},
          {"title", L("Box hinzufügen")},
          {"subtitle", L("Eine Anlage, die Sie von diesem Mac aus ansehen und einstellen.")},
          {"foundHeading", L("Im Netzwerk gefunden")},
          {"rows", rows},
          {"empty", empty},
          {"addressHeading", L("IP-Adresse")},
          {"field", {{"text", addModel.address}, {"placeholder", "192.168.1.20"}, {"enabled", !addModel.busy}}},
          {"button",
           {{"label", addModel.busy ? nlohmann::json(nullptr) : nlohmann::json(L("Verbinden"))},
            {"activity", addModel.busy},
            {"enabled", enabled}}},
          {"hint", addModel.busy ? L("Suche die Box und ihren Port …") : L("Den Port sucht die App selbst.")},
          {"error", addModel.error ? nlohmann::json(*addModel.error) : nlohmann::json(nullptr)},
          {"busy", addModel.busy}};
}

}  // namespace qlm_app
