/*
 * Runs portal_fake.py as a child process and exchanges data with it through files in a temporary
 * directory. set_scenario() replaces scenario.json, and requests() parses requests.jsonl, one JSON
 * text a line, which clear_requests() empties.
 */
#include "qlm_test/portal_fake.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qlm_test {

PortalFake::PortalFake() {
  // The scenario file is in place before the child starts, and the constructor returns only once
  // READY has been printed.
  write_text(dir_ / "scenario.json", "{}");
  proc_ = std::make_unique<Process>(std::vector<std::string>{kPython, std::string(QLM_TEST_SUPPORT_DIR) + "/portal_fake.py",
                                                             "--dir", dir_.path().string()});
  if (proc_->wait_for_line("READY", 20000).empty()) throw std::runtime_error("portal_fake.py did not start");
}

void PortalFake::set_scenario(const nlohmann::json& scenario) {
  // Written whole: the fake reads it at every request.
  write_text(dir_ / "scenario.json.tmp", scenario.dump());
  std::filesystem::rename(dir_ / "scenario.json.tmp", dir_ / "scenario.json");
}

std::vector<nlohmann::json> PortalFake::requests() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(dir_ / "requests.jsonl");
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

void PortalFake::clear_requests() { std::ofstream(dir_ / "requests.jsonl", std::ios::trunc); }

}  // namespace qlm_test
