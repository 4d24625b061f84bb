/*
 * Runs an external program to its end and hands back what it printed. run wires the child's output
 * and error to two pipes, reads both until they close, then collects the exit status and picks
 * which of the two texts to return. tools supplies the program paths, and path_text makes a path
 * fit for the arguments.
 */
#include "update/tools.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qlm_core/text.hpp"

extern char** environ;

#if !defined(__APPLE__) && !defined(QLM_STANDIN_TOOL_DIR)
#error "the build sets QLM_STANDIN_TOOL_DIR"
#endif

namespace qlm_box::update {

namespace {

// A tool's output is a version or a short message; more than this is read and dropped.
constexpr std::size_t kMaxOutput = 1u << 20;

std::string decoded_trimmed(const std::string& bytes) { return qlm_core::trim_unicode_space(bytes); }

// Owns both ends of a pipe, so each early return in run closes what is open; -1 marks an end that
// is already closed and must not be closed again.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (const int f : fd)
      if (f >= 0) ::close(f);
  }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

}  // namespace

const Tools& tools() {
#ifdef __APPLE__
  static const Tools t{"/usr/bin/ditto", "/usr/libexec/PlistBuddy", "/usr/bin/xattr"};
#else
  static const Tools t{QLM_STANDIN_TOOL_DIR "/ditto", QLM_STANDIN_TOOL_DIR "/PlistBuddy", QLM_STANDIN_TOOL_DIR "/xattr"};
#endif
  return t;
}

std::string path_text(const std::filesystem::path& p) {
  const std::string& raw = p.native();
  if (qlm_core::valid_utf8(raw)) return raw;
  std::string out;
  for (const char32_t c : qlm_core::utf8_decode(raw)) qlm_core::utf8_append(out, c);
  return out;
}

std::expected<std::string, std::string> run(const std::string& program, const std::vector<std::string>& args,
                                            const std::filesystem::path& folder) {
  const auto failed = [&program](const std::string& why) { return std::unexpected(program + ": " + why); };
  Pipe out, err;
  // Close-on-exec keeps the original descriptors out of the child, and out of any other child
  // started meanwhile, whose copy of a write end would delay the end of file.
  if (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0) return failed(std::strerror(errno));
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return failed(std::strerror(errno));
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  // argv points into the strings of words, so words must not change until the spawn is done.
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t child = -1;
  const int spawned = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself instead of setting errno.
  if (spawned != 0) return failed(std::strerror(spawned));
  // The parent must give up its write ends, or read would never report end of file and the loop
  // below would not finish.
  out.close_end(1);
  err.close_end(1);

  // Both pipes read together, so a child that fills one while we wait on the other never stalls.
  std::string bytes[2];
  pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[16384];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        if (bytes[i].size() < kMaxOutput) bytes[i].append(buf, std::min<std::size_t>(n, kMaxOutput - bytes[i].size()));
      } else if (n == 0 || errno != EINTR) {
        // poll skips a negative descriptor, so a finished pipe is left out while the other is
        // still read.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return failed(decoded_trimmed(bytes[1]));
  return decoded_trimmed(bytes[0]);
}

}  // namespace qlm_box::update
