/*
 * Reads a device template from YAML text into a Template and provides the small lookups that
 * polling needs on it. read_template parses the text and read_root descends through one reader per
 * kind of entry. Each reader takes a node and its path and returns a value or a message with path
 * and position. Record looks up the fields of a mapping, while list_of and map_of turn a reader
 * for one element into a reader for a collection. The first error ends the reading, so no
 * half-filled Template gets out.
 */
#include "qlm_devices/template.hpp"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <type_traits>
#include <utility>

namespace qlm_devices {

// These words are also the spelling accepted in templates, because reg_type_from_word compares
// against them. The return after the switch is reached just for a value outside the enum.
std::string_view reg_type_word(RegType t) {
  switch (t) {
    case RegType::uint16: return "uint16";
    case RegType::int16: return "int16";
    case RegType::uint32: return "uint32";
    case RegType::int32: return "int32";
    case RegType::acc32: return "acc32";
  }
  return "uint16";
}

// A type missing from this list could not be used in a template, even if reg_type_word knows it.
std::optional<RegType> reg_type_from_word(std::string_view word) {
  for (RegType t : {RegType::uint16, RegType::int16, RegType::uint32, RegType::int32, RegType::acc32}) {
    if (reg_type_word(t) == word) return t;
  }
  return std::nullopt;
}

// Whatever is not a 16-bit type counts as two registers. The result sets both the length of a
// register read and the bounds check in decode_register, so the two cannot drift apart.
std::uint16_t reg_count(RegType t) { return t == RegType::uint16 || t == RegType::int16 ? 1 : 2; }

// Works without naming the alternatives because each of them has a port member.
std::uint16_t Connection::port() const {
  return std::visit([](const auto& c) { return c.port; }, kind);
}

// The reference points into the stored alternative and lasts as long as this Source is neither
// changed nor destroyed.
const std::string& Source::conn() const {
  return std::visit([](const auto& s) -> const std::string& { return s.conn; }, form);
}

// Labels are keyed by whole numbers written in decimal, so the value is cut to an integer and
// turned into text: 2.0 and 2.9 both look up "2", and -0.5 looks up "0". Nullopt means that the
// value is no number or has no label.
std::optional<std::string> value_label(const std::map<std::string, std::string>& labels,
                                       const nlohmann::json& value) {
  if (!value.is_number()) return std::nullopt;
  std::int64_t whole = 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Must come before the integer test, which is true for unsigned values as well. Values above the
  // signed range are held at its maximum.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    whole = u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
  } else if (value.is_number_integer()) {
    whole = value.get<std::int64_t>();
  } else {
    const double d = value.get<double>();
    if (std::isnan(d)) return std::nullopt;
    // This literal rounds to 2^63 as a double, the first value that no longer fits. Casting it or
    // anything larger would be undefined, so both ends are clamped before the cast.
    if (d >= 9223372036854775807.0) {
      whole = kMax;
    } else if (d <= -9223372036854775808.0) {
      whole = kMin;
    } else {
      whole = static_cast<std::int64_t>(d);  // cuts toward zero
    }
  }
  const auto it = labels.find(std::to_string(whole));
  if (it == labels.end()) return std::nullopt;
  return it->second;
}

std::string_view check_state_word(CheckState s) {
  switch (s) {
    case CheckState::ok: return "ok";
    case CheckState::warn: return "warn";
    case CheckState::fail: return "fail";
    case CheckState::pending: return "pending";
  }
  return "pending";
}

// An ordered_json keeps the order of insertion, so the order of these lines is the order of the
// keys in the output.
nlohmann::ordered_json CheckResult::to_json() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["label"] = label;
  j["state"] = check_state_word(state);
  j["text"] = text;
  j["guide"] = guide;
  return j;
}

// Returns a pointer into the map, or null for an unknown name; it must not outlive the Template.
const Connection* Template::connection(std::string_view name) const {
  const auto it = connections.find(std::string(name));
  return it == connections.end() ? nullptr : &it->second;
}

// With a repeated id the first control wins. The pointer goes stale when the controls vector is
// changed.
const ControlDef* Template::control(std::string_view control_id) const {
  for (const auto& c : controls) {
    if (c.id == control_id) return &c;
  }
  return nullptr;
}

