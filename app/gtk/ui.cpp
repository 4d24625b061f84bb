// The app's menus, status indicator, alerts and add-a-box window, drawn with GTK from the models.
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <memory>

#include "gtk_backend.hpp"
#include "qlm_app/control.hpp"
#include "qlm_app/texts.hpp"
#include "qlm_core/files.hpp"

namespace qlm_gtk {

namespace fs = std::filesystem;
using qlm_app::MenuItem;

namespace {

// The system symbols of the models, by their names in the icon theme.
const char* theme_icon(const std::string& symbol) {
  // Names are matched exactly, and a symbol with no line here gets the theme's broken-image icon,
  // so a new symbol in the models needs its own line.
  if (symbol == "hourglass") return "content-loading-symbolic";
  if (symbol == "house.fill") return "go-home-symbolic";
  if (symbol == "chevron.right") return "go-next-symbolic";
  if (symbol == "exclamationmark.triangle.fill") return "dialog-warning-symbolic";
  return "image-missing";
}

// Text wrapped at word boundaries into lines of at most `width` characters (UTF-8 aware).
std::vector<std::string> wrap_lines(const std::string& text, std::size_t width) {
  // Words are added greedily. With a width of 48, a line of 40 characters still takes a word of 7
  // (40 + 1 + 7 = 48), while a word of 8 would make 49 and starts the next line. Empty text gives
  // no lines at all.
  std::vector<std::string> lines;
  std::string line;
  std::size_t line_chars = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto space = text.find(' ', at);
    const auto word = text.substr(at, space == std::string::npos ? std::string::npos : space - at);
    at = space == std::string::npos ? text.size() : space + 1;
    // Counted in characters, not bytes: "ü" is two bytes in UTF-8 but takes one place in the line.
    const auto chars = static_cast<std::size_t>(g_utf8_strlen(word.c_str(), static_cast<gssize>(word.size())));
    // The test for a non-empty line keeps an empty line from being pushed ahead of a word that is
    // itself wider than the limit. Such a word is not split; it gets a line of its own that is
    // longer than `width`.
    if (line_chars > 0 && line_chars + 1 + chars > width) {
      lines.push_back(line);
      line.clear();
      line_chars = 0;
    }
    line += (line_chars > 0 ? " " : "") + word;
    line_chars += (line_chars > 0 ? 1 : 0) + chars;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// What a click needs, held as copies, so that a handler does not depend on the vector from which
// the menu was filled.
struct ClickData {
  MenuItem item;
  std::function<void(const MenuItem&)> click;
};

void on_item_activate(GtkMenuItem*, gpointer p) {
  // Later, once the menu has closed: the action may rebuild the very menu of the item.
  auto* copy = new ClickData(*static_cast<ClickData*>(p));
  // The idle source owns the copy and deletes it after its single run. The original belongs to the
  // signal connection and dies with the menu item, which the action may destroy by rebuilding the
  // menu, so the idle function must not use it.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer q) -> gboolean {
        auto* d = static_cast<ClickData*>(q);
        d->click(d->item);
        return G_SOURCE_REMOVE;
      },
      copy, [](gpointer q) { delete static_cast<ClickData*>(q); });
}

// The content of a menu item with an icon: the image keeps its own size and the label takes the
// rest of the width, aligned to the left.
GtkWidget* label_with_image(const std::string& title, const std::string& image) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_box_pack_start(GTK_BOX(box), gtk_image_new_from_icon_name(theme_icon(image), GTK_ICON_SIZE_MENU), FALSE, FALSE,
                     0);
  GtkWidget* label = gtk_label_new(title.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
  return box;
}

// Needed for text that goes into Pango markup: a bare "&" or "<" in a title would make the markup
// invalid, and the label would not show it. GLib allocates the result, so it is copied and freed
// here.
std::string markup_escape(const std::string& text) {
  gchar* e = g_markup_escape_text(text.c_str(), -1);
  std::string out(e);
  g_free(e);
  return out;
}

// A menu item that does nothing when clicked, its label in Pango markup.
GtkWidget* markup_item(const std::string& markup, bool sensitive) {
  // Created with an empty label so that the item already has a GtkLabel as its child, which then
  // takes the markup. state() later reads the same child to report the text and whether it is
  // bold.
  GtkWidget* w = gtk_menu_item_new_with_label("");
  gtk_label_set_markup(GTK_LABEL(gtk_bin_get_child(GTK_BIN(w))), markup.c_str());
  gtk_widget_set_sensitive(w, sensitive);
  return w;
}

}  // namespace

