#pragma once
// The box's one JSON reader and writer.
//
// A record declares its fields once, in the order they are written; reading and writing
// follow from that declaration:
//
//   enum class Mode { off, pv, fast };
//   constexpr auto json_enum(std::type_identity<Mode>) {            // beside the enum
//     return qlm_core::json::words<Mode>({{Mode::off, "off"}, {Mode::pv, "pv"}, {Mode::fast, "fast"}});
//   }
//   struct PvField {
//     double kwp = 0, tilt = 0, azimuth = 0;
//     Mode mode = Mode::off;
//     static constexpr auto json_record() {
//       using namespace qlm_core::json;
//       return record("PvField", array_form,                 // array_form: [1, 2, 3] reads too
//                     field("kwp", &PvField::kwp, required),  // missing: "missing field `kwp`"
//                     field("tilt", &PvField::tilt),          // missing: keeps the default
//                     field("azimuth", &PvField::azimuth),
//                     field("mode", &PvField::mode, last_wins));  // given twice: the last counts
//     }
//   };
//   // A record type that cannot carry the member function gets a free function beside it:
//   //   constexpr auto json_record(std::type_identity<Other>) { ... }
//
//   auto r = qlm_core::json::read<PvField>(text);          // std::expected<PvField, json::Error>
//   if (!r) return std::unexpected(r.error().to_string()); // "tilt: invalid type: ... at line 1 column 9"
//   std::string file = qlm_core::json::write_pretty(*r);   // fields in declaration order
//   nlohmann::json reply = qlm_core::json::to_value(*r);   // free value, keys in byte order
//   std::string body = qlm_core::json::dump(reply);        // compact
//
// Reading: keys a record does not know are skipped; a key given twice is refused unless the
// field is last_wins; nothing is coerced (a string is no number, 1.0 is no integer, 70000 is
// no u16); std::optional takes null; a free value (nlohmann::json) takes anything, a key given
// twice in it keeps the last. Supported members: bool, integers, double/float, std::string,
// enumerations with json_enum, std::optional, std::vector, std::map<std::string, T> (a key
// given twice refused) and LastWinsMap<T> (the later one kept), nlohmann::json, nested records, and types with their own json_custom_read/json_custom_write
// (free functions found beside the type, see below).
//
// Errors name the field path (devices[2].port), line and column, worded in English; `syntax`
// tells a text that is no JSON at all from JSON that does not fit the type.
//
// Writing: integers as integers, floats with their ".0" where integral, non-finite floats as
// null, enumerations as their words, std::nullopt as null (left out for a field marked
// omit_none). Text that is not UTF-8 is written with U+FFFD in place of the bad bytes.
#include <array>
#include <bitset>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qlm_core::json {

// A document that could not be read.
struct Error {
  bool syntax = false;    // true: not JSON at all (cut short, bad token, trailing text, empty)
  std::string path;       // the failing field, e.g. "devices[2].port"; empty at the top
  std::string message;    // e.g. "missing field `password`"
  std::size_t line = 0;   // 1-based
  std::size_t column = 0; // 1-based byte column of the last byte read; 0 before the first

  // "missing field `password` at line 1 column 2"
  std::string text() const;
  // The path, ": " and text(); text() alone without a path.
  std::string to_string() const;
};

template <class T>
using Result = std::expected<T, Error>;

// The deepest nesting of arrays and objects the reader takes; deeper documents are refused.
inline constexpr int kMaxDepth = 128;

// ---------------------------------------------------------------- declarations

inline constexpr unsigned required = 1;   // a missing key is an error
inline constexpr unsigned last_wins = 2;  // a key given twice keeps the last value
inline constexpr unsigned omit_none = 4;  // an empty std::optional is left out on writing

struct ArrayForm {};
inline constexpr ArrayForm array_form{};  // the record also reads from an array in field order

template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
  unsigned flags;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member, unsigned flags = 0) {
  return {name, member, flags};
}

template <class T, class... F>
struct Record {
  std::string_view name;
  bool array_form;
  std::tuple<F...> fields;
};