// As with controls, the first match wins, and the pointer is tied to the vector passed in.
const Template* find_template(const std::vector<Template>& templates, std::string_view id) {
  for (const auto& t : templates) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

namespace {

template <class T>
using Result = std::expected<T, std::string>;
using Failure = std::unexpected<std::string>;

// Hands an error on, or stores the value.
#define QLM_SET(target, expr)                                          \
  do {                                                                 \
    auto qlm_r_ = (expr);                                              \
    if (!qlm_r_) return std::unexpected(std::move(qlm_r_.error()));    \
    target = std::move(*qlm_r_);                                       \
  } while (0)

std::string where(const YAML::Mark& m) {
  if (m.is_null() || m.line < 0) return {};
  return " (Zeile " + std::to_string(m.line + 1) + ", Spalte " + std::to_string(m.column + 1) + ")";
}

// Builds messages such as "datapoints[2].unit: Pflichtfeld fehlt (Zeile 14, Spalte 5)". The empty
// path is the root and is shown as "Vorlage".
Failure fail(const std::string& path, const YAML::Node& at, std::string_view what) {
  return Failure((path.empty() ? std::string("Vorlage") : path) + ": " + std::string(what) + where(at.Mark()));
}

// The root has an empty path, so its keys stand alone without a leading dot; below it
// "datapoints[0]" and "source" give "datapoints[0].source".
std::string child(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// Quoted and block scalars, and scalars tagged as text, are always text; only plain scalars
// can be numbers or truth values.
bool is_plain(const YAML::Node& n) {
  // yaml-cpp reports the tag "!" for quoted and block scalars, so "5" in quotes is refused where a
  // number is expected.
  const std::string& tag = n.Tag();
  return n.IsScalar() && tag != "!" && tag != "tag:yaml.org,2002:str";
}

// Plain scalars are accepted as they are written, so an unquoted 12 is the text "12". Null is not
// a scalar and is refused.
Result<std::string> read_text(const YAML::Node& n, const std::string& path) {
  if (!n.IsScalar()) return fail(path, n, "Text erwartet");
  return n.Scalar();
}

// Words such as yes, no, on and off are not truth values here, and neither is a quoted "true".
Result<bool> read_bool(const YAML::Node& n, const std::string& path) {
  if (is_plain(n)) {
    const std::string& s = n.Scalar();
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
  }
  return fail(path, n, "true oder false erwartet");
}

// A whole number as YAML writes one: decimal with an optional sign, 0x hexadecimal, 0o octal.
struct Whole {
  // The sign is kept apart so that the magnitude can use the full 64 bits and "-0" can still be
  // told from a real negative number.
  bool negative = false;
  std::uint64_t magnitude = 0;
  // Set for a well-formed number above 64 bits, so that read_whole can report a range error
  // instead of "not a number".
  bool too_big = false;
};

// Gives 31 for 0x1F, 15 for 0o17 and 17 for 017, since a bare leading zero stays decimal. A sign
// goes with decimal alone: in -0x10 the digits end at the x, so the result is nullopt.
std::optional<Whole> parse_whole(const YAML::Node& n) {
  if (!is_plain(n)) return std::nullopt;
  std::string_view s = n.Scalar();
  Whole w;
  int base = 10;
  if (s.starts_with("0x")) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.starts_with("0o")) {
    base = 8;
    s.remove_prefix(2);
  } else if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    w.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Catches empty text, a lone sign and a prefix without digits.
  if (s.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), w.magnitude, base);
  // This comes before the range test because from_chars runs past all digits even on overflow; a
  // long number followed by letters is therefore no number at all, not one that is too big.
  if (end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    w.too_big = true;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return w;
}

// Reads a whole number that must fit the unsigned type T. For std::uint8_t, 255 passes, while 300
// and -1 fail with a message naming the range 0 to 255.
template <class T>
Result<T> read_whole(const YAML::Node& n, const std::string& path) {
  static_assert(std::is_unsigned_v<T>);
  const auto w = parse_whole(n);
  if (!w) return fail(path, n, "ganze Zahl erwartet");
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  // "-0" passes as 0; any other negative number is out of range.
  if (w->too_big || w->magnitude > kMax || (w->negative && w->magnitude != 0)) {
    return fail(path, n, n.Scalar() + " liegt außerhalb von 0 bis " + std::to_string(kMax));
  }
  return static_cast<T>(w->magnitude);
}

// YAML's decimal form: [-+]? ( .digits | digits ( . digits? )? ) ( [eE] [-+]? digits )?
bool is_decimal(std::string_view s) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // Returns how many digits were consumed, so the callers can tell an empty run from a real one.
    return i - from;
  };
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  // Digits on both sides of the dot are counted together, so "5." and ".5" pass while "." and "-"
  // fail.
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    // An exponent mark needs digits after it, so "1e" and "1e+" are refused.
    if (digits() == 0) return false;
  }
  // Leftover characters mean that the text is not a number, as in "12 V".
  return i == s.size();
}