// Empties the menu and builds it anew from the models; the menu widget itself stays, so handlers
// connected to it survive. `plain` selects the one-line form for the indicator's menu, and a null
// `accel` leaves out the keys.
void fill_menu(GtkWidget* menu, const std::vector<MenuItem>& items, bool plain,
               std::function<void(const MenuItem&)> click, GtkAccelGroup* accel) {
  // GTK returns a fresh list here, so the items can be destroyed while it is walked; only the list
  // itself has to be freed.
  GList* old = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* l = old; l; l = l->next) gtk_widget_destroy(GTK_WIDGET(l->data));
  g_list_free(old);
  const auto append = [&](GtkWidget* w) {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    gtk_widget_show_all(w);
  };
  for (const auto& i : items) {
    // Separators and wrapped texts are finished in their own branches and skip the rest of the
    // loop, so an action, key, submenu or tooltip set on them has no effect.
    if (i.separator) {
      append(gtk_separator_menu_item_new());
      continue;
    }
    if (i.wrappedText) {
      if (plain) {
        // An indicator's menu holds only items of one line each, which its host draws from their
        // text, state and key: the title as a line that is not greyed out (bold where GTK draws
        // the menu itself), the text wrapped at about 320 px into greyed-out lines.
        append(markup_item("<b>" + markup_escape(i.title) + "</b>", true));
        for (const auto& line : wrap_lines(*i.wrappedText, 48))
          append(markup_item("<span foreground=\"#808080\">" + markup_escape(line) + "</span>", false));
        continue;
      }
      // A bold title line and the grey text wrapped at 320 px.
      GtkWidget* w = gtk_menu_item_new();
      GtkWidget* label = gtk_label_new(nullptr);
      const auto markup = "<b>" + markup_escape(i.title) + "</b>\n<span foreground=\"#808080\">" +
                          markup_escape(*i.wrappedText) + "</span>";
      gtk_label_set_markup(GTK_LABEL(label), markup.c_str());
      // The label asks for at least 320 px, and the limit of 50 characters caps its natural width,
      // so a long text grows in height instead of widening the menu. The height of -1 leaves that
      // to the wrapped lines.
      gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
      gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD);
      gtk_label_set_max_width_chars(GTK_LABEL(label), 50);
      gtk_label_set_xalign(GTK_LABEL(label), 0);
      gtk_widget_set_size_request(label, 320, -1);
      gtk_container_add(GTK_CONTAINER(w), label);
      append(w);
      continue;
    }
    GtkWidget* w;
    // A check mark takes precedence over an image. An item whose check is off is built without a
    // check box, as an image item or a plain one.
    if (i.check != MenuItem::Check::off) {
      w = gtk_check_menu_item_new_with_label(i.title.c_str());
      // Set before the handler is connected: setting the state activates the item.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), i.check == MenuItem::Check::on);
      // A mixed item is not active but inconsistent, which GTK draws as the state between on and
      // off.
      gtk_check_menu_item_set_inconsistent(GTK_CHECK_MENU_ITEM(w), i.check == MenuItem::Check::mixed);
    } else if (!i.image.empty()) {
      w = gtk_menu_item_new();
      gtk_container_add(GTK_CONTAINER(w), label_with_image(i.title, i.image));
    } else {
      w = gtk_menu_item_new_with_label(i.title.c_str());
    }
    if (!i.toolTip.empty()) gtk_widget_set_tooltip_text(w, i.toolTip.c_str());
    gtk_widget_set_sensitive(w, i.enabled);
    // A submenu takes precedence over an action: an item with both only opens its submenu, and an
    // item with neither does nothing when clicked.
    if (!i.submenu.empty()) {
      GtkWidget* sub = gtk_menu_new();
      // The nested menu gets the same click function, form and accelerator group, so its items
      // behave like those of the top level.
      fill_menu(sub, i.submenu, plain, click, accel);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
    } else if (!i.action.empty()) {
      // The ClickData is owned by the connection: GLib calls the delete function when the handler
      // goes away, at the latest when the item is destroyed.
      g_signal_connect_data(w, "activate", G_CALLBACK(on_item_activate), new ClickData{i, click},
                            [](gpointer p, GClosure*) { delete static_cast<ClickData*>(p); }, GConnectFlags(0));
      // Only the first byte of the key is used, so a key has to be a single ASCII character; "w"
      // becomes Ctrl+W. The accelerator triggers the same "activate" signal as a click and
      // therefore the same handler.
      if (accel && !i.key.empty())
        gtk_widget_add_accelerator(w, "activate", accel, gdk_unicode_to_keyval(static_cast<guint32>(i.key[0])),
                                   GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
    }
    append(w);
  }
}

// Draws the icon in opaque black into a square of `size` units at the current origin, and leaves
// the caller's transformation and line settings as they were. The callers rely on the shape alone:
// one writes it as a symbolic icon, the other uses it as a mask.
void draw_icon(cairo_t* cr, const qlm_app::Icon& icon, double size) {
  // The icon's canvas has its origin at the bottom left.
  cairo_save(cr);
  // Together these three steps map a canvas point (x, y) to (x * size / width, (height - y) * size
  // / height). On a canvas of 20 by 20 drawn at size 40, the point (5, 20) on the upper edge lands
  // at (10, 0).
  cairo_scale(cr, size / icon.width, size / icon.height);
  cairo_translate(cr, 0, icon.height);
  cairo_scale(cr, 1, -1);
  cairo_set_source_rgba(cr, 0, 0, 0, 1);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  for (const auto& s : icon.strokes) {
    // A stroke without points has no start, and reading points[0] would go past the end of an
    // empty vector.
    if (s.points.empty()) continue;
    cairo_new_path(cr);
    cairo_move_to(cr, s.points[0].first, s.points[0].second);
    for (std::size_t k = 1; k < s.points.size(); ++k) cairo_line_to(cr, s.points[k].first, s.points[k].second);
    cairo_set_line_width(cr, s.width);
    // Set for each stroke, so that no dash pattern carries over from the one before; an empty
    // pattern has a count of 0, which gives a solid line. Line width and dashes are in canvas
    // units and scale with the icon.
    cairo_set_dash(cr, s.dash.data(), static_cast<int>(s.dash.size()), s.phase);
    cairo_stroke(cr);
  }
  cairo_set_dash(cr, nullptr, 0, 0);
  for (const auto& c : icon.circles) {
    cairo_new_path(cr);
    // A unit circle is stretched to fill the box x, y, w, h, so unequal sides give an ellipse: x =
    // 2 and w = 4 put the centre at 4 with a radius of 2. Restoring before the fill is fine, as
    // cairo's current path is not part of the saved state.
    cairo_save(cr);
    cairo_translate(cr, c.x + c.w / 2, c.y + c.h / 2);
    cairo_scale(cr, c.w / 2, c.h / 2);
    cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
    cairo_restore(cr);
    cairo_fill(cr);
  }
  cairo_restore(cr);
}

