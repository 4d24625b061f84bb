#pragma once
// The system settings of the box's own page:
//   POST /api/country      {"name": code}     the country of the site
//   POST /api/name         {"name": text}     the site's name, announced on the network
//   POST /api/updates      {"allow": bool}    whether updates are looked for (integrator)
//   GET  /api/update                          the update state
//   POST /api/update/auto  {"allow": bool}    whether updates install themselves
//   GET  /api/embed, PUT /api/embed           the embedded view
//   GET  /api/branding, PUT /api/branding     the installer's branding (PUT: integrator)
#include <memory>

#include "http/router.hpp"

namespace qlm_box {
struct App;
}

namespace qlm_box::settings {

// The largest body of PUT /api/branding (a logo of up to 409,600 bytes and the texts).
inline constexpr std::uint64_t BRANDING_BODY_LIMIT = 1'048'576;

void add_routes(http::Router& router, const std::shared_ptr<App>& app);

}  // namespace qlm_box::settings
