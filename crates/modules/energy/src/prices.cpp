/*
 * Reads electricity prices from XML, JSON and HTML answers and looks them up by time. parse_entsoe
 * cuts its XML with tag and blocks and builds a sorted series of quarter hours; parse_awattar
 * keeps the entries as the JSON lists them; parse_oemag takes one price from a table. spot_at
 * searches such a series and needs it sorted by start, while test_spot computes an artificial
 * price from the time alone. Instants are epoch milliseconds and an entry's end is exclusive.
 * Single unusable points, entries or rows are skipped, but an ENTSO-E period with an unreadable
 * frame fails the whole answer.
 */
#include "qlm_mod_energy/prices.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <utility>

#include "doc_text.hpp"
#include "qlm_core/numbers.hpp"
#include "qlm_core/text.hpp"

namespace qlm_mod_energy::prices {
namespace {

using qlm_core::trim_ascii_space;

constexpr std::int64_t QUARTER_MS = 900'000;
constexpr std::int64_t DAY_MS = 86'400'000;
// One leap year of quarter hours: the longest period a day-ahead answer can sensibly hold.
constexpr std::int64_t MAX_PERIOD_QUARTERS = 366 * 96;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Rounds down for negative instants too, so in test_spot second -1 falls in day -1 at second
// 86399.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// days_from_civil without overflow, for callers that must notice an out-of-range result.
__int128 days_from_civil_wide(__int128 y, __int128 m, __int128 d) {
  // The year is counted from March, which puts the leap day last; January and February belong to
  // the year before.
  const __int128 yp = m <= 2 ? y - 1 : y;
  const __int128 era = (yp >= 0 ? yp : yp - 399) / 400;
  const __int128 yoe = yp - era * 400;
  // Days before the month, plus the day: March gives 2 / 5 = 0, April (153 + 2) / 5 = 31.
  const __int128 doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const __int128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years or 146097 days; subtracting 719468 makes the first day of 1970 day 0.
  return era * 146097 + doe - 719468;
}

struct Point {
  std::int64_t position;
  double price;
};

std::vector<Point> read_points(std::string_view period) {
  std::vector<Point> points;
  for (const auto body : blocks(period, "Point")) {
    const auto pos = tag(body, "position");
    const auto amount = tag(body, "price.amount");
    // A dropped point leaves no hole after an earlier price: parse_entsoe carries that price on
    // over the position.
    if (!pos || !amount) continue;
    const auto p = doc_text::read_int(trim_ascii_space(*pos));
    const auto v = doc_text::read_number(trim_ascii_space(*amount));
    if (!p || !v) continue;
    points.push_back({*p, *v});
  }
  // Stable, so points with equal positions keep their document order and parse_entsoe ends up
  // using the last of them.
  std::stable_sort(points.begin(), points.end(),
                   [](const Point& a, const Point& b) { return a.position < b.position; });
  return points;
}

// Joins the texts of all reasons with blanks; a fixed sentence stands in when they yield nothing.
std::string refusal_text(std::string_view xml) {
  std::string joined;
  bool first = true;
  for (const auto reason : blocks(xml, "Reason")) {
    const auto text = tag(reason, "text");
    if (!text) continue;
    if (!first) joined += ' ';
    joined += trim_ascii_space(*text);
    first = false;
  }
  if (joined.empty()) return "ENTSO-E hat die Anfrage abgelehnt.";
  return joined;
}

}  // namespace

std::optional<std::string_view> entsoe_eic(std::string_view zone) {
  for (const auto& z : ZONES)
    if (iequals_ascii(z.key, zone)) return z.eic;
  return std::nullopt;
}

// Codes are compared exactly, in upper case, and an unknown country falls back to AT. The returned
// views refer to string literals, so they outlive the call.
std::string_view entsoe_zone_for(std::string_view country) {
  if (country == "DE" || country == "LU") return "DE-LU";
  for (std::string_view same : {"CH", "NL", "BE", "FR", "ES"})
    if (country == same) return same;
  if (country == "IT") return "IT-NORD";
  return "AT";
}

// Finds the first element whose opening tag is written exactly so, without attributes or prefix.
// The result is a view into text, which must outlive it.
std::optional<std::string_view> tag(std::string_view text, std::string_view name) {
  const std::string open = "<" + std::string(name) + ">";
  const std::string close = "</" + std::string(name) + ">";
  const std::size_t o = text.find(open);
  if (o == std::string_view::npos) return std::nullopt;
  const std::size_t body = o + open.size();
  const std::size_t c = text.find(close, body);
  if (c == std::string_view::npos) return std::nullopt;
  return text.substr(body, c - body);
}

std::vector<std::string_view> blocks(std::string_view text, std::string_view name) {
  const std::string open = "<" + std::string(name) + ">";
  const std::string close = "</" + std::string(name) + ">";
  std::vector<std::string_view> out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t o = text.find(open, from);
    if (o == std::string_view::npos) break;
    const std::size_t body = o + open.size();
    // The first closing tag ends a block, so elements nested under the same name are not paired.
    // An unclosed block ends the search and keeps those already found.
    const std::size_t c = text.find(close, body);
    if (c == std::string_view::npos) break;
    out.push_back(text.substr(body, c - body));
    from = c + close.size();
  }
  return out;
}

