/*
 * Registers the HTTP routes for the system settings and holds the checks behind them. A setter
 * first trims or checks its input and only then calls change_and_save, so rejected input leaves
 * the configuration as it was. change_and_save is the one place here that alters the
 * configuration, and it also writes it out; automatic updates are handed to the update module
 * instead. The handlers turn the outcome into a reply, and those that need the App hold a shared
 * pointer to it.
 */
#include "settings/routes.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <string_view>

#include "core/app.hpp"
#include "core/config.hpp"
#include "core/environment.hpp"
#include "discovery/discovery.hpp"
#include "http/api.hpp"
#include "qlm_core/runtime.hpp"
#include "qlm_core/text.hpp"
#include "update/update.hpp"

namespace qlm_box::settings {

namespace {

using Reply = qlm_core::awaitable<http::Response>;
using Outcome = std::expected<void, std::string>;

constexpr std::array<std::string_view, 9> kCountries = {"AT", "DE", "CH", "IT", "NL", "BE", "LU", "FR", "ES"};
// Compared exactly, so the media type has to be in lower case and followed directly by ";base64,".
constexpr std::array<std::string_view, 4> kLogoPrefixes = {"data:image/png;base64,", "data:image/jpeg;base64,",
                                                           "data:image/webp;base64,", "data:image/svg+xml;base64,"};
// Measured on the whole data URL, prefix included. Base64 spends 4 characters on 3 bytes, so this
// is about 307,200 bytes of image, the 300 kB named in the error text.
constexpr std::size_t kMaxLogoBytes = 409'600;
constexpr std::size_t kMaxName = 60;

// Characters (Unicode scalar values) of a text.
std::size_t chars(std::string_view s) { return qlm_core::utf8_decode(s).size(); }

// The common save step: the change under the configuration lock, saved before it is released;
// after a failed save the change stays in memory.
template <class F>
Outcome change_and_save(App& app, F change) {
  // Held until the function returns, so two requests cannot interleave their changes and saves.
  // `change` runs under this lock and must not take it again.
  auto cfg = app.config.lock();
  change(*cfg);
  if (auto saved = save_config(*cfg); !saved) return std::unexpected("Konfiguration nicht gespeichert: " + saved.error());
  return {};
}

// Returns the normalised code, so " de " is stored and answered as "DE". Only ASCII letters are
// raised, independent of the locale.
std::expected<std::string, std::string> set_country(App& app, std::string_view asked) {
  std::string code = qlm_core::trim_unicode_space(asked);
  for (char& c : code)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (code.size() != 2 || std::find(kCountries.begin(), kCountries.end(), code) == kCountries.end())
    return std::unexpected(std::string("Dieses Land wird noch nicht unterstützt."));
  if (auto saved = change_and_save(app, [&code](Config& c) { c.country = code; }); !saved)
    return std::unexpected(saved.error());
  // Reached only after a successful save, and by then change_and_save has released the
  // configuration lock.
  app.decide("system", "Land der Anlage: " + code, "In der Oberfläche eingestellt");
  return code;
}

// A control character (C0, DEL, C1).
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The limit counts characters, not bytes: 60 times "ä" takes 120 bytes in UTF-8 and still passes.
Outcome set_name(App& app, std::string_view asked) {
  std::string name = qlm_core::trim_unicode_space(asked);
  const auto decoded = qlm_core::utf8_decode(name);
  if (decoded.size() > kMaxName) return std::unexpected(std::string("Der Name darf höchstens 60 Zeichen haben."));
  // The name goes into the discovery answer and the mDNS record, which are read by other programs.
  if (std::any_of(decoded.begin(), decoded.end(), is_control))
    return std::unexpected(std::string("Der Name darf keine Steuerzeichen enthalten."));
  return change_and_save(app, [&name](Config& c) {
    // A blank name is valid input and removes the stored one.
    if (name.empty()) c.name.reset();
    else c.name = name;
  });
}

Outcome set_embed(App& app, EmbedCfg embed) {
  // 0 stands for a size left empty. Width and height are checked separately, so one may be set
  // without the other.
  const auto size_ok = [](std::uint32_t v) { return v == 0 || (v >= 80 && v <= 4000); };
  if (!size_ok(embed.w) || !size_ok(embed.h)) return std::unexpected(std::string("Größe: 80 bis 4000 Pixel (oder leer)."));
  if (!embed.theme.empty() && embed.theme != "auto" && embed.theme != "dark" && embed.theme != "light")
    return std::unexpected(std::string("Darstellung: automatisch, hell oder dunkel."));
  return change_and_save(app, [&embed](Config& c) { c.embed = std::move(embed); });
}

// The record replaces the stored one as a whole, so a field left empty in the request clears what
// was there. It is taken by value because the texts are tidied in place before being moved into
// the configuration.
Outcome set_branding(App& app, Branding b) {
  // The pointer to member lets one loop trim and measure all five texts. The first text over its
  // limit, in table order, supplies the error message.
  struct Limit {
    std::string Branding::*field;
    const char* label;
    std::size_t max;
  };
  static constexpr Limit kLimits[] = {{&Branding::company, "Firma", 80},
                                      {&Branding::contact, "Ansprechpartner", 80},
                                      {&Branding::phone, "Telefon", 40},
                                      {&Branding::email, "E-Mail", 120},
                                      {&Branding::web, "Webseite", 200}};
  for (const auto& l : kLimits) {
    // A reference into b, so the trimmed text is what gets stored.
    std::string& text = b.*l.field;
    text = qlm_core::trim_unicode_space(text);
    if (chars(text) > l.max)
      return std::unexpected(std::string(l.label) + ": höchstens " + std::to_string(l.max) + " Zeichen.");
  }
  // Done after the length check, so the added 8 characters do not count towards the 200. An empty
  // address stays empty.
  if (!b.web.empty() && !b.web.starts_with("http")) b.web = "https://" + b.web;
  // An empty logo skips both checks and removes the stored one. The type is checked before the
  // size.
  if (!b.logo.empty()) {
    const bool known = std::any_of(kLogoPrefixes.begin(), kLogoPrefixes.end(),
                                   [&b](std::string_view p) { return b.logo.starts_with(p); });
    if (!known) return std::unexpected(std::string("Logo: bitte PNG, JPEG, WebP oder SVG."));
    if (b.logo.size() > kMaxLogoBytes) return std::unexpected(std::string("Logo ist zu groß (höchstens etwa 300 kB)."));
  }
  return change_and_save(app, [&b](Config& c) { c.branding = std::move(b); });
}

}  // namespace

void add_routes(http::Router& router, const std::shared_ptr<App>& app) {
  // The request type is shared with the name route, so the country code arrives in the field
  // "name".
  router.add("POST", "/api/country", json_handler<NameReq>([app](NameReq in, http::Request) -> Reply {
               auto code = set_country(*app, in.name);
               if (!code) co_return api_error(400, code.error());
               // On success the body is the normalised code as a JSON string, not an object.
               co_return to_api(std::expected<nlohmann::json, std::string>(*code));
             }),
             http::Body::json);
  router.add("POST", "/api/name", json_handler<NameReq>([app](NameReq in, http::Request) -> Reply {
               auto saved = set_name(*app, in.name);
               // Announced only once the name is stored. An exception from the announcement is
               // dropped, so the reply still reports the result of the save.
               if (saved) {
                 // The configuration lock is released: the new name goes out on the network.
                 try {
                   // The job carries its own copy of the shared pointer and is handed to
                   // run_blocking instead of being called directly in the coroutine.
                   auto job = [app] { discovery::announce(*app, port()); };
                   co_await qlm_core::run_blocking(job);
                 } catch (const std::exception&) {
                 }
               }
               co_return to_api(std::move(saved));
             }),
             http::Body::json);
  router.add("POST", "/api/updates", json_handler<AllowReq>([app](AllowReq in, http::Request) -> Reply {
               co_return to_api(change_and_save(*app, [&in](Config& c) { c.check_updates = in.allow; }));
             }),
             http::Body::json);
  router.add("GET", "/api/update", [app](http::Request) -> Reply { co_return json_reply(update::state(*app)); });
  router.add("POST", "/api/update/auto", json_handler<AllowReq>([app](AllowReq in, http::Request) -> Reply {
               co_return to_api(update::set_auto(*app, in.allow));
             }),
             http::Body::json);
  router.add("GET", "/api/embed", [app](http::Request) -> Reply {
    // Copies the settings while the temporary lock exists; it ends with this statement, so the
    // JSON is written without holding up other users of the configuration.
    const EmbedCfg embed = app->config.lock()->embed;
    co_return http::Response::json(200, qlm_core::json::write(embed));
  });
  router.add("PUT", "/api/embed", json_handler<EmbedCfg>([app](EmbedCfg in, http::Request) -> Reply {
               auto saved = set_embed(*app, std::move(in));
               if (!saved) co_return api_error(400, saved.error());
               co_return to_api(std::expected<nlohmann::json, std::string>(nlohmann::json{{"ok", true}}));
             }),
             http::Body::json);
  router.add("GET", "/api/branding", [app](http::Request) -> Reply {
    // Copied out under a short lock as for the embedded view, which matters more here because the
    // logo can be large.
    const Branding branding = app->config.lock()->branding;
    co_return http::Response::json(200, qlm_core::json::write(branding));
  });
  router.add("PUT", "/api/branding", json_handler<Branding>([app](Branding in, http::Request) -> Reply {
               co_return to_api(set_branding(*app, std::move(in)));
             }),
             http::Body::json);
  // Well above the logo limit on purpose of the error text: a logo of 500,000 bytes still fits the
  // body, so set_branding can turn it down with its own message.
  router.set_limit("/api/branding", BRANDING_BODY_LIMIT);
}

}  // namespace qlm_box::settings
