// Readers of the weather services' documents: DWD MOSMIX station files (KML inside a KMZ)
// and station catalogue, and the GeoSphere Austria point forecast.
#include <cmath>

#include <nlohmann/json.hpp>

#include "doc_text.hpp"
#include "qlm_core/zip.hpp"
#include "qlm_mod_energy/forecast.hpp"
#include "qlm_mod_energy/prices.hpp"

namespace qlm_mod_energy::forecast {
namespace {

constexpr std::string_view NO_RADIATION = "Station ohne Strahlungsprognose";
// A station file holds a few megabytes of KML; more than this is no station file.
constexpr std::size_t MAX_KML_BYTES = 64ull * 1024 * 1024;

// Four or five ASCII letters or digits. Catalogue lines whose first word does not fit, such as a
// ruler of other signs, are dropped by this check.
bool is_station_id(std::string_view id) {
  if (id.size() != 4 && id.size() != 5) return false;
  for (char c : id) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!alnum) return false;
  }
  return true;
}

// Degrees and minutes written as one number (48.30 = 48° 30') → decimal degrees.
double degrees_minutes(double x) {
  // trunc cuts toward zero, so the minutes keep the sign: -5.30 becomes -5 - 30 / 60 = -5.5.
  const double whole = std::trunc(x);
  return whole + (x - whole) * 100 / 60;
}

}  // namespace

// Pairs the time steps with the Rad1h values by position. A missing element, an unclosed one and a
// list without any number all end in the same error text.
std::expected<HourlySeries, std::string> parse_mosmix(std::string_view kml) {
  std::vector<std::int64_t> steps;
  const auto pieces = doc_text::split(kml, "<dwd:TimeStep>");
  // Piece 0 is the text before the first tag and holds no time.
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    const auto piece = pieces[i];
    if (const auto t = prices::parse_utc(piece.substr(0, piece.find('<')))) steps.push_back(*t);
  }

  const std::size_t rad = kml.find("elementName=\"Rad1h\"");
  if (rad == std::string_view::npos) return std::unexpected(std::string(NO_RADIATION));
  constexpr std::string_view VALUE_TAG = "<dwd:value>";
  // The search starts at rad, because from the start of the text it could hit the values of
  // another element.
  const std::size_t value_at = kml.find(VALUE_TAG, rad);
  if (value_at == std::string_view::npos) return std::unexpected(std::string(NO_RADIATION));
  const std::size_t from = value_at + VALUE_TAG.size();
  const std::size_t to = kml.find('<', from);
  if (to == std::string_view::npos) return std::unexpected(std::string(NO_RADIATION));

  // kJ/m² over the hour ending at the time step → mean W/m² of that hour.
  const auto values = doc_text::words(kml.substr(from, to - from));
  HourlySeries out;
  // A word that is no number leaves out its hour, but the index moves on, so later values keep
  // their time steps. 1800 kJ/m² become 1800 / 3.6 = 500 W/m².
  for (std::size_t i = 0; i < values.size() && i < steps.size(); ++i)
    if (const auto v = doc_text::read_number(values[i])) out.emplace_back(steps[i], *v / 3.6);
  if (out.empty()) return std::unexpected(std::string(NO_RADIATION));
  return out;
}

std::vector<Station> parse_mosmix_catalog(std::string_view text) {
  std::vector<Station> out;
  for (const auto line : doc_text::split(text, "\n")) {
    const auto w = doc_text::words(line);
    if (w.size() < 5 || !is_station_id(w[0])) continue;
    // Columns are counted from the end, because a station name of several words shifts everything
    // after it. The minimum of five words keeps these indexes in range and off the id.
    const auto lat = doc_text::read_number(w[w.size() - 3]);
    const auto lon = doc_text::read_number(w[w.size() - 2]);
    if (!lat || !lon) continue;
    out.push_back({std::string(w[0]), degrees_minutes(*lat), degrees_minutes(*lon)});
  }
  return out;
}

std::expected<HourlySeries, std::string> parse_geosphere(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected("Antwort ohne Zeiten");
  const auto times = value.find("timestamps");
  if (times == value.end() || !times->is_array()) return std::unexpected("Antwort ohne Zeiten");

  const nlohmann::json* data = nullptr;
  const auto features = value.find("features");
  if (features != value.end() && features->is_array() && !features->empty()) {
    const nlohmann::json* node = &(*features)[0];
    // Walks features[0].properties.parameters.ssrd.data. A step that is missing, or a parent that
    // is no object, clears node, so data stays null and the error below is returned.
    for (const char* key : {"properties", "parameters", "ssrd", "data"}) {
      if (!node->is_object()) {
        node = nullptr;
        break;
      }
      const auto it = node->find(key);
      if (it == node->end()) {
        node = nullptr;
        break;
      }
      node = &*it;
    }
    if (node && node->is_array()) data = node;
  }
  if (!data) return std::unexpected("Antwort ohne Strahlung");

  HourlySeries out;
  // Times and values are paired by index up to the shorter list; a null value leaves out only its
  // own time.
  for (std::size_t i = 0; i < times->size() && i < data->size(); ++i) {
    const auto& ts = (*times)[i];
    const auto& v = (*data)[i];
    if (!ts.is_string() || !v.is_number()) continue;
    std::string_view text = ts.get_ref<const std::string&>();
    // The UTC offset is cut off before parse_utc sees the text; a time with another offset is
    // passed on unchanged.
    constexpr std::string_view UTC_SUFFIX = "+00:00";
    while (text.ends_with(UTC_SUFFIX)) text.remove_suffix(UTC_SUFFIX.size());
    if (const auto t = prices::parse_utc(text)) out.emplace_back(*t, v.get<double>());
  }
  if (out.empty()) return std::unexpected("leere Prognose");
  return out;
}

// Latin-1 codes equal the Unicode code points, so each byte from 0x80 on becomes two UTF-8 bytes:
// 0xFC (ü) gives 0xC3 0xBC. Input that is already UTF-8 would be encoded twice.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Takes the first entry of the archive as the KML and ignores any others.
std::expected<std::string, std::string> kml_from_kmz(std::string_view archive) {
  auto zip = qlm_core::zip::Reader::open(archive);
  if (!zip) return std::unexpected("KMZ-Archiv unlesbar: " + zip.error());
  if (zip->entries().empty()) return std::unexpected("KMZ-Archiv ohne Eintrag");
  auto raw = zip->read(zip->entries().front(), MAX_KML_BYTES);
  if (!raw) return std::unexpected("KMZ-Eintrag unlesbar: " + raw.error().message);
  // Cut data is refused as a whole, since a KML that ends early could still parse into a shorter
  // forecast.
  if (raw->cut) return std::unexpected("KMZ-Eintrag zu groß");
  return latin1_to_utf8(raw->bytes);
}

}  // namespace qlm_mod_energy::forecast
