#pragma once
// A box the app can show: its id, the name to show and its base URL.
#include <string>
#include <vector>

#include "qlm_core/json.hpp"

namespace qlm_app {

struct BoxEntry {
  std::string id;
  std::string name;
  std::string url;  // "http://" + host + ":" + port + "/"

  bool operator==(const BoxEntry&) const = default;

  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("BoxEntry", field("id", &BoxEntry::id, required), field("name", &BoxEntry::name, required),
                  field("url", &BoxEntry::url, required));
  }
};

// The stored form of "boxes": a text holding the JSON array.
std::string encode_boxes(const std::vector<BoxEntry>& boxes);
// An unreadable text reads as an empty list.
std::vector<BoxEntry> decode_boxes(std::string_view stored);

}  // namespace qlm_app
