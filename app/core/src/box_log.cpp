#include "qlm_app/box_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

namespace qlm_app {

namespace fs = std::filesystem;

namespace {
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kLongestLine = 4096;  // of a line kept for its error
}  // namespace

struct BoxLog::Shared {
  fs::path file;
  std::size_t half = 0;
  mutable std::mutex lock;
  int fd = -1;
  std::size_t size = 0;
  std::string lastError;

  ~Shared() {
    if (fd >= 0) ::close(fd);
  }

  // Appends under the lock; the file is opened again after a failure and moved aside at half
  // the bound.
  void append(const char* data, std::size_t n) {
    std::lock_guard g(lock);
    if (fd < 0) open_file();
    if (fd >= 0 && size > 0 && size + n > half) {
      ::close(fd);
      fd = -1;
      std::error_code ec;
      fs::rename(file, fs::path(file.string() + ".1"), ec);
      if (ec) fs::remove(file, ec);  // never past the bound, even when the move fails
      open_file();
    }
    if (fd >= 0) write_all(data, n);
  }

  void open_file() {
    fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    struct stat st {};
    size = fd >= 0 && ::fstat(fd, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
  }

  void write_all(const char* data, std::size_t n) {
    while (n > 0) {
      const auto w = ::write(fd, data, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // A full disk or a file that cannot grow: this output is lost, the next is tried anew.
        ::close(fd);
        fd = -1;
        return;
      }
      size += static_cast<std::size_t>(w);
      data += w;
      n -= static_cast<std::size_t>(w);
    }
  }

  void note_line(std::string_view line) {
    auto e = error_of_line(line);
    if (e.empty()) return;
    std::lock_guard g(lock);
    lastError = std::move(e);
  }
};

BoxLog::BoxLog(fs::path file, std::size_t bound) : shared_(std::make_shared<Shared>()) {
  shared_->file = std::move(file);
  shared_->half = bound / 2;
}

int BoxLog::attach() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  std::error_code ec;
  fs::create_directories(shared_->file.parent_path(), ec);
  {
    std::lock_guard g(shared_->lock);
    if (shared_->fd < 0) shared_->open_file();
  }
  try {
    // The reader holds only the shared file and its end of the pipe, never the app.
    std::thread([s = shared_, in = fds[0]] {
      char buf[kChunk];
      std::string line;
      for (;;) {
        const auto n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        s->append(buf, static_cast<std::size_t>(n));
        for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
          if (buf[i] == '\n') {
            s->note_line(line);
            line.clear();
          } else if (line.size() < kLongestLine) {
            line += buf[i];
          }
        }
      }
      if (!line.empty()) s->note_line(line);
      ::close(in);
    }).detach();
  } catch (const std::system_error&) {
    ::close(fds[0]);
    ::close(fds[1]);
    return -1;
  }
  return fds[1];
}

void BoxLog::forgetError() {
  std::lock_guard g(shared_->lock);
  shared_->lastError.clear();
}

std::string BoxLog::lastError() const {
  std::lock_guard g(shared_->lock);
  return shared_->lastError;
}

std::string error_of_line(std::string_view line) {
  // Colours of a terminal are left out.
  std::string plain;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b') {
      while (i < line.size() && !(line[i] >= '@' && line[i] <= '~' && line[i] != '[')) ++i;
      continue;
    }
    if (line[i] != '\r') plain += line[i];
  }
  std::string_view v = plain;
  if (v.starts_with("Error: ")) return std::string(v.substr(7));
  // "<time> ERROR <source>: <text>"
  const auto level = v.find(" ERROR ");
  if (level == std::string_view::npos) return "";
  auto rest = v.substr(level + 7);
  while (rest.starts_with(' ')) rest.remove_prefix(1);
  if (const auto colon = rest.find(": ");
      colon != std::string_view::npos && rest.substr(0, colon).find(' ') == std::string_view::npos)
    rest.remove_prefix(colon + 2);
  return std::string(rest);
}

}  // namespace qlm_app
