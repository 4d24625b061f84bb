#pragma once
// Home charging of company cars: sessions detected from the wallbox's datapoints, with rates
// and a monthly CSV.
namespace qlm_box {

struct App;

namespace fleet {

// Once per control-loop tick, after the return from fast charging: detects and records home
// charging sessions of company cars from the wallbox datapoints in the registry, into its own
// file. Reports no failure to the loop.
void tick(App& app);

}  // namespace fleet
}  // namespace qlm_box
