/*
 * Turns the stored charging sessions into a JSON month view and a CSV statement. Both take the
 * STORE lock, load the store on first use and pick the sessions whose local start month matches,
 * so a session running past midnight at a month's end counts wholly for the month it began in.
 * Rates come from rate_for at the start of each session, which lets a month be billed by the rate
 * of its own year. Energy is kept in Wh and converted to kWh for output.
 */
#include "fleet/report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "fleet/store.hpp"
#include "qlm_core/clock.hpp"
#include "qlm_core/localtime.hpp"
#include "qlm_core/numbers.hpp"
#include "vehicle/ops.hpp"

namespace qlm_box::fleet {
namespace {

nlohmann::json num_or_null(std::optional<double> v) {
  // JSON has no NaN or infinity, so these become null just like a missing value.
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}

// "dd.mm.yyyy hh:mm" in local time.
std::string local_stamp(std::int64_t ms) {
  const auto t = qlm_core::to_local(ms);
  char out[32];
  std::snprintf(out, sizeof out, "%02d.%02d.%04d %02d:%02d", t.day, t.month, t.year, t.hour, t.minute);
  return out;
}

std::string year_of(std::int64_t ms) {
  char out[16];
  std::snprintf(out, sizeof out, "%04d", qlm_core::to_local(ms).year);
  return out;
}

// The amount of a session in EUR at a rate in ct/kWh.
double amount(const Session& s, double rate) { return s.energy_wh / 1000 * rate / 100; }

}  // namespace

std::string csv_text(std::string_view text) {
  std::string out;
  // One byte more than the input, for the apostrophe; no replacement below is longer than what it
  // replaces.
  out.reserve(text.size() + 1);
  if (!text.empty() && (text.front() == '=' || text.front() == '+' || text.front() == '-' || text.front() == '@'))
    out += '\'';
  // Gives 0 past the end, so a sequence cut off at the end of the text matches none of the
  // patterns below and is copied as it is.
  const auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    const auto c = static_cast<unsigned char>(ch);
    // Fields are written without quotes, so a separator inside a text would shift the columns:
    // "=A;B" comes out as "'=A,B".
    if (ch == ';') {
      out += ',';
    } else if (ch == '"') {
      out += '\'';
    } else if (c < 0x20 || c == 0x7F) {
      out += ' ';
    } else if (c == 0xC2 && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9F) {
      out += ' ';  // a C1 control, U+0080 to U+009F
      // Skips the second byte, so the two-byte character leaves a single blank.
      i += 1;
    } else if (c == 0xE2 && byte(i + 1) == 0x80 && (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9)) {
      out += ' ';  // the line and paragraph separators U+2028 and U+2029
      i += 2;
    } else {
      out += ch;
    }
  }
  return out;
}

