/*
 * Turns an owner's account into one car reading by walking through a portal's web login and its
 * data interface with a single HTTP agent. Control runs from fetch() through Walk::run() and
 * login() to packages(), and each step needs what the one before it left: the login forms fill the
 * agent's cookie store, the access token is read from there, and the token opens the data request,
 * the delivery list and the downloads. Failures travel back as German texts in the unexpected side
 * of the result, while an empty optional means that nothing newer was usable.
 */
#include "vehicle/portal.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <stdexcept>

#include "auth/crypto.hpp"
#include "qlm_core/json.hpp"
#include "qlm_core/clock.hpp"
#include "qlm_core/env.hpp"
#include "qlm_core/rfc3339.hpp"
#include "qlm_core/text.hpp"
#include "vehicle/package.hpp"

namespace qlm_box::vehicle {
namespace {

constexpr const char* kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 "
    "Safari/605.1.15";
constexpr int kMaxRedirects = 15;
// Bounds the forms posted in one login. A page for the e-mail and one for the password take two,
// which leaves two for steps in between.
constexpr int kMaxSubmissions = 4;
// Bounds the deliveries tried in one fetch, unusable ones included: of eight listed, the three
// oldest are not looked at.
constexpr std::size_t kMaxPages = 5;
constexpr std::size_t kPageLimit = 10 * 1024 * 1024;
constexpr std::size_t kJsonLimit = 10 * 1024 * 1024;

constexpr const char* kConfirm =
    "Anmeldung im Portal prüfen: Das Portal verlangt eine zusätzliche Bestätigung (z. B. neue Nutzungsbedingungen "
    "oder ein Code per E-Mail). Einmal im Browser beim Hersteller anmelden und bestätigen.";
constexpr const char* kNoForm = "Anmeldung im Portal prüfen: Anmeldeformular nicht erkannt.";
constexpr const char* kNoAccess =
    "Anmeldung im Portal prüfen: kein Zugriff erhalten (Kennwort, Einwilligung oder Datenanforderung im Portal).";

std::string env_or(const char* name, const char* fallback) {
  // A variable that is set but empty counts as not set, so it cannot blank out a build default.
  if (auto v = qlm_core::env_var(name); v && !v->empty()) return *v;
  return fallback;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Position of `needle` in `hay` from `from` on, ASCII case ignored.
std::size_t find_nocase(std::string_view hay, std::string_view needle, std::size_t from) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    bool same = true;
    for (std::size_t k = 0; k < needle.size() && same; ++k) same = ascii_lower(hay[i + k]) == ascii_lower(needle[k]);
    if (same) return i;
  }
  return std::string_view::npos;
}

// The value of attribute `name` in a tag: behind the first `name="`, up to the next quote.
std::optional<std::string> attribute(std::string_view tag, std::string_view name) {
  const std::string key = std::string(name) + "=\"";
  const std::size_t at = tag.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t from = at + key.size();
  const std::size_t to = tag.find('"', from);
  if (to == std::string_view::npos) return std::nullopt;
  std::string value(tag.substr(from, to - from));
  // The search goes on behind the "&" just written, so nothing is decoded twice: "&amp;amp;"
  // becomes "&amp;" and stays so.
  for (std::size_t p = 0; (p = value.find("&amp;", p)) != std::string::npos; ++p) value.replace(p, 5, "&");
  return value;
}

// The page's text without script blocks, lower-cased, holds a marker of a confirmation step.
bool asks_for_confirmation(std::string_view page) {
  // Script blocks are left out because their code may hold words such as "consent" on a page that
  // asks the user for nothing.
  std::string visible;
  std::size_t from = 0;
  for (;;) {
    const std::size_t open = find_nocase(page, "<script", from);
    if (open == std::string_view::npos) {
      visible.append(page.substr(from));
      break;
    }
    visible.append(page.substr(from, open - from));
    const std::size_t close = find_nocase(page, "</script>", open);
    // A script block without an end swallows the rest of the page; only the text before it is
    // searched.
    if (close == std::string_view::npos) break;
    from = close + 9;
  }
  const std::string lower = qlm_core::to_lower(visible);
  static constexpr std::string_view kMarkers[] = {
      "verification code", "one-time", "bestätigungscode", "einmalcode", "captcha",
      "terms and conditions", "nutzungsbedingungen", "zustimmen", "consent"};
  return std::any_of(std::begin(kMarkers), std::end(kMarkers),
                     [&](std::string_view m) { return lower.find(m) != std::string::npos; });
}

// Invalid UTF-8 of a page as U+FFFD.
std::string as_text(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char32_t c : qlm_core::utf8_decode(bytes)) qlm_core::utf8_append(out, c);
  return out;
}

