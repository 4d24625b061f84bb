/*
 * Turns the environment into the logger's set-up in two steps: setup_logging collects the named
 * variables into a map, and log_setup_from decides from that map alone. The stream check stands
 * between them, so a JOURNAL_STREAM that names another stream does not reach the map. The logger
 * is configured last, after the attempt to create the log file's folder.
 */
#include "core/logging.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "qlm_core/env.hpp"
#include "qlm_core/text.hpp"

namespace qlm_box {
namespace {

std::optional<std::string> get(const std::map<std::string, std::string>& env, const std::string& name) {
  const auto it = env.find(name);
  if (it == env.end() || !qlm_core::valid_utf8(it->second)) return std::nullopt;
  return it->second;
}

}  // namespace

qlm_core::log::Setup log_setup_from(const std::map<std::string, std::string>& env) {
  qlm_core::log::Setup s;
  s.filter = get(env, LOG_FILTER_VAR).value_or("info");
  // A set but empty QLM_LOG_FILE is taken here too, so a service then gets no default file.
  if (const auto file = get(env, "QLM_LOG_FILE")) {
    s.file = *file;  // an empty path cannot be opened: standard output then
  } else if (get(env, "QLM_SERVICE") == std::optional<std::string>("1")) {
    if (const auto home = get(env, "HOME")) {
      s.file = (std::filesystem::path(*home) / "Library/Logs/KNX Quillmere/box.log").string();
    }
  }
  const auto no_color = get(env, "NO_COLOR");
  // An empty NO_COLOR counts as not set and leaves colours on.
  s.color = !(no_color && !no_color->empty());
  const auto journal = get(env, "JOURNAL_STREAM");
  s.journal = journal && !journal->empty() && s.file.empty();
  return s;
}

bool is_journal_stream(const std::string& value) {
  for (const int fd : {1, 2}) {
    struct stat st {};
    // A closed descriptor is skipped; the other may still match.
    if (::fstat(fd, &st) != 0) continue;
    if (value == std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)) return true;
  }
  return false;
}

void setup_logging() {
  std::map<std::string, std::string> env;
  for (const char* name : {LOG_FILTER_VAR, "QLM_LOG_FILE", "QLM_SERVICE", "HOME", "NO_COLOR"}) {
    if (auto v = qlm_core::env_var(name)) env[name] = std::move(*v);
  }
  // Inherited by programs whose output goes elsewhere: it counts only for the stream it names.
  if (auto v = qlm_core::env_var("JOURNAL_STREAM"); v && is_journal_stream(*v)) env["JOURNAL_STREAM"] = std::move(*v);
  auto setup = log_setup_from(env);
  if (!setup.file.empty()) {
    std::error_code ec;
    // Errors are ignored: a bare file name has an empty parent, which cannot be created.
    std::filesystem::create_directories(std::filesystem::path(setup.file).parent_path(), ec);
  }
  qlm_core::log::configure(setup);
}

}  // namespace qlm_box
