// The status item and the menus: the icon, the title of live values, the status menu, the
// sites menu in the main menu and what their items do.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "qlm_app/app_delegate.hpp"
#include "qlm_app/settings.hpp"
#include "qlm_app/texts.hpp"
#include "qlm_core/text.hpp"

namespace qlm_app {

namespace {

// The cause shown when the box was given up or not started: wrapped into lines as wide as the
// menu's wrapped texts, at most three of them; the whole text is in the alert of "Ursache
// anzeigen …".
constexpr std::size_t kCauseWidth = 48;
// With 48 characters a line, the menu shows at most 144 characters of the cause.
constexpr std::size_t kCauseLines = 3;

// The values that can appear in the title, in this order: key and label.
struct Choice {
  // The key is what the "statusShow" setting stores and what drawStatusTitle() compares; the label
  // goes through L() when the menu is built.
  const char* key;
  const char* label;
};
// The order here is the order of the submenu and the one toggleStatusValue() saves when it adds a
// value. A new entry also needs its branch in drawStatusTitle(), or ticking it shows nothing in
// the title.
constexpr Choice kStatusChoices[] = {{"pv", "PV-Leistung"},
                                     {"house", "Hausverbrauch"},
                                     {"grid", "Netzleistung"},
                                     {"soc", "Speicher-Ladestand"},
                                     {"car", "Ladestand Auto"}};

MenuItem item(std::string title, std::string action = "", std::string key = "") {
  MenuItem i;
  i.title = std::move(title);
  i.action = std::move(action);
  i.key = std::move(key);
  return i;
}

// Used for lines that only inform; the "click" command refuses them because they are not enabled.
MenuItem disabled(std::string title) {
  auto i = item(std::move(title));
  i.enabled = false;
  return i;
}

MenuItem separator() {
  MenuItem i;
  i.separator = true;
  return i;
}

// `text` wrapped at word boundaries into lines of at most `width` characters (a longer word is
// cut), at most `most` lines; the last ends with "…" where text was left out.
std::vector<std::string> wrap_cut(const std::string& text, std::size_t width, std::size_t most) {
  // Works on code points, so that an umlaut counts as one character and is never split. It starts
  // with one line, so an empty text gives one empty line; fill() calls it only with a cause.
  std::vector<std::vector<char32_t>> lines(1);
  bool cut = false;
  for (const char32_t c : qlm_core::utf8_decode(text)) {
    auto& line = lines.back();
    // Blanks at the start of a line are dropped, which also swallows several blanks at a break.
    if (c == ' ' && line.empty()) continue;
    // A full line is broken only when another character arrives, so a text that fits exactly is
    // not marked as cut.
    if (line.size() == width) {
      if (lines.size() == most) {
        cut = true;
        break;
      }
      // Back to the last blank of the full line, where there is one.
      std::vector<char32_t> next;
      // A blank arriving at a full line is itself the break. Otherwise the begun word moves down:
      // at width 5, "ab cdef" fills "ab cd", then 'e' takes "cd" to the next line and leaves "ab",
      // giving "ab" and "cdef". Without a blank in the line the word is cut there.
      if (c != ' ')
        if (const auto blank = std::ranges::find(line.rbegin(), line.rend(), U' '); blank != line.rend()) {
          // base() of the reverse iterator points just behind the blank, so the word starts there
          // and the blank itself, one before it, is erased with the rest.
          next.assign(blank.base(), line.end());
          line.erase(blank.base() - 1, line.end());
        }
      lines.push_back(std::move(next));
      if (c == ' ') continue;
    }
    lines.back().push_back(c);
  }
  std::vector<std::string> out;
  for (const auto& line : lines) {
    std::string s;
    for (const char32_t c : line) qlm_core::utf8_append(s, c);
    out.push_back(std::move(s));
  }
  if (cut) {
    auto& last = out.back();
    auto cps = qlm_core::utf8_decode(last);
    // Makes room for the ellipsis, so the last line keeps to the width: 47 characters and "…" at
    // width 48.
    if (cps.size() >= width) cps.resize(width - 1);
    last.clear();
    for (const char32_t c : cps) qlm_core::utf8_append(last, c);
    last += "…";
  }
  return out;
}

MenuItem::Check check(bool on) { return on ? MenuItem::Check::on : MenuItem::Check::off; }

// Adds one to the decimal digits in `digits` (a carry may make it longer).
void increment(std::string& digits) {
  // Runs from the last digit to the left: "129" becomes "130" at the first digit that is not 9.
  // "99" turns into "00" and gets a 1 in front, "100".
  for (auto i = digits.size(); i-- > 0;) {
    if (digits[i] != '9') {
      ++digits[i];
      return;
    }
    digits[i] = '0';
  }
  digits.insert(digits.begin(), '1');
}

// `v` with `decimals` fraction digits, rounded half to even from its shortest decimal form.
std::string round_half_even(double v, int decimals) {
  // Large enough for any finite double in fixed notation, from the 309 digits of the largest to
  // the long run of zeros of the smallest.
  char buf[400];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, ec == std::errc() ? end : buf);
  const bool negative = !s.empty() && s.front() == '-';
  if (negative) s.erase(0, 1);
  const auto dot = s.find('.');
  std::string whole = s.substr(0, dot), frac = dot == std::string::npos ? "" : s.substr(dot + 1);
  const auto n = static_cast<std::size_t>(decimals);
  if (frac.size() > n) {
    const char next = frac[n];
    // Digits other than 0 behind the 5 mean more than half, so 0.251 goes up to "0,3" although the
    // kept digit is even.
    const bool beyond = frac.find_first_not_of('0', n + 1) != std::string::npos;
    // Whole part and kept digits are rounded as one number, so that a carry crosses the comma:
    // 9.96 is kept as "99", becomes "100" and is split from the right into "10" and "0". Counting
    // from the right is what lets the whole part grow.
    std::string kept = whole + frac.substr(0, n);
    const bool odd = (kept.back() - '0') % 2 == 1;
    if (next > '5' || (next == '5' && (beyond || odd))) increment(kept);
    whole = kept.substr(0, kept.size() - n);
    frac = kept.substr(kept.size() - n);
  }
  // Fills up a shorter fraction: 3 with one digit becomes "3,0".
  frac.resize(n, '0');
  return (negative ? "-" : "") + whole + (n ? "," + frac : "");
}

std::string percent(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f %%", v);
  return buf;
}

}  // namespace

