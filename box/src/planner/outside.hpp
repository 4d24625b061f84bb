#pragma once
// The outside services the planner asks: their base addresses (settings) and the blocking GET
// that every request of the planner runs on the blocking pool.
//
// Every address is an environment variable holding scheme and host without a path; without it
// the service itself is asked. An extra CA file comes from QLM_CA_FILE.
//   QLM_AWATTAR_AT_URL, QLM_AWATTAR_DE_URL, QLM_OEMAG_URL   prices
//   QLM_OPEN_METEO_URL      Open-Meteo forecast API
//   QLM_GEOCODING_URL       Open-Meteo geocoding API
//   QLM_GEOSPHERE_URL       GeoSphere Austria dataset API
//   QLM_DWD_OPENDATA_URL    DWD open data (MOSMIX station files)
//   QLM_DWD_URL             DWD web site (MOSMIX station catalogue)
//   QLM_NOMINATIM_URL       Nominatim address search
//   QLM_CONTACT_URL         the maker's contact page, named in the Nominatim User-Agent
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qlm_http/client.hpp"

namespace qlm_box::planner {

// The value of `variable` when set and not empty, else `builtin`.
std::string service_url(const char* variable, std::string_view builtin);

// "KNX-Quillmere/" and the box's version.
std::string box_agent();

struct Get {
  std::string url;
  std::chrono::milliseconds timeout{10'000};
  std::string user_agent;
  std::size_t max_body = 8u << 20;
  bool cut_at_max = false;  // a longer body is cut at max_body instead of failing
};

// One GET on the blocking pool: the reply with a status below 400, else the client's short
// error text ("HTTP 500", "Connection Failed" ...), or the runtime's text when the blocking job
// itself failed.
boost::asio::awaitable<std::expected<qlm_http::Response, std::string>> fetch(Get get);

}  // namespace qlm_box::planner
