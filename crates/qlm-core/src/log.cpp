/*
 * Filters log messages by module and level and writes them as single lines to stdout or a file, in
 * a dated form or a shorter one for the journal. One process-wide state holds the filter, the
 * output and the format; configure replaces them and write uses them, both under the same mutex.
 * Before configure runs, the defaults in the state apply.
 */
#include "qlm_core/log.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "qlm_core/text.hpp"

namespace qlm_core::log {
namespace {

// Each text is five characters wide; write relies on this when it places the colour codes.
std::string_view level_text(Level l) {
  switch (l) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return " INFO";
    case Level::warn: return " WARN";
    case Level::error: return "ERROR";
  }
  return " INFO";
}

std::string_view level_color(Level l) {
  switch (l) {
    case Level::trace: return "\x1b[35m";
    case Level::debug: return "\x1b[34m";
    case Level::info: return "\x1b[32m";
    case Level::warn: return "\x1b[33m";
    case Level::error: return "\x1b[31m";
  }
  return "";
}

bool parse_level(std::string_view s, Level& out) {
  std::string l;
  for (char c : s) l.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  if (l == "trace") out = Level::trace;
  else if (l == "debug") out = Level::debug;
  else if (l == "info") out = Level::info;
  else if (l == "warn") out = Level::warn;
  else if (l == "error") out = Level::error;
  else return false;
  return true;
}

struct State {
  std::mutex mu;
  Filter filter;
  std::FILE* out = stdout;
  bool color = false;
  bool journal = false;
};

State& state() {
  static State* s = new State();  // lives until the process ends; tasks may log to the last moment
  return *s;
}

}  // namespace

// Reads a comma-separated list such as "info,net=debug": a bare level sets the fallback,
// name=level adds a target. One bad piece rejects the whole list, empty pieces are skipped, and
// `out` changes only on success.
bool Filter::parse(std::string_view directives, Filter& out) {
  Filter f;
  bool any = false;
  std::size_t pos = 0;
  while (pos <= directives.size()) {
    const auto comma = directives.find(',', pos);
    const auto piece = trim_space_tab(directives.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    // Going one past the end stops the loop after the last piece.
    pos = comma == std::string_view::npos ? directives.size() + 1 : comma + 1;
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    Level lvl;
    if (eq == std::string_view::npos) {
      if (!parse_level(piece, lvl)) return false;
      f.fallback = lvl;
    } else {
      const auto target = trim_space_tab(piece.substr(0, eq));
      if (target.empty() || !parse_level(trim_space_tab(piece.substr(eq + 1)), lvl)) return false;
      f.targets.emplace_back(std::string(target), lvl);
    }
    any = true;
  }
  if (!any) return false;
  out = std::move(f);
  return true;
}

Level Filter::level_for(std::string_view module) const {
  Level lvl = fallback;
  std::size_t best = 0;
  for (const auto& [t, l] : targets) {
    // A target covers its own module and those below it: "net" matches "net" and "net::tcp" but
    // not "network".
    const bool match = module == t || (module.starts_with(t) && module.substr(t.size()).starts_with("::"));
    // The longest matching target wins, whatever the order; of two equal ones, the later wins.
    if (match && t.size() >= best) {
      best = t.size();
      lvl = l;
    }
  }
  return lvl;
}

std::string format_line(long long unix_us, Level level, std::string_view module, std::string_view message) {
  // Times before 1970 are shown as the epoch. 1500000 µs gives 1970-01-01T00:00:01.500000Z.
  const std::time_t secs = static_cast<std::time_t>(unix_us >= 0 ? unix_us / 1000000 : 0);
  const long long micros = unix_us >= 0 ? unix_us % 1000000 : 0;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  std::string line = stamp;
  line += ' ';
  line += level_text(level);
  line += ' ';
  line += module;
  line += ": ";
  line += message;
  return line;
}

// The syslog severities, where a smaller number is more urgent; the journal reads them from the
// <3> style prefix.
int priority(Level level) {
  switch (level) {
    case Level::trace:
    case Level::debug: return 7;
    case Level::info: return 6;
    case Level::warn: return 4;
    case Level::error: return 3;
  }
  return 6;
}

std::string format_journal_line(Level level, std::string_view module, std::string_view message) {
  std::string line = "<" + std::to_string(priority(level)) + ">";
  line += module;
  line += ": ";
  line += message;
  return line;
}

bool to_journal() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.journal;
}

// Returns false only when a requested file cannot be opened; output then goes to stdout in the
// dated form. An unusable filter falls back to "info" without affecting the result.
bool configure(const Setup& setup) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  Filter f;
  if (!Filter::parse(setup.filter, f)) Filter::parse("info", f);
  s.filter = std::move(f);
  s.journal = false;
  bool ok = true;
  if (!setup.file.empty()) {
    std::FILE* file = std::fopen(setup.file.c_str(), "a");
    if (file) {
      // The old file is closed only after the new one has opened, and stdout is never closed.
      if (s.out && s.out != stdout) std::fclose(s.out);
      s.out = file;
      s.color = false;
      return true;
    }
    ok = false;
  }
  if (s.out && s.out != stdout) std::fclose(s.out);
  s.out = stdout;
  s.journal = setup.journal && setup.file.empty();
  // Journal lines lack the stamp and level columns that colouring depends on.
  s.color = setup.color && !s.journal;
  return ok && setup.file.empty();
}

bool enabled(Level level, std::string_view module) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  // Relies on Level values rising with severity.
  return level >= s.filter.level_for(module);
}

void write(Level level, std::string_view module, std::string_view message) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const long long us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  auto& s = state();
  std::lock_guard lock(s.mu);
  // Checked again here, so callers need not ask enabled() first.
  if (level < s.filter.level_for(module)) return;
  std::string line = s.journal ? format_journal_line(level, module, message) : format_line(us, level, module, message);
  if (s.color) {
    // The stamp contains no space, so the level starts after the first one. The reset code goes in
    // first, behind the five level characters; inserting the colour first would shift that
    // position.
    const auto at = line.find(' ') + 1;
    line.insert(at + 5, "\x1b[0m");
    line.insert(at, level_color(level));
  }
  line += '\n';
  // Writing and flushing under the lock keeps lines from different threads whole and hands each
  // one over at once.
  std::fwrite(line.data(), 1, line.size(), s.out);
  std::fflush(s.out);
}

}  // namespace qlm_core::log