Icon AppDelegate::menuBarIcon() {
  Icon icon;
  icon.description = "KNX Quillmere";
  // Both strokes share the point (9, 9); moving it in one needs the same change in the other.
  icon.strokes.push_back({{{1.5, 4.5}, {5, 7.5}, {7.5, 6}, {9, 9}}, 1.8, {}, 0});
  icon.strokes.push_back({{{9, 9}, {16.5, 14.5}}, 1.8, {0.1, 3.0}, 0});
  icon.circles.push_back({7, 7, 4, 4});
  return icon;
}

std::string AppDelegate::fmtW(double watts) const {
  const double kw = watts / 1000;
  if (!std::isfinite(kw)) return "– kW";
  // The number of digits follows the unrounded watts: 1234 W gives "1,2 kW", 9999 W still gives
  // "10,0 kW", and 10000 W gives "10 kW". The absolute value makes negative readings follow the
  // same limit.
  return round_half_even(kw, std::fabs(watts) < 10000 ? 1 : 0) + " kW";
}

double AppDelegate::socShown(double soc) const {
  if (!socUsable) return soc;
  // Maps the range from socMin to 100 onto 0 to 100: with socMin 10, a charge of 55 is shown as 45
  // / 90, so 50. The divisor is at least 1, so socMin 100 does not divide by zero. The order of
  // the arguments of std::min matters: it returns its first one when that is NaN, and the next
  // line then turns it into 0.
  const double v = std::min((soc - socMin) / std::max(100 - socMin, 1.0) * 100, 100.0);
  return std::isnan(v) || v < 0 ? 0 : v;
}

