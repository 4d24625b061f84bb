#pragma once
// Where the box's log lines go and which ones: from the environment, first thing at start.
#include <map>
#include <optional>
#include <string>

#include "qlm_core/log.hpp"

namespace qlm_box {

// The environment variable with the level filter directives ("info", "qlm_box=debug,warn" ...).
inline constexpr const char* LOG_FILTER_VAR = "QLM_LOG";

// The log set-up that the environment asks for: `env` maps variable names to values (a value
// that is not valid UTF-8 counts as absent). "JOURNAL_STREAM" in it means standard output or
// error is the journal's stream (systemd sets it; `is_journal_stream` checks it names ours):
// lines then carry their priority, unless they go to a file.
qlm_core::log::Setup log_setup_from(const std::map<std::string, std::string>& env);

// Whether "JOURNAL_STREAM"'s value (device:inode) names this process's standard output or error.
bool is_journal_stream(const std::string& value);

// Reads the process environment, creates the log file's folder and configures the logger.
void setup_logging();

}  // namespace qlm_box
