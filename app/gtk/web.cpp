// The page window: a GTK window with the main menu bar above a WebKit web view, and what the view
// reports to the app (policies, loads, downloads, file inputs, the page's messages).
#include <webkit2/webkit2.h>

#include <memory>

#include "gtk_backend.hpp"

namespace qlm_gtk {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A C callback's data: a function object on the heap, freed after its one call.
template <class F>
struct Once {
  F f;
};

// Building a std::string from a null pointer is undefined, and many WebKit and libsoup getters may
// return null, so their results pass through here.
std::string text_or_empty(const char* s) { return s ? s : ""; }

// prepare sets its thresholds as fractions of this, so changing it moves all of them together.
constexpr guint kWebProcessLimitMb = 512;

// Scheme, host and port of a URL: what makes it another site for the waiting page.
std::string site_of(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  return url.substr(0, url.find('/', scheme + 3));
}

// Goes through JSON text: the value is serialized by JavaScriptCore and parsed again. Undefined, a
// value that has no JSON form and text that does not parse all end as null, so callers get no
// exception and can't tell these cases from a real null.
json js_to_json(JSCValue* value) {
  if (!value || jsc_value_is_undefined(value)) return nullptr;
  char* text = jsc_value_to_json(value, 0);
  if (!text) return nullptr;
  // With exceptions turned off, a parse error gives a discarded value, which the return below
  // turns into null.
  auto out = json::parse(text, nullptr, false);
  g_free(text);
  return out.is_discarded() ? json(nullptr) : out;
}

// These words are what to_soup compares against, so both must change together. The default covers
// the policy "none" and whatever else libsoup may report.
const char* same_site_text(SoupSameSitePolicy p) {
  switch (p) {
    case SOUP_SAME_SITE_POLICY_STRICT: return "strict";
    case SOUP_SAME_SITE_POLICY_LAX: return "lax";
    default: return "none";
  }
}

// Copies each text, so the SoupCookie may be freed as soon as this returns, as all_cookies does
// with its list.
qlm_app::Cookie from_soup(SoupCookie* c) {
  qlm_app::Cookie out;
  out.name = text_or_empty(soup_cookie_get_name(c));
  out.value = text_or_empty(soup_cookie_get_value(c));
  out.domain = text_or_empty(soup_cookie_get_domain(c));
  out.path = text_or_empty(soup_cookie_get_path(c));
  out.http_only = soup_cookie_get_http_only(c);
  out.same_site = same_site_text(soup_cookie_get_same_site_policy(c));
  // A session cookie has no expiry date, and max_age_s then keeps its default. The date belongs to
  // the cookie and is not freed here.
  if (GDateTime* e = soup_cookie_get_expires(c)) {
    GDateTime* now = g_date_time_new_now_utc();
    // The difference is in microseconds: an expiry 90.5 seconds ahead is 90500000, divided by
    // 1000000 and cut to 90. A date already past gives zero or a negative number.
    out.max_age_s = g_date_time_difference(e, now) / G_TIME_SPAN_SECOND;
    g_date_time_unref(now);
  }
  return out;
}

// The caller owns the result and frees it with soup_cookie_free. libsoup takes an age of -1 as a
// session cookie and 0 as one that has expired.
SoupCookie* to_soup(const qlm_app::Cookie& c) {
  SoupCookie* s = soup_cookie_new(c.name.c_str(), c.value.c_str(), c.domain.c_str(), c.path.c_str(),
                                  static_cast<int>(c.max_age_s));
  soup_cookie_set_http_only(s, c.http_only);
  // Words other than "strict" and "lax", the empty one included, become "none".
  soup_cookie_set_same_site_policy(s, c.same_site == "strict" ? SOUP_SAME_SITE_POLICY_STRICT
                                      : c.same_site == "lax"  ? SOUP_SAME_SITE_POLICY_LAX
                                                              : SOUP_SAME_SITE_POLICY_NONE);
  return s;
}

// Answers WebKit during the signal itself, so the decision needs no extra reference. Responses go
// to decideResponse. The other types, which are navigations in the view and requests for a new
// window, go to decideNavigation.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer p) {
  auto* app = static_cast<qlm_app::AppDelegate*>(p);
  qlm_app::Policy policy;
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* d = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    WebKitURIResponse* r = webkit_response_policy_decision_get_response(d);
    qlm_app::NavigationResponse resp;
    const auto uri = text_or_empty(webkit_uri_response_get_uri(r));
    // False for schemes such as file, data or blob, and for a response without an address.
    resp.http = uri.starts_with("http:") || uri.starts_with("https:");
    // A response that did not come over HTTP may have no headers; content_disposition then keeps
    // its default.
    if (SoupMessageHeaders* h = webkit_uri_response_get_http_headers(r))
      if (const char* cd = soup_message_headers_get_one(h, "Content-Disposition")) resp.content_disposition = cd;
    resp.can_show = webkit_response_policy_decision_is_mime_type_supported(d);
    policy = qlm_app::AppDelegate::decideResponse(resp);
  } else {
    auto* d = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(d);
    // The request or its address may be missing. nav.url is then left at its default, and the app
    // still decides.
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    qlm_app::NavigationAction nav;
    // A link with the download attribute becomes a download in WebKit itself (download-started).
    if (const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr; uri && *uri) nav.url = uri;
    policy = app->decideNavigation(nav);
  }
  // One of these calls must be made for each policy: since TRUE is returned, WebKit decides
  // nothing by itself, and a new Policy value without a case would leave the load hanging.
  switch (policy) {
    case qlm_app::Policy::allow: webkit_policy_decision_use(decision); break;
    case qlm_app::Policy::cancel: webkit_policy_decision_ignore(decision); break;
    case qlm_app::Policy::download: webkit_policy_decision_download(decision); break;
  }
  return TRUE;
}

}  // namespace

