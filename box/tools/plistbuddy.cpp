// Stand-in for the macOS tool "PlistBuddy" on systems without it, for the update of the app
// bundle: only `PlistBuddy -c "Print :<key>" <plist>`, which prints the string under a key of
// the top-level dictionary of an XML property list. A missing key, another kind of value, a
// binary property list and any other command line end with status 1 and a message on
// standard error.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "qlm_core/files.hpp"
#include "qlm_core/text.hpp"

namespace {

constexpr std::size_t kMaxPlist = 16u << 20;

int fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  return 1;
}

// Character data with the five named entities and numeric references resolved.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    const auto amp = s.find('&');
    out.append(s.substr(0, amp));
    if (amp == std::string_view::npos) break;
    s.remove_prefix(amp);
    const auto semi = s.find(';');
    if (semi == std::string_view::npos) return std::nullopt;
    const std::string_view name = s.substr(1, semi - 1);
    if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "amp") out += '&';
    else if (name == "quot") out += '"';
    else if (name == "apos") out += '\'';
    else if (name.starts_with('#') && name.size() > 1) {
      const bool hex = name[1] == 'x';
      const std::string digits(name.substr(hex ? 2 : 1));
      char* end = nullptr;
      const unsigned long cp = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
      if (digits.empty() || *end != '\0' || cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return std::nullopt;
      qlm_core::utf8_append(out, static_cast<char32_t>(cp));
    } else {
      return std::nullopt;
    }
    s.remove_prefix(semi + 1);
  }
  return out;
}

// One markup token of the document: a tag (name, closing, empty) or the text before it.
struct Tag {
  std::string name;
  bool closing = false;
  bool empty = false;
};

class Scanner {
 public:
  explicit Scanner(std::string_view doc) : s_(doc) {}
  // The text up to the next tag, and that tag; none at the end or on broken markup.
  std::optional<std::pair<std::string_view, Tag>> next() {
    for (;;) {
      const auto lt = s_.find('<', pos_);
      if (lt == std::string_view::npos) return std::nullopt;
      const std::string_view text = s_.substr(pos_, lt - pos_);
      // Declarations, comments and processing instructions carry nothing here.
      for (const auto& [open, close] : {std::pair{"<!--", "-->"}, {"<?", "?>"}, {"<![CDATA[", "]]>"}, {"<!", ">"}}) {
        if (s_.substr(lt).starts_with(open)) {
          if (std::string_view(open) == "<![CDATA[") return std::nullopt;  // not written by bundles
          const auto end = s_.find(close, lt);
          if (end == std::string_view::npos) return std::nullopt;
          pos_ = end + std::string_view(close).size();
          goto skipped;
        }
      }
      {
        const auto gt = s_.find('>', lt);
        if (gt == std::string_view::npos) return std::nullopt;
        std::string_view inner = s_.substr(lt + 1, gt - lt - 1);
        Tag tag;
        if (inner.starts_with('/')) {
          tag.closing = true;
          inner.remove_prefix(1);
        }
        if (inner.ends_with('/')) {
          tag.empty = true;
          inner.remove_suffix(1);
        }
        tag.name = std::string(inner.substr(0, inner.find_first_of(" \t\r\n")));
        pos_ = gt + 1;
        return std::pair{text, tag};
      }
    skipped:;
    }
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

// The string under `key` in the top-level dictionary.
std::optional<std::string> top_level_string(std::string_view doc, std::string_view key, std::string& why) {
  Scanner sc(doc);
  int depth = 0;  // elements open inside the top-level dictionary
  bool in_dict = false;
  std::optional<std::string> last_key;
  bool want_value = false;
  while (auto t = sc.next()) {
    auto [text, tag] = *t;
    if (!in_dict) {
      if (tag.name == "dict" && !tag.closing) {
        if (tag.empty) break;
        in_dict = true;
      }
      continue;
    }
    if (depth == 0 && tag.closing && tag.name == "dict") break;
    if (!tag.closing) {
      if (depth == 0) {
        if (tag.name == "key") {
          if (tag.empty) last_key = "";
          else ++depth;
          want_value = tag.empty;
          continue;
        }
        if (want_value && last_key && *last_key == key) {
          if (tag.name != "string") {
            why = "not a string";
            return std::nullopt;
          }
          if (tag.empty) return std::string();
          auto end = sc.next();
          if (!end || !end->second.closing || end->second.name != "string") return std::nullopt;
          return unescape(end->first);
        }
        want_value = false;
      }
      if (!tag.empty) ++depth;
      continue;
    }
    // A closing tag.
    --depth;
    if (depth == 0 && tag.name == "key") {
      auto k = unescape(text);
      if (!k) return std::nullopt;
      last_key = std::move(*k);
      want_value = true;
    }
    if (depth < 0) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view usage = "only `PlistBuddy -c \"Print :<key>\" <plist>` is supported";
  if (argc != 4 || std::string_view(argv[1]) != "-c") return fail(std::string(usage));
  std::string_view command = argv[2];
  if (!command.starts_with("Print :")) return fail(std::string(usage));
  const std::string_view key = command.substr(7);
  if (key.empty() || key.find(':') != std::string_view::npos) return fail("only a top-level key can be printed");
  const auto doc = qlm_core::read_file_whole(argv[3], kMaxPlist);
  if (!doc) return fail("Error Reading File: " + std::string(argv[3]));
  if (doc->starts_with("bplist")) return fail("binary property lists are not supported: " + std::string(argv[3]));
  std::string why;
  const auto value = top_level_string(*doc, key, why);
  if (!value) {
    if (!why.empty()) return fail("Print: Entry, \":" + std::string(key) + "\", " + why);
    return fail("Print: Entry, \":" + std::string(key) + "\", Does Not Exist");
  }
  std::printf("%s\n", value->c_str());
  return 0;
}
