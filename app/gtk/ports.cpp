// The small system services of the drawn app: GIO's default handlers, the application's
// inhibitor, and logind's power-off notice.
#include <gio/gio.h>

#include "gtk_backend.hpp"

namespace qlm_gtk {

void GioOpener::open(const std::string& what) {
  std::string uri = what;
  if (what.find("://") == std::string::npos) {
    gchar* u = g_filename_to_uri(what.c_str(), nullptr, nullptr);
    if (u) {
      uri = u;
      g_free(u);
    }
  }
  GError* error = nullptr;
  const bool ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
  // The message is copied into the record before the error is freed. A failed launch is only
  // recorded, not reported to the caller.
  calls_.push_back({{"what", what}, {"uri", uri}, {"ok", ok}, {"error", error ? error->message : ""}});
  if (error) g_error_free(error);
}

std::uint64_t InhibitKeepAwake::begin(const std::string& reason) {
  reason_ = reason;
  // Tokens count up from 1 and are not reused, so ending an old one cannot release a newer hold. A
  // refused inhibitor gives cookie 0, but its token is still held.
  const auto token = next_++;
  held_[token] = gtk_application_inhibit(
      gapp_, nullptr, GtkApplicationInhibitFlags(GTK_APPLICATION_INHIBIT_IDLE | GTK_APPLICATION_INHIBIT_SUSPEND),
      reason.c_str());
  return token;
}

void InhibitKeepAwake::end(std::uint64_t token) {
  auto it = held_.find(token);
  // An unknown or already ended token is ignored, so ending twice does no harm.
  if (it == held_.end()) return;
  if (it->second) gtk_application_uninhibit(gapp_, it->second);
  held_.erase(it);
}

nlohmann::json InhibitKeepAwake::state() const {
  nlohmann::json held = nlohmann::json::array(), granted = nlohmann::json::array();
  for (const auto& [token, cookie] : held_) {
    held.push_back(token);
    granted.push_back(cookie != 0);
  }
  return {{"held", held}, {"granted", granted}, {"reason", reason_}};
}

void watch_power_off(std::function<void()> notice) {
  using F = std::function<void()>;
  // The heap copy of the notice has one owner at a time: the callback deletes it when there is no
  // system bus, otherwise the subscription does when it is removed.
  g_bus_get(
      G_BUS_TYPE_SYSTEM, nullptr,
      [](GObject*, GAsyncResult* res, gpointer p) {
        auto* f = static_cast<F*>(p);
        GDBusConnection* bus = g_bus_get_finish(res, nullptr);
        if (!bus) {
          delete f;
          return;
        }
        // The connection and the handler stay for the whole run.
        g_dbus_connection_signal_subscribe(
            bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForShutdown",
            "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
               gpointer q) {
              gboolean starting = FALSE;
              // The signal carries true before the shutdown and false afterwards, so only true
              // gives notice. Parameters of another type leave the value FALSE.
              if (g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) g_variant_get(params, "(b)", &starting);
              if (starting) (*static_cast<F*>(q))();
            },
            f, [](gpointer q) { delete static_cast<F*>(q); });
      },
      new F(std::move(notice)));
}

}  // namespace qlm_gtk
