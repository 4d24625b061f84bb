#include "history/routes.hpp"

#include <optional>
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

nlohmann::json points(App& app, const std::string& id, std::int64_t from, std::int64_t to) {
  nlohmann::json out = nlohmann::json::array();
  if (auto rows = app.store.series(id, from, to))
    for (const auto& p : *rows)
      out.push_back(nlohmann::json::array({static_cast<double>(p.ts), qlm_core::round_half_away(p.value, 3)}));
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
                 nlohmann::json out = nlohmann::json::object();
                 for (const auto& id : ids) out[id] = points(*app, id, from, now);
                 return out;
               };
               co_return json_reply(co_await qlm_core::run_blocking(std::move(job)));
             }));
  router.add("GET", "/api/decisions", [app](http::Request) -> Reply { co_return json_reply(decisions(*app)); });
}

}  // namespace qlm_box::history