// The state of the one file dialog that can be open. It is made by save_panel or open_panel and
// ends in panel_answered or the destructor; a set panel_ means a dialog is waiting for its answer.
struct GtkWebView::Panel {
  GtkWidget* dialog = nullptr;
  // Tells which callback is set: saved when true, opened when false. The other one is empty and
  // must not be called.
  bool save = false;
  // Filled for a save dialog and left empty for an open one.
  std::string folder, suggested;
  std::optional<std::vector<std::string>> answer;  // paths given through the control socket
  std::function<void(std::optional<std::string>)> saved;
  std::function<void(std::vector<std::string>)> opened;
};

// Makes nothing of WebKit or GTK yet: the context comes with prepare, the view and the window with
// make.
GtkWebView::GtkWebView(GtkApplication* gapp, GtkUi& ui, qlm_app::Settings& settings, fs::path data_dir)
    : gapp_(gapp), ui_(ui), settings_(settings), data_dir_(std::move(data_dir)) {}

GtkWebView::~GtkWebView() {
  // The timer's callback uses this object, so it must be gone before anything else is taken down.
  if (frame_timer_) g_source_remove(frame_timer_);
  if (popup_) gtk_widget_destroy(popup_);
  if (panel_) {
    // Destroying the dialog sends no response, so panel_answered does not run and the panel has to
    // be deleted here, its callback uncalled.
    gtk_widget_destroy(panel_->dialog);
    delete panel_;
  }
  if (window_) gtk_widget_destroy(window_);
  // The context was created here with a reference of its own; it goes last, after the window has
  // dropped the view that uses it.
  if (context_) g_object_unref(context_);
}

void GtkWebView::prepare() {
  // Both warm_up and make call this. The early return keeps one context, one cookie store and one
  // connected download handler, whichever of them comes first.
  if (context_) return;
  // Website data kept under the user's data folder: cookies outlive a run.
  std::error_code ec;
  // Creates data_dir_ as well, as the parent of the cache folder, so the cookie file below has a
  // place. A failure is not reported here.
  fs::create_directories(data_dir_ / "cache", ec);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir_.c_str(), "base-cache-directory", (data_dir_ / "cache").c_str(), nullptr);
  // The web process grows a little with every page it loads (switching between boxes, trying one
  // again), and gives little of it back. It frees what it can from half its limit on, and is
  // ended above the limit, when the view loads the page anew in a fresh one. One page at a time
  // and no way back: no pages of boxes shown before kept in a back-forward cache, no memory cache.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebProcessLimitMb);
  // With a limit of 512 MB the three steps are 256 MB for the first, milder freeing, 384 MB for
  // the strict one and 512 MB for ending the process.
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.5);
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.75);
  webkit_memory_pressure_settings_set_kill_threshold(pressure, 1.0);
  // Both properties can be given only at construction, so the data manager and the pressure
  // settings have to be complete before this call.
  context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                             "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Borrowed from the data manager, not owned. The context keeps the manager alive, so cookies_ is
  // good for as long as context_ is.
  cookies_ = webkit_website_data_manager_get_cookie_manager(data);
  g_object_unref(data);
  webkit_cookie_manager_set_persistent_storage(cookies_, (data_dir_ / "cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  // Downloads are announced by the context and not by the view, which is why this is connected
  // here and not in make.
  g_signal_connect(context_, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* d, gpointer p) {
                     static_cast<GtkWebView*>(p)->download_started(G_OBJECT(d));
                   }),
                   this);
}