std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Far outside any calendar the day number wraps instead of overflowing.
  return static_cast<std::int64_t>(days_from_civil_wide(y, m, d));
}

// Reads date, hour and minute as UTC. Seconds may follow but do not count: 23:00:30 gives the same
// instant as 23:00.
std::optional<std::int64_t> parse_utc(std::string_view text) {
  std::string_view s = trim_ascii_space(text);
  while (!s.empty() && s.back() == 'Z') s.remove_suffix(1);
  const std::size_t t = s.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  const auto date = doc_text::split(s.substr(0, t), "-");
  const auto time = doc_text::split(s.substr(t + 1), ":");
  if (date.size() < 3 || time.size() < 2) return std::nullopt;
  const auto y = doc_text::read_int(date[0]);
  const auto mo = doc_text::read_int(date[1]);
  const auto d = doc_text::read_int(date[2]);
  const auto h = doc_text::read_int(time[0]);
  const auto mi = doc_text::read_int(time[1]);
  if (!y || !mo || !d || !h || !mi) return std::nullopt;
  // Computed in 128 bits so that the range test sees the true value before it is narrowed.
  const __int128 ms =
      (days_from_civil_wide(*y, *mo, *d) * 86400 + static_cast<__int128>(*h) * 3600 + static_cast<__int128>(*mi) * 60) *
      1000;
  // No field has a range test, but a result beyond 64 bits is no instant.
  if (ms > INT64_MAX || ms < INT64_MIN) return std::nullopt;
  return static_cast<std::int64_t>(ms);
}

