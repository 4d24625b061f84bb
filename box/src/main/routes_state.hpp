#pragma once
// What the box tells about itself and the small commissioning routes beside it:
//   GET  /api/state        devices with checks and live values, own values, facts (public)
//   GET  /api/health       identity for the desktop app's port probe (public)
//   GET  /api/templates    the device templates to pick from
//   GET  /api/scan_ranges  the extra ranges every device search covers
//   POST /api/scan_ranges  {"ranges": [...]} replaces them
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app.hpp"
#include "http/router.hpp"
#include "qlm_core/json.hpp"

namespace qlm_box {

// At most this many saved scan ranges.
inline constexpr std::size_t kMaxScanRanges = 8;

// The state object as compact JSON text, built afresh. Every object in it has its keys in byte
// order; locks are taken one after the other, each only for a copy, so the reply is no single
// snapshot.
std::string state_text(App& app);

// The replies of GET /api/state for one box. Every open page and the desktop app poll it, while
// what it shows changes with a tick or a change of the settings: the text is built again only
// when the configuration, the check results, the registry, the pending outside change, the LAN
// address, the port or the environment's flags have moved on since the last one, and shared by
// every reply until then. It is the text state_text builds at that moment.
class StateReplies {
 public:
  explicit StateReplies(std::shared_ptr<App> app);
  ~StateReplies();
  StateReplies(const StateReplies&) = delete;
  StateReplies& operator=(const StateReplies&) = delete;

  std::shared_ptr<const std::string> text();
  http::Response reply();

 private:
  struct Last;
  std::shared_ptr<App> app_;
  std::mutex mutex_;
  std::unique_ptr<Last> last_;
};

// {"ok", "pid", "platform", "product", "version"}.
nlohmann::json health_json();

// The box's LAN address and `port` as "a.b.c.d:port": the local address of the route towards
// 8.8.8.8, else towards the KNX multicast group 224.0.23.12; "" without either. Sends nothing.
std::string lan_address(std::uint16_t port);

// The LAN address as the control loop last found it (once per tick: finding it costs a socket),
// with the bound port; found here only while no tick has run yet.
std::string known_lan_address();
// Finds the LAN address anew; the control loop calls it once per tick.
void refresh_lan_address();

// One {"category", "id", "manufacturer", "name"} per template, in the box's order.
nlohmann::json templates_json(const App& app);

struct RangesReq {
  std::vector<std::string> ranges;
  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("RangesReq", field("ranges", &RangesReq::ranges, required));
  }
};

// Trims every entry and drops the blank ones (order and duplicates stay), reads each as an
// address or range, allows at most 8, then saves them and records the change. The result is
// the list as saved; on an error nothing is saved (a failed save alone leaves the new list in
// memory, for the next save to write).
std::expected<std::vector<std::string>, std::string> set_scan_ranges(App& app, std::vector<std::string> ranges);

// The five routes above.
void add_state_routes(http::Router& router, std::shared_ptr<App> app);

}  // namespace qlm_box