// May run before any window exists; make then finds the context ready.
void GtkWebView::warm_up() {
  prepare();
  // A look at the cookie store starts WebKit's network process.
  webkit_cookie_manager_get_all_cookies(
      cookies_, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer) {
        // The cookies themselves are not wanted, but the list still belongs to the caller and has
        // to be freed. On failure it is null, which the free accepts.
        GList* list = webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(src), res, nullptr);
        g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
      },
      nullptr);
}

// Builds in the order of need: the context, then the content manager with script, style and
// message handler, then the view, then the window around it. The window stays hidden until show.
void GtkWebView::make(const qlm_app::WindowSpec& spec) {
  prepare();

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Runs in the top frame before any script of the page, so what it defines is there when the page
  // starts. Embedded frames do not get it.
  WebKitUserScript* script =
      webkit_user_script_new(spec.user_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  if (!spec.user_style.empty()) {
    WebKitUserStyleSheet* style =
        webkit_user_style_sheet_new(spec.user_style.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                    WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(content, style);
    webkit_user_style_sheet_unref(style);
  }
  // The part after "::" limits the signal to this one handler's messages. It is connected before
  // the handler is registered, so that no message can arrive unheard.
  const auto signal = "script-message-received::" + spec.message_handler;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer p) {
                     static_cast<GtkWebView*>(p)->message(js_to_json(webkit_javascript_result_get_js_value(r)));
                   }),
                   this);
  webkit_user_content_manager_register_script_message_handler(content, spec.message_handler.c_str());

  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, nullptr));
  // The view holds its own reference to the content manager from here on.
  g_object_unref(content);
  // app_ is read once, at this point, and handed over as a plain pointer. It must be set before
  // make, as one set later would not reach the policy handler.
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), app_);
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                     auto* self = static_cast<GtkWebView*>(p);
                     // Each load starts as not committed. This is what lets the load-failed
                     // handler tell a page that never appeared from one that broke off halfway.
                     if (e == WEBKIT_LOAD_STARTED) self->committed(false);
                     if (e == WEBKIT_LOAD_COMMITTED) self->committed(true);
                     if (e == WEBKIT_LOAD_FINISHED) self->finished();
                   }),
                   this);
  g_signal_connect(view_, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer p) -> gboolean {
                     auto* self = static_cast<GtkWebView*>(p);
                     // The ask is over however it failed; left set, it would make load ignore the
                     // same address when it is asked for again.
                     self->requested_.clear();
                     // A load given up for a newer one, stopped, or turned into a download is no failure.
                     if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                         g_error_matches(error, WEBKIT_POLICY_ERROR,
                                         WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
                       return TRUE;
                     // Provisional means that no commit has come since the load started.
                     self->failed(!self->committed_, text_or_empty(uri));
                     return TRUE;  // the app's waiting page, not WebKit's: the page is tried again
                   }),
                   this);
  // A web process that ended (over its memory limit, crashed, or ended on request) leaves the view
  // empty: the page is loaded again in a new one.
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer p) {
                     // The ended process will report no commit or finish for what it was loading,
                     // so all load state is reset by hand. With requested_ kept, the reload of the
                     // same address would be dropped. The empty shown_site_ makes that reload
                     // begin with the waiting page, if there is one.
                     auto* self = static_cast<GtkWebView*>(p);
                     ++self->web_processes_ended_;
                     self->requested_.clear();
                     self->after_waiting_.clear();
                     self->waiting_ = false;
                     self->shown_site_.clear();
                     if (self->app_) self->app_->reloadWebView();
                   }),
                   this);
  g_signal_connect(view_, "run-file-chooser",
                   G_CALLBACK(+[](WebKitWebView*, WebKitFileChooserRequest* req, gpointer p) -> gboolean {
                     auto* self = static_cast<GtkWebView*>(p);
                     // The answer comes after this handler has returned, when the user closes the
                     // dialog. The extra reference keeps the request alive until then, and the
                     // callback gives it back, so it must run exactly once.
                     g_object_ref(req);
                     self->app_->openPanel(webkit_file_chooser_request_get_select_multiple(req),
                                           [req](std::vector<std::string> files) {
                                             // An empty list stands for a cancelled dialog, for a
                                             // panel that could not be opened and for a choice of
                                             // folders only.
                                             if (files.empty()) {
                                               webkit_file_chooser_request_cancel(req);
                                             } else {
                                               std::vector<const gchar*> list;
                                               for (const auto& f : files) list.push_back(f.c_str());
                                               // WebKit reads the array up to a null entry. The
                                               // pointers are into the strings of files, which
                                               // outlive the call.
                                               list.push_back(nullptr);
                                               webkit_file_chooser_request_select_files(req, list.data());
                                             }
                                             g_object_unref(req);
                                           });
                     return TRUE;
                   }),
                   this);

  window_ = gtk_application_window_new(gapp_);
  accel_ = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window_), accel_);
  // The window keeps the group alive; accel_ is only borrowed from it.
  g_object_unref(accel_);
  gtk_window_set_title(GTK_WINDOW(window_), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), spec.width, spec.height);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), ui_.menu_bar(), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box);
  ui_.set_main_window(window_, accel_);
  // Closing only hides the window.
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer p) -> gboolean {
                     auto* self = static_cast<GtkWebView*>(p);
                     gtk_widget_hide(w);
                     self->app_->mainMenuAction("performClose");
                     // TRUE keeps GTK from destroying the window, so window_ and view_ stay valid
                     // and show can bring the same page back.
                     return TRUE;
                   }),
                   this);
  // Centred, then the size and place the user gave it last.
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  // One saved frame per frame name, so windows with different names do not overwrite each other's
  // place.
  frame_key_ = "frame " + spec.frame_name;
  if (auto f = settings_.get(frame_key_); f && f->is_object()) {
    const int w = f->value("width", 0), h = f->value("height", 0);
    // A missing number counts as 0 and fails this test. A saved 180 by 600 is too narrow, so the
    // default size stays, while the saved place below is still used.
    if (w >= 200 && h >= 150) gtk_window_resize(GTK_WINDOW(window_), w, h);
    if (f->contains("x") && f->contains("y")) {
      // The centring set above has to be lifted first, or it could win over the move when the
      // window is shown.
      gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_NONE);
      gtk_window_move(GTK_WINDOW(window_), f->value("x", 0), f->value("y", 0));
    }
  }
  g_signal_connect(window_, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                     auto* self = static_cast<GtkWebView*>(p);
                     // Dragging or resizing sends a stream of these events, and each restarts the
                     // wait. Events at 0, 100 and 300 ms lead to one save, at 800 ms.
                     if (self->frame_timer_) g_source_remove(self->frame_timer_);
                     self->frame_timer_ = g_timeout_add(
                         500,
                         [](gpointer q) -> gboolean {
                           auto* s = static_cast<GtkWebView*>(q);
                           // The source ends with this call. A stale id left here would later be
                           // passed to g_source_remove for a timer that no longer exists.
                           s->frame_timer_ = 0;
                           s->save_frame();
                           return G_SOURCE_REMOVE;
                         },
                         self);
                     // FALSE lets GTK handle the event too, which it needs to take in the new
                     // size.
                     return FALSE;
                   }),
                   this);
  // Shows the contents only and not the window, so that show decides when it appears.
  gtk_widget_show_all(box);
}

