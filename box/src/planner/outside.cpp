/*
 * Runs a blocking HTTP GET away from the calling coroutine and returns client errors and standard
 * exceptions alike as text, so callers check one result instead of catching.
 */
#include "planner/outside.hpp"

#include <exception>

#include "core/version.hpp"
#include "qlm_core/env.hpp"
#include "qlm_core/runtime.hpp"

namespace qlm_box::planner {

std::string service_url(const char* variable, std::string_view builtin) {
  const auto v = qlm_core::env_var(variable);
  return v && !v->empty() ? *v : std::string(builtin);
}

std::string box_agent() { return "KNX-Quillmere/" + std::string(VERSION); }

boost::asio::awaitable<std::expected<qlm_http::Response, std::string>> fetch(Get get) {
  using Out = std::expected<qlm_http::Response, std::string>;
  // The job owns its copy of the request, so it needs nothing from the coroutine's frame while it
  // runs elsewhere.
  auto job = [get = std::move(get)]() -> Out {
    qlm_http::Options options;
    options.timeout = get.timeout;
    options.max_redirects = 5;
    options.user_agent = get.user_agent;
    options.max_body = get.max_body;
    options.cut_at_max_body = get.cut_at_max;
    auto reply = qlm_http::Agent(options).get(get.url);
    if (!reply) return std::unexpected(qlm_http::short_text(reply.error()));
    return std::move(*reply);
  };
  // The await must sit inside the try: an exception from the job surfaces here.
  try {
    co_return co_await qlm_core::run_outside(std::move(job));
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

}  // namespace qlm_box::planner