nlohmann::json state(const std::optional<std::string>& asked) {
  // The lock must outlive the reference taken from the slot in the next line.
  auto slot = STORE.lock();
  const Store& store = loaded(*slot);
  const std::int64_t now = qlm_core::now_ms();
  const std::string month = asked ? *asked : month_of(now);

  nlohmann::json sessions = nlohmann::json::array();
  double company_wh = 0, private_wh = 0;
  // Becomes empty as soon as one company session has no rate, and stays empty: the sum is then
  // shown as null, not as a total that is too low.
  std::optional<double> amount_eur = 0.0;
  std::optional<double> rate;
  bool first = true;
  // The current month is offered even when it has no sessions yet.
  std::set<std::string> months{month_of(now)};
  for (const auto& s : store.sessions) {
    const std::string m = month_of(s.start);
    // Comes before the month filter, so the list covers the whole store and not just the month
    // asked for.
    months.insert(m);
    if (m != month) continue;
    sessions.push_back(qlm_core::json::to_value(s));
    const auto r = rate_for(store.config, s.start);
    // The rate shown is that of the month's first session in store order, even if that session is
    // private.
    if (first) rate = r;
    first = false;
    if (s.company) {
      company_wh += s.energy_wh;
      // 10,000 Wh at 30 ct/kWh are 10 * 30 / 100 = 3 EUR.
      if (amount_eur) amount_eur = r ? std::optional(*amount_eur + amount(s, *r)) : std::nullopt;
    } else {
      private_wh += s.energy_wh;
    }
  }
  // Without a rate from the sessions, today's rate is shown.
  if (!rate) rate = rate_for(store.config, now);

  const std::string land = country();
  nlohmann::json official = nlohmann::json::array();
  for (const auto& row : OFFICIAL)
    if (row.country == land) official.push_back({{"year", row.year}, {"ct", row.ct}, {"source", row.source}});
  const std::string year = year_of(now);
  nlohmann::json official_now = nullptr;
  if (const auto o = official_for(year)) official_now = {{"year", year}, {"ct", o->ct}, {"provisional", o->provisional}};

  nlohmann::json out = nlohmann::json::object();
  out["month"] = month;
  // The set sorts "YYYY-MM" upwards as text; walking it backwards puts the newest month first.
  out["months"] = nlohmann::json(std::vector<std::string>(months.rbegin(), months.rend()));
  out["sessions"] = std::move(sessions);
  out["company_kwh"] = company_wh / 1000;
  out["private_kwh"] = private_wh / 1000;
  out["amount_eur"] = num_or_null(amount_eur);
  out["rate"] = num_or_null(rate);
  out["config"] = qlm_core::json::to_value(store.config);
  out["official"] = std::move(official);
  out["official_now"] = std::move(official_now);
  out["vehicles"] = vehicle::list(false);
  return out;
}

std::string csv(const std::string& month) {
  auto slot = STORE.lock();
  const Store& store = loaded(*slot);
  const FleetConfig& cfg = store.config;
  std::string out = "Quillmere Fleet – Ladungen zu Hause;" + month + "\n";
  out += "Fahrzeug;" + csv_text(cfg.vehicle) + "\n";
  out += "Mitarbeiter;" + csv_text(cfg.employee) + "\n";
  out += "Arbeitgeber;" + csv_text(cfg.employer) + "\n";
  out += "\n";
  out += "Beginn;Ende;Auto;kWh;Dienstwagen;Satz ct/kWh;Betrag EUR;Notiz\n";

  // Car names by id; an id that is not in the list leaves the car column blank.
  std::map<std::string, std::string> names;
  if (const auto cars = vehicle::list(false); cars.is_array())
    for (const auto& c : cars)
      if (c.is_object() && c.contains("id") && c["id"].is_string())
        names[c["id"].get<std::string>()] = c.contains("name") && c["name"].is_string() ? c["name"].get<std::string>() : "";

  double company_kwh = 0, company_eur = 0;
  for (const auto& s : store.sessions) {
    if (month_of(s.start) != month) continue;
    const double kwh = s.energy_wh / 1000;
    const auto r = rate_for(cfg, s.start);
    std::string car;
    if (s.vehicle)
      if (const auto n = names.find(*s.vehicle); n != names.end()) car = n->second;
    std::string eur;
    if (s.company) {
      // Counts the energy even without a rate; the amount cell then stays blank and adds nothing
      // to the EUR sum.
      company_kwh += kwh;
      if (r) {
        company_eur += amount(s, *r);
        eur = qlm_core::decimal_comma(amount(s, *r), 2);
      }
    }
    // A session without an end is still running and shows "läuft" in place of a time.
    out += local_stamp(s.start) + ";" + (s.end ? local_stamp(*s.end) : "läuft") + ";" + csv_text(car) + ";" +
           qlm_core::decimal_comma(kwh, 2) + ";" + (s.company ? "ja" : "nein") + ";" +
           (r ? qlm_core::decimal_comma(*r, 3) : "") + ";" + eur + ";" + csv_text(s.note) + "\n";
  }
  // The empty fields put the sums under their columns: kWh is the fourth field and EUR the seventh
  // of eight.
  out += "\nSumme Dienstwagen;;;" + qlm_core::decimal_comma(company_kwh, 2) + ";;;" +
         qlm_core::decimal_comma(company_eur, 2) + ";\n";
  return out;
}

}  // namespace qlm_box::fleet
