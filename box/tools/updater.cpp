// qlm-box-updater: the host updater, started as root by knx-quillmere-update.service when the
// box has written "update-request" (see update/host.hpp). Settings come from the environment;
// the exit status is 1 when an asked update failed (the reason is in "update-result").
#include "update/host.hpp"

int main() {
  const auto outcome = qlm_box::update::host_update(qlm_box::update::host_settings_from_env());
  return outcome && !outcome->ok ? 1 : 0;
}