std::expected<PriceSeries, std::string> parse_entsoe(std::string_view xml) {
  // Looked for first, so that the reasons given in a refusal become the error text.
  if (xml.find("Acknowledgement_MarketDocument") != std::string_view::npos)
    return std::unexpected(refusal_text(xml));

  // Quarter start → (price, resolution in minutes); a finer resolution wins a quarter.
  std::map<std::int64_t, std::pair<double, std::int64_t>> quarters;
  for (const auto period : blocks(xml, "Period")) {
    const auto interval = tag(period, "timeInterval");
    if (!interval) return std::unexpected("ENTSO-E: Zeitraum fehlt.");
    const auto start_text = tag(*interval, "start");
    const auto start = start_text ? parse_utc(*start_text) : std::nullopt;
    if (!start) return std::unexpected("ENTSO-E: Beginn unlesbar.");
    const auto end_text = tag(*interval, "end");
    const auto end = end_text ? parse_utc(*end_text) : std::nullopt;
    if (!end) return std::unexpected("ENTSO-E: Ende unlesbar.");
    const auto res_text = tag(period, "resolution");
    const std::string_view res_word = res_text ? trim_ascii_space(*res_text) : std::string_view{};
    std::int64_t res = 0;
    if (res_word == "PT15M") res = 15;
    else if (res_word == "PT30M") res = 30;
    else if (res_word == "PT60M") res = 60;
    else return std::unexpected("ENTSO-E: unbekannte Auflösung " + std::string(res_text ? res_word : "–"));

    const auto points = read_points(period);
    const std::int64_t slot_ms = res * 60'000;
    // Computed wide: the difference of two far-apart instants does not fit 64 bits.
    const __int128 n_wide = (static_cast<__int128>(*end) - *start) / slot_ms;
    // A reversed interval, or one shorter than a slot, adds nothing. The next test bounds the
    // loops and the map: 35136 quarters, or 8784 slots at 60 minutes.
    if (n_wide <= 0) continue;
    if (n_wide * (res / 15) > MAX_PERIOD_QUARTERS) return std::unexpected("ENTSO-E: Zeitraum zu lang.");
    const auto n = static_cast<std::int64_t>(n_wide);

    std::size_t next = 0;
    std::optional<double> current;
    // A position left out repeats the price before it: points at 1 and 4 with n = 5 give slots 1
    // to 3 the first price, 4 and 5 the second. Slots ahead of the first point stay empty.
    for (std::int64_t j = 1; j <= n; ++j) {
      while (next < points.size() && points[next].position <= j) current = points[next++].price;
      if (!current) continue;
      // Positions count from 1, so position 1 starts exactly at the period's start.
      const std::int64_t slot = *start + (j - 1) * slot_ms;
      for (std::int64_t q = 0; q < res / 15; ++q) {
        // Inserts only if the quarter is new. Otherwise only a strictly finer resolution replaces
        // it: a PT15M price displaces a PT60M one whichever comes first, and at equal resolution
        // the earlier period stays.
        const auto [it, fresh] = quarters.try_emplace(slot + q * QUARTER_MS, *current, res);
        if (!fresh && res < it->second.second) it->second = {*current, res};
      }
    }
  }
  if (quarters.empty()) return std::unexpected("ENTSO-E: keine Preise im Zeitraum.");
  PriceSeries out;
  out.reserve(quarters.size());
  // The map iterates by ascending key, which gives the order spot_at relies on. Quarters without a
  // price remain gaps.
  for (const auto& [key, value] : quarters) out.push_back({key, key + QUARTER_MS, value.first});
  return out;
}

