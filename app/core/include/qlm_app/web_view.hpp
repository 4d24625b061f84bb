#pragma once
// The page window and its web view as the app's logic sees them: a port that a drawn backend
// implements, and the pure decisions about navigations and responses. Main thread only; every
// completion comes back on the main thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qlm_app/ports.hpp"

namespace qlm_app {

struct Cookie {
  std::string name, value, domain, path;
  std::int64_t max_age_s = -1;  // -1: a session cookie
  bool http_only = false;
  std::string same_site;  // "strict", "lax", "none" or empty
};

// The window with its web view, made once.
struct WindowSpec {
  int width = 1180, height = 860;
  std::string title;
  std::string user_script;      // run at document start, main frame only
  std::string user_style;       // a style sheet over the page's own, main frame only
  std::string message_handler;  // the name under which the page posts messages
  std::string frame_name;       // the saved size and place
};

class WebView {
 public:
  virtual ~WebView() = default;
  // Makes the window, centred and then given its saved frame; not yet shown.
  virtual void make(const WindowSpec& spec) = 0;
  virtual void set_title(const std::string& title) = 0;
  // The address the view shows or loads; empty before the first load.
  virtual std::string url() const = 0;
  // Loads with the default cache policy; the backend reports the commit or the failure through
  // AppDelegate::webDidCommit and webDidFailProvisional.
  virtual void load(const std::string& url) = 0;
  // The plain page of the app that the view shows in place of the page asked for while that has
  // not loaded (a page of another box is never left in its place); set before each load.
  virtual void set_waiting_page(const std::string& html) { (void)html; }
  virtual void stop_loading() = 0;
  // Shows the window in front and gives it the keyboard.
  virtual void show() = 0;
  virtual void all_cookies(std::function<void(std::vector<Cookie>)> done) = 0;
  virtual void delete_cookie(const Cookie& cookie, std::function<void()> done) = 0;
  virtual void set_cookie(const Cookie& cookie, std::function<void()> done) = 0;
  // Runs a script in the page; its result is not used.
  virtual void run_script(const std::string& script) = 0;
  // A save panel on the window: the folder and the suggested name; none when not confirmed.
  virtual void save_panel(const std::string& folder, const std::string& suggested,
                          std::function<void(std::optional<std::string>)> done) = 0;
  // An open panel on the window for files only; empty when not confirmed.
  virtual void open_panel(bool multiple, std::function<void(std::vector<std::string>)> done) = 0;
  // A menu popped up at the pointer.
  virtual void popup(const MenuItem& menu) = 0;
};

enum class Policy { allow, cancel, download };

struct NavigationAction {
  bool download = false;  // the link or the script asks for a download
  std::optional<std::string> url;
};

struct NavigationResponse {
  bool http = false;
  std::optional<std::string> content_disposition;
  bool can_show = true;  // the view can show the MIME type
};

// The host of a URL with an authority, in lower case; empty for none.
std::string url_host(const std::string& url);

}  // namespace qlm_app