// Tries the special words for NaN and infinity, then the decimal form, then hexadecimal and octal.
// Quoted text skips them all and gets the general error.
Result<double> read_number(const YAML::Node& n, const std::string& path) {
  if (is_plain(n)) {
    std::string_view s = n.Scalar();
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
    const bool minus = s.starts_with('-');
    // from_chars takes no leading plus, so the sign is removed here and a minus is applied to the
    // result.
    std::string_view unsigned_part = (minus || s.starts_with('+')) ? s.substr(1) : s;
    if (unsigned_part == ".inf" || unsigned_part == ".Inf" || unsigned_part == ".INF") {
      return minus ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    // The form is checked first because from_chars on its own would also take words such as "inf"
    // and "nan".
    if (is_decimal(s)) {
      double d = 0;
      const auto [end, ec] = std::from_chars(unsigned_part.data(), unsigned_part.data() + unsigned_part.size(), d);
      if (ec == std::errc() && end == unsigned_part.data() + unsigned_part.size()) return minus ? -d : d;
      // The form was right, so a failure here is one of range, as with 1e999.
      return fail(path, n, n.Scalar() + " liegt außerhalb des Zahlenbereichs");
    }
    // Decimal numbers were settled above, so this serves the prefixed forms: 0x10 becomes 16.0.
    if (const auto w = parse_whole(n); w && !w->too_big) {
      const double d = static_cast<double>(w->magnitude);
      return w->negative ? -d : d;
    }
  }
  return fail(path, n, "Zahl erwartet");
}

// One mapping whose keys name fields: every key at most once; keys it does not know are left
// alone.
class Record {
 public:
  // The way to get a Record: collects the entries in file order and refuses a repeated key at the
  // place of its second use. Keys that are lists or mappings cannot name a field and are skipped.
  static Result<Record> open(const YAML::Node& n, const std::string& path) {
    if (!n.IsMap()) return fail(path, n, "Zuordnung erwartet");
    Record r(n, path);
    for (auto it = n.begin(); it != n.end(); ++it) {
      if (!it->first.IsScalar()) continue;
      const std::string key = it->first.Scalar();
      if (r.find(key)) return fail(child(path, key), it->first, "Schlüssel kommt doppelt vor");
      r.entries_.emplace_back(key, it->second);
    }
    return r;
  }

  const std::string& path() const { return path_; }

  // The value written under the key, null included.
  std::optional<YAML::Node> find(std::string_view key) const {
    for (const auto& [k, v] : entries_) {
      if (k == key) return v;
    }
    return std::nullopt;
  }

  // Present with a value other than null.
  bool has(std::string_view key) const {
    // Lets read_source see which form the keys point to, without counting a key that was left
    // empty.
    const auto v = find(key);
    return v && !v->IsNull();
  }

  // Only a missing key is reported as a missing field. A key with a null value goes to the reader,
  // so an empty "name:" fails with "Text erwartet".
  template <class F>
  auto required(std::string_view key, F&& read) const -> decltype(read(YAML::Node(), std::string())) {
    const auto v = find(key);
    if (!v) return fail(child(path_, key), node_, "Pflichtfeld fehlt");
    return read(*v, child(path_, key));
  }

  // Absent and null both mean "not given".
  template <class F>
  auto optional(std::string_view key, F&& read) const
      -> Result<std::optional<typename decltype(read(YAML::Node(), std::string()))::value_type>> {
    // The result has two layers: the outer one carries an error from the reader, the inner one
    // says whether a value was given. Returning nullopt is therefore a success without a value.
    const auto v = find(key);
    if (!v || v->IsNull()) return std::nullopt;
    auto r = read(*v, child(path_, key));
    if (!r) return std::unexpected(std::move(r.error()));
    return std::move(*r);
  }

 private:
  Record(const YAML::Node& n, std::string path) : node_(n), path_(std::move(path)) {}
  // Kept so that a missing field can be reported at the position of the mapping that lacks it.
  YAML::Node node_;
  std::string path_;
  std::vector<std::pair<std::string, YAML::Node>> entries_;
};

template <class F>
auto list_of(F read) {
  using T = typename decltype(read(YAML::Node(), std::string()))::value_type;
  // The returned reader has the same signature as the one it wraps, so it can be passed to
  // required and optional. It holds its own copy of read.
  return [read](const YAML::Node& n, const std::string& path) -> Result<std::vector<T>> {
    // An empty sequence is accepted and gives an empty vector; null is not a sequence.
    if (!n.IsSequence()) return fail(path, n, "Liste erwartet");
    std::vector<T> out;
    out.reserve(n.size());
    for (std::size_t i = 0; i < n.size(); ++i) {
      // The index becomes part of the path, counted from zero: the third entry of "checks" is
      // "checks[2]".
      auto r = read(n[i], path + "[" + std::to_string(i) + "]");
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  };
}

// A free mapping of names to values: a name written twice keeps its last value.
template <class F>
auto map_of(F read) {
  using T = typename decltype(read(YAML::Node(), std::string()))::value_type;
  return [read](const YAML::Node& n, const std::string& path) -> Result<std::map<std::string, T>> {
    if (!n.IsMap()) return fail(path, n, "Zuordnung erwartet");
    std::map<std::string, T> out;
    for (auto it = n.begin(); it != n.end(); ++it) {
      // A key that is no scalar has no name to put in the path, so the error carries the path of
      // the mapping and the position of the key.
      if (!it->first.IsScalar()) return fail(path, it->first, "Name als Text erwartet");
      const std::string key = it->first.Scalar();
      // Each value is read even if its name comes again later, so an error in an overwritten entry
      // still fails the template.
      auto r = read(it->second, child(path, key));
      if (!r) return std::unexpected(std::move(r.error()));
      out.insert_or_assign(key, std::move(*r));
    }
    return out;
  };
}

// The words in the message are written out by hand and have to follow any change to RegType.
Result<RegType> read_reg_type(const YAML::Node& n, const std::string& path) {
  Result<std::string> word = read_text(n, path);
  if (!word) return std::unexpected(std::move(word.error()));
  if (const auto t = reg_type_from_word(*word)) return *t;
  return fail(path, n, "unbekannter Registertyp „" + *word + "“, erlaubt sind uint16, int16, uint32, int32, acc32");
}

Result<Probe> read_probe(const YAML::Node& n, const std::string& path) {
  Result<Record> rec = Record::open(n, path);
  if (!rec) return std::unexpected(std::move(rec.error()));
  Probe p;
  // QLM_SET assigns the optional as a whole, so a field with a default goes through a local
  // optional first. Leaving unit out gives 1, while a written 0 stays 0.
  std::optional<std::uint8_t> unit;
  QLM_SET(unit, rec->optional("unit", read_whole<std::uint8_t>));
  p.unit = unit.value_or(1);
  QLM_SET(p.address, rec->required("address", read_whole<std::uint16_t>));
  QLM_SET(p.count, rec->required("count", read_whole<std::uint16_t>));
  QLM_SET(p.ascii, rec->required("ascii", read_text));
  return p;
}

// Every criterion may be absent, so an empty mapping gives a Matcher with nothing set.
Result<Matcher> read_matcher(const YAML::Node& n, const std::string& path) {
  Result<Record> rec = Record::open(n, path);
  if (!rec) return std::unexpected(std::move(rec.error()));
  Matcher m;
  QLM_SET(m.sunspec_manufacturer, rec->optional("sunspec_manufacturer", read_text));
  QLM_SET(m.sunspec_model_contains, rec->optional("sunspec_model_contains", read_text));
  QLM_SET(m.probe, rec->optional("probe", read_probe));
  return m;
}

Result<Connection> read_connection(const YAML::Node& n, const std::string& path) {
  Result<Record> rec = Record::open(n, path);
  if (!rec) return std::unexpected(std::move(rec.error()));
  std::string type;
  // The type is read first because it decides which alternative is filled; the port is required
  // for either.
  QLM_SET(type, rec->required("type", read_text));
  if (type == "http") {
    Connection::Http c;
    QLM_SET(c.port, rec->required("port", read_whole<std::uint16_t>));
    return Connection{c};
  }
  if (type == "modbus") {
    Connection::Modbus c;
    QLM_SET(c.port, rec->required("port", read_whole<std::uint16_t>));
    return Connection{c};
  }
  // The key is known to exist here, since required has just read it, so find cannot come back
  // empty. Asking for the node again places the error at the value itself.
  return fail(child(path, "type"), *rec->find("type"),
              "unbekannter Verbindungstyp „" + type + "“, erlaubt sind http und modbus");
}

// Takes an opened Record, as the other two source readers do, so the mapping is checked for
// repeated keys once and not once per form.
Result<Source::Json> read_json_source(const Record& rec) {
  Source::Json s;
  QLM_SET(s.conn, rec.required("conn", read_text));
  QLM_SET(s.path, rec.required("path", read_text));
  QLM_SET(s.json, rec.required("json", read_text));
  QLM_SET(s.scale, rec.optional("scale", read_number));
  return s;
}

Result<Source::Sunspec> read_sunspec_source(const Record& rec) {
  Source::Sunspec s;
  QLM_SET(s.conn, rec.required("conn", read_text));
  QLM_SET(s.unit, rec.required("unit", read_whole<std::uint8_t>));
  QLM_SET(s.model, rec.required("model", read_whole<std::uint16_t>));
  // Not limited to the size of a block here; read_sunspec compares both offsets with the block it
  // really got.
  QLM_SET(s.offset, rec.required("offset", read_whole<std::uint64_t>));
  QLM_SET(s.type, rec.required("type", read_reg_type));
  QLM_SET(s.sf_offset, rec.optional("sf_offset", read_whole<std::uint64_t>));
  return s;  // a `scale` here is not part of this form and is left alone
}

// Tried last. SunSpec sources also have conn, unit and type, so the address is what sets this form
// apart.
Result<Source::Register> read_register_source(const Record& rec) {
  Source::Register s;
  QLM_SET(s.conn, rec.required("conn", read_text));
  QLM_SET(s.unit, rec.required("unit", read_whole<std::uint8_t>));
  QLM_SET(s.address, rec.required("address", read_whole<std::uint16_t>));
  QLM_SET(s.type, rec.required("type", read_reg_type));
  QLM_SET(s.scale, rec.optional("scale", read_number));
  return s;
}

// A source carries no tag: the forms are tried in the order JSON, SunSpec, register and the first
// that fits wins. When none fits, the message gives the reason of the form the keys point to.
Result<Source> read_source(const YAML::Node& n, const std::string& path) {
  Result<Record> rec = Record::open(n, path);
  if (!rec) return std::unexpected(std::move(rec.error()));
  // Unknown keys are ignored, so a mapping that has path and json besides model and offset is read
  // as JSON. The results stay in scope because their errors may be needed below.
  auto json = read_json_source(*rec);
  if (json) return Source{std::move(*json)};
  auto sunspec = read_sunspec_source(*rec);
  if (sunspec) return Source{std::move(*sunspec)};
  auto reg = read_register_source(*rec);
  if (reg) return Source{std::move(*reg)};

  std::string reason;
  // Picks the error worth showing. With conn, unit, type and an address of 70000, the address
  // points to the register form, and the reader is told about the range up to 65535 and not about
  // a missing path.
  if (rec->has("path") || rec->has("json")) {
    reason = "als JSON-Quelle: " + json.error();
  } else if (rec->has("model") || rec->has("offset") || rec->has("sf_offset")) {
    reason = "als SunSpec-Quelle: " + sunspec.error();
  } else if (rec->has("address")) {
    reason = "als Register-Quelle: " + reg.error();
  } else {
    reason =
        "JSON braucht conn, path und json; SunSpec braucht conn, unit, model, offset und type; "
        "Register braucht conn, unit, address und type";
  }
  // The general message with its position comes first, then the reason with its own path and
  // position.
  return Failure(fail(path, n, "Quelle passt zu keiner Form (JSON, SunSpec, Register)").error() + "; " + reason);
}

Result<DatapointDef> read_datapoint(const YAML::Node& n, const std::string& path) {
  Result<Record> rec = Record::open(n, path);
  if (!rec) return std::unexpected(std::move(rec.error()));
  DatapointDef d;
  QLM_SET(d.id, rec->required("id", read_text));
  QLM_SET(d.name, rec->required("name", read_text));
  QLM_SET(d.unit, rec->required("unit", read_text));
  QLM_SET(d.source, rec->required("source", read_source));
  std::optional<std::map<std::string, std::string>> labels;
  QLM_SET(labels, rec->optional("labels", map_of(read_text)));
  // Without labels the map stays empty, and poll then sets no states for the datapoint.
  if (labels) d.labels = std::move(*labels);
  return d;
}

Result<Requirement> read_requirement(const YAML::Node& n, const std::string& path) {
  Result<Record> rec = Record::open(n, path);
  if (!rec) return std::unexpected(std::move(rec.error()));
  Requirement r;
  QLM_SET(r.datapoint, rec->required("datapoint", read_text));
  QLM_SET(r.value, rec->required("value", read_number));
  QLM_SET(r.text, rec->required("text", read_text));
  return r;
}

Result<ControlDef> read_control(const YAML::Node& n, const std::string& path) {
  Result<Record> rec = Record::open(n, path);
  if (!rec) return std::unexpected(std::move(rec.error()));
  ControlDef c;
  QLM_SET(c.id, rec->required("id", read_text));
  QLM_SET(c.name, rec->required("name", read_text));
  QLM_SET(c.unit, rec->required("unit", read_text));
  // A target is written in the same three forms as the source of a datapoint and fails with the
  // same messages.
  QLM_SET(c.target, rec->required("target", read_source));
  QLM_SET(c.min, rec->required("min", read_number));
  QLM_SET(c.max, rec->required("max", read_number));
  std::optional<std::uint64_t> refresh;
  QLM_SET(refresh, rec->optional("refresh_s", read_whole<std::uint64_t>));
  // The default applies when the key is absent or null; a written 0 is kept.
  c.refresh_s = refresh.value_or(30);
  QLM_SET(c.release, rec->required("release", read_number));
  QLM_SET(c.release_datapoint, rec->optional("release_datapoint", read_text));
  QLM_SET(c.requirement, rec->optional("requires", read_requirement));
  QLM_SET(c.zero_below, rec->optional("zero_below", read_number));
  // The fields read with optional stay unset when they are not given, so later code can tell
  // "none" from a value of zero.
  return c;
}

Result<StorageDef> read_storage(const YAML::Node& n, const std::string& path) {
  Result<Record> rec = Record::open(n, path);
  if (!rec) return std::unexpected(std::move(rec.error()));
  StorageDef s;
  QLM_SET(s.conn, rec->required("conn", read_text));
  QLM_SET(s.unit, rec->required("unit", read_whole<std::uint8_t>));
  std::optional<std::uint16_t> model, revert;
  QLM_SET(model, rec->optional("model", read_whole<std::uint16_t>));
  QLM_SET(revert, rec->optional("revert_s", read_whole<std::uint16_t>));
  // Both defaults stand in for absent or null keys; a written revert_s of 0 remains 0.
  s.model = model.value_or(124);
  s.revert_s = revert.value_or(900);
  QLM_SET(s.grid_charge_datapoint, rec->optional("grid_charge_datapoint", read_text));
  return s;
}

// The kind decides which further fields are required. Fields that belong to another kind are
// unknown keys here and are ignored.
Result<CheckTest> read_check_test(const YAML::Node& n, const std::string& path) {
  Result<Record> rec = Record::open(n, path);
  if (!rec) return std::unexpected(std::move(rec.error()));
  std::string kind;
  QLM_SET(kind, rec->required("kind", read_text));
  if (kind == "conn_ok") {
    CheckTest::ConnOk t;
    QLM_SET(t.conn, rec->required("conn", read_text));
    return CheckTest{t};
  }
  if (kind == "datapoints_ok") {
    CheckTest::DatapointsOk t;
    // The list must be given but may be empty.
    QLM_SET(t.datapoints, rec->required("datapoints", list_of(read_text)));
    return CheckTest{t};
  }
  if (kind == "datapoint_equals") {
    CheckTest::DatapointEquals t;
    QLM_SET(t.datapoint, rec->required("datapoint", read_text));
    QLM_SET(t.value, rec->required("value", read_number));
    QLM_SET(t.warn_text, rec->required("warn_text", read_text));
    return CheckTest{t};
  }
  // These two kinds have no fields of their own, so the kind alone is enough.
  if (kind == "not_yet") return CheckTest{CheckTest::NotYet{}};
  if (kind == "control_allowed") return CheckTest{CheckTest::ControlAllowed{}};
  if (kind == "storage_free") {
    CheckTest::StorageFree t;
    QLM_SET(t.mode, rec->required("mode", read_text));
    QLM_SET(t.charge_rate, rec->required("charge_rate", read_text));
    QLM_SET(t.discharge_rate, rec->required("discharge_rate", read_text));
    QLM_SET(t.warn_text, rec->required("warn_text", read_text));
    return CheckTest{t};
  }
  // A new kind needs its own branch above and its word in this message.
  return fail(child(path, "kind"), *rec->find("kind"),
              "unbekannte Prüfart „" + kind +
                  "“, erlaubt sind conn_ok, datapoints_ok, datapoint_equals, not_yet, control_allowed, "
                  "storage_free");
}

Result<Check> read_check(const YAML::Node& n, const std::string& path) {
  Result<Record> rec = Record::open(n, path);
  if (!rec) return std::unexpected(std::move(rec.error()));
  Check c;
  QLM_SET(c.id, rec->required("id", read_text));
  QLM_SET(c.label, rec->required("label", read_text));
  // An absent text stays unset, which differs from an empty text written in the template.
  QLM_SET(c.ok_text, rec->optional("ok_text", read_text));
  QLM_SET(c.pending_text, rec->optional("pending_text", read_text));
  QLM_SET(c.test, rec->required("test", read_check_test));
  std::optional<std::vector<std::string>> guide;
  QLM_SET(guide, rec->optional("guide", list_of(read_text)));
  if (guide) c.guide = std::move(*guide);
  std::optional<bool> unless;
  QLM_SET(unless, rec->optional("unless_control", read_bool));
  // Leaving the key out means false.
  c.unless_control = unless.value_or(false);
  return c;
}

// Fields are read in this order, so with several mistakes the first one in this order is reported,
// not the first in the text. Names that refer to other entries, such as the conn of a source, are
// not looked up here; poll passes over a datapoint whose connection is unknown.
Result<Template> read_root(const YAML::Node& n) {
  Result<Record> rec = Record::open(n, "");
  if (!rec) return std::unexpected(std::move(rec.error()));
  Template t;
  QLM_SET(t.id, rec->required("id", read_text));
  QLM_SET(t.name, rec->required("name", read_text));
  QLM_SET(t.manufacturer, rec->required("manufacturer", read_text));
  QLM_SET(t.category, rec->required("category", read_text));
  std::optional<Matcher> match;
  QLM_SET(match, rec->optional("match", read_matcher));
  // Without a match entry the Matcher keeps its default state; the template itself has no "not
  // given" for it.
  if (match) t.match = std::move(*match);
  QLM_SET(t.connections, rec->required("connections", map_of(read_connection)));
  QLM_SET(t.datapoints, rec->required("datapoints", list_of(read_datapoint)));
  std::optional<std::vector<Check>> checks;
  QLM_SET(checks, rec->optional("checks", list_of(read_check)));
  if (checks) t.checks = std::move(*checks);
  std::optional<std::vector<ControlDef>> controls;
  QLM_SET(controls, rec->optional("controls", list_of(read_control)));
  if (controls) t.controls = std::move(*controls);
  // Storage remains optional in the Template, so its absence stays visible to later code.
  QLM_SET(t.storage, rec->optional("storage", read_storage));
  return t;
}

#undef QLM_SET

}  // namespace

// Turns the exceptions of yaml-cpp and the standard library into messages, so callers handle a
// single kind of failure.
std::expected<Template, std::string> read_template(std::string_view yaml) {
  try {
    // The whole text is parsed before documents are counted, so a syntax error in a second
    // document is reported as unreadable YAML.
    const std::vector<YAML::Node> docs = YAML::LoadAll(std::string(yaml));
    if (docs.empty()) return std::unexpected(std::string("Vorlage: kein YAML-Dokument"));
    if (docs.size() > 1) {
      // The second document's own position goes into the message; the empty path makes it start
      // with "Vorlage".
      return fail("", docs[1], "mehr als ein YAML-Dokument, das zweite beginnt hier");
    }
    return read_root(docs[0]);
  } catch (const YAML::Exception& e) {
    // YAML::Exception derives from std::runtime_error, so its handler has to stand before the
    // general one; otherwise the position in the text would be lost.
    return std::unexpected("Vorlage: YAML nicht lesbar: " + e.msg + where(e.mark));
  } catch (const std::exception& e) {
    return std::unexpected("Vorlage nicht lesbar: " + std::string(e.what()));
  }
}

}  // namespace qlm_devices
