#include "history/routes.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <map>
#include <string>
#include <vector>
#include <utility>

#include "core/app.hpp"
#include "http/api.hpp"
#include "http/query.hpp"
#include "qlm_core/clock.hpp"
#include "qlm_core/numbers.hpp"
#include "qlm_core/runtime.hpp"
#include "qlm_core/text.hpp"

namespace qlm_box::history {

namespace {

constexpr std::int64_t kMaxHours = 9600;

// The query of GET /api/history.
struct HistoryQuery {
  std::string ids;
  std::optional<std::uint32_t> hours;
  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("HistoryQuery", field("ids", &HistoryQuery::ids, required), field("hours", &HistoryQuery::hours));
  }
};
constexpr std::int64_t kDecisions = 200;

// One series as [[ts,value],…], written straight into `out`: a long window has some 40,000
// points per series, and a JSON value per number would cost more than reading them. Both
// numbers of a point are floating-point JSON numbers, whole ones with ".0".
void append_points(std::string& out, const std::vector<qlm_store::Point>& rows) {
  out += '[';
  char buf[64];
  bool first = true;
  for (const auto& p : rows) {
    if (!first) out += ',';
    first = false;
    out += '[';
    out.append(buf, std::to_chars(buf, buf + sizeof buf, p.ts).ptr);
    out += ".0,";
    const double v = qlm_core::round_half_away(p.value, 3);
    if (std::isfinite(v)) {
      // A floating-point number also when it is whole: 5 is written 5.0.
      const std::string_view digits(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
      out += digits;
      if (digits.find_first_of(".e") == std::string_view::npos) out += ".0";
    } else {
      out += "null";
    }
    out += ']';
  }
  out += ']';
}

// The reply of GET /api/history: keys in order and each once, as a JSON object of the series.
// All series are read first, so the reply is allocated once at its full size.
std::string series_reply(App& app, const std::vector<std::string>& ids, std::int64_t from, std::int64_t to) {
  std::map<std::string, std::vector<qlm_store::Point>> series;
  std::size_t points = 0;
  for (const auto& id : ids) {
    if (series.contains(id)) continue;
    auto rows = app.store.series(id, from, to);
    auto& slot = series[id];
    if (rows) slot = std::move(*rows);
    points += slot.size();
  }
  std::string out;
  out.reserve(points * 28 + ids.size() * 64 + 2);  // about 25 bytes a point
  out += '{';
  for (const auto& [id, rows] : series) {
    if (out.size() > 1) out += ',';
    out += nlohmann::json(id).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += ':';
    append_points(out, rows);
  }
  out += '}';
  return out;
}

nlohmann::json decisions(App& app) {
  nlohmann::json out = nlohmann::json::array();
  if (auto rows = app.store.decisions(kDecisions)) {
    for (const auto& d : *rows) {
      nlohmann::json row = nlohmann::json::object();
      row["ts"] = d.ts;
      row["module"] = d.module;
      row["action"] = d.action;
      row["reason"] = d.reason;
      out.push_back(std::move(row));
    }
  }
  return out;
}

}  // namespace

std::int64_t window_hours(std::optional<std::uint32_t> hours) {
  const std::int64_t h = hours ? static_cast<std::int64_t>(*hours) : 24;
  return std::clamp<std::int64_t>(h, 1, kMaxHours);
}

std::vector<std::string> ids_of(std::string_view list) {
  std::vector<std::string> out;
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string id = qlm_core::trim_unicode_space(list.substr(0, comma));
    if (!id.empty()) out.push_back(id);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

void add_routes(http::Router& router, const std::shared_ptr<App>& app) {
  using Reply = qlm_core::awaitable<http::Response>;
  router.add("GET", "/api/history", http::query_handler<HistoryQuery>([app](HistoryQuery query, http::Request) -> Reply {
               const std::int64_t now = qlm_core::now_ms();
               const std::int64_t from = now - window_hours(query.hours) * 3'600'000;
               // A long window reads many rows: on the blocking pool, so the workers stay free.
               auto job = [app, ids = ids_of(query.ids), from, now] {
                 // The minutes that have ended reach the database before the reads.
                 (void)app->store.flush(now);
                 return series_reply(*app, ids, from, now);
               };
               co_return http::Response::json(200, co_await qlm_core::run_blocking(std::move(job)));
             }));
  router.add("GET", "/api/decisions", [app](http::Request) -> Reply { co_return json_reply(decisions(*app)); });
}

}  // namespace qlm_box::history
