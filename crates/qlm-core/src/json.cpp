/*
 * Parses JSON text into a flat list of nodes, converts that list into nlohmann values, and writes
 * such values back as text. The parser stores nodes in document order, a container directly before
 * its contents, and gives each finished node the index that follows its whole subtree, so readers
 * can step over a value without descending. Strings and numbers point into the source text, or
 * into buffers of the Doc when a string has escapes, so both must outlive the nodes. Syntax errors
 * stop at the first problem; errors raised later through Ctx also carry the path to the value.
 */
#include "qlm_core/json.hpp"
#include "qlm_core/text.hpp"

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace qlm_core::json {

std::string Error::text() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string Error::to_string() const { return path.empty() ? text() : path + ": " + text(); }

namespace detail {
namespace {

void locate(std::string_view src, std::size_t end, std::size_t& line, std::size_t& column) {
  line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end && i < src.size(); ++i)
    if (src[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  column = end - line_start;
}

// `syntax` separates malformed JSON, reported by Parser with an empty path, from well-formed JSON
// that a reader rejects through Ctx::fail.
Error make_error(std::string_view src, std::size_t end, std::string message, bool syntax, std::string path) {
  Error e;
  e.syntax = syntax;
  e.path = std::move(path);
  e.message = std::move(message);
  locate(src, end, e.line, e.column);
  return e;
}

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Writes a code point in one to four UTF-8 bytes: U+20AC takes the three-byte branch and becomes
// E2 82 AC. Surrogates are not checked here; the string parser has combined or refused them
// before.
void put_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Recursive descent over the source with a single cursor, pos_. Each parsing method returns false
// once err_ is set, and its callers must return at once, because the nodes are then incomplete.
class Parser {
 public:
  Parser(std::string_view src, Doc& doc) : src_(src), s_(src.data()), n_(src.size()), doc_(doc) {}

  std::optional<Error> run() {
    // Nodes keep offsets, sizes and indexes in 32 bits, so longer input is refused before anything
    // is stored.
    if (n_ >= std::numeric_limits<std::uint32_t>::max()) return make_error(src_, 0, "document too large", true, {});
    doc_.src = src_;
    // A rough guess of one node per eight bytes, to save reallocations; the list can still grow
    // beyond it.
    doc_.nodes.reserve(n_ / 8 + 4);
    skip_ws();
    if (value(0)) {
      skip_ws();
      if (pos_ < n_) fail(pos_ + 1, "trailing characters");
    }
    return std::move(err_);
  }

 private:
  std::string_view src_;
  const char* s_;
  std::size_t n_;
  std::size_t pos_ = 0;
  Doc& doc_;
  std::optional<Error> err_;

  bool fail(std::size_t end, std::string message) {
    err_ = make_error(src_, end, std::move(message), true, {});
    return false;
  }

  void skip_ws() {
    while (pos_ < n_ && is_ws(s_[pos_])) ++pos_;
  }

  // Opens a node at the current position and returns its index. Callers keep the index rather than
  // a reference, since nested values add nodes and may move the list.
  std::uint32_t push(Kind k) {
    doc_.nodes.push_back(Node{k, false, static_cast<std::uint32_t>(pos_), 0, 0, 0, nullptr, 0.0});
    return static_cast<std::uint32_t>(doc_.nodes.size() - 1);
  }
  // Must run after the node's children are stored and the cursor is past its last byte. In
  // [1,[2,3],4] the inner array is node 2, its numbers are 3 and 4, and its next becomes 5, the
  // node of the last number.
  void close(std::uint32_t i) {
    Node& nd = doc_.nodes[i];
    nd.end = static_cast<std::uint32_t>(pos_);
    nd.next = static_cast<std::uint32_t>(doc_.nodes.size());
  }

  // Expects whitespace to be skipped already. Only arrays and objects raise the depth, so an
  // outermost container has depth 1.
  bool value(int depth) {
    if (pos_ >= n_) return fail(n_, "EOF while parsing a value");
    switch (s_[pos_]) {
      case 'n': return literal("null", Kind::null, false);
      case 't': return literal("true", Kind::boolean, true);
      case 'f': return literal("false", Kind::boolean, false);
      case '"': return string();
      case '[': return array(depth + 1);
      case '{': return object(depth + 1);
      default:
        if (s_[pos_] == '-' || is_digit(s_[pos_])) return number();
        return fail(pos_ + 1, "expected value");
    }
  }

  // Compares byte by byte to tell a cut-off word from a wrong one: "nul" ends in an EOF error,
  // "nulx" in "expected ident". What follows the word is left to the caller.
  bool literal(std::string_view word, Kind k, bool truth) {
    const std::uint32_t i = push(k);
    for (char c : word) {
      if (pos_ >= n_) return fail(n_, "EOF while parsing a value");
      if (s_[pos_] != c) return fail(pos_ + 1, "expected ident");
      ++pos_;
    }
    doc_.nodes[i].truth = truth;
    close(i);
    return true;
  }

  // Checks the JSON grammar itself, since the conversion functions accept forms that JSON forbids.
  // The node starts as an integer and turns floating when a fraction or exponent appears, so 1e2
  // is floating although its value is whole.
  bool number() {
    const std::uint32_t i = push(Kind::integer);
    const std::size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    if (pos_ >= n_) return fail(n_, "EOF while parsing a value");
    if (s_[pos_] == '0') {
      ++pos_;
      // A leading zero must stand alone: 0 and 0.5 pass, 01 does not.
      if (pos_ < n_ && is_digit(s_[pos_])) return fail(pos_ + 1, "invalid number");
    } else if (is_digit(s_[pos_])) {
      while (pos_ < n_ && is_digit(s_[pos_])) ++pos_;
    } else {
      return fail(pos_ + 1, "invalid number");
    }
    bool floating = false;
    if (pos_ < n_ && s_[pos_] == '.') {
      floating = true;
      ++pos_;
      if (pos_ >= n_) return fail(n_, "EOF while parsing a value");
      if (!is_digit(s_[pos_])) return fail(pos_ + 1, "invalid number");
      while (pos_ < n_ && is_digit(s_[pos_])) ++pos_;
    }
    if (pos_ < n_ && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      floating = true;
      ++pos_;
      if (pos_ < n_ && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= n_) return fail(n_, "EOF while parsing a value");
      if (!is_digit(s_[pos_])) return fail(pos_ + 1, "invalid number");
      while (pos_ < n_ && is_digit(s_[pos_])) ++pos_;
    }
    Node& nd = doc_.nodes[i];
    // The literal text is kept for every number. Integers are converted only when read, so their
    // range is not checked here, while a floating value too large for a double fails at once.
    nd.str = s_ + start;
    nd.size = static_cast<std::uint32_t>(pos_ - start);
    if (floating) {
      nd.kind = Kind::floating;
      if (!number_as_double(nd, nd.num)) return fail(pos_, "number out of range");
    }
    close(i);
    return true;
  }

  // Checks one UTF-8 sequence starting at pos_ (a byte of 0x80 or more) and steps over it.
  bool utf8() {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s_[pos_ + k]); };
    const unsigned char c = b(0);
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // The lead byte fixes the length and narrows the second byte. C0 and C1 are refused, and E0
    // and F0 raise the lower bound, because they would allow overlong forms; ED stops before the
    // surrogates and F4 before values above U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return fail(pos_ + 1, "invalid unicode code point");
    }
    for (std::size_t k = 1; k < len; ++k) {
      if (pos_ + k >= n_) return fail(n_, "EOF while parsing a string");
      const unsigned char x = b(k);
      if (x < (k == 1 ? lo : 0x80) || x > (k == 1 ? hi : 0xBF)) return fail(pos_ + k + 1, "invalid unicode code point");
    }
    pos_ += len;
    return true;
  }

  bool hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (pos_ >= n_) return fail(n_, "EOF while parsing a string");
      const int h = qlm_core::hex_digit(s_[pos_]);
      if (h < 0) return fail(pos_ + 1, "invalid escape");
      out = out * 16 + static_cast<std::uint32_t>(h);
      ++pos_;
    }
    return true;
  }

  // Serves both values and object keys. A string without escapes is never copied; its node points
  // straight at the source between the quotes.
  bool string() {
    const std::uint32_t i = push(Kind::string);
    ++pos_;  // the opening quote
    const std::size_t begin = pos_;
    std::string* buf = nullptr;  // only once an escape shows up
    std::size_t copied = begin;  // bytes before this offset are in buf
    for (;;) {
      // The plain run: no quote, no backslash, no control character, ASCII.
      while (pos_ < n_) {
        const auto c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      if (pos_ >= n_) return fail(n_, "EOF while parsing a string");
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c >= 0x80) {
        if (!utf8()) return false;
        continue;
      }
      if (c < 0x20) return fail(pos_ + 1, "control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '"') break;
      // A backslash.
      if (!buf) buf = &doc_.unescaped.emplace_back();
      // Flushes the plain bytes since the last escape. For a\nb this appends "a", the escape adds
      // the newline, and "b" follows at the closing quote.
      buf->append(s_ + copied, pos_ - copied);
      ++pos_;
      if (pos_ >= n_) return fail(n_, "EOF while parsing a string");
      const char e = s_[pos_++];
      switch (e) {
        case '"': buf->push_back('"'); break;
        case '\\': buf->push_back('\\'); break;
        case '/': buf->push_back('/'); break;
        case 'b': buf->push_back('\b'); break;
        case 'f': buf->push_back('\f'); break;
        case 'n': buf->push_back('\n'); break;
        case 'r': buf->push_back('\r'); break;
        case 't': buf->push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(pos_, "invalid unicode code point");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= n_ || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
              if (pos_ >= n_ || (pos_ + 1 >= n_ && s_[pos_] == '\\')) return fail(n_, "EOF while parsing a string");
              return fail(pos_ + 1, "lone leading surrogate in hex escape");
            }
            pos_ += 2;
            std::uint32_t low = 0;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail(pos_, "lone leading surrogate in hex escape");
            // Each half contributes ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          put_utf8(*buf, cp);
          break;
        }
        default:
          return fail(pos_, "invalid escape");
      }
      copied = pos_;
    }
    // The node is looked up only now, and its size is the unescaped length in bytes.
    Node& nd = doc_.nodes[i];
    if (buf) {
      buf->append(s_ + copied, pos_ - copied);
      nd.str = buf->data();
      nd.size = static_cast<std::uint32_t>(buf->size());
    } else {
      nd.str = s_ + begin;
      nd.size = static_cast<std::uint32_t>(pos_ - begin);
    }
    ++pos_;  // the closing quote
    close(i);
    return true;
  }

  bool array(int depth) {
    // Checked before descending, which bounds the call stack here and in to_free, as both recurse
    // once per nesting level.
    if (depth > kMaxDepth) return fail(pos_ + 1, "recursion limit exceeded");
    const std::uint32_t i = push(Kind::array);
    ++pos_;
    skip_ws();
    std::uint32_t count = 0;
    if (pos_ >= n_) return fail(n_, "EOF while parsing a list");
    if (s_[pos_] != ']') {
      for (;;) {
        if (!value(depth)) return false;
        ++count;
        skip_ws();
        if (pos_ >= n_) return fail(n_, "EOF while parsing a list");
        if (s_[pos_] == ']') break;
        if (s_[pos_] != ',') return fail(pos_ + 1, "expected `,` or `]`");
        ++pos_;
        skip_ws();
        // Without this check the bracket would reach value() and be reported as "expected value".
        if (pos_ < n_ && s_[pos_] == ']') return fail(pos_ + 1, "trailing comma");
      }
    }
    ++pos_;
    // Counts direct elements only; nodes of nested values are not included.
    doc_.nodes[i].size = count;
    close(i);
    return true;
  }

  // Members are stored as a key node directly followed by its value node. The size counts pairs,
  // and duplicate keys are all kept at this stage.
  bool object(int depth) {
    if (depth > kMaxDepth) return fail(pos_ + 1, "recursion limit exceeded");
    const std::uint32_t i = push(Kind::object);
    ++pos_;
    skip_ws();
    std::uint32_t count = 0;
    if (pos_ >= n_) return fail(n_, "EOF while parsing an object");
    if (s_[pos_] != '}') {
      for (;;) {
        // Needed after a comma too: the text may end there, and the next line reads a byte.
        if (pos_ >= n_) return fail(n_, "EOF while parsing an object");
        if (s_[pos_] != '"') return fail(pos_ + 1, "key must be a string");
        if (!string()) return false;
        skip_ws();
        if (pos_ >= n_) return fail(n_, "EOF while parsing an object");
        if (s_[pos_] != ':') return fail(pos_ + 1, "expected `:`");
        ++pos_;
        skip_ws();
        if (!value(depth)) return false;
        ++count;
        skip_ws();
        if (pos_ >= n_) return fail(n_, "EOF while parsing an object");
        if (s_[pos_] == '}') break;
        if (s_[pos_] != ',') return fail(pos_ + 1, "expected `,` or `}`");
        ++pos_;
        skip_ws();
        if (pos_ < n_ && s_[pos_] == '}') return fail(pos_ + 1, "trailing comma");
      }
    }
    ++pos_;
    doc_.nodes[i].size = count;
    close(i);
    return true;
  }
};

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 16) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
          out += "}";
        } else {
          out.push_back(ch);
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace

std::optional<Error> parse(std::string_view text, Doc& doc) { return Parser(text, doc).run(); }

// Expects text that the parser has already checked. It returns false when the value is too large
// for a double, and tiny values are accepted.
bool number_as_double(const Node& n, double& out) {
  const char* b = n.str;
  const char* e = n.str + n.size;
  const auto r = std::from_chars(b, e, out);
  if (r.ec == std::errc()) return true;
  if (r.ec != std::errc::result_out_of_range) return false;
  // Too large is an error; too small is a zero or a subnormal number.
  const std::string copy(b, e);
  // from_chars reports overflow and underflow alike and leaves `out` unset, so strtod decides:
  // 1e999 becomes infinite and fails, 1e-999 becomes 0 and passes. The copy supplies the
  // terminating null that strtod needs.
  errno = 0;
  const double d = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(d)) return false;
  out = d;
  return true;
}