// A JSON body, or the reader's complaint.
std::expected<nlohmann::json, std::string> json_body(const std::string& body) {
  auto doc = qlm_core::json::parse(body);
  if (!doc) return std::unexpected("Failed to read JSON: " + doc.error().text());
  return std::move(*doc);
}

// The agent speaks https only, also on redirects, so neither the password nor the token can
// travel in clear.
bool is_https(std::string_view url) {
  return url.size() > 8 && std::equal(url.begin(), url.begin() + 8, "https://", [](char a, char b) {
           return ascii_lower(a) == b;
         });
}

// Builds the error for an address refused before any request goes out, in the form of a transport
// failure, so that short_err() words it as "Unknown Scheme".
qlm_http::Error unknown_scheme() {
  qlm_http::Error e;
  e.kind = qlm_http::Failure::unknown_scheme;
  e.curl_code = CURLE_UNSUPPORTED_PROTOCOL;
  e.detail = "nur https";
  return e;
}

// One entry of the delivery list. A `created` of 0 stands for a missing or unreadable time; it
// sorts behind every later time and is handed to normalize() as none.
struct Delivery {
  std::string name;
  std::int64_t created = 0;
};

// One login and the fetch that follows it. The agent lives as long as the walk because its cookies
// join the steps. The settings are held by reference and must outlive the object.
class Walk {
 public:
  Walk(const PortalSettings& s, Brand brand, std::string vin)
      : settings_(s), portal_(s.portal_base(brand)), vin_(std::move(vin)), agent_(agent_options(s)) {}

  FetchResult run(const std::string& account, const std::string& password, const std::optional<Reading>& last,
                  Brand brand) {
    // Both addresses are checked before the first request, and token() relies on this check when
    // it cuts the scheme off the portal address.
    if (!is_https(settings_.identity_base) || !is_https(portal_))
      return std::unexpected("Anmeldeseite nicht erreichbar (" + short_err(unknown_scheme()) + ")");
    // Values are encoded one by one because they hold characters with a meaning in a query: the
    // "://" of the redirect address, the "@" of the client id, the blanks of the scope.
    const std::string authorize = settings_.identity_base + "/oidc/v1/authorize?response_type=code&client_id=" +
                                  enc(qlm_core::trim_unicode_space(settings_.client_id(brand))) +
                                  "&redirect_uri=" + enc(portal_ + "/login") + "&scope=" + enc("openid cars profile") +
                                  "&state=" + random_hex(16) + "&nonce=" + random_hex(16);
    auto page = agent_.send(page_request(authorize));
    if (!page) return std::unexpected("Anmeldeseite nicht erreichbar (" + short_err(page.error()) + ")");

    auto token = login(*page, account, password);
    if (!token) return std::unexpected(token.error());
    return packages(*token, last);
  }

 private:
  static qlm_http::Options agent_options(const PortalSettings& s) {
    qlm_http::Options o;
    o.timeout = s.timeout;
    o.max_redirects = kMaxRedirects;
    o.user_agent = kUserAgent;
    o.ca_file = s.ca_file;
    // Without the cookie store the login could not end: token() finds the access token nowhere
    // else.
    o.cookies = true;
    o.protocols = "https";
    o.max_body = kJsonLimit;
    return o;
  }

  static qlm_http::Request page_request(std::string url) {
    qlm_http::Request r;
    r.url = std::move(url);
    r.max_body = kPageLimit;
    r.cut_body = true;  // a longer page is read only so far
    return r;
  }

  std::optional<std::string> token() const {
    return agent_.cookie(url_origin(portal_).substr(8), "/", "access_token");
  }

