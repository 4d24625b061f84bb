/*
 * Turns a package into one Reading in three steps. read_zip_json picks and parses the JSON entry,
 * flatten::walk spreads each record into a map from path to cleaned value, and normalize looks the
 * car's figures up in that map through lists of candidate paths. Cleaning happens on the way into
 * the map, so the lookups meet plain numbers, texts and booleans however the sender wrote them.
 * Input that cannot be used gives an empty result instead of an error text.
 */
#include "vehicle/package.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "qlm_core/json.hpp"
#include "qlm_core/numbers.hpp"
#include "qlm_core/rfc3339.hpp"
#include "qlm_core/text.hpp"
#include "qlm_core/zip.hpp"

namespace qlm_box::vehicle {
namespace {

// Where each value may stand, in the order of lookup. Field names differ between models and
// brands.
const std::vector<std::string_view> kSocPaths = {
    "battery_state_report.soc", "battery_level_HV.value", "state_of_charge", "batteryStatus.currentSOC_pct",
    "ChargingEvent.[0].BatteryStatus.[0].currentSocPct", "soc_pct"};
const std::vector<std::string_view> kRangePaths = {
    "cruising_range_electric_km", "cruisingRangeElectric_km", "cruising_range_primary_engine",
    "cruising_range_combined", "batteryStatus.cruisingRange.range",
    "ChargingEvent.[0].BatteryStatus.[0].cruisingRangeElectricKm"};
const std::vector<std::string_view> kChargingPaths = {
    "charging_state_report.current_charge_state", "chargingStatus.currentChargeState",
    "ChargingEvent.[0].ChargingStatus.[0].chargingState", "charging_state", "chargingState"};
const std::vector<std::string_view> kPowerPaths = {
    "battery_state_report.charge_power", "chargingStatus.chargePower_kW",
    "ChargingEvent.[0].ChargingStatus.[0].chargePowerKW", "charge_power_kw", "chargePower_kW"};
const std::vector<std::string_view> kPlugPaths = {"plugStatusItem.plugConnectionState",
                                                  "ChargingEvent.[1].PlugStatus.[0].plugConnectionState",
                                                  "plug_state", "plugConnectionState"};
// Values in minutes, taken over as they are and tried before kSecondPaths.
const std::vector<std::string_view> kMinutePaths = {
    "ChargingEvent.[0].ChargingStatus.[0].remainingChargingTimeToCompleteMin", "remaining_charging_time_to_complete"};
// Values in seconds, which normalize divides by 60.
const std::vector<std::string_view> kSecondPaths = {"battery_state_report.remaining_charging_time_complete",
                                                    "remaining_charging_time"};
// Used only when no trip record gives a mileage.
const std::vector<std::string_view> kMileagePaths = {"mileage.value", "mileage", "cycle_data_mileage"};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Numbers a car writes where it has no value.
bool no_value(double x) { return x == 4294967295.0 || x == 65535.0 || x == 2147483647.0; }

// The whole text as a decimal floating-point number: optional sign, digits with an optional
// point, optional exponent, or the words for infinity and not-a-number. No hex.
std::optional<double> read_number(std::string_view s) {
  // from_chars accepts no leading plus, so it is removed here. "+-5" must be refused first, or it
  // would be read as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty() || s.find('(') != std::string_view::npos) return std::nullopt;  // no "nan(...)"
  double v = 0;
  // The end pointer is compared before the error code: on a range error it still stands behind the
  // number, so "1e999" goes on to strtod while "12 km" and "1,5" are refused as not fully read.
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (r.ptr != s.data() + s.size()) return std::nullopt;
  if (r.ec == std::errc::result_out_of_range) {
    // Beyond the range of a double: overflow is infinite, underflow zero, as strtod says.
    return std::strtod(std::string(s).c_str(), nullptr);
  }
  if (r.ec != std::errc()) return std::nullopt;
  return v;
}

// A null is still a value: it takes its place in the map, but first_num passes over it and tries
// the next path.
nlohmann::json number_or_null(double x) { return std::isfinite(x) ? nlohmann::json(x) : nlohmann::json(nullptr); }

// Whether the first character after leading (Unicode) white space opens an array or object.
bool starts_json(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Takes the length of the character from its first byte, so that white space of several bytes
    // is skipped whole: a no-break space (C2 A0) moves i by 2. At the end of the text substr cuts
    // the piece short.
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    const auto chars = qlm_core::utf8_decode(s.substr(i, len));
    if (chars.empty() || !qlm_core::is_white_space(chars.front())) return b == '[' || b == '{';
    i += len;
  }
  return false;
}

void put_leaf(const std::string& path, nlohmann::json&& value, std::optional<std::int64_t> ts, PathMap& map) {
  const auto it = map.find(path);
  if (it == map.end()) {
    // On a repeated path the later time stamp wins, and on a tie the later record. A missing time
    // stamp counts as 0, so an undated value gives way to one dated after 1970 but replaces
    // another undated one.
    map.emplace(path, PathValue{std::move(value), ts});
  } else if (it->second.ts.value_or(0) <= ts.value_or(0)) {
    it->second = PathValue{std::move(value), ts};
  }
}

// Seconds since 1970 as Unix ms, a fraction of a millisecond cut off, clamped to 64 bits.
std::int64_t seconds_to_ms(double s) {
  // The limits are tested before the cast, since casting a double outside the 64-bit range is
  // undefined. The upper literal rounds to 2^63, which is itself too large, hence >=. 1.2345 s
  // becomes 1234 ms, and NaN becomes 0.
  const double ms = s * 1000;
  if (std::isnan(ms)) return 0;
  if (ms >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (ms <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

bool ends_with(std::string_view s, std::string_view tail) { return s.ends_with(tail); }

// Nesting deeper than this is refused, as the box's JSON reader does.
constexpr int kMaxDepth = 128;

// The deepest nesting of arrays and objects in a JSON text (brackets inside strings do not count).
int nesting(std::string_view text) {
  // Counts brackets without building anything: "[[1],[2]]" gives 2.
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Steps over the escaped character, so that \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      // May fall below zero on surplus closing brackets; the parser refuses such a text at that
      // very place.
      --depth;
    }
  }
  return deepest;
}

// A package's document straight into a free value: a package may hold 20 MiB of JSON, and the
// box's reader would first build its own record of every token beside the tree (twice the
// memory of the tree alone). Invalid UTF-8, a syntax error or too deep a nesting give nothing.
std::optional<nlohmann::json> parse_document(std::string_view text) {
  // Measured on the raw text before parsing, so a tree that is too deep is never built.
  if (nesting(text) > kMaxDepth) return std::nullopt;
  // With exceptions off, a syntax error comes back as a discarded value, tested next.
  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

}  // namespace

std::optional<nlohmann::json> read_zip_json(std::string_view bytes) {
  auto zip = qlm_core::zip::Reader::open(bytes);
  if (!zip) return std::nullopt;
  for (const auto& entry : zip->entries()) {
    // Asked before the name is looked at, so an entry of any kind that does not open refuses the
    // package if it stands before the JSON.
    if (zip->open_error(entry)) return std::nullopt;
    // An oversized JSON entry is passed over, not treated as a failure; a smaller one behind it
    // can still be used.
    if (!ascii_lowered(entry.name).ends_with(".json") || entry.size > kMaxPackageEntry) continue;
    // The limit goes to the read as well, because entry.size is only what the archive records.
    auto contents = zip->read(entry, kMaxPackageEntry);
    if (!contents) return std::nullopt;
    std::string_view text = contents->bytes;
    while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    // The first match decides: if it does not parse, later entries are not tried.
    return parse_document(text);
  }
  return std::nullopt;
}

namespace flatten {

// Builds the paths that the candidate lists spell out: under "A", the value {"B":[5]} becomes
// "A.B.[0]" = 5. Each leaf gets the time stamp of its record. Empty arrays and objects leave
// nothing in the map.
void walk(const std::string& path, const nlohmann::json& value, std::optional<std::int64_t> ts, PathMap& map) {
  if (value.is_object()) {
    // nlohmann keeps object members in byte order of their names.
    for (const auto& [name, member] : value.items()) walk(path + "." + name, member, ts, map);
    return;
  }
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) walk(path + ".[" + std::to_string(i) + "]", value[i], ts, map);
    return;
  }
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // Only a text opening with a bracket or brace is parsed here; "80" goes on to clean, which
    // reads numbers itself.
    if (starts_json(text)) {
      // JSON written into a text gives the same paths as inline JSON.
      if (auto inner = qlm_core::json::parse(text)) {
        // Walked under the same path, so JSON texts nested in JSON texts unfold as well.
        walk(path, *inner, ts, map);
        return;
      }
      if (auto cleaned = clean(value)) map.insert_or_assign(path, PathValue{std::move(*cleaned), ts});
      return;
    }
  }
  if (auto cleaned = clean(value)) put_leaf(path, std::move(*cleaned), ts, map);
}

}  // namespace flatten