std::vector<std::string> AppDelegate::statusShow() const {
  const auto v = ports.settings.get("statusShow");
  // Only a missing or mistyped setting gets the default. A saved empty list stays empty, so that a
  // user can switch off every value.
  if (!v || !v->is_array()) return {"pv", "soc"};
  std::vector<std::string> out;
  for (const auto& k : *v)
    if (k.is_string()) out.push_back(k.get<std::string>());
  return out;
}

void AppDelegate::drawStatusTitle() {
  // Without a state the title is a dash, and `values` is not read, whatever it still holds.
  if (noState_) {
    status = " –";
    ports.ui.set_status_title(*status);
    return;
  }
  const auto value = [&](const char* name) -> std::optional<double> {
    auto it = values.find(name);
    return it == values.end() ? std::nullopt : std::optional(it->second);
  };
  std::vector<std::string> pieces;
  // Follows the saved order. A key without a current value adds no piece, and an unknown key is
  // passed over.
  for (const auto& key : statusShow()) {
    if (key == "pv") {
      if (auto v = value("pv_power")) pieces.push_back("\u2600\uFE0E " + fmtW(*v));
    } else if (key == "house") {
      if (auto v = value("house_power")) pieces.push_back("\u2302 " + fmtW(*v));
    } else if (key == "grid") {
      // grid_power goes first, grid_power_api stands in only where it is absent; a reading of 0
      // counts as present.
      if (auto v = value("grid_power") ? value("grid_power") : value("grid_power_api"))
        pieces.push_back("\u21C5 " + fmtW(*v));
    } else if (key == "soc") {
      if (auto v = value("battery_soc")) pieces.push_back(percent(socShown(*v)));
    } else if (key == "car") {
      if (carSoc) pieces.push_back(L("Auto") + " " + percent(*carSoc));
    }
  }
  std::string title;
  for (const auto& p : pieces) title += (title.empty() ? " " : " · ") + p;
  // " KNX" keeps the status item from being blank when nothing is chosen or no chosen value has
  // arrived.
  status = pieces.empty() ? " KNX" : title;
  ports.ui.set_status_title(*status);
}

void AppDelegate::buildMenu() {
  // Both menus are built anew from the current state, so code that changes what they show calls
  // this afterwards. Pointers into the old items are invalid from here on.
  statusMenu = fill(true);
  ports.ui.set_status_menu(statusMenu);
  anlageMenu.title = customerMode ? L("Anzeige") : L("Anlagen");
  anlageMenu.submenu = fill(false);
  // The sites entry is inserted at launch; until then only anlageMenu is brought up to date. The
  // main menu holds its own copy of title and submenu, hence the assignment before it is handed to
  // the UI.
  if (sitesEntry_ && *sitesEntry_ < mainMenu.size()) {
    mainMenu[*sitesEntry_].title = anlageMenu.title;
    mainMenu[*sitesEntry_].submenu = anlageMenu.submenu;
    ports.ui.set_main_menu(mainMenu);
  }
}

