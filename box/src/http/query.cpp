/*
 * Cuts a raw query string into decoded pairs, from which the map is then filled. Splitting comes
 * before decoding and the UTF-8 check after it, and the first bad key or value ends the reading
 * with an error.
 */
#include "http/query.hpp"

#include "qlm_core/text.hpp"

namespace qlm_box::http {
namespace {

// "+" as a blank, "%XX" as its byte; anything else, a broken escape too, as it stands.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && qlm_core::hex_digit(s[i + 1]) >= 0 && qlm_core::hex_digit(s[i + 2]) >= 0) {
      // "%2B" gives 2 * 16 + 11 = 43, a plus sign. It is not turned into a blank, as the loop
      // moves past the whole escape.
      out.push_back(static_cast<char>(qlm_core::hex_digit(s[i + 1]) * 16 + qlm_core::hex_digit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::expected<QueryPairs, std::string> query_pairs(std::string_view query) {
  QueryPairs out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    // Decoded only after the split, so "a=b%3Dc" gives the key "a" and the value "b=c".
    auto key = form_decode(piece.substr(0, eq));
    // "a" and "a=" both give an empty value.
    auto value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    if (!qlm_core::valid_utf8(key)) return std::unexpected(std::string("invalid UTF-8 in a key"));
    if (!qlm_core::valid_utf8(value)) return std::unexpected("invalid UTF-8 in the value of `" + key + "`");
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

std::expected<QueryMap, std::string> read_query_map(std::string_view query) {
  auto pairs = query_pairs(query);
  if (!pairs) return std::unexpected(pairs.error());
  QueryMap out;
  // Going through the pairs in the order sent makes "a=1&a=2" end as 2.
  for (auto& [k, v] : *pairs) out.insert_or_assign(std::move(k), std::move(v));
  return out;
}

Response query_error(const std::string& reader_text) {
  return Response::text(400, "Failed to deserialize query string: " + reader_text);
}

}  // namespace qlm_box::http