std::optional<nlohmann::json> clean(const nlohmann::json& value) {
  if (value.is_boolean()) return value;
  if (value.is_number()) {
    // Integers become doubles too, so 65535 and 65535.0 meet the same marker test and are stored
    // alike.
    const double x = value.get<double>();
    if (no_value(x) || !std::isfinite(x)) return std::nullopt;
    return nlohmann::json(x);
  }
  if (!value.is_string()) return std::nullopt;  // null, array, object

  const std::string text = qlm_core::trim_unicode_space(value.get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  // Lower case serves the comparison only: "N/A" is dropped, while other texts keep their
  // spelling.
  const std::string lower = ascii_lowered(text);
  if (lower == "n/a" || lower == "unavailable" || lower == "invalid" || lower == "unknown") return std::nullopt;
  // Tried before the text is kept as text, so "80" is stored as the number 80 and "65535" is
  // dropped as a marker.
  if (const auto x = read_number(text)) {
    if (no_value(*x)) return std::nullopt;
    return number_or_null(*x);
  }
  // "5400 s": a number of seconds.
  if (text.size() > 1 && text.ends_with(" s")) {
    // "5400 s" gives 5400. If what stands before the unit is no number, the text falls through and
    // is kept whole.
    if (const auto x = read_number(qlm_core::trim_unicode_space(std::string_view(text).substr(0, text.size() - 2))))
      return number_or_null(*x);
  }
  if (text == "true") return nlohmann::json(true);
  if (text == "false") return nlohmann::json(false);
  return nlohmann::json(text);
}

// A path that is missing or holds a text, boolean or null does not end the search. No range is
// checked here; that is left to normalize.
std::optional<std::pair<double, std::optional<std::int64_t>>> first_num(const PathMap& map,
                                                                        const std::vector<std::string_view>& paths) {
  for (const auto path : paths) {
    const auto it = map.find(std::string(path));
    if (it != map.end() && it->second.value.is_number())
      return std::pair{it->second.value.get<double>(), it->second.ts};
  }
  return std::nullopt;
}

// Finds only what clean left as text: a state sent as "3" has become a number and is passed over.
std::optional<std::string> first_str(const PathMap& map, const std::vector<std::string_view>& paths) {
  for (const auto path : paths) {
    const auto it = map.find(std::string(path));
    if (it != map.end() && it->second.value.is_string()) return it->second.value.get<std::string>();
  }
  return std::nullopt;
}

std::optional<Reading> normalize(const nlohmann::json& doc, std::optional<std::int64_t> delivered_at,
                                 std::int64_t fetched_at) {
  PathMap map;
  const nlohmann::json* records = nullptr;
  if (doc.is_object()) {
    // "Data" has precedence: where it exists, "data" is not looked at, even if "Data" is no array.
    if (auto it = doc.find("Data"); it != doc.end()) records = &*it;
    else if (auto lower = doc.find("data"); lower != doc.end()) records = &*lower;
  }
  if (records && records->is_array()) {
    // Stands in for a missing value. clean drops null, so such a record adds nothing.
    static const nlohmann::json kNull;
    for (const auto& rec : *records) {
      if (!rec.is_object()) continue;
      const nlohmann::json* name = nullptr;
      if (auto it = rec.find("dataFieldName"); it != rec.end()) name = &*it;
      else if (auto key = rec.find("key"); key != rec.end()) name = &*key;
      if (!name || !name->is_string()) continue;
      std::optional<std::int64_t> ts;
      if (auto it = rec.find("timestampUtc"); it != rec.end() && it->is_string())
        ts = qlm_core::parse_rfc3339_ms(it->get_ref<const std::string&>());
      const auto value = rec.find("value");
      flatten::walk(name->get<std::string>(), value != rec.end() ? *value : kNull, ts, map);
    }
  }

  Reading r;
  std::vector<std::int64_t> used_ts;
  // The limits apply to the first number found. If it lies outside them, the charge stays empty
  // and later paths are not tried.
  if (const auto soc = first_num(map, kSocPaths); soc && soc->first >= 0 && soc->first <= 100) {
    r.soc = soc->first;
    if (soc->second) used_ts.push_back(*soc->second);
  }
  if (const auto range = first_num(map, kRangePaths); range && range->first >= 0 && range->first < 2000) {
    r.range_km = range->first;
    if (range->second) used_ts.push_back(*range->second);
  }
  // One of the two is enough; the package is given up only when both are missing.
  if (!r.soc && !r.range_km) return std::nullopt;

  if (!used_ts.empty()) {
    // The older of the two times, so the reading never looks fresher than its oldest main figure:
    // charge at 10:00 and range at 09:40 give 09:40.
    r.measured_at = *std::min_element(used_ts.begin(), used_ts.end());
  } else {
    // Reached when neither figure carries a time. The latest capture time found in the data is
    // used: numbers are read as seconds, texts as RFC 3339. If there is none, measured_at stays
    // empty.
    for (const auto& [path, pv] : map) {
      if (!ends_with(path, "carCapturedTimeStamp.seconds") && !ends_with(path, "car_captured_time")) continue;
      std::optional<std::int64_t> t;
      if (pv.value.is_number()) t = seconds_to_ms(pv.value.get<double>());
      else if (pv.value.is_string()) t = qlm_core::parse_rfc3339_ms(pv.value.get_ref<const std::string&>());
      if (t && (!r.measured_at || *t > *r.measured_at)) r.measured_at = t;
    }
  }

  // Takes the highest mileage of all trips, so the map's unspecified order does not matter.
  for (const auto& [path, pv] : map) {
    if (!path.starts_with("RTS.tripData.") || !ends_with(path, ".mileage") || !pv.value.is_number()) continue;
    const double km = pv.value.get<double>();
    if (!std::isnan(km) && (!r.mileage_km || km > *r.mileage_km)) r.mileage_km = km;
  }
  if (!r.mileage_km)
    if (const auto km = first_num(map, kMileagePaths)) r.mileage_km = km->first;

  r.charging = first_str(map, kChargingPaths);
  if (const auto kw = first_num(map, kPowerPaths)) r.charge_kw = kw->first;
  r.plug = first_str(map, kPlugPaths);
  if (const auto min = first_num(map, kMinutePaths)) {
    r.remaining_min = min->first;
  } else if (const auto sec = first_num(map, kSecondPaths)) {
    // The text "5400 s" was cleaned to 5400 and gives 90 minutes; 100 seconds give 2.
    r.remaining_min = qlm_core::round_half_away(sec->first / 60, 0);
  }
  r.delivered_at = delivered_at;
  r.fetched_at = fetched_at;
  return r;
}

}  // namespace qlm_box::vehicle
