#pragma once
// The daily savings accounting.
#include <boost/asio/awaitable.hpp>

namespace qlm_box {

struct App;

namespace savings {

// At most every 10 minutes: computes the savings of missing past days and stores them.
// Always returns to the loop.
boost::asio::awaitable<void> tick(App& app);

}  // namespace savings
}  // namespace qlm_box