template <class T, class... M>
constexpr Record<T, Field<T, M>...> record(std::string_view name, Field<T, M>... f) {
  return {name, false, {f...}};
}
template <class T, class... M>
constexpr Record<T, Field<T, M>...> record(std::string_view name, ArrayForm, Field<T, M>... f) {
  return {name, true, {f...}};
}

// A map in whose documents a key may stand twice, the later entry winning (a plain
// std::map<std::string, T> refuses the second one).
struct LaterWins : std::less<> {};
template <class T>
using LastWinsMap = std::map<std::string, T, LaterWins>;

template <class E, std::size_t N>
struct Words {
  std::array<std::pair<E, std::string_view>, N> list;
};
template <class E, std::size_t N>
constexpr Words<E, N> words(const std::pair<E, std::string_view> (&w)[N]) {
  Words<E, N> r{};
  for (std::size_t i = 0; i < N; ++i) r.list[i] = w[i];
  return r;
}

template <class T>
concept MemberRecord = requires { T::json_record(); };
template <class T>
concept FreeRecord = requires { json_record(std::type_identity<T>{}); };
template <class T>
concept IsRecord = MemberRecord<T> || FreeRecord<T>;
template <class E>
concept IsEnum = std::is_enum_v<E> && requires { json_enum(std::type_identity<E>{}); };
// A type read from and written as any JSON value by its own two functions:
//   std::expected<T, std::string> json_custom_read(std::type_identity<T>, const nlohmann::json&);
//   nlohmann::json json_custom_write(const T&);
// The read's message becomes the reader's error at the value's place.
template <class T>
concept IsCustom = requires(const T& v, const nlohmann::json& j) {
  { json_custom_read(std::type_identity<T>{}, j) } -> std::same_as<std::expected<T, std::string>>;
  { json_custom_write(v) } -> std::convertible_to<nlohmann::json>;
};

template <class T>
constexpr auto record_of() {
  if constexpr (MemberRecord<T>)
    return T::json_record();
  else
    return json_record(std::type_identity<T>{});
}

// The word of an enumeration value ("" for a value without one), and back.
template <IsEnum E>
constexpr std::string_view word(E e) {
  for (const auto& [v, w] : json_enum(std::type_identity<E>{}).list)
    if (v == e) return w;
  return {};
}
template <IsEnum E>
constexpr std::optional<E> from_word(std::string_view s) {
  for (const auto& [v, w] : json_enum(std::type_identity<E>{}).list)
    if (w == s) return v;
  return std::nullopt;
}

// ---------------------------------------------------------------- the parsed document

namespace detail {

enum class Kind : std::uint8_t { null, boolean, integer, floating, string, array, object };

// One value of the document, in document order; a container's elements follow it (an
// object's as key, value, key, value ...) and `next` is the index just past its subtree.
struct Node {
  Kind kind;
  bool truth;          // boolean
  std::uint32_t start; // offset of the first byte
  std::uint32_t end;   // offset just past the last byte
  std::uint32_t next;
  std::uint32_t size;  // elements, members, or bytes of str
  const char* str;     // string: the decoded text; number: its source text
  double num;          // floating: the value
  std::string_view text() const { return {str, size}; }
};

struct Doc {
  std::string_view src;
  std::vector<Node> nodes;
  std::deque<std::string> unescaped;
};

// Fills doc; an error is a syntax error without a path.
std::optional<Error> parse(std::string_view text, Doc& doc);

struct Seg {
  std::string_view key;
  std::size_t index;
  bool is_index;
};

std::string describe(const Node& n);  // "string \"x\"", "integer `5`", "map" ...
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string expected_words(const std::string_view* words, std::size_t n);

class Ctx {
 public:
  explicit Ctx(const Doc& d) : doc(d) {}
  const Doc& doc;
  std::vector<Seg> path;
  std::optional<Error> err;

