#pragma once
// The KNX record in the shared state: the group-address list, the bus monitor, the outcome of
// the latest send per mapping, other senders on the box's group addresses, and the link.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "knx/config.hpp"
#include "qlm_knx/link.hpp"

namespace qlm_box::knx {

// One telegram of the bus monitor.
struct MonitorEntry {
  std::int64_t ts = 0;  // wall-clock Unix milliseconds when it was handled
  std::string src;      // area.line.device
  std::string ga;       // main/middle/sub
  std::string name;     // from the group-address list; empty when it has none
  std::string kind;     // "Lesen", "Antwort", "Schreiben" or "Sonstiges"
  std::string value;
};

// The latest send attempt of a mapping.
struct SentRecord {
  double value = 0;                                // registry value times the mapping's factor
  std::chrono::steady_clock::time_point at;        // when the attempt had finished
  qlm_knx::link::SendResult outcome;               // ok, or the German text of the failure
};

// The latest other device seen writing to a group address that the box writes.
struct ForeignSender {
  std::string src;      // area.line.device
  std::int64_t ts = 0;  // wall-clock Unix milliseconds
};

// Monitor entries kept, newest first.
inline constexpr std::size_t kMonitorSize = 40;

struct KnxRuntime {
  std::vector<GaEntry> gas;
  std::deque<MonitorEntry> monitor;
  std::map<std::string, SentRecord> last_sent;         // by mapping id
  std::map<std::string, ForeignSender> other_senders;  // by group-address text
  std::optional<qlm_knx::link::Link> link;             // none: no interface configured
};

}  // namespace qlm_box::knx
