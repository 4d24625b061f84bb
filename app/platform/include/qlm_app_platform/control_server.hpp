#pragma once
// The control socket: a Unix stream socket of mode 0600, one JSON object per line each way,
// each command handled on the main loop.
#include <filesystem>
#include <memory>
#include <string>

#include "qlm_app/control.hpp"

namespace qlm_app_platform {

class ControlServer {
 public:
  // Listens at `path` (a stale socket there is replaced); false from ok() when it cannot.
  ControlServer(std::filesystem::path path, qlm_app::AppDelegate& app, qlm_app::ControlHooks hooks);
  ~ControlServer();
  bool ok() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qlm_app_platform