  const Node& node(std::uint32_t i) const { return doc.nodes[i]; }
  bool fail(std::uint32_t end, std::string message);
  bool invalid_type(const Node& n, std::string_view expected) {
    return fail(n.end, "invalid type: " + describe(n) + ", expected " + std::string(expected));
  }
  bool invalid_value(const Node& n, std::string_view expected) {
    return fail(n.end, "invalid value: " + describe(n) + ", expected " + std::string(expected));
  }
};

nlohmann::json to_free(const Ctx& c, std::uint32_t i);
// An integer too large for 64 bits, or a float, as double; false when out of range.
bool number_as_double(const Node& n, double& out);

template <class T>
constexpr std::string_view int_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
inline constexpr bool is_free = std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>;

template <class T>
bool read_into(Ctx& c, std::uint32_t i, T& out);

template <class T>
struct RecordInfo {
  static constexpr auto rec = record_of<T>();
  static constexpr std::size_t N = std::tuple_size_v<decltype(rec.fields)>;
  using Reader = bool (*)(Ctx&, std::uint32_t, T&);

  template <std::size_t... I>
  static constexpr std::array<std::string_view, N> make_names(std::index_sequence<I...>) {
    return {std::get<I>(rec.fields).name...};
  }
  template <std::size_t... I>
  static constexpr std::array<unsigned, N> make_flags(std::index_sequence<I...>) {
    return {std::get<I>(rec.fields).flags...};
  }
  template <std::size_t I>
  static bool read_field(Ctx& c, std::uint32_t n, T& o) {
    auto& m = o.*(std::get<I>(rec.fields).member);
    return read_into(c, n, m);
  }
  template <std::size_t... I>
  static constexpr std::array<Reader, N> make_readers(std::index_sequence<I...>) {
    return {&read_field<I>...};
  }
  static constexpr auto names = make_names(std::make_index_sequence<N>{});
  static constexpr auto flags = make_flags(std::make_index_sequence<N>{});
  static constexpr auto readers = make_readers(std::make_index_sequence<N>{});

  static std::string expected() { return "struct " + std::string(rec.name); }

  // Reads into a fresh record: fields the document leaves out keep the record's own defaults.
  static bool read(Ctx& c, std::uint32_t i, T& o) {
    const Node& n = c.node(i);
    o = T{};
    if (n.kind == Kind::object) return read_object(c, i, o);
    if (n.kind == Kind::array && rec.array_form) return read_array(c, i, o);
    return c.invalid_type(n, expected());
  }

  static bool read_object(Ctx& c, std::uint32_t i, T& o) {
    const Node& n = c.node(i);
    std::bitset<N == 0 ? 1 : N> seen;
    std::size_t hint = 0;
    std::uint32_t k = i + 1;
    for (std::uint32_t m = 0; m < n.size; ++m) {
      const Node& key = c.node(k);
      const std::uint32_t v = k + 1;
      const std::uint32_t after = c.node(v).next;
      const std::string_view name = key.text();
      // Documents mostly list the keys in field order: look from the last match on.
      std::size_t f = N;
      for (std::size_t j = 0, at = hint; j < N; ++j, at = at + 1 == N ? 0 : at + 1) {
        if (names[at] == name) {
          f = at;
          break;
        }
      }
      if (f < N) {
        c.path.push_back({names[f], 0, false});
        // A last-wins field read again is read afresh: containers and records start empty.
        if (seen[f] && !(flags[f] & last_wins)) return c.fail(key.end, "duplicate field `" + std::string(name) + "`");
        seen[f] = true;
        if (!readers[f](c, v, o)) return false;
        c.path.pop_back();
        hint = f + 1 == N ? 0 : f + 1;
      }
      k = after;
    }
    for (std::size_t f = 0; f < N; ++f)
      if ((flags[f] & required) && !seen[f]) return c.fail(n.end, "missing field `" + std::string(names[f]) + "`");
    return true;
  }

