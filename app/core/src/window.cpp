// The shown box: its address, the page address with the language, its name, and the window.
#include <cctype>

#include "qlm_app/app_delegate.hpp"
#include "qlm_app/settings.hpp"
#include "qlm_app/texts.hpp"

namespace qlm_app {

namespace {

struct UrlParts {
  std::string before_query;  // scheme, authority and path
  std::string fragment;      // with its "#", or empty
  std::string host;
};

// A URL with a scheme ("http://host:port/path?query#fragment"); none for anything else.
std::optional<UrlParts> parse_url(const std::string& s) {
  const auto colon = s.find(':');
  if (colon == 0 || colon == std::string::npos || !std::isalpha(static_cast<unsigned char>(s[0]))) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = s[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  for (unsigned char c : s)
    if (c <= ' ' || c == 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' ||
        c == '|' || c == '}')
      return std::nullopt;
  UrlParts out;
  std::string rest = s;
  if (auto hash = rest.find('#'); hash != std::string::npos) {
    out.fragment = rest.substr(hash);
    rest.resize(hash);
  }
  if (auto q = rest.find('?'); q != std::string::npos) rest.resize(q);
  out.before_query = rest;
  if (rest.compare(colon, 3, "://") == 0) {
    auto authority = rest.substr(colon + 3);
    authority = authority.substr(0, authority.find('/'));
    if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
    if (authority.starts_with('[')) {
      out.host = authority.substr(1, authority.find(']') - 1);
    } else {
      out.host = authority.substr(0, authority.find(':'));
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> AppDelegate::currentURL() const { return saved_current(ports.settings); }

bool AppDelegate::isLocal() const { return !currentURL(); }

std::string AppDelegate::base() const {
  if (auto c = currentURL(); c && parse_url(*c)) return *c;
  return localBase();
}

std::string AppDelegate::pageURL() const {
  const auto b = base();
  auto parts = parse_url(b);
  if (!parts) return b;
  std::string sl = launch.preferred.empty() ? "en" : launch.preferred.front().substr(0, 2);
  std::string encoded;
  for (unsigned char c : sl) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') encoded += static_cast<char>(c);
    else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  return parts->before_query + "?sl=" + encoded + parts->fragment;
}

std::string AppDelegate::currentName() const {
  const auto c = currentURL();
  if (!c) return L("Dieser Mac");
  for (const auto& e : saved())
    if (e.url == *c) return e.name;
  for (const auto& [name, e] : found)
    if (e.url == *c) return e.name;
  if (auto parts = parse_url(*c); parts && !parts->host.empty()) return parts->host;
  return *c;
}

void AppDelegate::reloadWebView() {
  if (!window.made) return;
  window.url = pageURL();
  ++window.loads;
}

void AppDelegate::showWindow() {
  const bool first = !window.made;
  window.made = true;
  if (first) window.title = "KNX Quillmere – " + currentName();
  if (first || window.url.empty() || !reachable) {
    window.url = pageURL();
    ++window.loads;
  }
  window.shown = true;
  ports.ui.bring_to_front();
}

}  // namespace qlm_app
