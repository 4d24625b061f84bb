#pragma once
// Where the box lives and who it is: data folder, HTTP port, platform label and box id.
// They read the environment and the data folder only; none of them fails.
#include <cstdint>
#include <filesystem>
#include <string>

namespace qlm_box {

// QLM_DATA, else the service folder under HOME when QLM_SERVICE is "1", else "data" in the
// working folder. Evaluated on every call; never creates the folder.
std::filesystem::path data_dir();

// QLM_PORT, else the data folder's file "port", else 8790. Evaluated on every call.
std::uint16_t port();

// QLM_PLATFORM ("Mac-App · Dienst" for the desktop app's service), else "Docker" in a
// container, else the operating system the box was built for.
std::string platform();

// The stored "box-id" when it begins with "BOX-", else a new "BOX-" + 8 upper-case hex digits,
// written to the data folder (a write error leaves the new id valid for this run only).
std::string box_id();

namespace detail {
// platform() with the container marker file as a parameter.
std::string platform(const std::filesystem::path& container_marker);
}  // namespace detail

}  // namespace qlm_box
