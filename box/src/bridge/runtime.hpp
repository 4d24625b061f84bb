#pragma once
// The Modbus bridge's record in the shared state: the log of the latest writes that KNX
// telegrams asked for. Empty at each start, never saved.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qlm_box::bridge {

// One write attempt.
struct WriteLog {
  std::int64_t ts = 0;                 // Unix ms of the attempt
  std::string ga;                      // the group address text the mapping matched
  std::string target;                  // "<device>.<register>" of the mapping
  std::optional<double> value;         // the value handed to the write; none on every failure
  std::expected<void, std::string> result;

  // {"ts", "ga", "target", "value" (null on failure), "result": {"Ok": null} or {"Err": text}}.
  nlohmann::ordered_json to_json() const {
    nlohmann::ordered_json r = result ? nlohmann::ordered_json{{"Ok", nullptr}}
                                      : nlohmann::ordered_json{{"Err", result.error()}};
    return {{"ts", ts},
            {"ga", ga},
            {"target", target},
            {"value", value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr)},
            {"result", std::move(r)}};
  }
};

inline constexpr std::size_t kWriteLogSize = 30;

// The lock is held only to insert or copy entries.
struct BridgeRuntime {
  std::deque<WriteLog> log;  // newest first, at most kWriteLogSize

  void add(WriteLog entry) {
    log.push_front(std::move(entry));
    while (log.size() > kWriteLogSize) log.pop_back();
  }
};

}  // namespace qlm_box::bridge