// Returns the icon's name without folder or extension, as an icon theme looks it up: size 22 gives
// "quillmere-status-22-symbolic". A file that already exists is used as it is, so a changed
// drawing shows only once the old file is gone or the name differs.
std::string icon_file(const fs::path& dir, int size) {
  const std::string name = "quillmere-status-" + std::to_string(size) + "-symbolic";
  const auto file = dir / (name + ".png");
  std::error_code ec;
  // The error code forms of these calls do not throw. If the folder cannot be made, writing the
  // image fails below, and the name is returned all the same.
  if (fs::exists(file, ec)) return name;
  fs::create_directories(dir, ec);
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(s);
  draw_icon(cr, qlm_app::AppDelegate::menuBarIcon(), size);
  cairo_destroy(cr);
  // Written whole: a half-written icon is never seen under the final name.
  const auto part = file.string() + ".part";
  if (cairo_surface_write_to_png(s, part.c_str()) == CAIRO_STATUS_SUCCESS) fs::rename(part, file, ec);
  cairo_surface_destroy(s);
  return name;
}

// ---------------------------------------------------------------- the add-a-box window

struct GtkUi::AddBox {
  // These pointers are set by make_add_box and belong to GTK's widget tree, not to this struct.
  // They stay valid because closing the window only hides it.
  GtkWidget* window = nullptr;
  GtkWidget* found_area = nullptr;  // the rows or the activity row
  GtkWidget* entry = nullptr;
  GtkWidget* button = nullptr;
  GtkWidget* hint = nullptr;
  GtkWidget* error_row = nullptr;
  GtkWidget* error = nullptr;
  // The view as last drawn. draw_add_box compares the new view with it to skip needless work; it
  // is null until the first drawing.
  nlohmann::json drawn;
  // True while draw_add_box writes to the widgets, so that the entry's "changed" handler does not
  // take the program's own text for typing.
  bool syncing = false;
};

namespace {

// The provider is installed for the whole screen, so the class names carry a prefix that keeps the
// rules away from other widgets. The @theme colours follow the user's GTK theme.
constexpr const char* kAddBoxCss = R"(
.qlm-add { background: @theme_bg_color; }
.qlm-title { font-size: 15pt; font-weight: 600; }
.qlm-grey { color: alpha(currentColor, 0.6); }
.qlm-callout { font-size: 10pt; }
.qlm-caption { font-size: 8.5pt; }
.qlm-heading { font-weight: bold; }
.qlm-mono { font-family: monospace; }
.qlm-name { font-weight: 500; }
.qlm-empty { background-color: alpha(@theme_fg_color, 0.04); border-radius: 10px; padding: 12px; }
.qlm-row { background-color: alpha(@theme_fg_color, 0.05); border-radius: 10px; padding: 10px; }
.qlm-house { color: @theme_selected_bg_color; }
.qlm-error { color: #ff8c00; font-size: 10pt; }
)";

// A label that wraps at word boundaries over as many lines as it needs within the width it is
// given; it never asks for more width than its longest word, so the window keeps its width.
GtkWidget* styled_label(const std::string& text, std::initializer_list<const char*> classes) {
  GtkWidget* l = gtk_label_new(text.c_str());
  gtk_label_set_xalign(GTK_LABEL(l), 0);
  gtk_label_set_line_wrap(GTK_LABEL(l), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(l), PANGO_WRAP_WORD_CHAR);
  // With wrapping on, the limit of one character holds the natural width down to the minimum, so
  // the usable width has to come from the container around the label.
  gtk_label_set_max_width_chars(GTK_LABEL(l), 1);
  for (const char* c : classes) gtk_style_context_add_class(gtk_widget_get_style_context(l), c);
  return l;
}

void add_class(GtkWidget* w, const char* c) { gtk_style_context_add_class(gtk_widget_get_style_context(w), c); }

GtkWidget* app_icon_image(int size) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 0.16, 0.45, 0.85);
  const double r = size * 0.22;
  // Starts a path without a current point, so that no line leads into the first arc. Cairo joins
  // the four corner arcs with straight edges by itself.
  cairo_new_sub_path(cr);
  cairo_arc(cr, size - r, r, r, -M_PI / 2, 0);
  cairo_arc(cr, size - r, size - r, r, 0, M_PI / 2);
  cairo_arc(cr, r, size - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_fill(cr);
  // The status icon in white on the rounded square.
  cairo_push_group(cr);
  // The icon is drawn into a temporary group. Popping the group also undoes the translation, and
  // the mask uses only the group's opacity, so the black strokes come out in the white set as the
  // source.
  cairo_translate(cr, size * 0.15, size * 0.15);
  draw_icon(cr, qlm_app::AppDelegate::menuBarIcon(), size * 0.7);
  cairo_pattern_t* mask = cairo_pop_group(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_mask(cr, mask);
  cairo_pattern_destroy(mask);
  cairo_destroy(cr);
  GtkWidget* image = gtk_image_new_from_surface(s);
  // The image widget holds its own reference to the surface, so the one from here can be dropped.
  cairo_surface_destroy(s);
  return image;
}

}  // namespace

