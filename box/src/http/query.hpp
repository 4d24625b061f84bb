#pragma once
// The server's readers of a request's query string, in the form browsers send: pairs joined by
// "&", key and value split at the first "=", "+" standing for a blank and percent-escapes
// decoded (a broken escape stays as written). Keys and values must be UTF-8 after decoding.
//
//   query map:    every key once, the last value of a repeated key wins;
//   query record: the fields of a record declared for the JSON reader (json_record), each read
//                 from the text of its key; unknown keys are skipped, a key given twice and a
//                 missing required field are refused.
//
// A query that cannot be read is answered by the server with 400 and the plain text
// "Failed to deserialize query string: " and the reader's text; the handler does not run.
#include <charconv>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "http/router.hpp"
#include "qlm_core/json.hpp"

namespace qlm_box::http {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;
using QueryMap = std::map<std::string, std::string>;

// The pairs in the order sent. The error names what is not UTF-8.
std::expected<QueryPairs, std::string> query_pairs(std::string_view query);
std::expected<QueryMap, std::string> read_query_map(std::string_view query);

// The server's 400 reply for a query it cannot read.
Response query_error(const std::string& reader_text);

namespace detail {

template <class M>
bool query_value(const std::string& key, const std::string& text, M& out, std::string& error) {
  if constexpr (std::is_same_v<M, std::string>) {
    out = text;
    return true;
  } else if constexpr (std::is_same_v<M, bool>) {
    if (text == "true" || text == "false") {
      out = text == "true";
      return true;
    }
    error = "invalid value `" + text + "` for `" + key + "`, expected `true` or `false`";
    return false;
  } else if constexpr (std::is_integral_v<M>) {
    const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    if (r.ec == std::errc() && r.ptr == text.data() + text.size() && !text.empty()) return true;
    error = "invalid value `" + text + "` for `" + key + "`, expected " +
            std::string(qlm_core::json::detail::int_name<M>());
    return false;
  } else if constexpr (qlm_core::json::detail::IsOptional<M>::value) {
    typename M::value_type v{};
    if (!query_value(key, text, v, error)) return false;
    out = std::move(v);
    return true;
  } else {
    static_assert(sizeof(M) == 0, "a query field is a text, a number, a boolean or an optional one of them");
  }
}

}  // namespace detail

template <class T>
std::expected<T, std::string> read_query(std::string_view query) {
  auto pairs = query_pairs(query);
  if (!pairs) return std::unexpected(pairs.error());
  T out{};
  std::string error;
  const auto read_field = [&](const auto& f) {
    if (!error.empty()) return;
    bool seen = false;
    for (const auto& [k, v] : *pairs) {
      if (k != f.name) continue;
      if (seen) {
        error = "duplicate field `" + std::string(f.name) + "`";
        return;
      }
      seen = true;
      if (!detail::query_value(k, v, out.*(f.member), error)) return;
    }
    if (!seen && (f.flags & qlm_core::json::required)) error = "missing field `" + std::string(f.name) + "`";
  };
  std::apply([&](const auto&... f) { (read_field(f), ...); }, qlm_core::json::record_of<T>().fields);
  if (!error.empty()) return std::unexpected(error);
  return out;
}

// A route handler that takes the query as a map: f(QueryMap, Request) -> awaitable<Response>.
template <class F>
Handler query_map_handler(F f) {
  return [f = std::move(f)](Request req) -> qlm_core::awaitable<Response> {
    auto q = read_query_map(req.query);
    if (!q) co_return query_error(q.error());
    co_return co_await f(std::move(*q), std::move(req));
  };
}

// A route handler that takes the query as the record T: f(T, Request) -> awaitable<Response>.
template <class T, class F>
Handler query_handler(F f) {
  return [f = std::move(f)](Request req) -> qlm_core::awaitable<Response> {
    auto q = read_query<T>(req.query);
    if (!q) co_return query_error(q.error());
    co_return co_await f(std::move(*q), std::move(req));
  };
}

}  // namespace qlm_box::http
