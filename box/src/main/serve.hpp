#pragma once
// The server run of the box: the start-up sequence, serving HTTP until a stop, and the stop
// that writes the buffered history and ends with the restart code.
#include <expected>
#include <string>

namespace qlm_box {

// Starts the box and serves until SIGINT, SIGTERM or RESTART; lets open requests finish, then
// writes the buffered history (the running minute included). With EXIT_CODE at 0 or more the
// process ends here with that status; else the result is success. The error (a data folder that
// another box holds, a port that does not bind, history that does not open) is what the program
// prints after "Error: ".
std::expected<void, std::string> serve();

// Under the desktop app (QLM_PLATFORM "Mac-App"): keeps the Mac awake while this process
// lives. Never fails.
void keep_mac_awake();

}  // namespace qlm_box