// Called once, by add_box_changed when the window is first to be shown. It builds the fixed parts
// and leaves the found boxes, the button's content, the hint and the error empty; a forced
// draw_add_box has to follow to fill them.
void GtkUi::make_add_box() {
  add_ = new AddBox;
  auto* a = add_;
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kAddBoxCss, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The screen keeps its own reference to the provider.
  g_object_unref(css);

  // As a window of the application it is among those that hide_all goes through and that
  // gtk_application_get_active_window can return.
  a->window = gtk_application_window_new(gapp_);
  gtk_window_set_title(GTK_WINDOW(a->window), qlm_app::L("Box hinzufügen").c_str());
  gtk_window_set_default_size(GTK_WINDOW(a->window), 460, 420);
  gtk_window_set_resizable(GTK_WINDOW(a->window), FALSE);
  add_class(a->window, "qlm-add");
  // Closing only hides it; the saved list stays as it is.
  g_signal_connect(a->window, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer p) -> gboolean {
                     auto* self = static_cast<GtkUi*>(p);
                     gtk_widget_hide(w);
                     // The model has to learn of the closing as well; otherwise the next
                     // add_box_changed would show the window again.
                     if (self->app_) self->app_->addWindow.shown = false;
                     // TRUE stops GTK's default handling, which would destroy the window and leave
                     // the pointers in add_ dangling.
                     return TRUE;
                   }),
                   this);

  GtkWidget* stack = gtk_box_new(GTK_ORIENTATION_VERTICAL, 18);
  gtk_container_set_border_width(GTK_CONTAINER(stack), 24);
  // The window's 460 px less the border of 24 px on both sides, which is 412 px for the content.
  gtk_widget_set_size_request(stack, 460 - 48, -1);
  gtk_container_add(GTK_CONTAINER(a->window), stack);

  // 1. Header.
  GtkWidget* header = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  gtk_box_pack_start(GTK_BOX(header), app_icon_image(44), FALSE, FALSE, 0);
  GtkWidget* titles = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  gtk_widget_set_valign(titles, GTK_ALIGN_CENTER);
  gtk_box_pack_start(GTK_BOX(titles), styled_label(qlm_app::L("Box hinzufügen"), {"qlm-title"}), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(titles),
                     styled_label(qlm_app::L("Eine Anlage, die Sie von diesem Mac aus ansehen und einstellen."),
                                  {"qlm-callout", "qlm-grey"}),
                     FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(header), titles, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(stack), header, FALSE, FALSE, 0);

  // 2. Found boxes: the heading, then rows or the activity row (drawn in draw_add_box).
  GtkWidget* found = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_box_pack_start(GTK_BOX(found), styled_label(qlm_app::L("Im Netzwerk gefunden"), {"qlm-heading"}), FALSE, FALSE,
                     0);
  a->found_area = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(found), a->found_area, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(stack), found, FALSE, FALSE, 0);

  // 3. Typed address.
  GtkWidget* typed = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_box_pack_start(GTK_BOX(typed), styled_label(qlm_app::L("IP-Adresse"), {"qlm-heading"}), FALSE, FALSE, 0);
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  a->entry = gtk_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(a->entry), "192.168.1.20");
  add_class(a->entry, "qlm-mono");
  gtk_box_pack_start(GTK_BOX(row), a->entry, TRUE, TRUE, 0);
  a->button = gtk_button_new();
  gtk_widget_set_size_request(a->button, 60, -1);
  // GTK accepts a widget as the window's default only if it can be one, so this comes before
  // gtk_window_set_default below.
  gtk_widget_set_can_default(a->button, TRUE);
  gtk_box_pack_start(GTK_BOX(row), a->button, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(typed), row, FALSE, FALSE, 0);
  a->hint = styled_label("", {"qlm-caption", "qlm-grey"});
  gtk_box_pack_start(GTK_BOX(typed), a->hint, FALSE, FALSE, 0);
  a->error_row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  GtkWidget* warn = gtk_image_new_from_icon_name(theme_icon("exclamationmark.triangle.fill"), GTK_ICON_SIZE_MENU);
  add_class(warn, "qlm-error");
  gtk_widget_set_valign(warn, GTK_ALIGN_START);
  gtk_box_pack_start(GTK_BOX(a->error_row), warn, FALSE, FALSE, 0);
  a->error = styled_label("", {"qlm-error"});
  gtk_box_pack_start(GTK_BOX(a->error_row), a->error, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(typed), a->error_row, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(stack), typed, FALSE, FALSE, 0);
  gtk_window_set_default(GTK_WINDOW(a->window), a->button);

  g_signal_connect(a->entry, "changed", G_CALLBACK(+[](GtkEditable* e, gpointer p) {
                     auto* self = static_cast<GtkUi*>(p);
                     // Text set by draw_add_box itself came from the model, so it must neither be
                     // written back nor start another drawing.
                     if (self->add_->syncing || !self->app_) return;
                     self->app_->addModel.address = gtk_entry_get_text(GTK_ENTRY(e));
                     // The redraw lets the button, the hint and the error follow the typed
                     // address. The text in the entry then normally equals the model's, so the
                     // rows and the cursor are left alone.
                     self->draw_add_box(false);
                   }),
                   this);
  // Return in the entry has its own path into the app, separate from the button's; the entry is
  // not set to activate the window's default button.
  g_signal_connect(a->entry, "activate", G_CALLBACK(+[](GtkEntry*, gpointer p) {
                     auto* self = static_cast<GtkUi*>(p);
                     if (self->app_) self->app_->addBoxReturn();
                     self->draw_add_box(false);
                   }),
                   this);
  g_signal_connect(a->button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer p) {
                     auto* self = static_cast<GtkUi*>(p);
                     if (self->app_) self->app_->addBoxButton();
                     self->draw_add_box(false);
                   }),
                   this);
  // Shows the content but not the window, which add_box_changed shows once it is filled. This also
  // makes the error row visible, until the first drawing hides it if there is no error.
  gtk_widget_show_all(stack);
}