void GtkWebView::save_frame() {
  // A hidden window has no dependable position. If it is closed within the 500 ms wait, the frame
  // saved before stays as it was.
  if (!window_ || !gtk_widget_get_visible(window_)) return;
  int x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  const json frame{{"x", x}, {"y", y}, {"width", w}, {"height", h}};
  // Moving the window away and back to the same place writes nothing. With no frame stored yet the
  // two differ, and the first one is written.
  if (settings_.get(frame_key_) != frame) settings_.set(frame_key_, frame);
}

void GtkWebView::set_title(const std::string& title) {
  if (window_) gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
}

// Empty before make and as long as the view has no address.
std::string GtkWebView::url() const { return view_ ? text_or_empty(webkit_web_view_get_uri(view_)) : ""; }

// WebKitGTK loses a page asked for again before its first load has committed, when the page is
// on another site than the one shown (a new web process): the view stays on the old page or goes
// blank, and no failure is reported. Showing another box asks twice at once (the switch and the
// window's show), so the second ask for the page still loading is left out.
void GtkWebView::load(const std::string& url) {
  if (!view_ || url == requested_) return;
  // Stays set through the waiting page until the real page commits, the load fails or is stopped,
  // or the web process ends.
  requested_ = url;
  // Another box: its waiting page first, so that the page shown before never stands under the
  // new box's name; the page itself once the waiting page is there.
  if (site_of(url) != shown_site_ && !waiting_html_.empty()) {
    after_waiting_ = url;
    show_waiting(url);
    return;
  }
  // A direct load replaces a page still queued behind the waiting page; otherwise finished would
  // load the older one over it.
  after_waiting_.clear();
  webkit_web_view_load_uri(view_, url.c_str());
}

void GtkWebView::show_waiting(const std::string& url) {
  // Set before the load begins, as committed and finished tell the waiting page from a real one by
  // this flag alone.
  waiting_ = true;
  webkit_web_view_load_alternate_html(view_, waiting_html_.c_str(), url.c_str(), nullptr);
}

