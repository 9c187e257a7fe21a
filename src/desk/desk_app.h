// The desktop shell's one application delegate: it starts the local service,
// shows its page in a window of its own and saves the result ZIP natively.
// GTK 3 and WebKitGTK stand in for the application object, window, save
// panels and web view of the platform. Everything here runs on the main
// thread; only the export's file copy runs on a worker thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

class NUVIQAppDelegate {
 public:
  explicit NUVIQAppDelegate(GtkApplication* app) : app_(app) {}
  NUVIQAppDelegate(const NUVIQAppDelegate&) = delete;
  NUVIQAppDelegate& operator=(const NUVIQAppDelegate&) = delete;

  // Start-up and termination (desk_main.cpp).
  void applicationDidFinishLaunching();
  void applicationWillTerminate();
  void terminate();

  // Result export and web downloads (desk_export.cpp).
  void decidePolicyForNavigationAction(WebKitPolicyDecision* decision);
  void decidePolicyForNavigationResponse(WebKitPolicyDecision* decision);
  void didBecomeDownload(WebKitDownload* download);
  void beginResultDownload(const char* url);
  void showExportPanel();
  void closeProgressPanel();
  void showDownloadError(const char* text);
  // A result saved at `path`: shown in the file manager, and a message
  // that names where it went.
  void confirmSaved(const std::string& path);
  // Shows `path` selected in the desktop's file manager.
  void revealInFileManager(const std::string& path);

  // Properties; the widgets live until the process ends.
  GtkWidget* window = nullptr;
  WebKitWebView* webView = nullptr;
  std::string downloadDestination;
  GtkWidget* progressPanel = nullptr;
  GtkWidget* progressSpinner = nullptr;

 private:
  GtkApplication* app_;
};
