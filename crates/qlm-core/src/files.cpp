#include "qlm_core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace qlm_core {
namespace {

std::string failure(const std::filesystem::path& p, std::string_view step, int err) {
  std::string m = "Datei ";
  m += p.string();
  m += ": ";
  m += step;
  m += " fehlgeschlagen (";
  m += std::strerror(err);
  m += ")";
  return m;
}

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::filesystem::path tmp_sibling(const std::filesystem::path& path) {
  auto t = path;
  t += ".tmp";
  return t;
}

std::expected<void, std::string> write_tmp_sibling(const std::filesystem::path& path, std::string_view bytes,
                                                   unsigned mode) {
  const auto tmp = tmp_sibling(path);
  // A leftover of an earlier failed write is removed, so the new file is created with our
  // mode instead of inheriting the old one. A folder standing there is not removed.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return std::unexpected(failure(tmp, "Entfernen", errno));
  Fd f;
  f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
  if (f.fd < 0) return std::unexpected(failure(tmp, "Anlegen", errno));
  // The umask may have narrowed the mode; set it exactly (never wider than asked).
  if (::fchmod(f.fd, static_cast<mode_t>(mode)) != 0) return std::unexpected(failure(tmp, "Rechte setzen", errno));
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(f.fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::unlink(tmp.c_str());
      return std::unexpected(failure(tmp, "Schreiben", err));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(f.fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(failure(tmp, "Sichern auf den Datenträger", err));
  }
  const int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(failure(tmp, "Schließen", err));
  }
  return {};
}

std::expected<void, std::string> commit_tmp_sibling(const std::filesystem::path& path) {
  const auto tmp = tmp_sibling(path);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(failure(path, "Ersetzen", errno));
  auto dir = path.parent_path();
  if (dir.empty()) dir = ".";
  Fd d;
  d.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The rename is done; a folder that cannot be synced only weakens the guarantee after a
  // power cut, so that is reported like any other failure.
  if (d.fd < 0) return std::unexpected(failure(dir, "Öffnen des Ordners", errno));
  if (::fsync(d.fd) != 0 && errno != EINVAL) return std::unexpected(failure(dir, "Sichern des Ordners", errno));
  return {};
}

std::expected<void, std::string> write_file_whole(const std::filesystem::path& path, std::string_view bytes,
                                                  unsigned mode) {
  if (auto r = write_tmp_sibling(path, bytes, mode); !r) return r;
  return commit_tmp_sibling(path);
}

namespace {
constexpr const char* kLinkText = "ein Verweis (Link), keine gewöhnliche Datei";
}  // namespace

std::expected<std::string, ReadFailure> read_file_whole(const std::filesystem::path& path, std::size_t max_bytes) {
  const auto fail = [](int err) {
    return std::unexpected(ReadFailure{err == ENOENT, "Lesen fehlgeschlagen (" + std::string(std::strerror(err)) + ")"});
  };
  Fd f;
  // Non-blocking: opening a FIFO without a writer would otherwise wait for one forever. A link
  // is never followed: what it names may lie outside the folder.
  f.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
  if (f.fd < 0 && errno == ELOOP) return std::unexpected(ReadFailure{false, kLinkText});
  if (f.fd < 0) return fail(errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return fail(errno);
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::unexpected(ReadFailure{false, "keine gewöhnliche Datei"});
  const auto too_long = [&] {
    return std::unexpected(ReadFailure{false, "Datei größer als " + std::to_string(max_bytes) + " Bytes"});
  };
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return too_long();
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return too_long();
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace qlm_core