// Builds the items of both menus; `full` only adds the quit item, which the main menu has
// elsewhere. It changes nothing in the app, so all ticks and texts come from the settings and
// fields as they are now.
std::vector<MenuItem> AppDelegate::fill(bool full) const {
  const auto& settings = ports.settings;
  const bool runLocal = saved_flag_true_by_default(settings, "runLocal");
  const bool openAtStart = saved_flag_true_by_default(settings, "openAtStart");
  const auto current = saved_current(settings);
  std::vector<MenuItem> m;
  // The shown box does not answer.
  const bool notStarted = !boxStopped && !startError_.empty();
  if (!reachable) {
    // The first matching case wins: a chosen box is named before anything about the own one, and
    // quitting hides why it stopped. The qlm_app:: is needed because the member fill() hides the
    // text function of that name.
    auto wait = disabled(current          ? qlm_app::fill(L("%@ nicht erreichbar"), currentName())
                         : quitting       ? L("Box wird beendet …")
                         : boxStopped     ? L("Box angehalten – nach fünf Abbrüchen nicht mehr neu gestartet")
                         : notStarted     ? L("Box nicht gestartet")
                                          : L("Box startet …"));
    wait.image = "hourglass";
    m.push_back(std::move(wait));
    // Why the box was given up or not started, as the box or the start said it.
    if (!current && !quitting)
      if (const auto cause = boxCause(); !cause.empty()) {
        for (auto& line : wrap_cut(cause, kCauseWidth, kCauseLines)) m.push_back(disabled(std::move(line)));
        m.push_back(item(L("Ursache anzeigen …"), "showCause"));
      }
  }
  for (const auto& line : lines) m.push_back(disabled(line));
  if (now) {
    m.push_back(separator());
    m.push_back(wrapped("Quillmere Energy", *now));
  }
  if (plan) m.push_back(wrapped("Fahrplan", *plan));
  m.push_back(separator());
  m.push_back(item(qlm_app::fill(L("%@ öffnen"), currentName()), "showWindow", "o"));
  m.push_back(item(L("Im Browser öffnen"), "openBrowser"));
  m.push_back(separator());
  auto openAtStartItem = item(L("Beim Start Fenster öffnen"), "toggleOpenAtStart");
  openAtStartItem.check = check(openAtStart);
  const auto quit = [&] {
    if (!full) return;
    m.push_back(separator());
    m.push_back(item(L("KNX Quillmere beenden"), "terminate", "q"));
  };
  // The customer's menu ends here, without the sites, the adding of boxes and the switches for
  // running one. openAtStartItem is moved in this branch or further down, never in both.
  if (customerMode) {
    m.push_back(statusValuesItem());
    m.push_back(std::move(openAtStartItem));
    quit();
    return m;
  }
  m.push_back(disabled(L("Anlagen")));
  if (runLocal) {
    auto mac = item(L("Dieser Mac"), "pickBox");
    // No saved current box means the one on this Mac. The item carries no URL, so perform() passes
    // nullopt to pickBox().
    mac.check = check(!current);
    mac.toolTip = L("Box auf diesem Mac");
    m.push_back(std::move(mac));
  }
  const auto box_item = [&](const std::string& title, const BoxEntry& e) {
    auto i = item(title, "pickBox");
    i.represented = e.url;
    i.check = check(current == e.url);
    i.toolTip = e.url;
    return i;
  };
  // Found boxes whose URL is already listed as saved are left out below, so that a box does not
  // appear twice. The comparison is by URL, whereas unsavedFound() compares ids.
  std::vector<std::string> savedUrls;
  for (const auto& e : saved()) {
    m.push_back(box_item(e.name, e));
    savedUrls.push_back(e.url);
  }
  std::vector<BoxEntry> others;
  for (const auto& [service, e] : found)
    if (std::ranges::find(savedUrls, e.url) == savedUrls.end()) others.push_back(e);
  // Boxes of the same name keep the order they have in `found`.
  std::ranges::stable_sort(others, {}, &BoxEntry::name);
  for (const auto& e : others) m.push_back(box_item(e.name + "  " + L("(im Netz gefunden)"), e));
  m.push_back(item(L("Box hinzufügen …"), "addBox"));
  if (current) m.push_back(item(qlm_app::fill(L("„%@“ aus der Liste entfernen"), currentName()), "removeCurrent"));
  m.push_back(separator());
  auto runLocalItem = item(L("Box auf diesem Mac betreiben"), "toggleRunLocal");
  runLocalItem.check = check(runLocal);
  m.push_back(std::move(runLocalItem));
  if (runLocal) {
    auto s = item(L("Als Dienst betreiben (läuft auch ohne geöffnete App)"), "toggleService");
    // The mixed mark stands for a service that waits for approval, neither on nor off.
    s.check = service.enabled()         ? MenuItem::Check::on
              : service.needsApproval() ? MenuItem::Check::mixed
                                        : MenuItem::Check::off;
    m.push_back(std::move(s));
  }
  auto login = item(L("Beim Anmelden starten"), "toggleLogin");
  login.check = check(loginItem.enabled());
  m.push_back(std::move(login));
  m.push_back(std::move(openAtStartItem));
  m.push_back(statusValuesItem());
  if (runLocal) {
    const auto p = std::to_string(port);
    // The app's own child, where one runs in place of a silent service, is named as such.
    const bool asService = service.enabled() && !(serviceSilent_ && boxRunning());
    // The service is asked about before `external`, since startLocal() sets `external` for a
    // registered service too and its line would otherwise call the box a separate one.
    m.push_back(disabled(asService                  ? L("Box läuft als Dienst · Port") + " " + p
                         : external                 ? L("Box läuft separat (z. B. im Terminal), die App zeigt sie nur an")
                         : boxStopped || notStarted ? L("Box läuft nicht · Port") + " " + p
                                                    : L("Box läuft in der App · Port") + " " + p));
    m.push_back(item(L("Protokoll der Box zeigen"), "showLog"));
  } else {
    m.push_back(disabled(L("Nur Fernbedienung, keine eigene Box")));
  }
  quit();
  return m;
}