  // Posts form after form until the access token shows up as a cookie. With separate e-mail and
  // password pages, pass 0 posts the first, pass 1 the second, and pass 2 finds the token and
  // returns.
  std::expected<std::string, std::string> login(qlm_http::Response page, const std::string& account,
                                                const std::string& password) {
    for (int pass = 0; pass < kMaxSubmissions; ++pass) {
      // Looked at before the form, since the page reached after a finished login need not hold one
      // and would otherwise be reported as an unknown form.
      if (auto t = token()) return std::move(*t);
      const std::string text = as_text(page.body);
      const auto form = parse_form(text, page.url);
      const auto named = [&](std::string_view n) {
        return form && std::any_of(form->fields.begin(), form->fields.end(), [&](const auto& f) { return f.first == n; });
      };
      // named() is false for every name when the page has no form, so behind this line `form`
      // holds a value and may be dereferenced.
      if (!named("email") && !named("username") && !named("password"))
        return std::unexpected(asks_for_confirmation(text) ? kConfirm : kNoForm);

      // Starts from all fields of the form, so hidden values set by the server go back unchanged;
      // only the account and password fields are overwritten.
      qlm_http::Fields fields = form->fields;
      for (auto& [name, value] : fields) {
        if (name == "email" || name == "username") value = account;
        else if (name == "password") value = password;
      }
      // The target comes from the page, not from the settings, so its scheme is checked again
      // before the password is posted there.
      qlm_http::Result next = is_https(form->target) ? post(form->target, fields)
                                                     : std::unexpected(unknown_scheme());
      if (!next) {
        const auto& e = next.error();
        if (e.kind == qlm_http::Failure::status && (e.status == 401 || e.status == 403))
          return std::unexpected("Anmeldung abgelehnt: E-Mail oder Kennwort prüfen.");
        return std::unexpected("Anmeldung fehlgeschlagen (" + short_err(e) + ")");
      }
      page = std::move(*next);
    }
    // The last post of the loop may have brought the token, and no further pass has looked for it.
    if (auto t = token()) return std::move(*t);
    return std::unexpected(kNoAccess);
  }

  qlm_http::Result post(const std::string& target, const qlm_http::Fields& fields) const {
    qlm_http::Request r = page_request(target);
    r.method = qlm_http::Method::post;
    r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    r.body = qlm_http::form_body(fields);
    return agent_.send(r);
  }

