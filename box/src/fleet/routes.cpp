/*
 * Maps the company-car routes to the month view, the CSV export and the two store setters. The
 * handlers check and convert the input; locking and saving happen in the functions they call.
 * Errors from the setters come back as text and pass through done and to_api.
 */
#include "fleet/routes.hpp"

#include "fleet/report.hpp"
#include "fleet/store.hpp"
#include "http/api.hpp"
#include "http/query.hpp"

namespace qlm_box::fleet {
namespace {

// "YYYY-MM" with a month of 01 to 12: the only month that goes into the file name.
bool is_month(std::string_view m) {
  // The length is checked first, so the fixed indexes below stay in range.
  if (m.size() != 7 || m[4] != '-') return false;
  for (const std::size_t i : {0, 1, 2, 3, 5, 6})
    if (m[i] < '0' || m[i] > '9') return false;
  // "2024-13" gives 1 * 10 + 3 = 13 and is refused.
  const int month = (m[5] - '0') * 10 + (m[6] - '0');
  return month >= 1 && month <= 12;
}

nlohmann::json ok() { return {{"ok", true}}; }

// Gives the setters, which return no value on success, a JSON body to reply with.
std::expected<nlohmann::json, std::string> done(std::expected<void, std::string> r) {
  if (!r) return std::unexpected(r.error());
  return ok();
}

}  // namespace

void add_routes(http::Router& router) {
  using Reply = qlm_core::awaitable<http::Response>;
  router.add("GET", "/api/fleet", http::query_map_handler([](http::QueryMap query, http::Request) -> Reply {
               const auto m = query.find("month");
               co_return json_reply(state(m == query.end() ? std::nullopt : std::optional(m->second)));
             }));
  router.add("PUT", "/api/fleet/config", json_handler<FleetConfig>([](FleetConfig in, http::Request) -> Reply {
               co_return to_api(done(set_config(in)));
             }),
             http::Body::json);
  router.add("POST", "/api/fleet/sessions/{id}", json_handler<nlohmann::json>([](nlohmann::json in, http::Request req) -> Reply {
               std::optional<bool> company;
               std::optional<std::string> note;
               VehicleEdit vehicle;
               if (in.is_object()) {
                 // A value of the wrong type is treated like a missing one, so that field stays as
                 // it is.
                 if (const auto c = in.find("company"); c != in.end() && c->is_boolean()) company = c->get<bool>();
                 if (const auto n = in.find("note"); n != in.end() && n->is_string()) note = n->get<std::string>();
                 // Three cases: no key leaves the car alone, a non-empty string sets it, and
                 // anything else, such as null or "", takes the car off the session.
                 if (const auto v = in.find("vehicle"); v != in.end()) {
                   if (v->is_string() && !v->get_ref<const std::string&>().empty())
                     vehicle.emplace(v->get<std::string>());
                   else
                     vehicle.emplace(std::nullopt);
                 }
               }
               co_return to_api(done(set_session(req.captures.at("id"), company, note, vehicle)));
             }),
             http::Body::json);
  router.add("GET", "/api/fleet/export", http::query_map_handler([](http::QueryMap query, http::Request) -> Reply {
    const auto m = query.find("month");
    const std::string month = m == query.end() ? std::string() : m->second;
    // A month that is given must pass this check, as it goes unescaped into the CSV head and the
    // Content-Disposition header.
    if (m != query.end() && !is_month(month)) co_return api_error(400, "Monat bitte als JJJJ-MM angeben.");
    http::Response r;
    // The UTF-8 byte order mark lets spreadsheet programs recognise the encoding of the umlauts.
    r.body = "\xEF\xBB\xBF" + csv(month);
    r.headers.emplace_back("Content-Type", "text/csv; charset=utf-8");
    r.headers.emplace_back("Content-Disposition", "attachment; filename=\"Quillmere-Fleet-" + month + ".csv\"");
    co_return r;
  }));
}

}  // namespace qlm_box::fleet