std::optional<PriceSeries> parse_awattar(std::string_view json) {
  const auto parsed = qlm_core::json::parse(json);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& doc = *parsed;
  const auto data = doc.find("data");
  if (data == doc.end() || !data->is_array()) return std::nullopt;
  const auto int64_of = [](const nlohmann::json& el, const char* key) -> std::optional<std::int64_t> {
    const auto it = el.find(key);
    if (it == el.end()) return std::nullopt;
    // Unsigned numbers come first because is_number_integer is true for them as well; a value
    // above INT64_MAX would turn negative in the cast. Timestamps written as fractions are
    // refused.
    if (it->is_number_unsigned()) {
      const auto u = it->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt;
  };
  PriceSeries out;
  for (const auto& el : *data) {
    if (!el.is_object()) continue;
    const auto start = int64_of(el, "start_timestamp");
    const auto end = int64_of(el, "end_timestamp");
    const auto price = el.find("marketprice");
    // One incomplete entry does not cost the others; only a list without a usable entry gives no
    // result.
    if (!start || !end || price == el.end() || !price->is_number()) continue;
    out.push_back({*start, *end, price->get<double>()});
  }
  if (out.empty()) return std::nullopt;
  return out;
}

namespace {

// A table cell as text: markup removed, "&nbsp;" as a blank, white space collapsed, trimmed.
std::string cell_text(std::string_view cell) {
  std::string plain;
  bool in_markup = false;
  for (char c : cell) {
    if (in_markup) {
      if (c == '>') in_markup = false;
    } else if (c == '<') {
      in_markup = true;
    } else {
      plain += c;
    }
  }
  // Both spellings of the no-break space become plain blanks before the split into words, so they
  // collapse like other white space.
  std::string spaced;
  for (std::size_t i = 0; i < plain.size();) {
    if (plain.compare(i, 6, "&nbsp;") == 0) {
      spaced += ' ';
      i += 6;
    } else if (plain.compare(i, 2, "\xC2\xA0") == 0) {  // a no-break space written as UTF-8
      spaced += ' ';
      i += 2;
    } else {
      spaced += plain[i++];
    }
  }
  std::string out;
  for (const auto w : doc_text::words(spaced)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// The search goes on behind the inserted text, so a replacement that contains from is not replaced
// again. from must not be empty.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

}  // namespace

std::optional<OemagPrice> parse_oemag(std::string_view html) {
  const std::size_t open = html.find("<tbody");
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = html.find("</tbody>", open);
  if (close == std::string_view::npos) return std::nullopt;
  const auto rows = doc_text::split(html.substr(open, close - open), "<tr");
  std::optional<OemagPrice> chosen;
  // Piece 0 is the text ahead of the first row, and likewise pieces[0] below precedes the first
  // cell.
  for (std::size_t r = 1; r < rows.size(); ++r) {
    const auto pieces = doc_text::split(rows[r], "<td");
    if (pieces.size() < 3) continue;  // fewer than two cells
    // The split removed "<td"; putting it back lets cell_text drop the rest of the opening tag,
    // attributes included, as markup.
    const std::string label = cell_text("<td" + std::string(pieces[1]));
    // The second cell is reduced to a bare number: "8,25 ct/kWh" becomes "8.25".
    std::string value = replace_all(cell_text("<td" + std::string(pieces[2])), "ct/kWh", "");
    value = replace_all(std::string(trim_ascii_space(value)), ",", ".");
    const auto v = doc_text::read_number(value);
    // A later row overwrites an earlier one, so the last row with a price between the two
    // exclusive limits is returned.
    if (v && *v > -50 && *v < 100) chosen = OemagPrice{label, *v};
  }
  return chosen;
}

// If no entry covers t, the same time one day and then two days earlier is tried. The series must
// be sorted by start.
std::optional<double> spot_at(std::span<const PriceEntry> series, std::int64_t t) {
  for (std::int64_t back : {std::int64_t{0}, DAY_MS, 2 * DAY_MS}) {
    const std::int64_t at = t - back;
    // Finds the first entry starting after at; the one before it is the only candidate. The test
    // against its end catches gaps: an entry from 10:00 to 10:15 does not cover 10:15.
    const auto it = std::upper_bound(series.begin(), series.end(), at,
                                     [](std::int64_t v, const PriceEntry& e) { return v < e.start; });
    if (it == series.begin()) continue;
    const auto& hit = *std::prev(it);
    if (at < hit.end) return hit.price;
  }
  return std::nullopt;
}

// Depends on nothing but its arguments, so equal input gives an equal price.
double test_spot(std::int64_t t, std::int32_t utc_offset_s) {
  const std::int64_t s = t / 1000 + utc_offset_s;
  const std::int64_t day = floor_div(s, 86400);
  const std::int64_t second_of_day = s - day * 86400;
  const double hour = static_cast<double>(second_of_day) / 3600.0;

  double d = std::fmod(static_cast<double>(day), 365.25);
  if (d < 0) d += 365.25;
  // Seasonal weight: 1 at day 172 of the year, close to 0 half a year away.
  const double w = 0.5 * std::cos((d - 172) / 365.25 * 2 * std::numbers::pi) + 0.5;

  double base = 0;
  if (hour < 5) base = 95;
  else if (hour < 6) base = 105;
  else if (hour < 9) base = 150;
  else if (hour < 10) base = 120;
  else if (hour < 16) {
    // A midday dip shaped as a parabola, deepest at 13:00 and gone at 10:00 and 16:00. With w = 1
    // the base at 13:00 is 110 - 90 - 30 = -10, so prices can be negative.
    const double x = (hour - 13) / 3;
    base = 110 - 90 * w * std::max(0.0, 1 - x * x) - 30 * w;
  } else if (hour < 17) base = 115;
  else if (hour < 18) base = 150;
  else if (hour < 21) base = 190;
  else if (hour < 22) base = 150;
  else base = 115;

  // Day 0 was a Thursday, so remainders 2 and 3 are Saturday and Sunday, which cost 25 less.
  const std::int64_t weekday = ((day % 7) + 7) % 7;
  const double weekend = (weekday == 2 || weekday == 3) ? 25 : 0;
  // The sine takes the day number, so it shifts a whole day alike, by at most 12 either way.
  return qlm_core::round_half_away(12 * std::sin(1.7 * static_cast<double>(day)) + base - weekend, 2);
}

}  // namespace qlm_mod_energy::prices
