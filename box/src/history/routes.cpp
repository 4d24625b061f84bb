#include "history/routes.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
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

// Points of a series as [ts,value] pairs separated by commas, written straight into `out`: a
// long window has some 40,000 points per series, and a JSON value per number would cost more
// than reading them. Both numbers of a point are floating-point JSON numbers, whole ones with
// ".0". `first`: no point of the series is written yet.
void append_points(std::string& out, const std::vector<qlm_store::Point>& rows, bool& first) {
  char buf[64];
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
}

// Rows read at once, and the text a piece of the reply grows to before it goes out.
constexpr std::size_t kPieceRows = 2048;
constexpr std::size_t kPieceBytes = 48 * 1024;

// The reply of GET /api/history, made in pieces as the client takes it: a JSON object of the
// series, keys in order and each once. Only the piece being made is held, so a long window
// asked by many clients at once costs the box no more than a piece each.
class SeriesReply {
 public:
  SeriesReply(std::shared_ptr<App> app, std::vector<std::string> ids, std::int64_t from, std::int64_t to)
      : app_(std::move(app)), from_(from), to_(to) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    ids_ = std::move(ids);
  }

  // The next piece; empty once the reply is complete. Reads the store: on the blocking pool.
  std::string next() {
    std::string out;
    if (done_) return out;
    if (!begun_) {
      begun_ = true;
      // The minutes that have ended reach the database before the reads.
      (void)app_->store.flush(to_);
      out += '{';
    }
    while (out.size() < kPieceBytes && at_ < ids_.size()) {
      if (!open_) {
        if (at_ > 0) out += ',';
        out += nlohmann::json(ids_[at_]).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        out += ":[";
        open_ = true;
        first_ = true;
        start_ = from_;
      }
      auto piece = app_->store.series_piece(ids_[at_], from_, to_, start_, kPieceRows);
      if (piece) append_points(out, piece->points, first_);
      if (piece && piece->next) {
        start_ = *piece->next;
        continue;
      }
      // The series is complete (or cannot be read further).
      out += ']';
      open_ = false;
      ++at_;
    }
    if (at_ == ids_.size()) {
      out += '}';
      done_ = true;
    }
    return out;
  }

 private:
  std::shared_ptr<App> app_;
  std::vector<std::string> ids_;
  std::int64_t from_;
  std::int64_t to_;
  std::size_t at_ = 0;         // the series being written
  std::int64_t start_ = 0;     // where its next rows start
  bool begun_ = false;
  bool open_ = false;          // its key and "[" are written
  bool first_ = true;          // no point of it is written yet
  bool done_ = false;
};

// Rows are read on the blocking pool, so the workers stay free. A named coroutine with a named
// job: g++ 12 destroys the captures of a coroutine lambda twice.
qlm_core::awaitable<std::string> next_piece(std::shared_ptr<SeriesReply> reply) {
  auto job = [reply] { return reply->next(); };
  co_return co_await qlm_core::run_blocking(std::move(job));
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
               auto reply = std::make_shared<SeriesReply>(app, ids_of(query.ids), from, now);
               http::Response resp = http::Response::json(200, std::string());
               resp.body_stream = [reply] { return next_piece(reply); };
               co_return resp;
             }));
  router.add("GET", "/api/decisions", [app](http::Request) -> Reply { co_return json_reply(decisions(*app)); });
}

}  // namespace qlm_box::history
