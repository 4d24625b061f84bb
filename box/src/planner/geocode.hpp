#pragma once
// Place search for the site of the PV plant: by name (Open-Meteo geocoding, postcode first)
// and by address within the installation country (Nominatim, with the name search as the
// fallback). Places are JSON objects {country, [country_code], detail, lat, lon, name, postcode}.
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace qlm_box::planner {

// A query under 2 characters gives the empty list without a request.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> geocode(std::string query);

// A query under 3 characters gives the empty list without a request; `country` is the
// installation country's two-letter code.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> geocode_in(std::string query, std::string country);

}  // namespace qlm_box::planner
