/*
 * Runs a command channel over a Unix domain socket, one JSON value per line each way, driven by
 * the GLib main loop. on_accept registers a client, on_read collects its bytes and cuts them at
 * newlines, and a line that parses goes first to hooks.backend_command, if set, and otherwise to
 * qlm_app::handle_control. A backend reply may come after on_read has returned, so it finds its
 * connection again by descriptor and id. The callbacks share conns without a lock and so belong on
 * the main loop's thread.
 */
#include "qlm_app_platform/control_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include <glib-unix.h>
#include <glib.h>

namespace qlm_app_platform {

namespace {
constexpr std::size_t kMaxLine = 1 << 20;
}

struct ControlServer::Impl {
  std::filesystem::path path;
  qlm_app::AppDelegate& app;
  qlm_app::ControlHooks hooks;
  int listen_fd = -1;
  guint listen_source = 0;
  struct Conn {
    guint source = 0;
    std::string buffer;
    std::uint64_t id = 0;  // tells a later connection on the same descriptor apart
  };
  std::map<int, Conn> conns;
  std::uint64_t next_conn = 1;
  // Replies that come later (a script in the page, a snapshot) check that the server still lives.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  // Identity of the socket file this server bound. A bound_ino of 0 means none was recorded, and
  // the destructor then leaves the path alone.
  ino_t bound_ino = 0;
  dev_t bound_dev = 0;

  Impl(std::filesystem::path p, qlm_app::AppDelegate& a, qlm_app::ControlHooks h)
      : path(std::move(p)), app(a), hooks(std::move(h)) {}

  ~Impl() {
    for (auto& [fd, c] : conns) {
      // The source goes before its descriptor is closed, so the main loop never polls a closed or
      // reused number.
      g_source_remove(c.source);
      ::close(fd);
    }
    if (listen_source) g_source_remove(listen_source);
    if (listen_fd >= 0) {
      ::close(listen_fd);
      // A relaunched app may have bound the same path already: remove only our own socket.
      struct stat now{};
      if (bound_ino != 0 && ::stat(path.c_str(), &now) == 0 && now.st_ino == bound_ino && now.st_dev == bound_dev)
        ::unlink(path.c_str());
    }
  }

  bool listen() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must also hold the closing zero: with its 108 bytes on Linux a path of 107 fits and
    // one of 108 is refused, which keeps the strcpy within bounds.
    if (path.string().size() >= sizeof addr.sun_path) return false;
    std::strcpy(addr.sun_path, path.c_str());
    listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd < 0) return false;
    ::unlink(path.c_str());
    // bind creates the file with mode 0777 less the umask, so 0177 gives 0600 from the first
    // moment. The umask belongs to the whole process, hence the quick return to the old one.
    const auto old = ::umask(0177);
    const bool bound = ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::umask(old);
    if (!bound || ::chmod(path.c_str(), 0600) != 0 || ::listen(listen_fd, 8) != 0) return false;
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
      bound_ino = st.st_ino;
      bound_dev = st.st_dev;
    }
    listen_source = g_unix_fd_add(listen_fd, G_IO_IN, &Impl::on_accept, this);
    return true;
  }

  static gboolean on_accept(gint fd, GIOCondition, gpointer p) {
    auto* self = static_cast<Impl*>(p);
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c >= 0) {
      auto& conn = self->conns[c];
      conn.id = self->next_conn++;
      conn.source = g_unix_fd_add(c, G_IO_IN, &Impl::on_read, self);
    }
    return G_SOURCE_CONTINUE;
  }


  // Sends the whole text although the socket is non-blocking: when the send buffer is full it
  // waits up to a second for room and tries again, holding up the caller meanwhile. MSG_NOSIGNAL
  // turns a vanished peer into an error return instead of SIGPIPE.
  static void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      const auto n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        pollfd pfd{fd, POLLOUT, 0};
        ::poll(&pfd, 1, 1000);
        continue;
      }
      return;
    }
  }

  static gboolean on_read(gint fd, GIOCondition, gpointer p) {
    auto* self = static_cast<Impl*>(p);
    char buf[4096];
    const auto n = ::read(fd, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      self->conns.erase(fd);
      ::close(fd);
      return G_SOURCE_REMOVE;
    }
    if (n < 0) return G_SOURCE_CONTINUE;
    auto& conn = self->conns[fd];
    conn.buffer.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = conn.buffer.find('\n')) != std::string::npos;) {
      const auto line = conn.buffer.substr(0, nl);
      conn.buffer.erase(0, nl + 1);
      auto cmd = nlohmann::json::parse(line, nullptr, false);
      // Parsing runs without exceptions, so bad input, an empty line included, ends up here; the
      // connection stays open for the next line.
      if (cmd.is_discarded()) {
        write_all(fd, R"({"ok":false,"error":"not JSON"})" "\n");
        continue;
      }
      if (self->hooks.backend_command) {
        std::weak_ptr<bool> alive = self->alive;
        // Descriptor numbers are reused: if 9 was closed and accepted again, conns has a 9 but
        // with a higher id, and the old reply is not written to the new client.
        auto reply = [self, alive, fd, id = conn.id](nlohmann::json r) {
          if (alive.expired()) return;
          auto it = self->conns.find(fd);
          if (it != self->conns.end() && it->second.id == id) write_all(fd, r.dump() + "\n");
          if (self->hooks.after_command) self->hooks.after_command();
        };
        if (self->hooks.backend_command(cmd, std::move(reply))) {
          // The hook may have led to this connection being dropped. conn would then dangle, so
          // this is checked before the loop looks at its buffer again.
          if (!self->conns.contains(fd)) return G_SOURCE_REMOVE;
          continue;
        }
      }
      const auto reply = qlm_app::handle_control(self->app, cmd, self->hooks);
      write_all(fd, reply.dump() + "\n");
      if (self->hooks.after_command) self->hooks.after_command();
      if (!self->conns.contains(fd)) return G_SOURCE_REMOVE;
    }
    // Complete lines are already taken out, so this measures only the unfinished rest: 1048576
    // bytes may wait for their newline, one more closes the connection.
    if (conn.buffer.size() > kMaxLine) {
      self->conns.erase(fd);
      ::close(fd);
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }
};

ControlServer::ControlServer(std::filesystem::path path, qlm_app::AppDelegate& app, qlm_app::ControlHooks hooks)
    : impl_(std::make_unique<Impl>(std::move(path), app, std::move(hooks))) {
  // A failed start does not throw: the descriptor is closed and set to -1, which ok() reports and
  // the destructor skips.
  if (!impl_->listen()) {
    if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
    impl_->listen_fd = -1;
  }
}

ControlServer::~ControlServer() = default;

bool ControlServer::ok() const { return impl_->listen_fd >= 0; }

}  // namespace qlm_app_platform