MenuItem AppDelegate::statusValuesItem() const {
  auto i = item(L("In der Menüleiste zeigen"));
  // Taken from statusShow(), so the defaults are ticked before the user has chosen anything.
  const auto shown = statusShow();
  for (const auto& c : kStatusChoices) {
    auto choice = item(L(c.label), "toggleStatusValue");
    choice.represented = c.key;
    choice.check = check(std::ranges::find(shown, c.key) != shown.end());
    i.submenu.push_back(std::move(choice));
  }
  return i;
}

void AppDelegate::toggleStatusValue(const std::optional<std::string>& represented) {
  if (!represented) return;
  auto list = statusShow();
  if (auto it = std::ranges::find(list, *represented); it != list.end()) {
    list.erase(it);
  } else {
    // Rebuilt in the order of kStatusChoices instead of appended: adding "pv" to ["soc"] gives
    // ["pv", "soc"]. Keys not in that table drop out here.
    std::vector<std::string> ordered;
    for (const auto& c : kStatusChoices)
      if (c.key == *represented || std::ranges::find(list, c.key) != list.end()) ordered.emplace_back(c.key);
    list = std::move(ordered);
  }
  // Saved first, because the title and the menu both read the setting again.
  ports.settings.set("statusShow", list);
  drawStatusTitle();
  buildMenu();
}

MenuItem AppDelegate::wrapped(const std::string& title, const std::string& text) {
  auto i = item(title);
  i.wrappedText = text;
  return i;
}

// Runs the action of a clicked item. Those that need the item's `represented` or belong to the
// status menu are handled here, the others go on to mainMenuAction(), which ignores names it does
// not know.
void AppDelegate::perform(const MenuItem& i) {
  const auto& a = i.action;
  if (a == "showWindow") showWindow();
  else if (a == "openBrowser") openBrowser();
  else if (a == "showLog") showLog();
  else if (a == "showCause") showCause();
  else if (a == "pickBox") pickBox(i.represented);
  else if (a == "removeCurrent") removeCurrent();
  else if (a == "addBox") addBox();
  else if (a == "toggleStatusValue") toggleStatusValue(i.represented);
  else mainMenuAction(a);
}

void AppDelegate::openBrowser() { ports.opener.open(base()); }

void AppDelegate::showLog() { ports.opener.open(logDir.string()); }

// May be empty, for instance while the box is just starting; fill() and showCause() then show no
// cause.
std::string AppDelegate::boxCause() const { return boxStopped ? boxLog_.lastError() : startError_; }

void AppDelegate::showCause() {
  if (const auto cause = boxCause(); !cause.empty())
    alert({boxStopped ? L("Box angehalten – nach fünf Abbrüchen nicht mehr neu gestartet") : L("Box nicht gestartet"),
           cause,
           {"OK"}},
          [](int) {});
}

}  // namespace qlm_app