std::string describe(const Node& n) {
  switch (n.kind) {
    case Kind::null: return "null";
    case Kind::boolean: return n.truth ? "boolean `true`" : "boolean `false`";
    case Kind::integer: return "integer `" + std::string(n.text()) + "`";
    case Kind::floating: return "floating point `" + std::string(n.text()) + "`";
    case Kind::string: return "string " + quoted(n.text());
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return "value";
}

// Three words a, b and c give "one of `a`, `b`, `c`"; one or two words have their own wording.
std::string expected_words(const std::string_view* words, std::size_t n) {
  std::string out;
  if (n == 0) return "no variant";
  if (n == 1) return "`" + std::string(words[0]) + "`";
  if (n == 2) return "`" + std::string(words[0]) + "` or `" + std::string(words[1]) + "`";
  out = "one of ";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += "`";
    out += words[i];
    out += "`";
  }
  return out;
}

// Turns the current path into text, with a dot only between a key and something before it: key
// cars, index 2, key name give cars[2].name. Returns false so that readers can return the call
// directly.
bool Ctx::fail(std::uint32_t end, std::string message) {
  std::string p;
  for (const auto& s : path) {
    if (s.is_index) {
      p += "[" + std::to_string(s.index) + "]";
    } else {
      if (!p.empty()) p += ".";
      p += s.key;
    }
  }
  err = make_error(doc.src, end, std::move(message), false, std::move(p));
  return false;
}