void GtkWebView::stop_loading() {
  // Lets the same address be asked for again, and emptying the queue as well keeps finished from
  // starting a page after the stop.
  requested_.clear();
  after_waiting_.clear();
  if (view_) webkit_web_view_stop_loading(view_);
}

void GtkWebView::show() {
  if (!window_) return;
  gtk_widget_show(window_);
  // Brings the window to the front even when it was already shown behind others.
  gtk_window_present(GTK_WINDOW(window_));
  gtk_widget_grab_focus(GTK_WIDGET(view_));
}

void GtkWebView::committed(bool yes) {
  committed_ = yes;
  if (!yes) return;
  // Taken for the waiting page too, since it stands under the new page's address. A further load
  // on that site then goes straight to the page.
  shown_site_ = site_of(url());
  // The waiting page is the app's own: no page of a box has loaded.
  if (waiting_) return;
  // Not reached for the waiting page, so a second ask for the page queued behind it is still left
  // out.
  requested_.clear();
  if (app_) app_->webDidCommit();
}

void GtkWebView::finished() {
  if (!waiting_) return;
  // Cleared before the queued page is loaded, so that its commit counts as a real one and reaches
  // the app.
  waiting_ = false;
  // Nothing is queued when the waiting page stands in for a failed page. It then stays until the
  // app loads something again.
  if (after_waiting_.empty()) return;
  const auto url = std::exchange(after_waiting_, {});
  webkit_web_view_load_uri(view_, url.c_str());
}

void GtkWebView::failed(bool provisional, const std::string& uri) {
  // A page that had already committed stays on screen as far as it got, and the app is not told.
  if (!provisional) return;
  // The waiting page in place of the page that did not load, under its address.
  if (!waiting_html_.empty() && !uri.empty()) {
    // With the address still queued, finished would load the failing page again at once, round
    // after round. The next try is left to the app.
    after_waiting_.clear();
    show_waiting(uri);
  }
  // Told even when there is no waiting page to show.
  if (app_) app_->webDidFailProvisional();
}

void GtkWebView::message(const json& body) {
  if (app_) app_->scriptMessage(body);
}

void GtkWebView::all_cookies(std::function<void(std::vector<qlm_app::Cookie>)> done) {
  using F = Once<std::function<void(std::vector<qlm_app::Cookie>)>>;
  webkit_cookie_manager_get_all_cookies(
      cookies_, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        // Takes back the object made with new below, so it is freed however the callback ends.
        std::unique_ptr<F> f(static_cast<F*>(p));
        std::vector<qlm_app::Cookie> out;
        // On failure the list is null, the loop does not run, and the caller still gets its call,
        // with an empty vector.
        GList* list = webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(src), res, nullptr);
        for (GList* l = list; l; l = l->next) out.push_back(from_soup(static_cast<SoupCookie*>(l->data)));
        g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
        f->f(std::move(out));
      },
      new F{std::move(done)});
}

// done is called whether or not the deletion worked, as the result is dropped. cookies_ is set by
// prepare, which has to run first; the same holds for set_cookie and all_cookies.
void GtkWebView::delete_cookie(const qlm_app::Cookie& cookie, std::function<void()> done) {
  using F = Once<std::function<void()>>;
  SoupCookie* c = to_soup(cookie);
  webkit_cookie_manager_delete_cookie(
      cookies_, c, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        std::unique_ptr<F> f(static_cast<F*>(p));
        webkit_cookie_manager_delete_cookie_finish(WEBKIT_COOKIE_MANAGER(src), res, nullptr);
        f->f();
      },
      new F{std::move(done)});
  // The callback is not given the cookie, so it is freed here as soon as the call has been
  // started.
  soup_cookie_free(c);
}

// A stored cookie with the same name, domain and path is replaced.
void GtkWebView::set_cookie(const qlm_app::Cookie& cookie, std::function<void()> done) {
  using F = Once<std::function<void()>>;
  SoupCookie* c = to_soup(cookie);
  webkit_cookie_manager_add_cookie(
      cookies_, c, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        std::unique_ptr<F> f(static_cast<F*>(p));
        webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(src), res, nullptr);
        f->f();
      },
      new F{std::move(done)});
  soup_cookie_free(c);
}

