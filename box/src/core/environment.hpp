#pragma once
// Where the box lives and who it is: data folder, HTTP port, platform label and box id.
// They read the environment and the data folder only; none of them fails.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qlm_box {

// QLM_DATA, else the service folder under HOME when QLM_SERVICE is "1", else "data" in the
// working folder. Evaluated on every call; never creates the folder.
std::filesystem::path data_dir();

// The file in the data folder that the running box holds locked (see main/data_lock.hpp). It
// belongs to the process that holds it: never backed up, never moved by a restore.
inline constexpr const char* kDataLockFile = ".sperre";

// QLM_PORT, else the data folder's file "port", else 8790. Evaluated on every call. A port of
// 0 counts as not set: the box must be found on a known port.
std::uint16_t port();

// The port the HTTP server is bound to, noted once it is; port() before that.
std::uint16_t bound_port();
void set_bound_port(std::uint16_t p);

// QLM_PLATFORM ("Mac-App · Dienst" for the desktop app's service), else "Docker" in a
// container, else the operating system the box was built for.
std::string platform();

// The stored "box-id" when it begins with "BOX-", else a new "BOX-" + 8 upper-case hex digits,
// written to the data folder (a write error leaves the new id valid for this run only).
std::string box_id();

// The box id at start-up, knowing the ids that the history store holds data under. A "box-id"
// that is missing or damaged (kept aside as "box-id.unlesbar-<ms>") is taken back from the
// store when the store names exactly one id; otherwise a new id is made. Either way, unless
// this is the first start of an empty box, `decision` tells what happened, for the decision log.
struct BoxIdChoice {
  std::string id;
  struct Decision {
    std::string action;
    std::string reason;
  };
  std::optional<Decision> decision;
};
BoxIdChoice choose_box_id(const std::vector<std::string>& stored_ids);

namespace detail {
// platform() with the container marker file as a parameter.
std::string platform(const std::filesystem::path& container_marker);
// platform() once it is known whether the box runs in a container.
std::string platform_label(bool in_container);
}  // namespace detail

}  // namespace qlm_box