// Builds an independent copy of the subtree at node i, so the result needs neither the Doc nor the
// source text.
nlohmann::json to_free(const Ctx& c, std::uint32_t i) {
  const Node& n = c.node(i);
  switch (n.kind) {
    case Kind::null: return nullptr;
    case Kind::boolean: return n.truth;
    case Kind::integer: {
      const char* e = n.str + n.size;
      // The narrowest fitting type wins: 9223372036854775808 exceeds int64 and becomes unsigned,
      // 18446744073709551616 exceeds that too and becomes a double, losing precision. Beyond the
      // double range the result is null.
      std::int64_t si = 0;
      if (auto r = std::from_chars(n.str, e, si); r.ec == std::errc() && r.ptr == e) return si;
      std::uint64_t ui = 0;
      if (auto r = std::from_chars(n.str, e, ui); r.ec == std::errc() && r.ptr == e) return ui;
      double d = 0;
      if (number_as_double(n, d)) return d;
      return nullptr;
    }
    case Kind::floating: return n.num;
    case Kind::string: return std::string(n.text());
    case Kind::array: {
      nlohmann::json a = nlohmann::json::array();
      a.get_ref<nlohmann::json::array_t&>().reserve(n.size);
      // The first element sits right after the array node; `next` then jumps over everything
      // nested in the current one.
      std::uint32_t e = i + 1;
      for (std::uint32_t k = 0; k < n.size; ++k) {
        a.push_back(to_free(c, e));
        e = c.node(e).next;
      }
      return a;
    }
    case Kind::object: {
      nlohmann::json o = nlohmann::json::object();
      std::uint32_t k = i + 1;
      for (std::uint32_t m = 0; m < n.size; ++m) {
        // The value follows its key at k + 1, and that value's `next` is the next key. A repeated
        // key overwrites the earlier value, so the last one counts.
        o[std::string(c.node(k).text())] = to_free(c, k + 1);
        k = c.node(k + 1).next;
      }
      return o;
    }
  }
  return nullptr;
}

}  // namespace detail

// The root is node 0, because the parser opens it before anything else.
Result<nlohmann::json> parse(std::string_view text) {
  detail::Doc doc;
  if (auto e = detail::parse(text, doc)) return std::unexpected(std::move(*e));
  detail::Ctx c(doc);
  return detail::to_free(c, 0);
}

// Compact output that keeps non-ASCII characters as they are. Invalid UTF-8 is replaced by U+FFFD;
// the library's default handler would throw.
std::string dump(const nlohmann::json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }
std::string dump(const nlohmann::ordered_json& v) {
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
std::string dump_pretty(const nlohmann::json& v) {
  return v.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string dump_pretty(const nlohmann::ordered_json& v) {
  return v.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace qlm_core::json