// Brings the window in line with the app's current view. It returns at once if nothing changed, so
// callers may call it after every event.
void GtkUi::draw_add_box(bool force) {
  if (!add_ || !app_) return;
  auto* a = add_;
  // The view is a const JSON object, and reading a missing key from it is not allowed: "rows",
  // "empty", "field", "button", "hint" and "error" must all be there, with null standing for no
  // error.
  const auto view = app_->addBoxView();
  if (!force && view == a->drawn) return;
  // The first drawing has to be forced: `drawn` is still null then, and value() throws on JSON
  // that is not an object. With `force` set, the comparisons are not evaluated. The rows are
  // rebuilt only when they change, so typing an address does not reset the scroll position or
  // restart the spinner.
  const bool rows_changed = force || view["rows"] != a->drawn.value("rows", nlohmann::json()) ||
                            view["empty"] != a->drawn.value("empty", nlohmann::json());
  a->drawn = view;
  a->syncing = true;
  if (rows_changed) {
    GList* old = gtk_container_get_children(GTK_CONTAINER(a->found_area));
    for (GList* l = old; l; l = l->next) gtk_widget_destroy(GTK_WIDGET(l->data));
    g_list_free(old);
    if (view["rows"].empty()) {
      GtkWidget* r = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
      add_class(r, "qlm-empty");
      GtkWidget* spin = gtk_spinner_new();
      gtk_widget_set_size_request(spin, 16, 16);
      gtk_widget_set_valign(spin, GTK_ALIGN_CENTER);
      gtk_spinner_start(GTK_SPINNER(spin));
      gtk_box_pack_start(GTK_BOX(r), spin, FALSE, FALSE, 0);
      gtk_box_pack_start(GTK_BOX(r), styled_label(view["empty"]["text"].get<std::string>(), {"qlm-callout", "qlm-grey"}),
                         TRUE, TRUE, 0);
      gtk_box_pack_start(GTK_BOX(a->found_area), r, FALSE, FALSE, 0);
    } else {
      GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
      // The list never scrolls sideways. It takes its natural height up to 150 px, and only a
      // longer list gets a vertical scroll bar.
      gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
      gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroll), 150);
      gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroll), TRUE);
      GtkWidget* list = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
      for (std::size_t i = 0; i < view["rows"].size(); ++i) {
        const auto& row = view["rows"][i];
        GtkWidget* b = gtk_button_new();
        gtk_button_set_relief(GTK_BUTTON(b), GTK_RELIEF_NONE);
        add_class(b, "qlm-row");
        GtkWidget* h = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
        GtkWidget* house = gtk_image_new_from_icon_name(theme_icon("house.fill"), GTK_ICON_SIZE_BUTTON);
        add_class(house, "qlm-house");
        gtk_box_pack_start(GTK_BOX(h), house, FALSE, FALSE, 0);
        GtkWidget* v = gtk_box_new(GTK_ORIENTATION_VERTICAL, 1);
        gtk_box_pack_start(GTK_BOX(v), styled_label(row["name"].get<std::string>(), {"qlm-name"}), FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(v), styled_label(row["host"].get<std::string>(), {"qlm-caption", "qlm-mono", "qlm-grey"}),
                           FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(h), v, TRUE, TRUE, 0);
        GtkWidget* chevron = gtk_image_new_from_icon_name(theme_icon("chevron.right"), GTK_ICON_SIZE_BUTTON);
        add_class(chevron, "qlm-grey");
        gtk_box_pack_end(GTK_BOX(h), chevron, FALSE, FALSE, 0);
        gtk_container_add(GTK_CONTAINER(b), h);
        // The button carries only its row number. Row 0 is stored as a null pointer, which reads
        // back as 0 and is therefore no special case.
        g_object_set_data(G_OBJECT(b), "qlm-row", GSIZE_TO_POINTER(i));
        g_signal_connect(b, "clicked", G_CALLBACK(+[](GtkButton* btn, gpointer p) {
                           auto* self = static_cast<GtkUi*>(p);
                           const auto index = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(btn), "qlm-row"));
                           // The model's list may have changed since the rows were drawn, so the
                           // number is checked against the list as it is now.
                           if (!self->app_ || index >= self->app_->addModel.found.size() || !self->app_->addModel.pick)
                             return;
                           // A copy, because pick may change the list of found boxes while it is
                           // still using the entry.
                           const auto entry = self->app_->addModel.found[index];
                           self->app_->addModel.pick(entry);
                         }),
                         this);
        gtk_box_pack_start(GTK_BOX(list), b, FALSE, FALSE, 0);
      }
      gtk_container_add(GTK_CONTAINER(scroll), list);
      gtk_box_pack_start(GTK_BOX(a->found_area), scroll, FALSE, FALSE, 0);
    }
    gtk_widget_show_all(a->found_area);
  }
  const auto text = view["field"]["text"].get<std::string>();
  // Written only when it differs, since setting the text of an entry moves the cursor to the
  // start, which would disturb someone who is typing.
  if (text != gtk_entry_get_text(GTK_ENTRY(a->entry))) gtk_entry_set_text(GTK_ENTRY(a->entry), text.c_str());
  gtk_widget_set_sensitive(a->entry, view["field"]["enabled"].get<bool>());
  // A button holds one child, so the old label or spinner has to go before the new one is added.
  // The spinner asks for the same 60 px as the button's minimum width, to keep the button from
  // shrinking during the activity.
  if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(a->button))) gtk_widget_destroy(child);
  if (view["button"]["activity"].get<bool>()) {
    GtkWidget* spin = gtk_spinner_new();
    gtk_widget_set_size_request(spin, 60, 16);
    gtk_spinner_start(GTK_SPINNER(spin));
    gtk_container_add(GTK_CONTAINER(a->button), spin);
  } else {
    gtk_container_add(GTK_CONTAINER(a->button), gtk_label_new(view["button"]["label"].get<std::string>().c_str()));
  }
  gtk_widget_show_all(a->button);
  gtk_widget_set_sensitive(a->button, view["button"]["enabled"].get<bool>());
  gtk_label_set_text(GTK_LABEL(a->hint), view["hint"].get<std::string>().c_str());
  if (view["error"].is_string()) {
    gtk_label_set_text(GTK_LABEL(a->error), view["error"].get<std::string>().c_str());
    gtk_widget_show_all(a->error_row);
  } else {
    gtk_widget_hide(a->error_row);
  }
  a->syncing = false;
}

// ---------------------------------------------------------------- GtkUi

