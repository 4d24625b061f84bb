#pragma once
// Tying a device that a search found to one of the templates: by the SunSpec identity it
// reports, else by reading a few registers and comparing their text.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "qlm_devices/template.hpp"

namespace qlm_devices {

// The first template (in list order) whose `sunspec_manufacturer` equals info's
// `manufacturer` (ASCII letters without case) and, when it has one, whose
// `sunspec_model_contains` is contained in info's `model` (both lower-cased); null when none.
// A non-object `info` or a non-text key counts as the empty text.
const Template* match_template(const std::vector<Template>& templates, const nlohmann::json& info);

// The first template with a register probe whose registers, read at host:port and trimmed of
// NUL and white space, begin with the probe's text; null when none answered so. Each read has a
// time-out of 1.5 s; a failed read only moves on to the next template.
boost::asio::awaitable<const Template*> probe_template(const std::vector<Template>& templates, std::string host,
                                                       std::uint16_t port);

// Sets a found device's `template` to {"id", "name"} and, unless it already reports a
// manufacturer, its `manufacturer` and `model` from the template.
void mark_with(const Template& t, nlohmann::json& device);

// Marks one found device of the search: match_template on the device object, probe_template
// when that found nothing and the device has a `host` text and a `port` of 0 to 65535; a
// device that neither ties to a template stays as it is.
boost::asio::awaitable<void> mark_found(const std::vector<Template>& templates, nlohmann::json& device);

}  // namespace qlm_devices
