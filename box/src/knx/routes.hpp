#pragma once
// The KNX routes (login: the integrator, or a customer who may change settings):
//   GET    /api/knx                      the KNX state
//   GET    /api/knx/gas                  the group-address list, a bare array
//   PUT    /api/knx/gas                  replaces it (GasIn); result the number kept
//   POST   /api/knx/interface            the KNX/IP interface (InterfaceReq)
//   POST   /api/knx/allow_send           the permission to send (integrator only, by the guard)
//   POST   /api/knx/mappings             a new mapping (NewMapping); result its id
//   DELETE /api/knx/mappings/{id}        removes it
//   POST   /api/knx/mappings/{id}/input  the input mark: true only for {"input": true}
//   GET    /api/knx/ets-export           the ETS group-address export as a download
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/router.hpp"
#include "knx/config.hpp"
#include "qlm_core/json.hpp"

namespace qlm_box {

struct App;

// The body of PUT /api/knx/gas: {"gas": [...], "project": "..."} (the project may be missing
// or null), else a bare array of entries.
struct GasIn {
  std::vector<knx::GaEntry> gas;
  std::optional<std::string> project;

  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("GasIn", field("gas", &GasIn::gas, required), field("project", &GasIn::project));
  }
};

// The body of POST /api/knx/interface; a missing or null port is 3671.
struct InterfaceReq {
  std::string host;
  std::optional<std::uint16_t> port;

  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("InterfaceReq", field("host", &InterfaceReq::host, required), field("port", &InterfaceReq::port));
  }
};

namespace knx {

void add_routes(http::Router& router, const std::shared_ptr<App>& app);

}  // namespace knx
}  // namespace qlm_box
