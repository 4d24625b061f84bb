#pragma once
// The company-car page's month view and the monthly CSV for the employer. Both hold STORE for
// their whole run and work whether or not recording is on.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qlm_box::fleet {

// One month's sessions with sums and rates, the months, the settings, the official rates and
// the cars. Without a month: the current one.
nlohmann::json state(const std::optional<std::string>& month);

// The month's statement: head, one row of eight fields per session, the company sums. LF line
// ends, ";" between fields, no quoting; free texts are made safe for both.
std::string csv(const std::string& month);

// A free text as a CSV field: ";" as ",", control characters (C0, DEL, C1) and the line and
// paragraph separators U+2028/U+2029 as a blank, '"' as "'", and an
// apostrophe before a leading "=", "+", "-" or "@", so a spreadsheet shows it as text.
std::string csv_text(std::string_view text);

}  // namespace qlm_box::fleet
