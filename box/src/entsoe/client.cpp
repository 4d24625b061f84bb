/*
 * Builds the day-ahead price query for one bidding zone, runs it over HTTP and turns the answer
 * into a price series or a German error text. The blocking request sits in fetch_blocking; the two
 * coroutines hand it to run_outside, so the thread that awaits them is not held up by the network.
 * One takes the token from the data folder, the other tries a token from the user before storing
 * it. Nothing is cached here: the token file is read anew on each call. After the token changes,
 * the plan is told to forget its spot prices.
 */
#include "entsoe/client.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/app.hpp"
#include "core/environment.hpp"
#include "core/version.hpp"
#include "qlm_core/clock.hpp"
#include "qlm_core/env.hpp"
#include "qlm_core/files.hpp"
#include "qlm_core/runtime.hpp"
#include "qlm_core/text.hpp"
#include "qlm_http/client.hpp"

namespace qlm_box::entsoe {

using boost::asio::awaitable;
using qlm_mod_energy::prices::PriceSeries;
using Series = std::expected<PriceSeries, std::string>;

namespace {

constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::chrono::milliseconds kTimeout{25'000};
constexpr std::size_t kMaxToken = 100;
constexpr std::string_view kAborted = "ENTSO-E: Abfrage abgebrochen.";

std::filesystem::path token_path() { return data_dir() / kTokenFile; }

// yyyyMMddHHmm in UTC.
std::string utc_stamp(std::int64_t ms) {
  // Rounds down, also before 1970, because plain integer division would round towards zero. For ms
  // = -1 this gives day -1 and 86,399,999 ms within the day, so 23:59 on 31 December 1969.
  const auto days = (ms >= 0 ? ms : ms - kDayMs + 1) / kDayMs;
  const auto in_day = ms - days * kDayMs;
  const std::chrono::sys_days d{std::chrono::days{days}};
  const std::chrono::year_month_day ymd{d};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02u%02u%02lld%02lld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long long>(in_day / 3'600'000), static_cast<long long>(in_day / 60'000 % 60));
  return buf;
}

// Letters, digits and "-._~" stay; every other byte as %XX.
std::string query_value(std::string_view v) {
  std::string out;
  for (const char ch : v) {
    // The cast keeps bytes from 0x80 up non-negative; std::isalnum is undefined for negative
    // values other than EOF.
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      // Holds "%", two hex digits and the closing zero; "/" (0x2F) becomes "%2F".
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Empty text passes this check, so set_token handles the blank case first.
bool looks_like_token(std::string_view t) {
  if (t.size() > kMaxToken) return false;
  for (const char ch : t) {
    const auto c = static_cast<unsigned char>(ch);
    // The test for c < 0x80 keeps the result independent of the locale, in which std::isalnum
    // might accept more bytes.
    if (!(c < 0x80 && (std::isalnum(c) || c == '-'))) return false;
  }
  return true;
}

}  // namespace

std::string base_url() {
  if (auto v = qlm_core::env_var("QLM_ENTSOE_URL"); v && !v->empty()) return *v;
  return "https://web-api.tp.entsoe.eu";
}

std::optional<std::string> token() {
  constexpr std::size_t kTokenMax = 4096;  // a token is a few dozen characters
  const auto text = qlm_core::read_file_whole(token_path(), kTokenMax);
  if (!text) return std::nullopt;
  std::string t = qlm_core::trim_unicode_space(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

std::expected<void, std::string> save(const std::string& token) {
  return qlm_core::write_file_whole(token_path(), token, qlm_core::kSecretMode);
}

std::string zone(App& app) {
  std::string z;
  std::string country;
  {
    // Both settings are copied under one lock, so they belong together, and the lock is released
    // before the zone lookup.
    auto cfg = app.config.lock();
    z = qlm_core::trim_unicode_space(cfg->energy.plan.zone);
    country = cfg->country;
  }
  if (z != "AT" && qlm_mod_energy::prices::entsoe_eic(z)) {
    // The lookup above ran on the text as configured; callers get the key in upper case.
    for (char& c : z) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return z;
  }
  return std::string(qlm_mod_energy::prices::entsoe_zone_for(country));
}

nlohmann::json state() {
  nlohmann::json zones = nlohmann::json::array();
  for (const auto& z : qlm_mod_energy::prices::ZONES) zones.push_back({std::string(z.key), std::string(z.name)});
  nlohmann::json out = nlohmann::json::object();
  out["token"] = token().has_value();
  out["zones"] = std::move(zones);
  return out;
}

Series fetch_blocking(const std::string& token, const std::string& zone, std::int64_t start, std::int64_t end) {
  const auto eic = qlm_mod_energy::prices::entsoe_eic(zone);
  // An unknown zone ends here, before any request is made.
  if (!eic) return std::unexpected("Unbekannte Gebotszone " + zone + ".");
  const std::string area = query_value(*eic);
  // The same area stands as in_Domain and out_Domain. The token is part of the URL, so the URL
  // must be kept out of logs and error texts.
  const std::string url = base_url() + "/api?securityToken=" + query_value(token) + "&documentType=A44&in_Domain=" +
                          area + "&out_Domain=" + area + "&periodStart=" + utc_stamp(start) +
                          "&periodEnd=" + utc_stamp(end);
  qlm_http::Options options;
  options.timeout = kTimeout;
  options.max_redirects = 5;
  options.user_agent = "KNX-Quillmere/" + std::string(VERSION);
  const qlm_http::Agent agent(options);
  const auto reply = agent.get(url);
  if (!reply) {
    const auto& e = reply.error();
    // Without an HTTP status there is no answer to interpret, so failures of any other kind share
    // one text.
    if (e.kind != qlm_http::Failure::status) return std::unexpected(std::string("ENTSO-E nicht erreichbar."));
    if (e.status == 401)
      return std::unexpected(std::string("ENTSO-E lehnt den Zugangsschlüssel ab (ungültig oder nicht freigeschaltet)."));
    if (e.status == 429) return std::unexpected(std::string("ENTSO-E: zu viele Anfragen, bitte später erneut."));
    // An acknowledgement document names the platform's reason.
    const std::string_view body = qlm_core::valid_utf8(e.body) ? std::string_view(e.body) : std::string_view();
    // An error body goes through the same parser as a good one, and the parser's error text is
    // passed on as the reason. If the body parses as prices despite the error status, the status
    // number is reported instead.
    auto parsed = qlm_mod_energy::prices::parse_entsoe(body);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return std::unexpected("ENTSO-E antwortet mit Status " + std::to_string(e.status) + ".");
  }
  if (!qlm_core::valid_utf8(reply->body)) return std::unexpected(std::string("ENTSO-E: Antwort unlesbar."));
  return qlm_mod_energy::prices::parse_entsoe(reply->body);
}

awaitable<Series> fetch(std::string zone, std::int64_t start, std::int64_t end) {
  auto t = token();
  if (!t) co_return std::unexpected(std::string("Für ENTSO-E fehlt der Zugangsschlüssel (Einstellungen → Tarif)."));
  // The job owns copies of all it needs, since it runs outside this coroutine.
  auto job = [t = std::move(*t), zone = std::move(zone), start, end] { return fetch_blocking(t, zone, start, end); };
  try {
    co_return co_await qlm_core::run_outside(std::move(job));
  } catch (const std::exception&) {
    co_return std::unexpected(std::string(kAborted));
  }
}

awaitable<std::expected<nlohmann::json, std::string>> set_token(App& app, TokenReq req) {
  const std::string t = qlm_core::trim_unicode_space(req.token.value_or(""));
  if (t.empty()) {
    std::error_code ignored;
    // The error code overload keeps a missing file from throwing, so removing a token twice gives
    // the same reply.
    std::filesystem::remove(token_path(), ignored);
    app.plan.lock()->forget_spot();
    co_return nlohmann::json{{"token", false}};
  }
  if (!looks_like_token(t))
    co_return std::unexpected(
        std::string("Das sieht nicht wie ein ENTSO-E-Zugangsschlüssel aus (Buchstaben, Ziffern und Bindestriche)."));
  // A zone from the request counts if the table knows it; otherwise the configured one is tested.
  const std::string z = req.zone && qlm_mod_energy::prices::entsoe_eic(*req.zone) ? *req.zone : zone(app);
  const std::int64_t day = qlm_core::now_ms() / kDayMs;
  // Three whole UTC days: yesterday, today and tomorrow. On day 20000 the range runs from the
  // start of day 19999 to the start of day 20002.
  const std::int64_t start = (day - 1) * kDayMs;
  const std::int64_t end = start + 3 * kDayMs;
  auto job = [t, z, start, end] { return fetch_blocking(t, z, start, end); };
  // Starts out as the aborted error, so an exception from the job, swallowed below, still leaves a
  // failure to report.
  Series tested = std::unexpected(std::string(kAborted));
  try {
    tested = co_await qlm_core::run_outside(std::move(job));
  } catch (const std::exception&) {
  }
  // A failed test returns before save, so a token stored earlier stays in use.
  if (!tested) co_return std::unexpected(std::move(tested.error()));
  if (auto saved = save(t); !saved) co_return std::unexpected("Zugangsschlüssel nicht gespeichert: " + saved.error());
  // Runs after the save, so prices fetched from here on use the new token. The plan is locked for
  // this statement alone and not across a co_await.
  app.plan.lock()->forget_spot();
  nlohmann::json out = nlohmann::json::object();
  out["quarters"] = tested->size();
  out["token"] = true;
  // back() needs at least one element, so an empty series gives null.
  out["until"] = tested->empty() ? nlohmann::json(nullptr) : nlohmann::json(tested->back().end);
  out["zone"] = z;
  co_return out;
}

}  // namespace qlm_box::entsoe
