/*
 * Reads an XML property list into JSON and writes JSON back as one. The reader is a recursive
 * descent over a single byte position: value tries one tag after another, recurses for the members
 * of dict and array, and takes leaf text through text_of. open_tag leaves in self_closed_ whether
 * the tag ended in a slash, so that flag has to be looked at before the next tag is opened. The
 * first failure is handed up as an error text with its position. The writer walks the JSON tree in
 * the same way and appends to one string.
 */
#include "qlm_core/plist.hpp"

#include <charconv>
#include <cstdint>

#include "qlm_core/text.hpp"

namespace qlm_core::plist {

namespace {

class Reader {
 public:
  explicit Reader(std::string_view t) : t_(t) {}

  // Exactly one value may stand inside plist, and after the closing tag nothing but what skip_misc
  // passes over.
  std::expected<nlohmann::json, std::string> document() {
    skip_misc();
    if (!open_tag("plist")) return fail("<plist> fehlt");
    if (self_closed_) return fail("<plist> ist leer");
    auto v = value();
    if (!v) return v;
    skip_misc();
    if (!close_tag("plist")) return fail("</plist> fehlt");
    skip_misc();
    if (pos_ != t_.size()) return fail("Text nach </plist>");
    return v;
  }

 private:
  // The position counts bytes from 1, so a two-byte letter ahead of the error counts twice.
  std::unexpected<std::string> fail(std::string_view what) const {
    return std::unexpected("Eigenschaftsliste nicht lesbar: " + std::string(what) + " (Zeichen " +
                           std::to_string(pos_ + 1) + ")");
  }

  void skip_space() {
    while (pos_ < t_.size() && (t_[pos_] == ' ' || t_[pos_] == '\t' || t_[pos_] == '\n' || t_[pos_] == '\r')) ++pos_;
  }
  // White space, the XML declaration, the document type and comments.
  void skip_misc() {
    for (;;) {
      skip_space();
      std::size_t end = std::string_view::npos;
      // Both comma-joined assignments belong to the branch: find the end mark, then step past it,
      // leaving npos untouched so that the check below still sees it.
      if (t_.substr(pos_).starts_with("<?")) end = t_.find("?>", pos_), end = end == std::string_view::npos ? end : end + 2;
      else if (t_.substr(pos_).starts_with("<!--")) end = t_.find("-->", pos_), end = end == std::string_view::npos ? end : end + 3;
      else if (t_.substr(pos_).starts_with("<!DOCTYPE")) end = t_.find('>', pos_), end = end == std::string_view::npos ? end : end + 1;
      else return;
      if (end == std::string_view::npos) {
        pos_ = t_.size();
        return;
      }
      pos_ = end;
    }
  }

  // "<name ...>" or "<name .../>"; attributes are skipped.
  bool open_tag(std::string_view name) {
    const auto save = pos_;
    if (!t_.substr(pos_).starts_with("<") || !t_.substr(pos_ + 1).starts_with(name)) return false;
    // The character after the name must end it, otherwise a tag called dataset would pass for
    // data.
    const auto after = pos_ + 1 + name.size();
    if (after >= t_.size() || !(t_[after] == '>' || t_[after] == '/' || t_[after] == ' ' || t_[after] == '\t' ||
                                t_[after] == '\n' || t_[after] == '\r'))
      return false;
    const auto end = t_.find('>', after);
    if (end == std::string_view::npos) {
      pos_ = save;
      return false;
    }
    self_closed_ = t_[end - 1] == '/';
    pos_ = end + 1;
    return true;
  }
  bool close_tag(std::string_view name) {
    // This may advance pos_ even when the tag then does not match; the callers lose nothing, as
    // they have skipped the same things already or fail.
    skip_misc();
    const std::string tag = "</" + std::string(name);
    if (!t_.substr(pos_).starts_with(tag)) return false;
    auto p = pos_ + tag.size();
    while (p < t_.size() && (t_[p] == ' ' || t_[p] == '\t' || t_[p] == '\n' || t_[p] == '\r')) ++p;
    if (p >= t_.size() || t_[p] != '>') return false;
    pos_ = p + 1;
    return true;
  }

  // The character data up to "</name>", entities decoded.
  std::expected<std::string, std::string> text_of(std::string_view name) {
    // Has to follow open_tag directly: a self-closed element has no closing tag to look for.
    if (self_closed_) return std::string();
    std::string out;
    while (pos_ < t_.size() && t_[pos_] != '<') {
      if (t_[pos_] != '&') {
        out += t_[pos_++];
        continue;
      }
      const auto semi = t_.find(';', pos_);
      if (semi == std::string_view::npos) return fail("unvollständiges Zeichen mit &");
      const auto ent = t_.substr(pos_ + 1, semi - pos_ - 1);
      if (ent == "lt") out += '<';
      else if (ent == "gt") out += '>';
      else if (ent == "amp") out += '&';
      else if (ent == "quot") out += '"';
      else if (ent == "apos") out += '\'';
      else if (ent.starts_with('#')) {
        // For the reference #xE4 the digits are E4, giving 228, which utf8_append writes as the
        // two bytes C3 A4.
        std::uint32_t cp = 0;
        const bool hex = ent.size() > 1 && (ent[1] == 'x' || ent[1] == 'X');
        const auto digits = ent.substr(hex ? 2 : 1);
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
        // The end pointer must reach the end of the digits, which refuses 12a; zero, surrogates
        // and values past U+10FFFF are refused too.
        if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() || cp == 0 || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
          return fail("unbekanntes Zeichen &" + std::string(ent) + ";");
        qlm_core::utf8_append(out, static_cast<char32_t>(cp));
      } else {
        return fail("unbekanntes Zeichen &" + std::string(ent) + ";");
      }
      pos_ = semi + 1;
    }
    if (!close_tag(name)) return fail("</" + std::string(name) + "> fehlt");
    return out;
  }

