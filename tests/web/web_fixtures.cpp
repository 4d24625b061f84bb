// Fixtures of the page's tests, taken from the box's own code so that nothing is written twice.
//
//   qlm_web_fixtures texts        every text of the built-in device templates that the state
//                                 and energy replies can carry, one JSON text a line
//   qlm_web_fixtures peers DIR    the register images and HTTP routes of the built-in devices'
//                                 peers as DIR/inverter.json, DIR/meter-routes.json and
//                                 DIR/wallbox.json (modbus_server.py and http_server.py read them)
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "qlm_devices/builtin_templates.hpp"
#include "qlm_test/builtin_devices.hpp"

namespace {

int texts() {
  std::set<std::string> seen;
  const auto put = [&](const std::string& t) {
    if (!t.empty() && seen.insert(t).second) std::cout << nlohmann::json(t).dump() << '\n';
  };
  for (const auto& t : qlm_devices::builtin_templates()) {
    for (const auto& d : t.datapoints) {
      put(d.name);
      for (const auto& [value, label] : d.labels) put(label);
    }
    for (const auto& c : t.checks) {
      put(c.label);
      if (c.ok_text) put(*c.ok_text);
      if (c.pending_text) put(*c.pending_text);
      if (const auto* e = std::get_if<qlm_devices::CheckTest::DatapointEquals>(&c.test.kind)) put(e->warn_text);
      if (const auto* f = std::get_if<qlm_devices::CheckTest::StorageFree>(&c.test.kind)) put(f->warn_text);
      for (const auto& g : c.guide) put(g);
    }
    for (const auto& c : t.controls) {
      put(c.name);  // the energy log's commands name the control they wrote
      if (c.requirement) put(c.requirement->text);
    }
  }
  return 0;
}

int peers(const std::string& dir) {
  const auto write = [&](const char* name, const nlohmann::json& j) {
    std::ofstream(dir + "/" + name) << j.dump();
  };
  write("inverter.json", qlm_test::inverter_image());
  write("inverter-routes.json", qlm_test::inverter_routes());
  write("wallbox.json", qlm_test::wallbox_image());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "texts") return texts();
  if (what == "peers" && argc > 2) return peers(argv[2]);
  std::fprintf(stderr, "usage: qlm_web_fixtures texts | peers DIR\n");
  return 2;
}
