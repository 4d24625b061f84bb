/*
 * Turns the data registers of a SunSpec model into a JSON array of named points. decode chooses
 * the path by model id and first checks that the block is long enough for the offsets used.
 * Inverters and meters run through constant Row tables, while common, nameplate and mppt list
 * their points in code. Numbers, states and events go through emit, which reads the registers,
 * filters out "not available" markers and applies the scale factor; pt then appends the point or
 * skips a missing value. Offsets count from the first register after the model's header, so the
 * block is passed without it.
 */
#include "qlm_modbus/sunspec_models.hpp"

#include "qlm_core/numbers.hpp"
#include "qlm_core/text.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <utility>
#include <vector>

namespace qlm_modbus {

using nlohmann::json;

namespace {

// ---- register text -------------------------------------------------------------------------

// ---- numbers -------------------------------------------------------------------------------

double round3(double x) { return qlm_core::round_half_away(x, 3); }

// raw x 10^sf, with the power of ten exact so that only one rounding happens before round3.
double scaled(double raw, int sf) {
  // Powers such as 10 or 1000 are exact in a double, 0.1 is not, hence the division for a negative
  // sf. 2305 with sf -1 gives 230.5; 12 with sf -4 gives 0.0012, which round3 brings to 0.001.
  const double p = std::pow(10.0, std::abs(sf));
  return round3(sf < 0 ? raw / p : raw * p);
}

std::optional<std::uint16_t> reg(Regs b, std::size_t i) {
  if (i >= b.size()) return std::nullopt;
  return b[i];
}

// Joins two registers, high word first: 0x0001 and 0x86A0 give 100000. Both must lie inside the
// block, otherwise there is no value.
std::optional<std::uint32_t> reg32(Regs b, std::size_t i) {
  if (i + 1 >= b.size()) return std::nullopt;
  return (std::uint32_t{b[i]} << 16) | b[i + 1];
}

// The scale factor at offset `i`, when it is usable (-10 ... 10).
std::optional<std::int16_t> scale_factor(Regs b, std::size_t i) {
  const auto r = reg(b, i);
  if (!r) return std::nullopt;
  // The register is signed: 0xFFFE means -2. The marker 0x8000 becomes -32768 and is turned away
  // by the range test.
  const auto sf = static_cast<std::int16_t>(*r);
  if (sf < -10 || sf > 10) return std::nullopt;
  return sf;
}

// ---- point tables --------------------------------------------------------------------------

enum class T { u16, i16, acc32, enum16, bits32, f32 };

constexpr int kNoSf = -1;

// One point of a model: where it lies in the data block, how to read it and for which phase counts
// it applies. Both offsets count registers, not bytes, and a 32-bit type also takes the register
// after off.
struct Row {
  const char* key;
  unsigned off;
  T type;
  const char* unit;
  int sf_off;     // offset of the scale-factor register, kNoSf for none
  int phases;     // present when the model has at least this many phases
};

const char* type_name(T t) {
  switch (t) {
    case T::u16: return "uint16";
    case T::i16: return "int16";
    case T::acc32: return "acc32";
    case T::enum16: return "enum16";
    case T::bits32: return "bitfield32";
    case T::f32: return "float32";
  }
  return "";
}

// The unscaled value of a row, none when the register holds the "not available" marker.
std::optional<double> raw_number(Regs b, const Row& r) {
  switch (r.type) {
    case T::u16:
    case T::enum16: {
      const auto v = reg(b, r.off);
      // The marker is compared as a raw register value, before any scaling. States share this path
      // with plain unsigned numbers.
      if (!v || *v == 0xFFFF) return std::nullopt;
      return *v;
    }
    case T::i16: {
      const auto v = reg(b, r.off);
      // The comparison comes before the cast, since the same bits read as -32768 afterwards.
      if (!v || *v == 0x8000) return std::nullopt;
      return static_cast<std::int16_t>(*v);
    }
    case T::acc32: {
      const auto v = reg32(b, r.off);
      // An accumulator of 0 counts as not available, so an energy counter still at zero yields no
      // point.
      if (!v || *v == 0) return std::nullopt;
      return *v;
    }
    // These two types are no plain numbers; emit reads them itself and does not come here for
    // them.
    case T::bits32:
    case T::f32:
      break;
  }
  return std::nullopt;
}

// Reads one row and hands the result to pt, which drops it when value is still empty. The key is a
// parameter of its own because mppt builds its names at run time and leaves the key of the row
// empty.
void emit(json& points, Regs b, const Row& r, std::string key) {
  std::optional<json> value;
  std::optional<std::int16_t> sf;
  switch (r.type) {
    case T::f32:
      value = f32v(b, r.off);
      break;
    case T::bits32: {
      const auto v = reg32(b, r.off);
      // All bits set is the "not available" marker; passed on, it would be listed as all sixteen
      // events at once.
      value = events(v && *v != 0xFFFFFFFFu ? v : std::nullopt);
      break;
    }
    case T::enum16:
      value = state(raw_number(b, r));
      break;
    default: {
      const auto raw = raw_number(b, r);
      if (r.sf_off == kNoSf) {
        // An unscaled number goes in as a floating-point JSON value, even when it comes from a
        // uint16 register.
        if (raw) value = *raw;
      } else {
        sf = scale_factor(b, static_cast<std::size_t>(r.sf_off));
        // Without a usable scale factor the point is left out, since the bare register value could
        // be wrong by powers of ten.
        if (raw && sf) value = scaled(*raw, *sf);
      }
    }
  }
  pt(points, std::move(key), std::move(value), r.unit, r.off, type_name(r.type), sf);
}

// For model 102 the phase count is 2: "Strom L2" is emitted, while "Strom L3" and the voltages
// between phases are skipped.
void emit_rows(json& points, Regs b, std::span<const Row> rows, int phases) {
  for (const auto& r : rows)
    if (r.phases <= phases) emit(points, b, r, r.key);
}

// Phase-to-phase voltages carry phases = 3: of the integer inverters only 103 has three phases.
constexpr Row kInverterInt[] = {
    {"Leistung AC", 12, T::i16, "W", 13, 1},
    {"Zustand", 36, T::enum16, "", kNoSf, 1},
    {"Ereignisse", 38, T::bits32, "", kNoSf, 1},
    {"Strom AC", 0, T::u16, "A", 4, 1},
    {"Strom L1", 1, T::u16, "A", 4, 1},
    {"Strom L2", 2, T::u16, "A", 4, 2},
    {"Strom L3", 3, T::u16, "A", 4, 3},
    {"Spannung L1-N", 8, T::u16, "V", 11, 1},
    {"Spannung L2-N", 9, T::u16, "V", 11, 2},
    {"Spannung L3-N", 10, T::u16, "V", 11, 3},
    {"Spannung L1-L2", 5, T::u16, "V", 11, 3},
    {"Spannung L2-L3", 6, T::u16, "V", 11, 3},
    {"Spannung L3-L1", 7, T::u16, "V", 11, 3},
    {"Frequenz", 14, T::u16, "Hz", 15, 1},
    {"Scheinleistung", 16, T::i16, "VA", 17, 1},
    {"Blindleistung", 18, T::i16, "var", 19, 1},
    {"Leistungsfaktor", 20, T::i16, "%", 21, 1},
    {"Energie gesamt", 22, T::acc32, "Wh", 24, 1},
    {"Strom DC", 25, T::u16, "A", 26, 1},
    {"Spannung DC", 27, T::u16, "V", 28, 1},
    {"Leistung DC", 29, T::i16, "W", 30, 1},
    {"Temperatur Gehäuse", 31, T::i16, "°C", 35, 1},
    {"Temperatur Kühlkörper", 32, T::i16, "°C", 35, 1},
    {"Zustand (Hersteller)", 37, T::u16, "", kNoSf, 1},
};

// A float takes two registers, so neighbouring offsets differ by 2, and no scale factors are
// needed. The last register used is 49, the second half of the events at 48, which is why decode
// asks for 50.
constexpr Row kInverterFloat[] = {
    {"Leistung AC", 20, T::f32, "W", kNoSf, 1},
    {"Zustand", 46, T::enum16, "", kNoSf, 1},
    {"Ereignisse", 48, T::bits32, "", kNoSf, 1},
    {"Strom AC", 0, T::f32, "A", kNoSf, 1},
    {"Strom L1", 2, T::f32, "A", kNoSf, 1},
    {"Strom L2", 4, T::f32, "A", kNoSf, 2},
    {"Strom L3", 6, T::f32, "A", kNoSf, 3},
    {"Spannung L1-N", 14, T::f32, "V", kNoSf, 1},
    {"Spannung L2-N", 16, T::f32, "V", kNoSf, 2},
    {"Spannung L3-N", 18, T::f32, "V", kNoSf, 3},
    {"Frequenz", 22, T::f32, "Hz", kNoSf, 1},
    {"Scheinleistung", 24, T::f32, "VA", kNoSf, 1},
    {"Blindleistung", 26, T::f32, "var", kNoSf, 1},
    {"Leistungsfaktor", 28, T::f32, "%", kNoSf, 1},
    {"Energie gesamt", 30, T::f32, "Wh", kNoSf, 1},
    {"Strom DC", 32, T::f32, "A", kNoSf, 1},
    {"Spannung DC", 34, T::f32, "V", kNoSf, 1},
    {"Leistung DC", 36, T::f32, "W", kNoSf, 1},
    {"Temperatur Gehäuse", 38, T::f32, "°C", kNoSf, 1},
    {"Temperatur Kühlkörper", 40, T::f32, "°C", kNoSf, 1},
    {"Zustand (Hersteller)", 47, T::u16, "", kNoSf, 1},
};

// Rows of one quantity share a scale factor: the four powers at 16 to 19 all use register 20. The
// highest offset used is the energy factor at 52, hence the minimum of 53 registers in decode.
constexpr Row kMeterInt[] = {
    {"Leistung gesamt", 16, T::i16, "W", 20, 1},
    {"Leistung L1", 17, T::i16, "W", 20, 1},
    {"Leistung L2", 18, T::i16, "W", 20, 2},
    {"Leistung L3", 19, T::i16, "W", 20, 3},
    {"Strom gesamt", 0, T::i16, "A", 4, 1},
    {"Spannung L1-N", 6, T::i16, "V", 13, 1},
    {"Spannung L2-N", 7, T::i16, "V", 13, 2},
    {"Spannung L3-N", 8, T::i16, "V", 13, 3},
    {"Frequenz", 14, T::i16, "Hz", 15, 1},
    {"Leistungsfaktor", 31, T::i16, "%", 35, 1},
    {"Energie Einspeisung", 36, T::acc32, "Wh", 52, 1},
    {"Energie Bezug", 44, T::acc32, "Wh", 52, 1},
};

// An energy of 0 is shown here, unlike in kMeterInt, where acc32 treats it as not available. The
// last value covers registers 66 and 67, so decode asks for 68.
constexpr Row kMeterFloat[] = {
    {"Leistung gesamt", 26, T::f32, "W", kNoSf, 1},
    {"Leistung L1", 28, T::f32, "W", kNoSf, 1},
    {"Leistung L2", 30, T::f32, "W", kNoSf, 2},
    {"Leistung L3", 32, T::f32, "W", kNoSf, 3},
    {"Strom gesamt", 0, T::f32, "A", kNoSf, 1},
    {"Spannung L1-N", 10, T::f32, "V", kNoSf, 1},
    {"Spannung L2-N", 12, T::f32, "V", kNoSf, 2},
    {"Spannung L3-N", 14, T::f32, "V", kNoSf, 3},
    {"Frequenz", 24, T::f32, "Hz", kNoSf, 1},
    {"Energie Einspeisung", 58, T::f32, "Wh", kNoSf, 1},
    {"Energie Bezug", 66, T::f32, "Wh", kNoSf, 1},
};

// Phases of an inverter or meter model from the last digit of its id; the delta meters
// (204, 214) have three.
int phases_of(std::uint16_t id) { return std::min(id % 10, 3); }

void text_point(json& points, Regs b, const char* key, std::size_t from, std::size_t to) {
  // A short block shortens the text instead of dropping it. from must not lie beyond the end of
  // the block, as subspan requires; common passes 0 unconditionally and larger offsets only after
  // checking for 64 registers.
  to = std::min(to, b.size());
  pt(points, key, json(regs_str(b.subspan(from, to > from ? to - from : 0))), "", static_cast<unsigned>(from),
     "string", std::nullopt);
}

json common(Regs b) {
  json points = json::array();
  text_point(points, b, "Hersteller", 0, 16);
  if (b.size() >= 64) {
    text_point(points, b, "Modell", 16, 32);
    text_point(points, b, "Optionen", 32, 40);
    text_point(points, b, "Firmware", 40, 48);
    text_point(points, b, "Seriennummer", 48, 64);
  }
  // The address lies behind the text fields, so a block of exactly 64 registers has none.
  if (b.size() >= 65) emit(points, b, {"Geräteadresse", 64, T::u16, "", kNoSf, 1}, "Geräteadresse");
  return points;
}

json nameplate(Regs b) {
  json points = json::array();
  emit(points, b, {"Nennleistung", 1, T::u16, "W", 2, 1}, "Nennleistung");
  // The second rating needs registers 3 and 4, whereas decode only guarantees the first three.
  if (b.size() >= 5) emit(points, b, {"Nennscheinleistung", 3, T::u16, "VA", 4, 1}, "Nennscheinleistung");
  return points;
}

// Emits current, voltage and power for the trackers in the block. The first 8 registers are common
// to all of them and hold the three scale factors at 0 to 2 and the tracker count at 6; decode
// makes sure they exist before b[6] is read.
json mppt(Regs b) {
  json points = json::array();
  const std::size_t n = b[6];
  if (n == 0 || n == 0xFFFF) return points;
  // A tracker takes 20 registers and is read only when it lies completely in the block. With 48
  // registers there is room for two, even if the count says 3; beyond 16 none is read.
  for (std::size_t i = 1; i <= std::min<std::size_t>(n, 16) && 8 + 20 * i <= b.size(); ++i) {
    const std::size_t base = 8 + 20 * (i - 1);
    std::string name = regs_str(b.subspan(base + 1, 8));
    if (name.empty()) name = "String " + std::to_string(i);
    // Converts an offset within the tracker to one within the block: the second tracker starts at
    // 28, so its current is at 37. The "off" of the point therefore stays relative to the block,
    // as for other models.
    const auto off = [&](std::size_t k) { return static_cast<unsigned>(base + k); };
    emit(points, b, {"", off(9), T::u16, "A", 0, 1}, name + ": Strom");
    emit(points, b, {"", off(10), T::u16, "V", 1, 1}, name + ": Spannung");
    emit(points, b, {"", off(11), T::u16, "W", 2, 1}, name + ": Leistung");
  }
  return points;
}

json rows(Regs b, std::span<const Row> table, std::uint16_t id) {
  json points = json::array();
  emit_rows(points, b, table, phases_of(id));
  return points;
}

}  // namespace

// Unpacks two characters per register, high byte first (0x4142 is "AB"), and strips NULs and white
// space from both ends. Registers filled with NULs give an empty string, which mppt takes as a
// sign to number the tracker instead.
std::string regs_str(Regs regs) {
  std::vector<unsigned char> bytes;
  bytes.reserve(regs.size() * 2);
  for (const auto r : regs) {
    bytes.push_back(static_cast<unsigned char>(r >> 8));
    bytes.push_back(static_cast<unsigned char>(r & 0xFF));
  }
  // Decoding comes before the trimming, so that the ends are judged by whole characters and not by
  // single bytes of a longer UTF-8 sequence.
  const auto cps = qlm_core::utf8_decode({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  std::size_t from = 0, to = cps.size();
  while (from < to && (cps[from] == 0 || qlm_core::is_white_space(cps[from]))) ++from;
  while (to > from && (cps[to - 1] == 0 || qlm_core::is_white_space(cps[to - 1]))) --to;
  std::string out;
  for (std::size_t i = from; i < to; ++i) qlm_core::utf8_append(out, cps[i]);
  return out;
}

// Gives an empty name for an unknown id. The view refers to a string literal and stays valid after
// the call. Some ids named here, such as 124 and 802, have no decoder, so sunspec lists them by
// name without points.
std::string_view model_name(std::uint16_t id) {
  static constexpr std::pair<std::uint16_t, std::string_view> kNames[] = {
      {1, "Gerätedaten"},
      {101, "Wechselrichter einphasig"},
      {102, "Wechselrichter zweiphasig"},
      {103, "Wechselrichter dreiphasig"},
      {111, "Wechselrichter einphasig (Gleitkomma)"},
      {112, "Wechselrichter zweiphasig (Gleitkomma)"},
      {113, "Wechselrichter dreiphasig (Gleitkomma)"},
      {120, "Typenschild"},
      {121, "Grundeinstellungen"},
      {122, "Erweiterte Messwerte"},
      {123, "Sofortsteuerung"},
      {124, "Speicher"},
      {126, "Blindleistungskennlinie"},
      {160, "MPP-Tracker (Strings)"},
      {201, "Zähler einphasig"},
      {202, "Zähler zweiphasig"},
      {203, "Zähler dreiphasig"},
      {204, "Zähler dreiphasig (Dreieck)"},
      {211, "Zähler einphasig (Gleitkomma)"},
      {212, "Zähler zweiphasig (Gleitkomma)"},
      {213, "Zähler dreiphasig (Gleitkomma)"},
      {214, "Zähler dreiphasig Dreieck (Gleitkomma)"},
      {802, "Batterie"},
  };
  for (const auto& [k, name] : kNames)
    if (k == id) return name;
  return "";
}

// No value means an id without decoder or a block that is too short; an empty array means a
// decoded model with nothing to show, such as a tracker count of 0. The minimum sizes follow the
// highest offset read, so a new table row further back needs a larger minimum for its points to be
// present throughout.
std::optional<json> decode(std::uint16_t id, Regs b) {
  switch (id) {
    case 1:
      return common(b);
    case 120:
      if (b.size() < 3) return std::nullopt;
      return nameplate(b);
    case 160:
      if (b.size() < 8) return std::nullopt;
      return mppt(b);
    case 101:
    case 102:
    case 103:
      // The event bits at 38 reach into register 39, the last one used by kInverterInt.
      if (b.size() < 40) return std::nullopt;
      return rows(b, kInverterInt, id);
    case 111:
    case 112:
    case 113:
      if (b.size() < 50) return std::nullopt;
      return rows(b, kInverterFloat, id);
    case 201:
    case 202:
    case 203:
    case 204:
      if (b.size() < 53) return std::nullopt;
      return rows(b, kMeterInt, id);
    case 211:
    case 212:
    case 213:
    case 214:
      if (b.size() < 68) return std::nullopt;
      return rows(b, kMeterFloat, id);
    default:
      return std::nullopt;
  }
}

void pt(json& points, std::string key, std::optional<json> value, std::string unit, unsigned off, std::string type,
        std::optional<std::int16_t> sf) {
  // Callers pass missing values on without checking, so unavailable points vanish from the array
  // here. An empty string or an empty list is still a value and is kept.
  if (!value) return;
  json p = json::object();
  p["key"] = std::move(key);
  p["value"] = std::move(*value);
  p["unit"] = std::move(unit);
  p["off"] = off;
  p["type"] = std::move(type);
  // The field is present even without a scale factor, then as null, so all points have the same
  // fields.
  p["sf"] = sf ? json(*sf) : json(nullptr);
  points.push_back(std::move(p));
}

std::optional<json> f32v(Regs b, std::size_t index) {
  const auto v = reg32(b, index);
  if (!v) return std::nullopt;
  // The register pair holds the bit pattern of a float: 0x4366 and 0x0000 are 230.0.
  const double d = std::bit_cast<float>(*v);
  // NaN and the infinities count as not available; JSON has no number for them either.
  if (!std::isfinite(d)) return std::nullopt;
  // Rounding also removes the digits that show up when a float is widened: 49.98 arrives as about
  // 49.9799995 and leaves as 49.98.
  return round3(d);
}

std::optional<json> state(std::optional<double> raw) {
  if (!raw) return std::nullopt;
  static constexpr std::array<std::string_view, 8> kStates = {
      "Aus",       "Schlafmodus (Nacht)", "Startet",      "Einspeisung (MPP)",
      "Leistung begrenzt", "Fährt herunter", "Fehler", "Bereitschaft"};
  // The value is brought into range before the cast, because converting NaN or an out-of-range
  // double to an integer is undefined. NaN and negative values become 0.
  const double d = std::isnan(*raw) || *raw < 0 ? 0.0 : std::min(*raw, 4294967295.0);
  const auto n = static_cast<std::uint64_t>(d);
  // States count from 1 and the array from 0: 4 gives "Einspeisung (MPP)". 0 and numbers above 8
  // fall through to the text with the bare number.
  if (n >= 1 && n <= kStates.size()) return json(std::string(kStates[n - 1]));
  return json("Zustand " + std::to_string(n));
}

std::optional<json> events(std::optional<std::uint32_t> raw) {
  if (!raw) return std::nullopt;
  static constexpr std::array<std::string_view, 16> kEvents = {
      "Erdschluss",         "DC-Überspannung",      "AC-Trennung",     "DC-Trennung",
      "Netztrennung",       "Gehäuse offen",        "Von Hand abgeschaltet", "Übertemperatur",
      "Überfrequenz",       "Unterfrequenz",        "AC-Überspannung", "AC-Unterspannung",
      "String-Sicherung defekt", "Untertemperatur", "Speicherfehler", "Hardwaretest fehlgeschlagen"};
  json names = json::array();
  // The position in kEvents is the bit number, so the order of the names must not change. 0x81
  // sets bits 0 and 7 and gives "Erdschluss" and "Übertemperatur"; bits from 16 up are ignored,
  // and 0 gives an empty list.
  for (std::size_t bit = 0; bit < kEvents.size(); ++bit)
    if (*raw & (1u << bit)) names.push_back(std::string(kEvents[bit]));
  return names;
}

}  // namespace qlm_modbus
