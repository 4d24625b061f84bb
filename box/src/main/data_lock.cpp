#include "main/data_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/environment.hpp"
#include "qlm_core/text.hpp"

namespace qlm_box {
namespace fs = std::filesystem;

namespace {

// The process id the holder wrote, "" while it has not yet written it.
std::string holder_pid(int fd) {
  char buf[32];
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  return n > 0 ? std::string(qlm_core::trim_ascii_space(std::string_view(buf, static_cast<std::size_t>(n)))) : "";
}

}  // namespace

fs::path shown_dir(const fs::path& dir) {
  std::error_code ec;
  auto abs = dir.empty() ? fs::current_path(ec) : fs::absolute(dir, ec);
  return ec ? dir : abs.lexically_normal();
}

std::expected<void, std::string> lock_data_dir(const fs::path& dir) {
  const auto shown = shown_dir(dir).string();
  std::error_code ec;
  if (!dir.empty()) fs::create_directories(dir, ec);
  const auto file = dir / kDataLockFile;
  const auto refused = [&](int err) -> std::expected<void, std::string> {
    return std::unexpected("Der Datenordner " + shown + " lässt sich nicht sperren (" + file.filename().string() +
                           "): " + std::strerror(err));
  };
  // Not inherited by programs the box starts: the lock ends with the box.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return refused(errno);
  // The box empties the file to note its id: a name that is a second link to another file, or
  // no plain file at all, is left alone.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) {
    ::close(fd);
    return std::unexpected("Der Datenordner " + shown + " lässt sich nicht sperren (" + file.filename().string() +
                           "): keine eigene gewöhnliche Datei (" +
                           (S_ISREG(st.st_mode) ? "weiterer Name einer anderen Datei" : "Ordner oder Gerät") +
                           "). Bitte " + file.filename().string() + " entfernen und die Box neu starten.");
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      return refused(err);
    }
    // The holder writes its id right after it took the lock.
    std::string pid = holder_pid(fd);
    for (int i = 0; pid.empty() && i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      pid = holder_pid(fd);
    }
    ::close(fd);
    return std::unexpected("Der Datenordner " + shown + " gehört schon einer laufenden Box (Prozess " +
                           (pid.empty() ? "unbekannt" : pid) +
                           "). Eine zweite Box braucht einen eigenen Datenordner (QLM_DATA) und Port (QLM_PORT).");
  }
  const auto own = std::to_string(::getpid()) + "\n";
  // The id only helps the message above; the lock holds without it.
  const bool noted = ::ftruncate(fd, 0) == 0 && ::pwrite(fd, own.data(), own.size(), 0) > 0;
  (void)noted;
  return {};  // `fd` stays open for the life of the process
}

}  // namespace qlm_box