  FetchResult packages(const std::string& token, const std::optional<Reading>& last) {
    const std::string base = portal_ + "/proxy_api/euda-apim/";
    auto request = agent_.send(api(token, base + "datarequest/vehicles/" + vin_ + "/metadata/partial"));
    if (!request) {
      const auto& e = request.error();
      // Two answers get texts of their own because they tell the user what is going on: 429 asks
      // for fewer requests, 404 means no active data request. The rest falls under the general
      // text.
      if (e.kind == qlm_http::Failure::status && e.status == 429)
        return std::unexpected("Portal bittet um Pause (zu viele Abfragen).");
      if (e.kind == qlm_http::Failure::status && e.status == 404)
        return std::unexpected("Keine aktive Datenanforderung für dieses Fahrzeug im Portal.");
      return std::unexpected("Datenanforderung nicht lesbar (" + short_err(e) + ")");
    }
    auto meta = json_body(request->body);
    if (!meta) return std::unexpected(meta.error());
    // Only an object is searched; any other JSON value takes end(). The check below tests in this
    // order so that `id` is dereferenced only when it points at a member.
    const auto id = meta->is_object() ? meta->find("Identifier") : meta->end();
    if (!meta->is_object() || id == meta->end() || !id->is_string())
      return std::unexpected("Datenanforderung ohne Kennung.");
    const std::string identifier = id->get<std::string>();

    const std::string delivery = base + "datadelivery/vehicles/" + vin_ + "/" + identifier;
    auto list = agent_.send(api(token, delivery + "/list"));
    if (!list) return std::unexpected("Lieferungen nicht lesbar (" + short_err(list.error()) + ")");
    auto doc = json_body(list->body);
    if (!doc) return std::unexpected(doc.error());
    std::vector<Delivery> entries;
    // A body that is valid JSON but no array leaves the list empty, which ends as nothing new and
    // not as a failure.
    if (doc->is_array()) {
      for (const auto& e : *doc) {
        if (!e.is_object()) continue;
        const auto name = e.find("name");
        if (name == e.end() || !name->is_string()) continue;
        Delivery d{name->get<std::string>(), 0};
        // Dropped before the loop below counts, so an announced empty delivery does not use up one
        // of the kMaxPages tries.
        if (d.name.ends_with("_no_content_found.zip")) continue;
        if (const auto c = e.find("createdOn"); c != e.end() && c->is_string())
          d.created = qlm_core::parse_rfc3339_ms(c->get_ref<const std::string&>()).value_or(0);
        entries.push_back(std::move(d));
      }
    }
    // Newest first. Being stable, the sort keeps the portal's order among equal times, also among
    // entries whose time is 0.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Delivery& a, const Delivery& b) { return a.created > b.created; });

    for (std::size_t i = 0; i < entries.size() && i < kMaxPages; ++i) {
      const Delivery& d = entries[i];
      // Everything from here on is no newer than the stored reading. With C, B, A listed and B
      // stored, a C without state of charge is passed over, then B ends the search with nothing
      // new.
      if (last && last->package == d.name) return std::nullopt;
      qlm_http::Request get = api(token, delivery + "/download?name=" + enc(d.name));
      get.headers.emplace_back("filename", d.name);
      get.headers.emplace_back("Referer", portal_ + "/de/de/user/details.html?vin=" + vin_);
      get.max_body = kMaxPackageEntry;  // the ZIP itself is capped like the entry within it
      auto pkg = agent_.send(get);
      if (!pkg) {
        // An oversized package counts as unusable and the next older one is tried. Any other
        // download failure ends the fetch.
        if (pkg.error().kind == qlm_http::Failure::too_large) continue;  // passed over
        return std::unexpected("Paket nicht ladbar (" + short_err(pkg.error()) + ")");
      }
      const std::string& bytes = pkg->body;
      // ZIP data starts with "PK"; any other body is passed over before it reaches the decoder.
      if (bytes.size() < 2 || !bytes.starts_with("PK")) continue;
      auto json = read_zip_json(bytes);
      if (!json) continue;
      auto reading = normalize(*json, d.created > 0 ? std::optional(d.created) : std::nullopt, qlm_core::now_ms());
      // A reading without a state of charge is not worth returning, so an older package that has
      // one is preferred.
      if (!reading || !reading->soc) continue;
      // Once stored, this name lets the next fetch stop at the same package instead of loading it
      // again.
      reading->package = d.name;
      return reading;
    }
    return std::nullopt;
  }

  const PortalSettings& settings_;
  std::string portal_;
  std::string vin_;
  qlm_http::Agent agent_;
};

}  // namespace

// Reads the environment on each call, and the fetch() without settings calls it for every fetch.
PortalSettings portal_settings() {
  PortalSettings s;
  s.identity_base = env_or("QLM_CAR_IDENTITY_BASE", QLM_CAR_IDENTITY_BASE);
  s.portal_base_cupra = env_or("QLM_CAR_PORTAL_CUPRA", QLM_CAR_PORTAL_CUPRA);
  s.portal_base_audi = env_or("QLM_CAR_PORTAL_AUDI", QLM_CAR_PORTAL_AUDI);
  s.client_id_cupra = env_or("QLM_CAR_CLIENT_CUPRA", QLM_CAR_CLIENT_CUPRA);
  s.client_id_audi = env_or("QLM_CAR_CLIENT_AUDI", QLM_CAR_CLIENT_AUDI);
  s.ca_file = qlm_http::default_ca_file();
  return s;
}

FetchResult fetch(const VehicleConfig& car, const std::string& password, const std::optional<Reading>& last) {
  return fetch(car, password, last, portal_settings());
}