GtkUi::GtkUi(GtkApplication* gapp, const fs::path& cache_dir) : gapp_(gapp), cache_dir_(cache_dir) {
  status_menu_ = gtk_menu_new();
  // A new widget's reference is floating; taking it over gives this object a reference of its own,
  // which the destructor releases.
  g_object_ref_sink(status_menu_);
  // The key hints of the status menu (its keys act only in the page window's menus).
  status_accel_ = gtk_accel_group_new();
  gtk_menu_set_accel_group(GTK_MENU(status_menu_), status_accel_);
  // The indicator's host sends the menu's show when it opens: the refresh of menuWillOpen.
  g_signal_connect(status_menu_, "show", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     auto* self = static_cast<GtkUi*>(p);
                     // The app may answer by calling set_status_menu while the menu is opening, so
                     // the unchanged case there has to leave the items alone.
                     if (self->app_) self->app_->menuWillOpen();
                   }),
                   this);
  const auto icons = cache_dir_ / "icons";
  const auto name = icon_file(icons, 22);
  indicator_ = app_indicator_new("at.brennick.knx-quillmere", name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  // The indicator gets an icon name and the folder to look in, not a path, so the file has to lie
  // in this folder under exactly that name.
  app_indicator_set_icon_theme_path(indicator_, icons.c_str());
  app_indicator_set_icon_full(indicator_, name.c_str(), "KNX Quillmere");
  app_indicator_set_title(indicator_, "KNX Quillmere");
  app_indicator_set_menu(indicator_, GTK_MENU(status_menu_));
  // A new indicator is passive, which means hidden, until it is made active.
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

GtkUi::~GtkUi() {
  // Each reference is released only if it was taken; menu_bar_ stays null if menu_bar() was never
  // called.
  if (indicator_) g_object_unref(indicator_);
  if (status_menu_) g_object_unref(status_menu_);
  if (status_accel_) g_object_unref(status_accel_);
  if (menu_bar_) g_object_unref(menu_bar_);
  delete add_;
}

void GtkUi::set_status_title(const std::string& title) {
  title_ = title;
  // The last argument is the widest text to expect, from which the host can reserve room so that
  // the panel does not shift with each new value.
  if (indicator_) app_indicator_set_label(indicator_, title.c_str(), " ☀︎ 10,0 kW · 100 %");
}

void GtkUi::set_status_menu(const std::vector<MenuItem>& items) {
  // The menu is compared by its JSON form and rebuilt only if that differs, so an unchanged menu
  // keeps its items even while it is open. A property that menu_json does not write out would not
  // reach the screen by itself.
  auto dump = qlm_app::menu_json(items).dump();
  if (dump == status_dump_) return;
  status_dump_ = std::move(dump);
  fill_menu(status_menu_, items, true, [this](const MenuItem& i) { click(i); }, status_accel_);
}

GtkWidget* GtkUi::menu_bar() {
  // The bar is built on the first request. Items that set_main_menu received before that are kept
  // in main_items_ and drawn now, since fill_main_menu does nothing without a bar.
  if (!menu_bar_) {
    menu_bar_ = gtk_menu_bar_new();
    g_object_ref_sink(menu_bar_);
    fill_main_menu();
  }
  return menu_bar_;
}

void GtkUi::set_main_window(GtkWidget* window, GtkAccelGroup* accel) {
  window_ = window;
  accel_ = accel;
  // Forgetting the top items makes their count differ from the model's, so the bar is rebuilt and
  // its keys are registered with the new window's accelerator group.
  top_items_.clear();
  top_dumps_.clear();
  fill_main_menu();
}

void GtkUi::set_main_menu(const std::vector<MenuItem>& items) {
  main_items_ = items;
  fill_main_menu();
}

void GtkUi::fill_main_menu() {
  if (!menu_bar_) return;
  // A different number of menus rebuilds the whole bar. Otherwise only the menus that changed are
  // refilled: with five menus and a change in the second, the other four keep their items.
  if (top_items_.size() != main_items_.size()) {
    GList* old = gtk_container_get_children(GTK_CONTAINER(menu_bar_));
    for (GList* l = old; l; l = l->next) gtk_widget_destroy(GTK_WIDGET(l->data));
    g_list_free(old);
    top_items_.clear();
    // An empty string equals no real dump, which has at least the line break after the title, so
    // each new menu is filled in the loop below.
    top_dumps_.assign(main_items_.size(), "");
    for (std::size_t i = 0; i < main_items_.size(); ++i) {
      GtkWidget* top = gtk_menu_item_new_with_label(main_items_[i].title.c_str());
      GtkWidget* sub = gtk_menu_new();
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), sub);
      // The menu is recognised by its position, so the sites menu has to stay second in the model.
      // The handler sits on the submenu, which fill_menu refills without replacing, and lasts
      // until the bar is rebuilt.
      if (i == 1) {
        // The sites menu: opening it refreshes like the status menu.
        g_signal_connect(sub, "show", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                           auto* self = static_cast<GtkUi*>(p);
                           if (self->app_) self->app_->menuWillOpen();
                         }),
                         this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_bar_), top);
      top_items_.push_back(top);
    }
    gtk_widget_show_all(menu_bar_);
  }
  for (std::size_t i = 0; i < main_items_.size(); ++i) {
    auto dump = main_items_[i].title + "\n" + qlm_app::menu_json(main_items_[i].submenu).dump();
    if (dump == top_dumps_[i]) continue;
    top_dumps_[i] = std::move(dump);
    gtk_menu_item_set_label(GTK_MENU_ITEM(top_items_[i]), main_items_[i].title.c_str());
    fill_menu(gtk_menu_item_get_submenu(GTK_MENU_ITEM(top_items_[i])), main_items_[i].submenu, false,
              [this](const MenuItem& it) { click(it); }, accel_);
  }
}

