#pragma once
// The KNX settings kept in "config.json": the interface the box tunnels through and the links
// between datapoints and group addresses.
#include <cstdint>
#include <optional>
#include <string>

#include "qlm_core/json.hpp"

namespace qlm_box::knx {

// The KNX/IP interface; the configuration holds none (null) when no interface is set.
struct KnxConfig {
  std::string host;  // IPv4 address, dotted decimal
  std::uint16_t port = 3671;

  bool operator==(const KnxConfig&) const = default;

  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("KnxConfig", field("host", &KnxConfig::host, required), field("port", &KnxConfig::port));
  }
};

// One link between a registry datapoint and a group address; all eight keys always written.
struct Mapping {
  std::string id;         // "m" and a decimal number
  std::string datapoint;  // registry id
  std::string ga;         // main/middle/sub
  std::string dpt;        // datapoint type label, e.g. "9.001"
  double factor = 1.0;    // sent value = datapoint value x factor
  double min_change = 0.0;
  std::uint64_t cyclic_s = 300;
  bool input = false;  // telegrams written to the address set the datapoint

  bool operator==(const Mapping&) const = default;

  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("Mapping", field("id", &Mapping::id, required), field("datapoint", &Mapping::datapoint, required),
                  field("ga", &Mapping::ga, required), field("dpt", &Mapping::dpt, required),
                  field("factor", &Mapping::factor), field("min_change", &Mapping::min_change),
                  field("cyclic_s", &Mapping::cyclic_s), field("input", &Mapping::input));
  }
};

// The body of a request that adds a mapping: "datapoint" and "ga" required; the others may be
// missing or null (none), except "input", which may be missing (false) but not null. A "dpt"
// of "" counts as given; "id" and other members are ignored.
struct NewMapping {
  std::string datapoint;
  std::string ga;
  std::optional<std::string> dpt;
  std::optional<double> factor;
  std::optional<double> min_change;
  std::optional<std::uint64_t> cyclic_s;
  bool input = false;

  bool operator==(const NewMapping&) const = default;

  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("NewMapping", field("datapoint", &NewMapping::datapoint, required),
                  field("ga", &NewMapping::ga, required), field("dpt", &NewMapping::dpt),
                  field("factor", &NewMapping::factor), field("min_change", &NewMapping::min_change),
                  field("cyclic_s", &NewMapping::cyclic_s), field("input", &NewMapping::input));
  }
};

// One entry of the group-address list imported from an ETS project ("gas.json"); "dpt" is
// always written, as null when the entry has no type.
struct GaEntry {
  std::string a;     // the group address as imported
  std::string name;
  std::optional<std::string> dpt;
  std::string path;  // the group ranges holding the address, outermost first, joined by " › "

  bool operator==(const GaEntry&) const = default;

  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("GaEntry", field("a", &GaEntry::a, required), field("name", &GaEntry::name),
                  field("dpt", &GaEntry::dpt), field("path", &GaEntry::path));
  }
};

}  // namespace qlm_box::knx