void GtkWebView::run_script(const std::string& script) {
  // The -1 means the script ends at its null byte. With no callback, its result and its errors are
  // lost; the "script" command is the way to get them back.
  if (view_) webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// ---------------------------------------------------------------- panels

void GtkWebView::save_panel(const std::string& folder, const std::string& suggested,
                            std::function<void(std::optional<std::string>)> done) {
  // One dialog at a time, and none without a window. The caller is answered at once as if the user
  // had cancelled, so it is never left waiting.
  if (panel_ || !window_) {
    done(std::nullopt);
    return;
  }
  std::error_code ec;
  // The chooser can only open in a folder that exists.
  fs::create_directories(folder, ec);
  panel_ = new Panel{nullptr, true, folder, suggested, std::nullopt, std::move(done), nullptr};
  panel_->dialog = gtk_file_chooser_dialog_new(suggested.c_str(), GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_SAVE,
                                               "_Cancel", GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(panel_->dialog);
  // An existing item is removed by the app, not asked about.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, FALSE);
  gtk_file_chooser_set_current_folder(chooser, folder.c_str());
  gtk_file_chooser_set_current_name(chooser, suggested.c_str());
  gtk_window_set_modal(GTK_WINDOW(panel_->dialog), TRUE);
  // The dialog does not block: this method returns with it open, the main loop goes on, and the
  // answer arrives later in panel_answered.
  g_signal_connect(panel_->dialog, "response", G_CALLBACK(+[](GtkDialog*, gint r, gpointer p) {
                     static_cast<GtkWebView*>(p)->panel_answered(r);
                   }),
                   this);
  gtk_widget_show(panel_->dialog);
}

void GtkWebView::open_panel(bool multiple, std::function<void(std::vector<std::string>)> done) {
  if (panel_ || !window_) {
    done({});
    return;
  }
  // Sets only the opened callback, to match the false in save.
  panel_ = new Panel{nullptr, false, "", "", std::nullopt, nullptr, std::move(done)};
  panel_->dialog = gtk_file_chooser_dialog_new("", GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                               GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(panel_->dialog), multiple);
  gtk_window_set_modal(GTK_WINDOW(panel_->dialog), TRUE);
  g_signal_connect(panel_->dialog, "response", G_CALLBACK(+[](GtkDialog*, gint r, gpointer p) {
                     static_cast<GtkWebView*>(p)->panel_answered(r);
                   }),
                   this);
  gtk_widget_show(panel_->dialog);
}

// The single end of both kinds of dialog, whether the user or the control socket answered.
// Responses other than accept, closing the dialog included, leave paths empty.
void GtkWebView::panel_answered(int response) {
  if (!panel_) return;
  std::unique_ptr<Panel> panel(panel_);
  // Cleared before the callback runs, so the callback may open the next dialog. Otherwise that one
  // would be refused as a second.
  panel_ = nullptr;
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (panel->answer) {
      // Paths given by command are used as they came and are not read back from the chooser.
      paths = *panel->answer;
    } else {
      GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(panel->dialog));
      for (GSList* l = files; l; l = l->next) paths.emplace_back(static_cast<char*>(l->data));
      g_slist_free_full(files, g_free);
    }
  }
  // The dialog is gone before the app acts on the answer, so anything the app shows next is not
  // behind a modal window.
  gtk_widget_destroy(panel->dialog);
  if (panel->save) {
    panel->saved(paths.empty() ? std::nullopt : std::optional(paths.front()));
  } else {
    // Files only: a folder is never handed to the page.
    std::erase_if(paths, [](const std::string& f) { return fs::is_directory(f); });
    // With the folder "d" and the file "d/a.txt" chosen, only the file is passed on. If nothing
    // but folders was chosen the list is empty, which cancels the page's request.
    panel->opened(std::move(paths));
  }
}

// ---------------------------------------------------------------- downloads

void GtkWebView::download_started(GObject* download) {
  // Each download gets its own three handlers: one for the destination, one to mark a failure and
  // one to count the end.
  g_signal_connect(download, "decide-destination",
                   G_CALLBACK(+[](WebKitDownload* d, gchar* suggested, gpointer p) -> gboolean {
                     auto* self = static_cast<GtkWebView*>(p);
                     // The app may answer after this handler has returned. The reference holds the
                     // download until the callback has set a path or cancelled, and is released
                     // there.
                     g_object_ref(d);
                     self->app_->downloadDestination(text_or_empty(suggested), [d](std::optional<std::string> path) {
                       if (path) {
                         // WebKit fails a download whose destination already exists unless this is
                         // set.
                         webkit_download_set_allow_overwrite(d, TRUE);
                         webkit_download_set_destination(d, path->c_str());
                       } else {
                         // A cancelled download also goes through "failed" and "finished", so it
                         // is counted with the failed ones.
                         webkit_download_cancel(d);
                       }
                       g_object_unref(d);
                     });
                     return TRUE;
                   }),
                   this);
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload* d, GError*, gpointer) {
                     // WebKit sends "finished" after a failure as well, and that signal carries no
                     // result. The mark on the download is how the handler below knows.
                     g_object_set_data(G_OBJECT(d), "qlm-failed", GINT_TO_POINTER(1));
                   }),
                   nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer p) {
                     auto* self = static_cast<GtkWebView*>(p);
                     const bool ok = g_object_get_data(G_OBJECT(d), "qlm-failed") == nullptr;
                     ++(ok ? self->downloads_ok_ : self->downloads_failed_);
                     self->app_->downloadEnded(ok);
                   }),
                   this);
}

