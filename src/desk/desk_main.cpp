// Entry of nuviq-desk: the application object with its Quit item, the launch
// (local service, window, web view, page address) and termination.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "desk/desk_app.h"
#include "desk/desk_rules.h"
#include "service/server.h"

namespace {

constexpr int kWindowWidth = 1040;
constexpr int kWindowHeight = 820;
constexpr int kMinWidth = 760;
constexpr int kMinHeight = 620;
constexpr size_t kStartMessageSize = 256;

constexpr const char kQuitPrefix[] = "退出 ";
constexpr const char kStartFailed[] = "无法启动本地服务";
constexpr const char kDebugLine[] = "[gui] window created, loading %s\n";

void on_quit(GSimpleAction*, GVariant*, gpointer data) {
  static_cast<NUVIQAppDelegate*>(data)->terminate();
}

void on_startup(GApplication* app, gpointer data) {
  // GTK's start-up has just set the user's locale, which the file dialogs
  // should keep. Numbers keep the C locale's point all the same: the engine
  // and the service no longer ask the locale, and this guards any call
  // that still would (a comma in a DICOM decimal or in JSON breaks both).
  std::setlocale(LC_NUMERIC, "C");

  // The one menu: the application menu holding the Quit item. Without a
  // desktop shell that shows it, GTK puts it in a menu bar of the window.
  GSimpleAction* quit = g_simple_action_new("quit", nullptr);
  g_signal_connect(quit, "activate", G_CALLBACK(on_quit), data);
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(quit));
  g_object_unref(quit);

  std::string title = std::string(kQuitPrefix) + kDeskAppTitle;
  GMenu* section = g_menu_new();
  g_menu_append(section, title.c_str(), "app.quit");
  GMenu* app_menu = g_menu_new();
  g_menu_append_section(app_menu, nullptr, G_MENU_MODEL(section));
  gtk_application_set_app_menu(GTK_APPLICATION(app), G_MENU_MODEL(app_menu));
  g_object_unref(section);
  g_object_unref(app_menu);

  const char* accels[] = {"<Primary>q", nullptr};
  gtk_application_set_accels_for_action(GTK_APPLICATION(app), "app.quit", accels);
}

void on_activate(GApplication*, gpointer data) {
  static_cast<NUVIQAppDelegate*>(data)->applicationDidFinishLaunching();
}

void on_shutdown(GApplication*, gpointer data) {
  static_cast<NUVIQAppDelegate*>(data)->applicationWillTerminate();
}

// Closing the only window quits the application; the window itself is kept.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<NUVIQAppDelegate*>(data)->terminate();
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<NUVIQAppDelegate*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      self->decidePolicyForNavigationAction(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      self->decidePolicyForNavigationResponse(decision);
      return TRUE;
  }
  return FALSE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  static_cast<NUVIQAppDelegate*>(data)->didBecomeDownload(download);
}

}  // namespace

void NUVIQAppDelegate::applicationDidFinishLaunching() {
  char message[kStartMessageSize];
  std::memset(message, 0, sizeof message);
  int port = 0;
  if (server_start(0, &port, message, sizeof message) != 0) {
    GtkWidget* alert = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                              GTK_BUTTONS_OK, "%s", kStartFailed);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(alert), "%s", message);
    gtk_dialog_run(GTK_DIALOG(alert));
    gtk_widget_destroy(alert);
    terminate();
    return;
  }

  window = gtk_application_window_new(app_);
  gtk_window_set_title(GTK_WINDOW(window), kDeskAppTitle);
  gtk_window_set_default_size(GTK_WINDOW(window), kWindowWidth, kWindowHeight);
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);

  webView = WEBKIT_WEB_VIEW(webkit_web_view_new());
  WebKitSettings* settings = webkit_web_view_get_settings(webView);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  g_signal_connect(webView, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(webkit_web_view_get_context(webView), "download-started",
                   G_CALLBACK(on_download_started), this);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(webView));

  std::string address = desk_page_address(port, server_token());
  webkit_web_view_load_uri(webView, address.c_str());

  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));

  if (std::getenv("NUVIQ_DEBUG") != nullptr) {
    std::fprintf(stderr, kDebugLine, desk_log_address(port).c_str());
  }
}

void NUVIQAppDelegate::terminate() {
  g_application_quit(G_APPLICATION(app_));
}

void NUVIQAppDelegate::applicationWillTerminate() {
  server_stop();
}

int main(int, char**) {
  g_set_application_name(kDeskAppTitle);
  GtkApplication* app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
  NUVIQAppDelegate delegate(app);
  g_signal_connect(app, "startup", G_CALLBACK(on_startup), &delegate);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), &delegate);
  g_signal_connect(app, "shutdown", G_CALLBACK(on_shutdown), &delegate);
  // The program's arguments are not read.
  g_application_run(G_APPLICATION(app), 0, nullptr);
  g_object_unref(app);
  return 0;
}
