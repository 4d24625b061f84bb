#pragma once
// The drawn backend of the desktop app on GTK 3, WebKitGTK 4.1 and an application indicator:
// the window with its menu bar and web view, the status indicator and its menus, alerts, the
// add-a-box window, and the small system services (opener, keep-awake, power-off notice).
// Everything here runs on the GTK main thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "qlm_app/app_delegate.hpp"
#include "qlm_app/ports.hpp"
#include "qlm_app/web_view.hpp"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitCookieManager WebKitCookieManager;
typedef struct _AppIndicator AppIndicator;

namespace qlm_gtk {

using Reply = std::function<void(nlohmann::json)>;

// The menus of the app drawn as GTK menus. `plain`: only plain items (an indicator's menu), so a
// wrapped text becomes disabled lines. A click hands a copy of the item to `click` once the
// menu has closed.
void fill_menu(GtkWidget* menu, const std::vector<qlm_app::MenuItem>& items, bool plain,
               std::function<void(const qlm_app::MenuItem&)> click, GtkAccelGroup* accel = nullptr);

// The status icon drawn with cairo, `size` pixels square, black on transparent.
void draw_icon(cairo_t* cr, const qlm_app::Icon& icon, double size);

// The icon's PNG at `size` pixels in `dir` (written once); its name without ".png".
std::string icon_file(const std::filesystem::path& dir, int size);

// Every part of the app that GTK draws, on the app's models.
class GtkUi : public qlm_app::Ui {
 public:
  GtkUi(GtkApplication* gapp, const std::filesystem::path& cache_dir);
  ~GtkUi() override;
  void attach(qlm_app::AppDelegate* app) { app_ = app; }

  void set_status_title(const std::string& title) override;
  void set_main_menu(const std::vector<qlm_app::MenuItem>& items) override;
  void set_status_menu(const std::vector<qlm_app::MenuItem>& items) override;
  void show_alert(const qlm_app::Alert& alert) override;
  void bring_to_front() override;
  void add_box_changed() override;
  void terminate() override;

  // The main window, made by the web view with this menu bar above the page.
  GtkWidget* menu_bar();
  void set_main_window(GtkWidget* window, GtkAccelGroup* accel);
  GtkWidget* main_window() const { return window_; }
  // A click on an item of any of the app's menus.
  void click(const qlm_app::MenuItem& item);
  // After a command of the control socket: windows shown or hidden as the app's records say.
  void sync();
  // The control socket's "answer" for a shown alert dialog: the real dialog answers.
  bool answer(const nlohmann::json& cmd, const Reply& reply);
  nlohmann::json state() const;

 private:
  struct AddBox;
  void fill_main_menu();
  void draw_add_box(bool force);
  void make_add_box();
  void hide_all();
  void edit(const std::string& action);

  GtkApplication* gapp_;
  qlm_app::AppDelegate* app_ = nullptr;
  std::filesystem::path cache_dir_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* status_menu_ = nullptr;
  GtkAccelGroup* status_accel_ = nullptr;
  std::string status_dump_, title_;
  GtkWidget* menu_bar_ = nullptr;
  GtkAccelGroup* accel_ = nullptr;
  GtkWidget* window_ = nullptr;
  std::vector<qlm_app::MenuItem> main_items_;
  std::vector<GtkWidget*> top_items_;
  std::vector<std::string> top_dumps_;
  GtkWidget* alert_ = nullptr;
  std::vector<std::string> alert_buttons_;
  int alerts_shown_ = 0, fronts_ = 0;
  AddBox* add_ = nullptr;
};

// The page window's web view on WebKitGTK; website data under the user's data folder.
class GtkWebView : public qlm_app::WebView {
 public:
  GtkWebView(GtkApplication* gapp, GtkUi& ui, qlm_app::Settings& settings, std::filesystem::path data_dir);
  ~GtkWebView() override;
  void attach(qlm_app::AppDelegate* app) { app_ = app; }

  void make(const qlm_app::WindowSpec& spec) override;
  void set_title(const std::string& title) override;
  std::string url() const override;
  void load(const std::string& url) override;
  void set_waiting_page(const std::string& html) override { waiting_html_ = html; }
  void stop_loading() override;
  void show() override;
  void all_cookies(std::function<void(std::vector<qlm_app::Cookie>)> done) override;
  void delete_cookie(const qlm_app::Cookie& cookie, std::function<void()> done) override;
  void set_cookie(const qlm_app::Cookie& cookie, std::function<void()> done) override;
  void run_script(const std::string& script) override;
  void save_panel(const std::string& folder, const std::string& suggested,
                  std::function<void(std::optional<std::string>)> done) override;
  void open_panel(bool multiple, std::function<void(std::vector<std::string>)> done) override;
  void popup(const qlm_app::MenuItem& menu) override;

  // Starts WebKit's network process ahead of the window, while the box on this Mac starts.
  void warm_up();

  // The control socket's commands of the web view: "panel", "cookies", "script", "snapshot",
  // "endWebProcess".
  bool command(const nlohmann::json& cmd, const Reply& reply);
  nlohmann::json state() const;

  // Signal handlers (public for the C callbacks).
  struct Panel;
  void prepare();
  void panel_answered(int response);
  void committed(bool yes);
  void finished();
  void show_waiting(const std::string& url);
  void failed(bool provisional, const std::string& uri);
  void message(const nlohmann::json& body);
  void download_started(GObject* download);
  void save_frame();

 private:
  GtkApplication* gapp_;
  GtkUi& ui_;
  qlm_app::Settings& settings_;
  std::filesystem::path data_dir_;
  qlm_app::AppDelegate* app_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitCookieManager* cookies_ = nullptr;
  GtkAccelGroup* accel_ = nullptr;
  Panel* panel_ = nullptr;
  GtkWidget* popup_ = nullptr;
  bool popup_shown_ = false;
  nlohmann::json popup_items_;
  int popups_ = 0;
  bool committed_ = false;
  std::string requested_;  // the page asked for, until its load commits, fails or is stopped
  // The app's waiting page: shown under the address of the page asked for, first when that is on
  // another site than the page shown (it loads after the waiting page), and after a failed load.
  std::string waiting_html_;
  bool waiting_ = false;  // the waiting page is what loads or is shown
  std::string after_waiting_;  // the page to load once the waiting page is there
  std::string shown_site_;     // scheme, host and port of the page last committed
  guint frame_timer_ = 0;
  std::string frame_key_;
  int downloads_ok_ = 0, downloads_failed_ = 0;
  int web_processes_ended_ = 0;  // web processes that ended under the view
};

// The default handlers of GIO for a URL or a folder; every call is recorded with its outcome.
class GioOpener : public qlm_app::Opener {
 public:
  void open(const std::string& what) override;
  const nlohmann::json& calls() const { return calls_; }

 private:
  nlohmann::json calls_ = nlohmann::json::array();
};

// Keep-awake through the application's inhibitor: idle and suspend.
class InhibitKeepAwake : public qlm_app::KeepAwake {
 public:
  explicit InhibitKeepAwake(GtkApplication* gapp) : gapp_(gapp) {}
  std::uint64_t begin(const std::string& reason) override;
  void end(std::uint64_t token) override;
  nlohmann::json state() const;

 private:
  GtkApplication* gapp_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, guint> held_;  // token -> the inhibitor's cookie (0: none granted)
  std::string reason_;
};

// logind's PrepareForShutdown on the system bus, when there is one: the power-off notice.
void watch_power_off(std::function<void()> notice);

}  // namespace qlm_gtk