  std::expected<nlohmann::json, std::string> value(int depth = 0) {
    // Bounds the recursion, so that deeply nested input ends in an error and not in an exhausted
    // stack; the outermost value has depth 0.
    if (depth > 64) return fail("zu tief verschachtelt");
    skip_misc();
    if (open_tag("dict")) {
      nlohmann::json obj = nlohmann::json::object();
      // Has to be checked before a member is read, because each tag opened below overwrites the
      // flag.
      if (self_closed_) return obj;
      for (;;) {
        skip_misc();
        if (close_tag("dict")) return obj;
        if (!open_tag("key")) return fail("<key> erwartet");
        auto key = text_of("key");
        if (!key) return std::unexpected(key.error());
        auto v = value(depth + 1);
        if (!v) return v;
        // A repeated key replaces the earlier value.
        obj[*key] = std::move(*v);
      }
    }
    if (open_tag("array")) {
      nlohmann::json arr = nlohmann::json::array();
      if (self_closed_) return arr;
      for (;;) {
        skip_misc();
        if (close_tag("array")) return arr;
        auto v = value(depth + 1);
        if (!v) return v;
        arr.push_back(std::move(*v));
      }
    }
    // These three all become JSON strings, so the difference is lost and write_xml puts out string
    // for each.
    for (std::string_view name : {"string", "date", "data"}) {
      if (!open_tag(name)) continue;
      auto s = text_of(name);
      if (!s) return std::unexpected(s.error());
      // The data stays in its encoded text form; only the blanks and line breaks of the layout go.
      if (name == "data") std::erase_if(*s, [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; });
      return nlohmann::json(*s);
    }
    for (bool flag : {true, false}) {
      const std::string_view name = flag ? "true" : "false";
      if (!open_tag(name)) continue;
      if (!self_closed_ && !close_tag(name)) return fail("</" + std::string(name) + "> fehlt");
      return nlohmann::json(flag);
    }
    if (open_tag("integer")) {
      auto s = text_of("integer");
      if (!s) return std::unexpected(s.error());
      const auto trimmed = qlm_core::trim_ascii_space(*s);
      std::int64_t n = 0;
      // from_chars does not take a leading plus, so it is stepped over here.
      const char* b = trimmed.data() + (trimmed.starts_with('+') ? 1 : 0);
      auto [p, ec] = std::from_chars(b, trimmed.data() + trimmed.size(), n);
      // Refuses empty text, trailing characters as in 12x, and numbers outside the signed 64-bit
      // range.
      if (trimmed.empty() || ec != std::errc() || p != trimmed.data() + trimmed.size())
        return fail("keine ganze Zahl: " + *s);
      return nlohmann::json(n);
    }
    if (open_tag("real")) {
      auto s = text_of("real");
      if (!s) return std::unexpected(s.error());
      const auto trimmed = qlm_core::trim_ascii_space(*s);
      double d = 0;
      auto [p, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), d);
      if (trimmed.empty() || ec != std::errc() || p != trimmed.data() + trimmed.size()) return fail("keine Zahl: " + *s);
      return nlohmann::json(d);
    }
    return fail("unbekannter Wert");
  }

  std::string_view t_;
  // Stays at or below t_.size(), which substr relies on: it throws for a start past the end.
  std::size_t pos_ = 0;
  bool self_closed_ = false;
};

}  // namespace

std::expected<nlohmann::json, std::string> read_xml(std::string_view text) { return Reader(text).document(); }

namespace {

// Quotes may stay as they are, since the result only goes between tags and not into attributes.
void escape_into(std::string& out, std::string_view s) {
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
}

// Writes the value's own indent and line end. A member of the top-level dict has its key and its
// value one below the other, each behind one tab.
void write_value(std::string& out, const nlohmann::json& v, int depth) {
  const std::string indent(static_cast<std::size_t>(depth), '\t');
  out += indent;
  if (v.is_object()) {
    if (v.empty()) {
      out += "<dict/>\n";
      return;
    }
    out += "<dict>\n";
    for (const auto& [k, item] : v.items()) {  // byte order of the keys
      out += indent + "\t<key>";
      escape_into(out, k);
      out += "</key>\n";
      write_value(out, item, depth + 1);
    }
    out += indent + "</dict>\n";
  } else if (v.is_array()) {
    if (v.empty()) {
      out += "<array/>\n";
      return;
    }
    out += "<array>\n";
    for (const auto& item : v) write_value(out, item, depth + 1);
    out += indent + "</array>\n";
  } else if (v.is_boolean()) {
    out += v.get<bool>() ? "<true/>\n" : "<false/>\n";
  } else if (v.is_number_integer()) {
    // Has to come before is_number, which is true for integers as well.
    out += "<integer>" + v.dump() + "</integer>\n";
  } else if (v.is_number()) {
    out += "<real>" + v.dump() + "</real>\n";
  } else if (v.is_string()) {
    out += "<string>";
    escape_into(out, v.get_ref<const std::string&>());
    out += "</string>\n";
  } else {
    // Null ends up here and reads back as an empty string.
    out += "<string></string>\n";
  }
}

}  // namespace

std::string write_xml(const nlohmann::json& value) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n";
  write_value(out, value, 0);
  out += "</plist>\n";
  return out;
}

}  // namespace qlm_core::plist