FetchResult fetch(const VehicleConfig& car, const std::string& password, const std::optional<Reading>& last,
                  const PortalSettings& settings) {
  if (!car.brand) return std::unexpected("Marke fehlt.");
  std::string vin = qlm_core::trim_unicode_space(car.vin);
  for (char& c : vin)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // Counted after trimming, so blanks around the number do no harm; 16 or 18 characters are
  // refused before any request.
  if (vin.size() != 17) return std::unexpected("Fahrgestellnummer (17 Zeichen) fehlt.");
  try {
    Walk walk(settings, *car.brand, std::move(vin));
    return walk.run(qlm_core::trim_unicode_space(car.account), password, last, *car.brand);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Takes the first form only and matches tags in lower case. A form without an end tag reaches to
// the end of the page, which also covers a page cut at kPageLimit.
std::optional<LoginForm> parse_form(std::string_view page, std::string_view page_url) {
  const std::size_t begin = page.find("<form");
  if (begin == std::string_view::npos) return std::nullopt;
  const std::size_t close = page.find("</form>", begin);
  const std::string_view form = page.substr(begin, close == std::string_view::npos ? std::string_view::npos : close - begin);
  const std::size_t open_end = form.find('>');
  const std::string_view open_tag = form.substr(0, open_end);

  LoginForm out;
  // A form without an action posts back to the address of its own page.
  const std::string raw = attribute(open_tag, "action").value_or(std::string(page_url));
  if (raw.starts_with("http")) {
    out.target = raw;
  } else if (raw.starts_with("/")) {
    out.target = url_origin(page_url) + raw;
  } else {
    // Beside the page: its address cut before the last "/" of its path. The slashes of "://"
    // are no path: an address without a path takes its origin.
    const std::string origin = url_origin(page_url);
    // With the page at "/signin/step1" and the action "next", the target path is "/signin/next".
    // For an address without a path the last slash is that of "://", which lies within the origin,
    // so the origin is used.
    const std::size_t slash = page_url.rfind('/');
    out.target = (slash == std::string_view::npos || slash < origin.size() ? origin
                                                                            : std::string(page_url.substr(0, slash))) +
                 "/" + raw;
  }

  std::size_t at = 0;
  while ((at = form.find("<input", at)) != std::string_view::npos) {
    const std::size_t end = form.find('>', at);
    const std::string_view tag = form.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // An input without a name is left out; one without a value is kept with an empty text, so
    // login() can still fill it in.
    if (auto name = attribute(tag, "name")) out.fields.emplace_back(std::move(*name), attribute(tag, "value").value_or(""));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return out;
}

qlm_http::Request api(std::string_view token, std::string url) {
  qlm_http::Request r;
  r.url = std::move(url);
  r.headers = {{"Authorization", "Bearer " + std::string(token)},
               {"Accept", "application/json"},
               {"traceId", random_hex(16)},
               {"type", "partial"}};
  return r;
}

std::string random_hex(std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string bytes;
  try {
    bytes = auth::random(n);
  } catch (const std::exception&) {
    // No randomness from the system: the request goes without (the trace id and state carry no
    // secret); a car id made from it is checked against the stored ones by its caller.
    bytes.assign(n, '\0');
  }
  std::string out;
  out.reserve(2 * n);
  // The bytes are read as unsigned, since a negative char would give a negative index into the
  // digits. 0xA7 becomes "a7".
  for (const unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// A pair with an empty name encodes as "=value"; dropping the first character leaves the value
// alone: "a b" gives "=a%20b", then "a%20b".
std::string enc(std::string_view text) { return qlm_http::form_body({{"", std::string(text)}}).substr(1); }

std::string url_origin(std::string_view url) {
  const std::size_t scheme = url.find("://");
  // The search starts behind "://", whose own slashes would otherwise end the origin too early.
  // With no further slash the whole address is returned.
  const std::size_t slash = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  return std::string(url.substr(0, slash));
}

std::string short_err(const qlm_http::Error& error) {
  // An HTTP status is told by its number. All other kinds go by the libcurl code, and one not
  // listed below reads "Network Error".
  if (error.kind == qlm_http::Failure::status) return "HTTP " + std::to_string(error.status);
  // libcurl's codes as the short texts of the transport failures.
  switch (static_cast<CURLcode>(error.curl_code)) {
    case CURLE_URL_MALFORMAT:
      return "Bad URL";
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "Unknown Scheme";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "Dns Failed";
    case CURLE_COULDNT_CONNECT:
    case CURLE_PEER_FAILED_VERIFICATION:  // a certificate that does not verify
      return "Connection Failed";
    case CURLE_TOO_MANY_REDIRECTS:
      return "Too Many Redirects";
    case CURLE_WEIRD_SERVER_REPLY:
      return "Bad Status";
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return "Bad Header";
    default:  // time-out, a broken TLS stream, a write or read error ...
      return "Network Error";
  }
}

}  // namespace qlm_box::vehicle
