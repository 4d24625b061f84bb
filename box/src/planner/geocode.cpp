/*
 * Turns a typed place or address into a JSON list of places. The name path splits the query into
 * text and postcode and uses the postcode afterwards to move the results listing it to the front.
 * The address path sends the whole query with a country code and falls back to the name path when
 * it yields no usable place. Unusable results are dropped one by one, so a partly odd answer still
 * gives a list. An error text comes out only when the name search fails; a failed address request
 * just leads to the fallback.
 */
#include "planner/geocode.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <vector>

#include "planner/outside.hpp"
#include "qlm_core/json.hpp"
#include "qlm_core/text.hpp"

namespace qlm_box::planner {

using boost::asio::awaitable;
using nlohmann::json;
using Places = std::expected<json, std::string>;

namespace {

// Counts code points, not bytes: "Ö" counts as 1 towards the minimum query lengths although it
// takes 2 bytes in UTF-8.
std::size_t chars(const std::string& s) { return qlm_core::utf8_decode(s).size(); }

// Splits at Unicode white space; a run of it, or space at either end, gives no empty word.
std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (const char32_t c : qlm_core::utf8_decode(s)) {
    if (qlm_core::is_white_space(c)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // gathered.
      cur.clear();
    } else {
      qlm_core::utf8_append(cur, c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// The length check also keeps out the empty word, for which all_of alone would hold. "1010"
// passes; "A-1010" and "101" do not.
bool is_postcode(const std::string& w) {
  return w.size() >= 4 && std::ranges::all_of(w, [](char c) { return c >= '0' && c <= '9'; });
}

// An absent key and a value that is not a string both give the empty text, so callers handle the
// two alike.
std::string text_of(const json& obj, const char* key) {
  if (!obj.is_object()) return "";
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// The two texts joined by `sep`, an empty one left out.
std::string joined(const std::string& a, const std::string& b, const char* sep) {
  if (a.empty() || b.empty()) return a + b;
  return a + sep + b;
}

// A decimal number written as text ("48.2082"); none for anything else.
std::optional<double> decimal(const json& v) {
  if (!v.is_string()) return std::nullopt;
  const auto& s = v.get_ref<const std::string&>();
  if (s.empty() || s.front() == '+') return std::nullopt;
  double out = 0;
  // from_chars ignores the locale, so the point stays the decimal separator. The fixed format
  // stops at an exponent, and the end check then refuses "4.8e1" just as it does "48.2N".
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::fixed);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return out;
}

// Runs one GET and parses the body as JSON. `transport_failed` is set when the fetch fails, which
// includes an error status; a body that is not JSON leaves it untouched, so the caller must start
// it at false and keep it alive until the call is done.
awaitable<std::expected<json, std::string>> ask(std::string url, std::string agent, bool* transport_failed) {
  Get get;
  get.url = std::move(url);
  get.timeout = std::chrono::seconds(8);
  get.user_agent = std::move(agent);
  auto reply = co_await fetch(std::move(get));
  if (!reply) {
    *transport_failed = true;
    co_return std::unexpected(std::move(reply.error()));
  }
  auto doc = qlm_core::json::parse(reply->body);
  if (!doc) co_return std::unexpected(doc.error().to_string());
  co_return std::move(*doc);
}

// A result of the name search as a place, and whether it lists the postcode; none for a
// result without a name or coordinates.
std::optional<std::pair<bool, json>> name_place(const json& r, const std::string& postcode) {
  if (!r.is_object()) return std::nullopt;
  const auto n = r.find("name");
  const auto la = r.find("latitude");
  const auto lo = r.find("longitude");
  // The types are checked before get, which throws on a value of the wrong type.
  if (n == r.end() || !n->is_string() || la == r.end() || !la->is_number() || lo == r.end() || !lo->is_number())
    return std::nullopt;
  bool matching = false;
  std::string first;
  if (const auto pcs = r.find("postcodes"); pcs != r.end() && pcs->is_array() && !pcs->empty()) {
    if (pcs->front().is_string()) first = pcs->front().get<std::string>();
    for (const auto& pc : *pcs)
      if (!postcode.empty() && pc.is_string() && pc.get<std::string>() == postcode) matching = true;
  }
  json place = json::object();
  place["name"] = n->get<std::string>();
  // Asked for "1030", a place listing "1010" and "1030" shows "1030"; without a match it shows the
  // first one listed, "1010".
  place["postcode"] = matching ? postcode : first;
  place["detail"] = joined(text_of(r, "admin1"), text_of(r, "country"), ", ");
  place["country"] = text_of(r, "country");
  place["country_code"] = text_of(r, "country_code");
  place["lat"] = qlm_core::json::number(la->get<double>());
  place["lon"] = qlm_core::json::number(lo->get<double>());
  return std::pair{matching, std::move(place)};
}

// The places of the name search's answer, those listing the postcode first.
json name_places(const json& doc, const std::string& postcode) {
  std::vector<std::pair<bool, json>> found;
  if (doc.is_object()) {
    if (const auto results = doc.find("results"); results != doc.end() && results->is_array())
      for (const auto& r : *results)
        if (auto p = name_place(r, postcode)) found.push_back(std::move(*p));
  }
  // Stable, so the service's own order stays within the matching and the other places. Without a
  // postcode nothing matches and the order is unchanged.
  std::ranges::stable_sort(found, [](const auto& a, const auto& b) { return a.first && !b.first; });
  json out = json::array();
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

// A result of the address search as a place; none without coordinates as decimal texts.
std::optional<json> address_place(const json& r) {
  if (!r.is_object()) return std::nullopt;
  // `r` is const, and operator[] on a const JSON object must not be given an absent key, hence
  // contains first.
  const auto la = r.contains("lat") ? decimal(r["lat"]) : std::nullopt;
  const auto lo = r.contains("lon") ? decimal(r["lon"]) : std::nullopt;
  if (!la || !lo) return std::nullopt;
  const json addr = r.contains("address") && r["address"].is_object() ? r["address"] : json::object();
  std::string place;
  // The first key with a text wins: a result with both a town and a municipality takes the town.
  for (const char* k : {"city", "town", "village", "municipality"}) {
    place = text_of(addr, k);
    if (!place.empty()) break;
  }
  const std::string street = joined(text_of(addr, "road"), text_of(addr, "house_number"), " ");
  json out = json::object();
  out["name"] = !street.empty() ? street + ", " + place : !place.empty() ? place : text_of(r, "name");
  out["postcode"] = text_of(addr, "postcode");
  out["detail"] = joined(text_of(addr, "suburb"), text_of(addr, "state"), ", ");
  // No country_code is written here: the request already limits the country, and in_country is not
  // applied to these places.
  out["country"] = text_of(addr, "country");
  out["lat"] = qlm_core::json::number(*la);
  out["lon"] = qlm_core::json::number(*lo);
  return out;
}

// Changes A to Z only, whatever the locale; the bytes of UTF-8 sequences pass unchanged.
std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The places whose country code is `country` in any case, or that name no country.
json in_country(json places, const std::string& country) {
  json kept = json::array();
  for (auto& p : places) {
    const std::string c = ascii_lower(text_of(p, "country_code"));
    // An empty `country` switches the filter off. `c` is a copy, so moving the place away does not
    // disturb it.
    if (c.empty() || country.empty() || c == ascii_lower(country)) kept.push_back(std::move(p));
  }
  return kept;
}

// The postcode can only reorder the 8 results asked for here; it does not widen the search.
std::string name_url(const std::string& name) {
  return service_url("QLM_GEOCODING_URL", "https://geocoding-api.open-meteo.com") + "/v1/search?" +
         qlm_http::form_body({{"name", name}, {"count", "8"}, {"language", "de"}, {"format", "json"}});
}

// addressdetails makes Nominatim return the address object that address_place reads; without it
// street, postcode and country would stay empty.
std::string address_url(const std::string& q, const std::string& country) {
  return service_url("QLM_NOMINATIM_URL", "https://nominatim.openstreetmap.org") + "/search?" +
         qlm_http::form_body({{"q", q},
                              {"format", "jsonv2"},
                              {"addressdetails", "1"},
                              {"limit", "8"},
                              {"countrycodes", ascii_lower(country)},
                              {"accept-language", "de"}});
}

// Nominatim's usage policy asks for a User-Agent that identifies the application, so this one adds
// a contact page to the usual agent.
std::string address_agent() {
  return box_agent() + " (+" + service_url("QLM_CONTACT_URL", "https://www.quillmere.example/kontakt") + ")";
}

// The search text and postcode of a trimmed query: the postcode is the first word of at least
// 4 ASCII digits; the text the other words, or the whole query when they are too short.
std::pair<std::string, std::string> split_query(const std::string& q) {
  const auto ws = words(q);
  std::string postcode;
  for (const auto& w : ws) {
    if (is_postcode(w)) {
      postcode = w;
      break;
    }
  }
  std::vector<std::string> rest;
  // Every repeat of the postcode goes too, while a different number stays in the text: "1010 Wien
  // 1010" gives "Wien" and "1010".
  for (const auto& w : ws)
    if (w != postcode) rest.push_back(w);
  std::string name = qlm_core::join(rest, " ");
  // A query of just "1010" leaves no text, so the whole query is searched, and the postcode still
  // sorts the results.
  if (chars(name) < 2) name = q;
  return {name, postcode};
}

}  // namespace

// The query is taken by value so that it lives in the coroutine's frame across the wait.
awaitable<Places> geocode(std::string query) {
  const std::string q = qlm_core::trim_unicode_space(query);
  if (chars(q) < 2) co_return json::array();
  const auto [name, postcode] = split_query(q);
  bool transport = false;
  const auto doc = co_await ask(name_url(name), "knx-quillmere", &transport);
  if (!doc) {
    // A failed request and a body that is not JSON get different texts. Valid JSON without a
    // results array is no error but gives an empty list.
    if (transport) co_return std::unexpected("Ortssuche nicht erreichbar: " + doc.error());
    co_return std::unexpected("Ortssuche: unerwartete Antwort (" + doc.error() + ")");
  }
  co_return name_places(*doc, postcode);
}

awaitable<Places> geocode_in(std::string query, std::string country) {
  const std::string q = qlm_core::trim_unicode_space(query);
  if (chars(q) < 3) co_return json::array();
  bool transport = false;
  const auto doc = co_await ask(address_url(q, country), address_agent(), &transport);
  json places = json::array();
  if (doc && doc->is_array())
    for (const auto& r : *doc)
      if (auto p = address_place(r)) places.push_back(std::move(*p));
  // An address answer whose results were all dropped for lack of coordinates counts as a miss,
  // like an empty one or a failed request.
  if (doc && !places.empty()) co_return places;
  auto fallback = co_await geocode(q);
  if (!fallback) co_return fallback;
  // The name search is sent no country, so its places are filtered here.
  co_return in_country(std::move(*fallback), country);
}

}  // namespace qlm_box::planner
