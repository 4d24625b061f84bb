#pragma once
// Internet time stamps as outside services write them: "2025-03-01T10:00:00Z",
// "2025-03-01T11:00:00.250+01:00".
#include <cstdint>
#include <optional>
#include <string_view>

namespace qlm_core {

// Unix ms of an RFC 3339 date-time: whole seconds × 1000 plus the whole milliseconds of the
// fraction (further digits are cut off). The zone is "Z" or a numeric offset "+hh:mm" /
// "-hh:mm"; "T" may also be written "t" or a blank, and "Z" as "z". Nothing may stand
// before or after the time stamp. Fields out of range (month 13, 30 February, hour 24) or a
// missing zone give none.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

}  // namespace qlm_core