// Reached from the idle function of on_item_activate, after the menu has closed. Actions that
// concern windows or the focused widget are handled here, the others go to the app, and the final
// sync brings the windows in line with the model.
void GtkUi::click(const MenuItem& item) {
  if (!app_) return;
  const auto& a = item.action;
  if (a == "hide") {
    hide_all();
  } else if (a == "cut" || a == "copy" || a == "paste" || a == "selectAll") {
    edit(a);
  } else if (a == "performClose") {
    // The key window closes: an alert or the add-a-box window before the page window.
    GtkWindow* active = gtk_application_get_active_window(gapp_);
    if (add_ && active == GTK_WINDOW(add_->window) && gtk_widget_get_visible(add_->window)) {
      gtk_widget_hide(add_->window);
      // Without this, the sync at the end would find the window still marked as shown and open it
      // again.
      app_->addWindow.shown = false;
    } else {
      if (window_) gtk_widget_hide(window_);
      app_->mainMenuAction("performClose");
    }
  } else {
    app_->perform(item);
  }
  sync();
}

void GtkUi::hide_all() {
  // This list belongs to the application and must not be freed. Hiding a window does not take it
  // off the list, so the walk stays valid.
  for (GList* l = gtk_application_get_windows(gapp_); l; l = l->next) gtk_widget_hide(GTK_WIDGET(l->data));
}

// Acts on the widget with the keyboard focus in the active window: a text entry or the web page.
// With no active window, no focus or another kind of widget, nothing happens.
void GtkUi::edit(const std::string& action) {
  GtkWindow* active = gtk_application_get_active_window(gapp_);
  GtkWidget* focus = active ? gtk_window_get_focus(active) : nullptr;
  if (!focus) return;
  if (GTK_IS_ENTRY(focus)) {
    if (action == "selectAll") gtk_editable_select_region(GTK_EDITABLE(focus), 0, -1);
    else g_signal_emit_by_name(focus, (action + "-clipboard").c_str());
    return;
  }
  if (WEBKIT_IS_WEB_VIEW(focus)) {
    const char* command = action == "cut"     ? WEBKIT_EDITING_COMMAND_CUT
                          : action == "copy"  ? WEBKIT_EDITING_COMMAND_COPY
                          : action == "paste" ? WEBKIT_EDITING_COMMAND_PASTE
                                              : WEBKIT_EDITING_COMMAND_SELECT_ALL;
    webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(focus), command);
  }
}

void GtkUi::sync() {
  if (!app_) return;
  // The page window is only ever hidden here, never shown: a model that says "shown" leaves a
  // hidden window as it is.
  if (window_ && !app_->window.shown && gtk_widget_get_visible(window_)) gtk_widget_hide(window_);
  add_box_changed();
}

// The add-a-box window is created when it is first needed, and from then on it is shown and hidden
// as the model says.
void GtkUi::add_box_changed() {
  if (!app_) return;
  if (app_->addWindow.shown) {
    const bool first = !add_;
    if (first) make_add_box();
    draw_add_box(first);
    // Only a hidden window is centred and brought forward, so later updates neither move it nor
    // take the focus from another window.
    if (!gtk_widget_get_visible(add_->window)) {
      gtk_window_set_position(GTK_WINDOW(add_->window), GTK_WIN_POS_CENTER);
      gtk_widget_show(add_->window);
      gtk_window_present(GTK_WINDOW(add_->window));
    }
  } else if (add_) {
    if (gtk_widget_get_visible(add_->window)) gtk_widget_hide(add_->window);
    // The hidden window is kept up to date too, so it does not open with old content.
    draw_add_box(false);
  }
}

void GtkUi::show_alert(const qlm_app::Alert& a) {
  // There is at most one alert: one that is still open gives way to the new one.
  if (alert_) gtk_widget_destroy(alert_);
  ++alerts_shown_;
  // A hidden page window is no use as a parent, so the alert then stands on its own.
  GtkWindow* parent = window_ && gtk_widget_get_visible(window_) ? GTK_WINDOW(window_) : nullptr;
  // The message is passed through "%s", because GTK takes this argument as a printf format and a
  // text such as "100 %" would be misread.
  alert_ = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                  GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", a.message.c_str());
  if (!a.informative.empty())
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(alert_), "%s", a.informative.c_str());
  alert_buttons_ = a.buttons;
  // The index of a button is its response number, so the handler can pass it to the app unchanged.
  // Underlines are turned off because an underscore in a title would otherwise be taken as a
  // mnemonic mark and vanish.
  for (std::size_t i = 0; i < a.buttons.size(); ++i) {
    GtkWidget* b = gtk_dialog_add_button(GTK_DIALOG(alert_), a.buttons[i].c_str(), static_cast<int>(i));
    gtk_button_set_use_underline(GTK_BUTTON(b), FALSE);
  }
  if (!a.buttons.empty()) gtk_dialog_set_default_response(GTK_DIALOG(alert_), 0);
  g_signal_connect(alert_, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
                     auto* self = static_cast<GtkUi*>(p);
                     // A response from an alert that has since been replaced is ignored.
                     if (self->alert_ != GTK_WIDGET(d)) return;
                     // Cleared before the app gets the answer, because the app may show the next
                     // alert from within answerAlert, and that one must not be lost or destroyed
                     // here.
                     self->alert_ = nullptr;
                     gtk_widget_destroy(GTK_WIDGET(d));
                     // GTK's own responses are negative, such as the one for Escape or closing the
                     // window; they all reach the app as -1, meaning no button.
                     if (self->app_) self->app_->answerAlert(response >= 0 ? response : -1);
                   }),
                   this);
  gtk_widget_show_all(alert_);
  gtk_window_present(GTK_WINDOW(alert_));
}

