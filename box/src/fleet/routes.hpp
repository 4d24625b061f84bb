#pragma once
// The company-car charging routes:
//   GET  /api/fleet                 one month (?month=YYYY-MM) with sums, settings and cars (public)
//   PUT  /api/fleet/config          the settings (a login that may edit)
//   POST /api/fleet/sessions/{id}   company flag, note or car of one session (a customer login)
//   GET  /api/fleet/export          the month's CSV as a download (public)
#include "http/router.hpp"

namespace qlm_box::fleet {

void add_routes(http::Router& router);

}  // namespace qlm_box::fleet
