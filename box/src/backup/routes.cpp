// GET /api/backup (the archive as a download) and POST /api/backup (check or import an
// uploaded archive; the upload is spooled to a file, never held in memory).
#include <chrono>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "auth/guard.hpp"
#include "auth/login_file.hpp"
#include "backup/backup.hpp"
#include "core/app.hpp"
#include "core/environment.hpp"
#include "http/query.hpp"
#include "qlm_core/ipv4.hpp"

namespace qlm_box::backup {
namespace {

namespace net = boost::asio;
using Reply = qlm_core::awaitable<http::Response>;

constexpr std::uint64_t kUploadLimit = 2'147'483'648ull;

// GET ?verlauf=0 leaves the history out; POST ?pruefen=1 only checks the archive. A key sent
// twice is refused, as for every record query.
struct ExportQuery {
  std::optional<std::string> verlauf;
  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("ExportQuery", field("verlauf", &ExportQuery::verlauf));
  }
};
struct ImportQuery {
  std::optional<std::string> pruefen;
  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("ImportQuery", field("pruefen", &ImportQuery::pruefen));
  }
};

net::awaitable<void> restart_soon() {
  net::steady_timer t(co_await net::this_coro::executor, std::chrono::milliseconds(800));
  co_await t.async_wait(net::use_awaitable);
  EXIT_CODE.store(0);
  RESTART.notify();
}

std::string text_or_unknown(const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : "?"; }

// An address of the house's own network: private, loopback or link-local.
bool lan_address(const std::string& address) {
  const auto a = qlm_core::Ipv4::parse(address);
  if (!a) return false;
  const std::uint32_t v = a->value;
  return (v >> 24) == 10 || (v >> 24) == 127 || (v >> 20) == ((172u << 4) | 1u) || (v >> 16) == ((192u << 8) | 168u) ||
         (v >> 16) == ((169u << 8) | 254u);
}

}  // namespace

void add_routes(http::Router& router, const std::shared_ptr<App>& app) {
  router.set_spool_dir(data_dir());
  // Uploads of other addresses never keep out the owner's restore: a logged-in integrator's,
  // and on a box without a password one from the house's network, passes however many others
  // run (each address has one at a time).
  router.set_spool_priority([](const http::Request& req, const std::string& address) {
    if (auth::role(req) != auth::Role::integrator) return false;
    return auth::current().has_value() || lan_address(address);
  });
  router.add("GET", "/api/backup", [app](http::Request req) -> Reply {
    const auto query = http::read_query<ExportQuery>(req.query);
    if (!query) co_return http::query_error(query.error());
    const bool history = query->verlauf.value_or("") != "0";
    std::expected<Archive, std::string> built;
    try {
      auto job = [app, history] { return build(*app, history); };
      built = co_await qlm_core::run_blocking(std::move(job));
    } catch (const std::exception& e) {
      built = std::unexpected(std::string(e.what()));
    }
    if (!built) co_return auth::err(500, "Sicherung fehlgeschlagen: " + built.error());
    app->decide("system", "Sicherung exportiert", history ? "Mit Verlauf." : "Ohne Verlauf.");
    auto r = http::Response::file(200, std::move(built->file));
    r.with_header("Content-Type", "application/zip")
        .with_header("Content-Disposition", "attachment; filename=\"" + built->name + "\"")
        .with_header("Cache-Control", "no-store");
    co_return r;
  });
  router.add(
      "POST", "/api/backup",
      [app](http::Request req) -> Reply {
        const auto query = http::read_query<ImportQuery>(req.query);
        if (!query) co_return http::query_error(query.error());
        const bool check_only = query->pruefen.value_or("") == "1";
        std::expected<Imported, std::string> outcome;
        try {
          auto job = [file = req.body_file, id = app->box_id, check_only] { return import_file(file, id, check_only); };
          outcome = co_await qlm_core::run_blocking(std::move(job));
        } catch (const std::exception& e) {
          outcome = std::unexpected(std::string(e.what()));
        }
        if (!outcome) co_return auth::err(400, outcome.error());
        const auto& summary = outcome->summary;
        const auto text = [&summary] { return summary.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
        if (check_only) co_return http::Response::json(200, text());
        const auto note = left_out_note(outcome->left_out);
        app->decide("system", "Sicherung wird eingespielt",
                    "Sicherung von " + text_or_unknown(summary["box_id"]) + " (" + text_or_unknown(summary["created"]) +
                        "), Box startet neu." + (note.empty() ? "" : " " + note));
        net::co_spawn(qlm_core::io(), restart_soon(), net::detached);
        // Keys in this order: info, ok, restart.
        const std::string body = R"({"info":)" + text() + R"(,"ok":true,"restart":true})";
        co_return http::Response::json(200, body);
      },
      http::Body::file);
  router.set_limit("/api/backup", kUploadLimit);
}

}  // namespace qlm_box::backup
