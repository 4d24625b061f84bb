#pragma once
// The box's logger: structured lines with a level, the module that logged and the message.
// `configure` (done once by the program at start) chooses filter and destination; before that,
// lines at info and above go to standard output.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qlm_core::log {

enum class Level { trace, debug, info, warn, error };

struct Setup {
  std::string filter = "info";  // directives: "info", "qlm_box=debug,warn" ...
  std::string file;             // empty: standard output
  bool color = true;            // colour codes on standard output
  // Standard output is the journal's stream: each line starts with its syslog priority ("<3>"
  // for errors, "<4>" for warnings), without a time stamp or level word of its own.
  bool journal = false;
};

// Returns false when the file could not be opened (standard output is used then).
bool configure(const Setup& setup);

// Whether lines go to the journal (see Setup::journal).
bool to_journal();
// The syslog priority of a level: 3 error, 4 warning, 6 info, 7 debug and trace.
int priority(Level level);

bool enabled(Level level, std::string_view module);
void write(Level level, std::string_view module, std::string_view message);

inline void trace(std::string_view module, std::string_view msg) { write(Level::trace, module, msg); }
inline void debug(std::string_view module, std::string_view msg) { write(Level::debug, module, msg); }
inline void info(std::string_view module, std::string_view msg) { write(Level::info, module, msg); }
inline void warn(std::string_view module, std::string_view msg) { write(Level::warn, module, msg); }
inline void error(std::string_view module, std::string_view msg) { write(Level::error, module, msg); }

// The filter alone, for tests: the level that applies to a module under the given directives,
// or none when the directives do not parse.
struct Filter {
  static bool parse(std::string_view directives, Filter& out);
  Level level_for(std::string_view module) const;
  Level fallback = Level::info;
  std::vector<std::pair<std::string, Level>> targets;  // longest match wins
};

// One formatted line without colour codes and without the line break, for tests.
std::string format_line(long long unix_us, Level level, std::string_view module, std::string_view message);
// The same for the journal: "<priority>module: message".
std::string format_journal_line(Level level, std::string_view module, std::string_view message);

}  // namespace qlm_core::log