  static bool read_array(Ctx& c, std::uint32_t i, T& o) {
    const Node& n = c.node(i);
    bool short_ok = true;
    for (std::size_t f = n.size; f < N; ++f)
      if (flags[f] & required) short_ok = false;
    if (n.size > N || !short_ok)
      return c.fail(n.end, "invalid length " + std::to_string(n.size) + ", expected " + expected() + " with " +
                               std::to_string(N) + (N == 1 ? " element" : " elements"));
    std::uint32_t e = i + 1;
    for (std::size_t f = 0; f < n.size; ++f) {
      c.path.push_back({{}, f, true});
      if (!readers[f](c, e, o)) return false;
      c.path.pop_back();
      e = c.node(e).next;
    }
    return true;
  }
};

template <class T>
bool read_into(Ctx& c, std::uint32_t i, T& out) {
  const Node& n = c.node(i);
  if constexpr (IsCustom<T>) {
    auto r = json_custom_read(std::type_identity<T>{}, to_free(c, i));
    if (!r) return c.fail(n.end, std::move(r.error()));
    out = std::move(*r);
    return true;
  } else if constexpr (IsRecord<T>) {
    return RecordInfo<T>::read(c, i, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (n.kind != Kind::boolean) return c.invalid_type(n, "a boolean");
    out = n.truth;
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    if (n.kind != Kind::integer) return c.invalid_type(n, int_name<T>());
    const char* b = n.str;
    const char* e = n.str + n.size;
    const auto r = std::from_chars(b, e, out);
    if (r.ec != std::errc() || r.ptr != e) return c.invalid_value(n, int_name<T>());
    return true;
  } else if constexpr (std::is_floating_point_v<T>) {
    constexpr std::string_view name = sizeof(T) == 4 ? "f32" : "f64";
    if (n.kind == Kind::floating) {
      out = static_cast<T>(n.num);
    } else if (n.kind == Kind::integer) {
      double d = 0;
      if (!number_as_double(n, d)) return c.invalid_value(n, name);
      out = static_cast<T>(d);
    } else {
      return c.invalid_type(n, name);
    }
    if (!std::isfinite(out)) return c.invalid_value(n, name);  // a double beyond f32
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (n.kind != Kind::string) return c.invalid_type(n, "a string");
    out.assign(n.str, n.size);
    return true;
  } else if constexpr (IsEnum<T>) {
    static constexpr auto list = json_enum(std::type_identity<T>{}).list;
    static constexpr auto words = [] {
      std::array<std::string_view, list.size()> w{};
      for (std::size_t k = 0; k < list.size(); ++k) w[k] = list[k].second;
      return w;
    }();
    if (n.kind == Kind::string) {
      const std::string_view s = n.text();
      for (const auto& [v, w] : list)
        if (w == s) {
          out = v;
          return true;
        }
      return c.fail(n.end,
                    "unknown variant `" + std::string(s) + "`, expected " + expected_words(words.data(), words.size()));
    }
    return c.invalid_type(n, expected_words(words.data(), words.size()));
  } else if constexpr (IsOptional<T>::value) {
    if (n.kind == Kind::null) {
      out.reset();
      return true;
    }
    out.emplace();
    return read_into(c, i, *out);
  } else if constexpr (IsVector<T>::value) {
    if (n.kind != Kind::array) return c.invalid_type(n, "a sequence");
    out.clear();
    out.reserve(n.size);
    std::uint32_t e = i + 1;
    for (std::uint32_t k = 0; k < n.size; ++k) {
      c.path.push_back({{}, k, true});
      out.emplace_back();
      if (!read_into(c, e, out.back())) return false;
      c.path.pop_back();
      e = c.node(e).next;
    }
    return true;
  } else if constexpr (IsStringMap<T>::value) {
    if (n.kind != Kind::object) return c.invalid_type(n, "a map");
    out.clear();
    std::uint32_t k = i + 1;
    for (std::uint32_t m = 0; m < n.size; ++m) {
      const Node& key = c.node(k);
      c.path.push_back({key.text(), 0, false});
      auto [it, fresh] = out.try_emplace(std::string(key.text()));
      if (!fresh) {
        if constexpr (!std::is_same_v<typename T::key_compare, LaterWins>)
          return c.fail(key.end, "duplicate field `" + std::string(key.text()) + "`");
        it->second = typename T::mapped_type{};
      }
      if (!read_into(c, k + 1, it->second)) return false;
      c.path.pop_back();
      k = c.node(k + 1).next;
    }
    return true;
  } else if constexpr (is_free<T>) {
    out = to_free(c, i);
    return true;
  } else {
    static_assert(sizeof(T) == 0, "this type has no JSON form: declare json_record, json_enum or json_custom_read");
  }
}

// ---------------------------------------------------------------- writing

template <class J>
J number(double x) {
  if (!std::isfinite(x)) return J(nullptr);
  return J(x);
}

template <class J, class T>
J to_json_as(const T& v) {
  if constexpr (IsCustom<T>) {
    return J(json_custom_write(v));
  } else if constexpr (IsRecord<T>) {
    J o = J::object();
    auto& obj = o.template get_ref<typename J::object_t&>();
    // Field names are unique: an ordered object takes them at its end without a search.
    const auto put = [&](std::string_view name, J&& val) {
      if constexpr (std::is_same_v<J, nlohmann::ordered_json>)
        obj.emplace_back(std::string(name), std::move(val));
      else
        obj.emplace(std::string(name), std::move(val));
    };
    const auto put_field = [&](const auto& f) {
      const auto& m = v.*(f.member);
      if constexpr (IsOptional<std::remove_cvref_t<decltype(m)>>::value)
        if ((f.flags & omit_none) && !m) return;
      put(f.name, to_json_as<J>(m));
    };
    std::apply([&](const auto&... f) { (put_field(f), ...); }, RecordInfo<T>::rec.fields);
    return o;
  } else if constexpr (std::is_same_v<T, bool>) {
    return J(v);
  } else if constexpr (std::is_integral_v<T>) {
    return J(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return number<J>(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return J(v);
  } else if constexpr (IsEnum<T>) {
    return J(std::string(word(v)));
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return J(nullptr);
    return to_json_as<J>(*v);
  } else if constexpr (IsVector<T>::value) {
    J a = J::array();
    for (const auto& e : v) a.push_back(to_json_as<J>(e));
    return a;
  } else if constexpr (IsStringMap<T>::value) {
    J o = J::object();
    for (const auto& [k, e] : v) o[k] = to_json_as<J>(e);
    return o;
  } else if constexpr (is_free<T>) {
    return J(v);
  } else {
    static_assert(sizeof(T) == 0, "this type has no JSON form: declare json_record, json_enum or json_custom_write");
  }
}

}  // namespace detail

// ---------------------------------------------------------------- reading

// Reads a whole document into T: one value, white space around it, nothing else.
template <class T>
Result<T> read(std::string_view text) {
  detail::Doc doc;
  if (auto e = detail::parse(text, doc)) return std::unexpected(std::move(*e));
  detail::Ctx c(doc);
  T out{};
  if (!detail::read_into(c, 0, out)) return std::unexpected(std::move(*c.err));
  return out;
}

// A free value; a key given twice keeps the last value.
Result<nlohmann::json> parse(std::string_view text);

// A free value already in memory into T (its text is written compactly, so line and column
// of an error refer to that text).
template <class T>
Result<T> from_value(const nlohmann::json& v) {
  return read<T>(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// ---------------------------------------------------------------- writing

// A free value: objects keep their keys in byte order at every depth.
template <class T>
nlohmann::json to_value(const T& v) {
  return detail::to_json_as<nlohmann::json>(v);
}
// Records keep their field order.
template <class T>
nlohmann::ordered_json to_ordered(const T& v) {
  return detail::to_json_as<nlohmann::ordered_json>(v);
}

// A number for a free value: null when it is not finite.
inline nlohmann::json number(double x) { return detail::number<nlohmann::json>(x); }

// Compact text (no blanks, no line breaks).
std::string dump(const nlohmann::json& v);
std::string dump(const nlohmann::ordered_json& v);
// One key per line, two blanks per level, ": " between key and value.
std::string dump_pretty(const nlohmann::json& v);
std::string dump_pretty(const nlohmann::ordered_json& v);

template <class T>
std::string write(const T& v) {
  return dump(to_ordered(v));
}
template <class T>
std::string write_pretty(const T& v) {
  return dump_pretty(to_ordered(v));
}

}  // namespace qlm_core::json
