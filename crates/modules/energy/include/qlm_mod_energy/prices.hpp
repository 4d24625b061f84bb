#pragma once
// Electricity prices without input or output: the tariff choices, the bidding zones, the
// readers of the day-ahead price documents, the price valid at an instant and a synthetic
// daily price curve for quarters without a market price. Every function is pure.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "qlm_core/json.hpp"

namespace qlm_mod_energy::prices {

// One price of a series: [start, end) in Unix ms, the market price in EUR/MWh.
struct PriceEntry {
  std::int64_t start = 0;
  std::int64_t end = 0;
  double price = 0;
  bool operator==(const PriceEntry&) const = default;
};
using PriceSeries = std::vector<PriceEntry>;

// Where spot prices come from.
enum class PriceSource { entsoe, awattar };
// Purchase tariff: a fixed price, or the spot price with surcharge and VAT.
enum class Buy { fixed, spot };
// Feed-in tariff: a fixed price, the spot price less a fee, or the OeMAG market price.
enum class Feedin { fixed, spot, oemag };

// Written in JSON as their words and read back from exactly these (case matters). The
// price source also reads "test" as "awattar" and is written back as "awattar".
constexpr auto json_enum(std::type_identity<PriceSource>) {
  return qlm_core::json::words<PriceSource>(
      {{PriceSource::entsoe, "entsoe"}, {PriceSource::awattar, "awattar"}, {PriceSource::awattar, "test"}});
}
constexpr auto json_enum(std::type_identity<Buy>) {
  return qlm_core::json::words<Buy>({{Buy::fixed, "fixed"}, {Buy::spot, "spot"}});
}
constexpr auto json_enum(std::type_identity<Feedin>) {
  return qlm_core::json::words<Feedin>({{Feedin::fixed, "fixed"}, {Feedin::spot, "spot"}, {Feedin::oemag, "oemag"}});
}

// A bidding zone: the key the configuration stores, the ENTSO-E area code (in_Domain and
// out_Domain of the request) and the German name shown on the tariff page.
struct Zone {
  std::string_view key;
  std::string_view eic;
  std::string_view name;
};

inline constexpr std::array<Zone, 14> ZONES{{
    {"AT", "10YAT-APG------L", "Österreich"},
    {"DE-LU", "10Y1001A1001A82H", "Deutschland/Luxemburg"},
    {"CH", "10YCH-SWISSGRIDZ", "Schweiz"},
    {"NL", "10YNL----------L", "Niederlande"},
    {"BE", "10YBE----------2", "Belgien"},
    {"FR", "10YFR-RTE------C", "Frankreich"},
    {"ES", "10YES-REE------0", "Spanien"},
    {"IT-NORD", "10Y1001A1001A73I", "Italien Nord"},
    {"IT-CNOR", "10Y1001A1001A70O", "Italien Mitte-Nord"},
    {"IT-CSUD", "10Y1001A1001A71M", "Italien Mitte-Süd"},
    {"IT-SUD", "10Y1001A1001A788", "Italien Süd"},
    {"IT-CALA", "10Y1001C--00096J", "Italien Kalabrien"},
    {"IT-SICI", "10Y1001A1001A75E", "Italien Sizilien"},
    {"IT-SARD", "10Y1001A1001A74G", "Italien Sardinien"},
}};

// The area code of a zone key (ASCII letters compared without regard to case).
std::optional<std::string_view> entsoe_eic(std::string_view zone);
// The default zone of a two-letter country code (exact, case-sensitive; "AT" otherwise).
std::string_view entsoe_zone_for(std::string_view country);

// ENTSO-E day-ahead answer → quarter-hour series in ascending order, or a German text.
std::expected<PriceSeries, std::string> parse_entsoe(std::string_view xml);
// aWATTar market-data answer → its entries in document order, or absent.
std::optional<PriceSeries> parse_awattar(std::string_view json);

// OeMAG market price: the label of the chosen table row and the price in ct/kWh.
struct OemagPrice {
  std::string label;
  double ct_kwh = 0;
  bool operator==(const OemagPrice&) const = default;
};
std::optional<OemagPrice> parse_oemag(std::string_view html);

// An ISO-style UTC date and time ("2024-03-31T22:00Z", seconds ignored) → Unix ms.
std::optional<std::int64_t> parse_utc(std::string_view text);
// Day number counted from 1970-01-01 in the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d);

// Literal element search: the text between the first "<name>" and the first "</name>"
// behind it. Elements with attributes or a namespace prefix are not matched.
std::optional<std::string_view> tag(std::string_view text, std::string_view name);
// The bodies of all such elements in document order.
std::vector<std::string_view> blocks(std::string_view text, std::string_view name);

// The price valid at t; a gap is bridged by the same time one, then two days earlier.
// The series must be in ascending order of start.
std::optional<double> spot_at(std::span<const PriceEntry> series, std::int64_t t);

// A deterministic typical price in EUR/MWh for the local time of t.
double test_spot(std::int64_t t, std::int32_t utc_offset_s);

}  // namespace qlm_mod_energy::prices