// ---------------------------------------------------------------- pop-up menu

void GtkWebView::popup(const qlm_app::MenuItem& menu) {
  if (!window_) return;
  // The menu before is kept after it closes and is destroyed only here or in the destructor.
  if (popup_) gtk_widget_destroy(popup_);
  popup_ = gtk_menu_new();
  fill_menu(popup_, menu.submenu, false, [this](const qlm_app::MenuItem& i) { ui_.click(i); });
  gtk_menu_attach_to_widget(GTK_MENU(popup_), window_, nullptr);
  g_signal_connect(popup_, "show", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     static_cast<GtkWebView*>(p)->popup_shown_ = true;
                   }),
                   this);
  g_signal_connect(popup_, "hide", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     static_cast<GtkWebView*>(p)->popup_shown_ = false;
                   }),
                   this);
  // Kept for state. Only the top level is counted: three entries, one of them with five of its
  // own, give 3.
  popup_items_ = {{"title", menu.title}, {"count", menu.submenu.size()}};
  ++popups_;
  // At the pointer: the page's message comes without an event of the pointer, so its place is
  // asked of the pointer device.
  GdkWindow* where = gtk_widget_get_window(GTK_WIDGET(view_));
  // Returns a copy, which is freed at the end, or null when no event is being handled.
  GdkEvent* current = gtk_get_current_event();
  // Without a GDK window for the view there is nothing to place a rectangle on, so the pointer
  // variant is used even with no event.
  if (current || !where) {
    gtk_menu_popup_at_pointer(GTK_MENU(popup_), current);
  } else {
    // A single point in the view's coordinates, overwritten with the pointer's place. If no
    // pointer device is found it stays at 0, 0, and the menu opens at the view's top left corner.
    GdkRectangle rect{0, 0, 1, 1};
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(where));
    if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr)
      gdk_window_get_device_position(where, pointer, &rect.x, &rect.y, nullptr);
    gtk_menu_popup_at_rect(GTK_MENU(popup_), where, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  }
  if (current) gdk_event_free(current);
}

// ---------------------------------------------------------------- control socket

