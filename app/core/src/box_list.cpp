// The saved boxes and the switch between the shown boxes.
#include <algorithm>

#include "qlm_app/app_delegate.hpp"
#include "qlm_app/settings.hpp"

namespace qlm_app {

// Gives one JSON text; ordered_json keeps the keys as id, name, url, so the same list always gives
// the same text.
std::string encode_boxes(const std::vector<BoxEntry>& boxes) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& b : boxes) arr.push_back(nlohmann::ordered_json{{"id", b.id}, {"name", b.name}, {"url", b.url}});
  return arr.dump();
}

// A text that cannot be read gives an empty list, the same as none stored.
std::vector<BoxEntry> decode_boxes(std::string_view stored) {
  auto r = qlm_core::json::read<std::vector<BoxEntry>>(stored);
  return r ? std::move(*r) : std::vector<BoxEntry>{};
}

std::vector<BoxEntry> AppDelegate::saved() const {
  auto v = ports.settings.get("boxes");
  if (!v || !v->is_string()) return {};
  return decode_boxes(v->get_ref<const std::string&>());
}

void AppDelegate::setSaved(const std::vector<BoxEntry>& boxes) { ports.settings.set("boxes", encode_boxes(boxes)); }

// Writes the choice first, then drops the values held from the box shown before, so that they do
// not appear under the new one, and only then loads; no address means this Mac.
void AppDelegate::switchTo(std::optional<std::string> url) {
  if (url) ports.settings.set("current", *url);
  else ports.settings.remove("current");
  reachable = false;
  noState_ = true;
  lines.clear();
  now.reset();
  plan.reset();
  if (window.made) {
    setWindowTitle();
    load(pageURL());
  }
  showWindow();
  refresh();
}

void AppDelegate::pickBox(std::optional<std::string> represented) {
  if (!represented) {
    switchTo(std::nullopt);
    return;
  }
  const auto list = saved();
  std::optional<BoxEntry> entry;
  // Found boxes go before saved ones; one that is found but not saved is added to the list below,
  // while an address known to neither is just shown.
  for (const auto& [name, e] : found)
    if (e.url == *represented) {
      entry = e;
      break;
    }
  if (!entry)
    for (const auto& e : list)
      if (e.url == *represented) {
        entry = e;
        break;
      }
  if (entry && std::ranges::none_of(list, [&](const BoxEntry& e) { return e.url == *represented; })) {
    auto more = list;
    more.push_back(*entry);
    setSaved(more);
  }
  switchTo(*represented);
}

void AppDelegate::removeCurrent() {
  const auto current = saved_current(ports.settings);
  if (!current) return;
  auto list = saved();
  std::erase_if(list, [&](const BoxEntry& e) { return e.url == *current; });
  setSaved(list);
  // A saved box is shown next only when "runLocal" is off and one is left; otherwise the view
  // falls back to this Mac.
  if (!saved_flag_true_by_default(ports.settings, "runLocal") && !list.empty()) switchTo(list.front().url);
  else switchTo(std::nullopt);
}

}  // namespace qlm_app
