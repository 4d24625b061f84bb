#pragma once
// The history routes over the history store:
//   GET /api/history?ids=a,b&hours=24   recorded values per id (public)
//   GET /api/decisions                  the 200 newest decisions (login)
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/router.hpp"

namespace qlm_box {

struct App;

namespace history {

// The window in hours: 24 when not given, at most 9600 (400 days), 0 counts as 1.
std::int64_t window_hours(std::optional<std::uint32_t> hours);
// The ids of a comma-separated list, trimmed, empty pieces left out.
std::vector<std::string> ids_of(std::string_view list);

void add_routes(http::Router& router, const std::shared_ptr<App>& app);

}  // namespace history
}  // namespace qlm_box