bool GtkWebView::command(const json& cmd, const Reply& reply) {
  // Returns true when the command is one of those below, and reply is then called once, now or
  // when WebKit has answered. False means the command is not known here and nothing has been
  // replied.
  const auto what = cmd.value("do", "");
  const auto fail = [&](const char* why) { reply({{"ok", false}, {"error", why}}); };
  if (what == "panel") {
    if (!panel_) {
      fail("no panel");
      return true;
    }
    if (cmd.value("cancel", false)) {
      // Runs panel_answered before it returns, so panel_ is already cleared and must not be used
      // afterwards.
      gtk_dialog_response(GTK_DIALOG(panel_->dialog), GTK_RESPONSE_CANCEL);
      reply({{"ok", true}});
      return true;
    }
    std::vector<std::string> paths;
    // "path" and "paths" may both be given and are joined, "path" first. Entries that are not
    // strings are skipped.
    if (cmd.contains("path") && cmd["path"].is_string()) paths.push_back(cmd["path"].get<std::string>());
    if (cmd.contains("paths") && cmd["paths"].is_array())
      for (const auto& p : cmd["paths"])
        if (p.is_string()) paths.push_back(p.get<std::string>());
    if (paths.empty()) {
      fail("no path");
      return true;
    }
    // The real dialog is given the path and confirmed with it.
    auto* chooser = GTK_FILE_CHOOSER(panel_->dialog);
    if (panel_->save) {
      // For "/out/a.zip" the folder becomes "/out" and the name "a.zip". Only the first path
      // counts for saving.
      gtk_file_chooser_set_current_folder(chooser, fs::path(paths.front()).parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, fs::path(paths.front()).filename().c_str());
    } else {
      for (const auto& p : paths) gtk_file_chooser_select_filename(chooser, p.c_str());
    }
    // Must be set before the response is sent, as panel_answered reads it during that call and
    // then deletes the panel.
    panel_->answer = paths;
    gtk_dialog_response(GTK_DIALOG(panel_->dialog), GTK_RESPONSE_ACCEPT);
    reply({{"ok", true}});
    return true;
  }
  if (what == "cookies") {
    if (!cookies_) {
      fail("no web view");
      return true;
    }
    // The reply comes later, so the callback holds copies of reply and the name, and not
    // references to this call's arguments.
    all_cookies([reply, name = cmd.value("name", "qlm_session")](std::vector<qlm_app::Cookie> all) {
      json out = json::array();
      for (const auto& c : all)
        if (c.name == name)
          out.push_back({{"name", c.name},
                         {"value", c.value},
                         {"domain", c.domain},
                         {"path", c.path},
                         {"httpOnly", c.http_only},
                         {"sameSite", c.same_site},
                         {"maxAge", c.max_age_s}});
      reply({{"ok", true}, {"cookies", out}});
    });
    return true;
  }
  if (what == "script") {
    if (!view_ || !cmd.contains("js") || !cmd["js"].is_string()) {
      fail(view_ ? "no js" : "no web view");
      return true;
    }
    // The body of an async function: it may await, and its returned value is the result.
    const auto js = cmd["js"].get<std::string>();
    webkit_web_view_call_async_javascript_function(
        view_, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer p) {
          // Owns the heap copy of reply made below, which is freed on both ways out.
          std::unique_ptr<Reply> r(static_cast<Reply*>(p));
          GError* error = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &error);
          // Null when the script throws or its promise is rejected. The message is copied into the
          // reply before the error is freed.
          if (!v) {
            (*r)({{"ok", false}, {"error", error ? error->message : "script failed"}});
            if (error) g_error_free(error);
            return;
          }
          (*r)({{"ok", true}, {"result", js_to_json(v)}});
          g_object_unref(v);
        },
        new Reply(reply));
    return true;
  }
  if (what == "endWebProcess") {
    if (!view_) {
      fail("no web view");
      return true;
    }
    // The handler for "web-process-terminated" does the rest: it counts the end and has the page
    // loaded again. The reply does not wait for that page.
    webkit_web_view_terminate_web_process(view_);
    reply({{"ok", true}});
    return true;
  }
  if (what == "snapshot") {
    if (!view_ || !cmd.contains("path") || !cmd["path"].is_string()) {
      fail(view_ ? "no path" : "no web view");
      return true;
    }
    using F = Once<std::pair<Reply, std::string>>;
    webkit_web_view_get_snapshot(
        view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer p) {
          std::unique_ptr<F> f(static_cast<F*>(p));
          // Both names refer into the object held by f and are valid only until this callback
          // returns.
          auto& [r, path] = f->f;
          GError* error = nullptr;
          cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &error);
          if (!s) {
            r({{"ok", false}, {"error", error ? error->message : "no snapshot"}});
            if (error) g_error_free(error);
            return;
          }
          const bool written = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
          // The size has to be read before the surface is destroyed on the next line.
          const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
          cairo_surface_destroy(s);
          if (written) r({{"ok", true}, {"width", w}, {"height", h}});
          else r({{"ok", false}, {"error", "not written"}});
        },
        new F{{reply, cmd["path"].get<std::string>()}});
    return true;
  }
  // Sends no reply, so the caller can try the command elsewhere.
  return false;
}

json GtkWebView::state() const {
  json window = nullptr;
  // The view is made in the same call as the window, before it, so this test covers view_ as well.
  if (window_) {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    window = {{"visible", gtk_widget_get_visible(window_) == TRUE},
              {"title", text_or_empty(gtk_window_get_title(GTK_WINDOW(window_)))},
              {"url", url()},
              {"loading", webkit_web_view_is_loading(view_) == TRUE},
              {"width", w},
              {"height", h}};
  }
  json panel = nullptr;
  if (panel_) {
    // A newly allocated string, freed below once it has been copied into the JSON. It is the
    // folder the dialog shows now, which the user may have changed.
    gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(panel_->dialog));
    GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(panel_->dialog));
    panel = {{"kind", panel_->save ? "save" : "open"},
             {"folder", text_or_empty(folder)},
             {"suggested", panel_->suggested},
             {"multiple", gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(panel_->dialog)) == TRUE},
             {"modal", gtk_window_get_modal(GTK_WINDOW(panel_->dialog)) == TRUE},
             {"onWindow", parent && GTK_WIDGET(parent) == window_}};
    g_free(folder);
  }
  // The outer popup count is how often a menu was opened, while the one inside "menu" is its
  // number of entries. The last menu is still reported after it has closed, with "shown" false.
  return {{"window", window},
          {"panel", panel},
          {"popup", {{"shown", popup_shown_}, {"count", popups_}, {"menu", popup_items_}}},
          {"downloads", {{"ok", downloads_ok_}, {"failed", downloads_failed_}}},
          {"webProcessesEnded", web_processes_ended_}};
}

}  // namespace qlm_gtk
