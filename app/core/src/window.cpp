// The shown box: its address, the page address with the language, its name, and the window.
#include <cctype>

#include "qlm_app/app_delegate.hpp"
#include "qlm_app/settings.hpp"
#include "qlm_app/texts.hpp"

namespace qlm_app {

namespace {

// Time a load may take until its page commits. After that load() stops it and treats it as failed,
// so a box that never answers does not hold up the retries.
constexpr std::int64_t kLoadLimitMs = 60000;
constexpr std::int64_t kRetryMs = 2000;
constexpr std::int64_t kCookieMaxAgeS = 2592000;  // 30 days

struct UrlParts {
  std::string before_query;  // scheme, authority and path
  std::string fragment;      // with its "#", or empty
  std::string host;
};

// A URL with a scheme ("http://host:port/path?query#fragment"); none for anything else.
std::optional<UrlParts> parse_url(const std::string& s) {
  const auto colon = s.find(':');
  // The text before the first colon has to look like a scheme, so a bare IPv4 address with a port
  // is refused for its leading digit.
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
  // The fragment goes first, since a "?" after "#" belongs to the fragment and must not count as
  // the start of a query.
  if (auto hash = rest.find('#'); hash != std::string::npos) {
    out.fragment = rest.substr(hash);
    rest.resize(hash);
  }
  if (auto q = rest.find('?'); q != std::string::npos) rest.resize(q);
  out.before_query = rest;
  // Without "://" the host stays empty: "localhost:8790" parses, but with "localhost" as its
  // scheme.
  if (rest.compare(colon, 3, "://") == 0) {
    auto authority = rest.substr(colon + 3);
    authority = authority.substr(0, authority.find('/'));
    // Whatever stands before the last "@" is user information, so "localhost@box" has the host
    // "box". decideNavigation() relies on this when it compares hosts.
    if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
    if (authority.starts_with('[')) {
      // An IPv6 host holds colons itself, so the brackets bound it: in "[::1]:8790" the "]" is at
      // 4, and 3 characters from 1 give "::1".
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

std::string url_host(const std::string& url) {
  auto parts = parse_url(url);
  if (!parts) return "";
  std::string host = parts->host;
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

void AppDelegate::setWindowTitle() {
  window.title = "KNX Quillmere – " + currentName();
  if (ports.web) ports.web->set_title(window.title);
}

// The page that stands in for the chosen box's page until that has loaded: it names the box and
// says that it is tried again.
std::string AppDelegate::waitingPage() const {
  std::string name;
  // The name may come from the network and ends up in HTML, so it is escaped here, before fill()
  // inserts it. Going character by character keeps the "&" of an inserted entity from being
  // escaped again.
  for (char c : currentName()) {
    if (c == '<') name += "&lt;";
    else if (c == '>') name += "&gt;";
    else if (c == '&') name += "&amp;";
    else if (c == '"') name += "&quot;";
    else name += c;
  }
  const auto heading = qlm_app::fill(L("%@ nicht erreichbar"), name);
  return "<!doctype html><html lang=\"" + appLang() + "\"><head><meta charset=\"utf-8\"><title>" + heading +
         "</title><style>body{margin:0;height:100vh;display:flex;align-items:center;justify-content:center;"
         "font:15px system-ui,sans-serif;color:#555;background:#f6f6f4}h1{font-size:19px;font-weight:600;color:#333}"
         "div{text-align:center;padding:24px}</style></head><body><div><h1>" +
         heading + "</h1><p>" + L("Noch keine Antwort – die App versucht es alle 2 Sekunden erneut.") +
         "</p></div></body></html>";
}

// Starts a load and its time limit. The limit of the load before is cancelled, as it would
// otherwise stop this one too early. window.url and window.loads are kept up even without a web
// view.
void AppDelegate::load(const std::string& url) {
  window.url = url;
  ++window.loads;
  if (!ports.web) return;
  ports.web->set_waiting_page(waitingPage());
  if (loadLimit_) ports.dispatcher.cancel(*loadLimit_);
  loadLimit_ = ports.dispatcher.after(kLoadLimitMs, [this, w = life()] {
    // The timer can outlive the delegate, so no member may be touched before this check.
    if (w.expired()) return;
    loadLimit_.reset();
    ports.web->stop_loading();
    webDidFailProvisional();
  });
  ports.web->load(url);
}

void AppDelegate::reloadWebView() {
  if (window.made) load(pageURL());
}

void AppDelegate::webDidCommit() {
  if (loadLimit_) ports.dispatcher.cancel(*loadLimit_);
  loadLimit_.reset();
}

void AppDelegate::webDidFailProvisional() {
  webDidCommit();
  // One retry at a time: a stopped load can report its failure once more.
  if (retry_) return;
  // Together with load() this forms the retry loop: a refused connection is tried again after 2 s,
  // a silent box after 60 s + 2 s. pageURL() is asked anew, so a box chosen in between is the one
  // loaded.
  retry_ = ports.dispatcher.after(kRetryMs, [this, w = life()] {
    if (w.expired()) return;
    // Cleared before load(), or the next failure would find a retry pending and schedule none.
    retry_.reset();
    load(pageURL());
  });
}

std::optional<Cookie> AppDelegate::sessionCookie() {
  const auto& token = appToken();
  // A cookie value: printable ASCII without blanks, quotes, commas, semicolons and backslashes.
  if (token.empty()) return std::nullopt;
  for (unsigned char c : token)
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == ',' || c == ';' || c == '\\') return std::nullopt;
  const auto host = url_host(localBase());
  if (host.empty()) return std::nullopt;
  // HttpOnly and SameSite strict like the box's own cookie for the same token: no script in a
  // page, and no form of another site, can use it.
  return Cookie{"qlm_session", token, host, "/", kCookieMaxAgeS, true, "strict"};
}

// Clears old session cookies of the local box, sets the current one and only then loads, so that
// the first request can already carry it. Without a usable token the page loads at once. Setting a
// cookie needs ports.web, which showWindow() checks first.
void AppDelegate::cookieThenLoad() {
  auto cookie = sessionCookie();
  if (!cookie) {
    load(pageURL());
    return;
  }
  ports.web->all_cookies([this, cookie = *cookie, w = life()](std::vector<Cookie> all) {
    if (w.expired()) return;
    const auto local = url_host(localBase());
    // What stays in the list is what gets deleted; session cookies of other boxes are dropped from
    // it and so survive.
    std::erase_if(all, [&](const Cookie& c) {
      return c.name != "qlm_session" || !(c.domain == "127.0.0.1" || c.domain == "localhost" || c.domain == local ||
                                          c.domain == ".127.0.0.1" || c.domain == ".localhost");
    });
    auto set_then_load = [this, cookie, w] {
      if (w.expired()) return;
      ports.web->set_cookie(cookie, [this, w] {
        if (!w.expired()) load(pageURL());
      });
    };
    // With nothing to delete, no callback would come to start the load.
    if (all.empty()) {
      set_then_load();
      return;
    }
    // Shared by the delete callbacks: with two cookies it goes 2, 1, 0, and the last one to finish
    // sets the new cookie.
    auto left = std::make_shared<std::size_t>(all.size());
    for (const auto& c : all)
      ports.web->delete_cookie(c, [left, set_then_load] {
        if (--*left == 0) set_then_load();
      });
  });
}

// The page's ok dots pulse without end. In the app's window, which WebKit composites without a
// graphics chip, an animation that never ends keeps WebKit's 60-Hz frame timer running in the
// app and in the web process whatever the animation draws (about 3 % of a core of a window at
// rest); so the dots keep still here.
namespace {
const char* const kAppStyle = ".dot.ok::after { animation: none !important; }";
}  // namespace

void AppDelegate::showWindow() {
  if (window.made) {
    const auto shown = ports.web ? ports.web->url() : window.url;
    // A window that already shows a page of a reachable box is not reloaded, so showing it again
    // keeps the page's state.
    if (shown.empty() || !reachable) load(pageURL());
  } else {
    window.made = true;
    if (ports.web)
      ports.web->make({1180, 860, "", "window.QLM_APP = true;", kAppStyle, "qlm", "QuillmereMain"});
    setWindowTitle();
    if (ports.web) cookieThenLoad();
    else load(pageURL());
  }
  window.shown = true;
  if (ports.web) ports.web->show();
  ports.ui.bring_to_front();
}

// Keeps the pages of the local and the chosen box in the window and sends other http and https
// links to the browser. Hosts are compared without their port. Other schemes, such as
// "about:blank", are allowed.
Policy AppDelegate::decideNavigation(const NavigationAction& action) {
  if (action.download) return Policy::download;
  if (!action.url) return Policy::allow;
  const auto host = url_host(*action.url);
  if (host == "127.0.0.1" || host == "localhost") return Policy::allow;
  if (host == url_host(base())) return Policy::allow;
  if (action.url->starts_with("http")) {
    ports.opener.open(*action.url);
    return Policy::cancel;
  }
  return Policy::allow;
}

Policy AppDelegate::decideResponse(const NavigationResponse& response) {
  if (response.http && response.content_disposition) {
    std::string lower = *response.content_disposition;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The header wins over can_show, so a file sent as "Attachment; filename=a.csv" is saved even
    // if the view could display it.
    if (lower.starts_with("attachment")) return Policy::download;
  }
  return response.can_show ? Policy::allow : Policy::download;
}

void AppDelegate::downloadDestination(const std::string& suggested,
                                      std::function<void(std::optional<std::string>)> done) {
  if (!ports.web) {
    done(std::nullopt);
    return;
  }
  ports.web->save_panel(downloadsDir().string(), suggested,
                        [done = std::move(done)](std::optional<std::string> path) {
                          if (path && !path->empty()) {
                            std::error_code ec;
                            // Clears the chosen place for the download; an error is ignored here
                            // and done() still gets the path.
                            std::filesystem::remove_all(*path, ec);
                            done(std::move(path));
                          } else {
                            done(std::nullopt);
                          }
                        });
}

void AppDelegate::downloadEnded(bool ok) {
  // The script does nothing on a page that does not define qlmDownloaded.
  if (ports.web)
    ports.web->run_script(ok ? "window.qlmDownloaded && window.qlmDownloaded(true)"
                             : "window.qlmDownloaded && window.qlmDownloaded(false)");
}

void AppDelegate::openPanel(bool multiple, std::function<void(std::vector<std::string>)> done) {
  if (!ports.web) {
    done({});
    return;
  }
  ports.web->open_panel(multiple, std::move(done));
}

void AppDelegate::scriptMessage(const nlohmann::json& body) {
  // Checked first, because get_ref() throws when the value is no string.
  if (!body.is_string()) return;
  const auto& text = body.get_ref<const std::string&>();
  if (text == "menu") {
    buildMenu();
    if (ports.web) ports.web->popup(anlageMenu);
  } else if (text == "addBox") {
    addBox();
  }
}

}  // namespace qlm_app
