#pragma once
// The plan build: prices, PV forecasts and the measured house load turned into 144 quarter
// hours of planner input, the quarter-hour plan made from them with German notes on where the
// inputs came from; and the planner's state for GET /api/plan.
#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "qlm_mod_energy/plan.hpp"

namespace qlm_box {

struct App;

namespace planner {

// Quarter hours in one plan (36 h from the current quarter).
inline constexpr int kPlanSlots = 144;
// The history series of the PV forecast, sampled once per build with a forecast.
inline constexpr const char* kPvForecast = "quillmere.pv_forecast";

// A plan for the inverter's battery from `now` on, or the German problem that prevents one
// (no fresh state of charge, no capacity). Writes `forecast_note` and `load_measured` of the
// planner runtime and one sample of the forecast series.
boost::asio::awaitable<std::expected<qlm_mod_energy::plan::Plan, std::string>> build(
    App& app, std::string inverter, std::int64_t now, qlm_mod_energy::plan::PlanParams p);

// GET /api/plan: {controlling, current, error, forecast_note, load_measured, oemag, plan,
// preview, prices, problem}; every key of the runtime null before the first build.
nlohmann::json state(App& app);

}  // namespace planner
}  // namespace qlm_box
