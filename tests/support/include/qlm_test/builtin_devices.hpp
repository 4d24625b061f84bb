#pragma once
// Peers for the three built-in device templates with known readings: the inverter's register
// image (SunSpec on unit 1, its meter on unit 200) with the power-flow document of its HTTP
// interface, and a register image that serves either built-in wallbox.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qlm_test/sunspec_image.hpp"

namespace qlm_test {

// Where the inverter's HTTP interface serves its power flow (port 80 of the device's host).
inline const std::string kSolarApiPath = "/solar_api/v1/GetPowerFlowRealtimeData.fcgi";

// The inverter's units: common model, 103 and 124 (state of charge 55.3 %, reserve 10 %) on
// unit 1; the three-phase meter on unit 200 (grid -1500 W).
inline nlohmann::json inverter_image() {
  SunSpecChain inverter;
  inverter.model(1, common_block("Fronius", "Symo GEN24 10.0 Plus", "1.30", "12345"));
  inverter.model(103, inverter_103());
  inverter.model(124, storage_124());
  inverter.end();
  return {{"units", {{"1", holding_at(40000, inverter.regs())}, {"200", holding_at(40000, meter_chain().regs())}}}};
}

// The inverter's HTTP routes: PV 5230.5 W, load -1234.56789 W, grid -3000.1 W, battery -995 W,
// no backup power.
inline nlohmann::json inverter_routes() {
  return {{kSolarApiPath,
           {{"body", R"({"Body": {"Data": {"Site": {"P_PV": 5230.5, "P_Load": -1234.56789, "P_Grid": -3000.1,
                       "P_Akku": -995, "BackupMode": false}}}, "Head": {"Status": {"Code": 0}}})"}}}};
}

// Holding registers 100 to 2100 of unit 1, enough for both built-in wallboxes: a car charging
// at 3680 W, HEMS set to read and write, dynamic phase switching; everything else 0.
inline nlohmann::json wallbox_image() {
  std::vector<std::uint16_t> regs(2001, 0);
  const auto at = [&](int address, std::uint16_t v) { regs[static_cast<std::size_t>(address - 100)] = v; };
  at(104, 3);    // charging point status
  at(122, 3);    // vehicle charging
  at(140, 1);    // relay on
  at(221, 3680);  // charge power, low word
  at(2010, 2);   // HEMS read and write
  at(2020, 2);   // dynamic phase switching
  return {{"units", {{"1", {{"holding", {{"100", regs}}}}}}}};
}

}  // namespace qlm_test