// Answers the open alert by command, with a button's title or its index. False means that no alert
// is open and no reply was sent; true means that a reply was sent, even if it reports an error.
bool GtkUi::answer(const nlohmann::json& cmd, const Reply& reply) {
  if (!alert_) return false;
  int index = -1;
  if (cmd.contains("button") && cmd["button"].is_string()) {
    // If two buttons have the same title, the last one counts, as the loop does not stop at the
    // first match.
    for (std::size_t i = 0; i < alert_buttons_.size(); ++i)
      if (alert_buttons_[i] == cmd["button"].get<std::string>()) index = static_cast<int>(i);
    if (index < 0) {
      reply({{"ok", false}, {"error", "no such button"}});
      return true;
    }
  } else if (cmd.contains("index") && cmd["index"].is_number_integer()) {
    index = cmd["index"].get<int>();
  }
  // Takes the same path as a real click. The response handler runs within this call, so the app
  // has its answer before the reply goes out. A command with neither title nor index counts as
  // closing the alert.
  gtk_dialog_response(GTK_DIALOG(alert_), index >= 0 ? index : GTK_RESPONSE_DELETE_EVENT);
  reply({{"ok", true}});
  return true;
}

void GtkUi::bring_to_front() {
  // Counted for state() even when the page window is hidden and nothing is raised.
  ++fronts_;
  if (window_ && gtk_widget_get_visible(window_)) gtk_window_present(GTK_WINDOW(window_));
}

void GtkUi::terminate() { g_application_quit(G_APPLICATION(gapp_)); }

// A snapshot read mostly from the widgets and not from the models, so it shows what was really
// drawn. "alert" and "addBox" are null while there is no alert or the window has not been created.
nlohmann::json GtkUi::state() const {
  nlohmann::json alert = nullptr;
  if (alert_) {
    GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(alert_));
    alert = {{"buttons", alert_buttons_}, {"modal", gtk_window_get_modal(GTK_WINDOW(alert_)) == TRUE},
             {"onWindow", parent != nullptr && GTK_WIDGET(parent) == window_}};
  }
  nlohmann::json add = nullptr;
  if (add_) {
    int w = 0, h = 0;
    // The number of error lines is taken from the label's layout as wrapped at its present width.
    // It is 0 for a hidden row, because the label keeps its last text when the row is hidden.
    gtk_window_get_size(GTK_WINDOW(add_->window), &w, &h);
    add = {{"visible", gtk_widget_get_visible(add_->window) == TRUE},
           {"title", gtk_window_get_title(GTK_WINDOW(add_->window))},
           {"width", w},
           {"height", h},
           {"errorLines", gtk_widget_get_visible(add_->error_row)
                              ? pango_layout_get_line_count(gtk_label_get_layout(GTK_LABEL(add_->error)))
                              : 0},
           {"drawn", add_->drawn}};
  }
  // The status menu as drawn: each line's text, whether it is bold, greyed out, and its key.
  nlohmann::json drawn_status = nlohmann::json::array();
  GList* children = gtk_container_get_children(GTK_CONTAINER(status_menu_));
  for (GList* l = children; l; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    GtkWidget* child = GTK_IS_BIN(w) ? gtk_bin_get_child(GTK_BIN(w)) : nullptr;
    // Items whose child is not a label are left out: separators, which have no child, and items
    // with an image, whose child is a box.
    if (!child || !GTK_IS_LABEL(child)) continue;
    // The key as an indicator's host reads it: from the item's accelerators.
    std::string key;
    GList* closures = gtk_widget_list_accel_closures(w);
    // Each closure leads to its accelerator group, where the key is found by comparing closure
    // pointers. The first key with a readable name, such as "Ctrl+W", is enough. The list has to
    // be freed, the closures do not.
    for (GList* c = closures; c && key.empty(); c = c->next) {
      auto* closure = static_cast<GClosure*>(c->data);
      GtkAccelGroup* group = gtk_accel_group_from_accel_closure(closure);
      const GtkAccelKey* k =
          group ? gtk_accel_group_find(
                      group, [](GtkAccelKey*, GClosure* each, gpointer wanted) -> gboolean { return each == wanted; },
                      closure)
                : nullptr;
      if (k && k->accel_key) {
        gchar* name = gtk_accelerator_get_label(k->accel_key, k->accel_mods);
        key = name;
        g_free(name);
      }
    }
    g_list_free(closures);
    // gtk_label_get_label returns the text with its markup and gtk_label_get_text without it, so
    // the test for bold works on the "<b>" that fill_menu puts in front of a title.
    const std::string label = gtk_label_get_label(GTK_LABEL(child));
    drawn_status.push_back({{"text", gtk_label_get_text(GTK_LABEL(child))},
                            {"bold", label.starts_with("<b>")},
                            {"greyed", gtk_widget_get_sensitive(w) == FALSE},
                            {"key", key}});
  }
  g_list_free(children);
  // The width the status menu asks for where GTK draws it: that of its widest item.
  int menu_width = 0;
  // Unlike the loop above, this one measures every item, including separators and items with an
  // image. An empty menu gives 0.
  GList* items = gtk_container_get_children(GTK_CONTAINER(status_menu_));
  for (GList* l = items; l; l = l->next) {
    int natural = 0;
    gtk_widget_get_preferred_width(GTK_WIDGET(l->data), nullptr, &natural);
    menu_width = std::max(menu_width, natural);
  }
  g_list_free(items);
  nlohmann::json menubar = nlohmann::json::array();
  // Read from the widgets of the bar, so the list is empty until the bar has been built.
  for (auto* item : top_items_) menubar.push_back(gtk_menu_item_get_label(GTK_MENU_ITEM(item)));
  return {{"statusTitle", title_},
          {"indicator", indicator_ != nullptr},
          {"alertsShown", alerts_shown_},
          {"broughtToFront", fronts_},
          {"alert", alert},
          {"addBox", add},
          {"menuBar", menubar},
          {"statusMenu", drawn_status},
          {"statusMenuWidth", menu_width}};
}

}  // namespace qlm_gtk
