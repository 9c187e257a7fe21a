// Saving the result ZIP from the desktop window: the result link is exported
// by copying the service's result file to a place chosen in a save dialog;
// any other attachment response becomes a web download with a save dialog.
#include <memory>
#include <string>

#include "desk/desk_app.h"
#include "desk/desk_copy.h"
#include "desk/desk_rules.h"
#include "service/server.h"

namespace {

// Texts shown in the save dialogs: kNoResult when no finished result exists, kSourcePlace when the
// chosen target is the result file itself, kCannotWrite when a failed copy left no description,
// kUnknownError when a failed download has no message.
constexpr const char kNoResult[] = "还没有生成结果，请先处理一个包";
constexpr const char kExportTitle[] = "正在导出结果";
constexpr const char kExportLabel[] = "正在把结果 ZIP 写入目标位置…";
constexpr const char kCannotWrite[] = "无法写入文件";
constexpr const char kSourcePlace[] = "这是程序自己的临时结果文件，处理下一个包或退出程序时会被删除，请换一个位置或文件名";
constexpr const char kSaveFailed[] = "保存结果失败";
constexpr const char kUnknownError[] = "未知错误";
constexpr const char kSaved[] = "结果已保存";
constexpr const char kSavedAt[] = "结果已保存到：";
// Looked up on every response to decide whether it becomes a download.
constexpr const char kContentDisposition[] = "Content-Disposition";

// Default size of the export progress window, in pixels.
constexpr int kPanelWidth = 360;
constexpr int kPanelHeight = 104;

// Deleters so that GLib strings, object references and errors are released on every return path,
// including the early returns in the callbacks below.
struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GString_ptr = std::unique_ptr<char, GFreeDeleter>;

struct GObjectDeleter {
  void operator()(void* p) const { g_object_unref(p); }
};
template <typename T>
using GObject_ptr = std::unique_ptr<T, GObjectDeleter>;

struct GErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
using GError_ptr = std::unique_ptr<GError, GErrorDeleter>;

// What one export carries from stage to stage.
struct export_job {
  // Not owned by the job.
  NUVIQAppDelegate* delegate;
  // The service's result path, fixed before the save dialog opens.
  std::string source;
  std::string destination;
  // Written on the worker thread, read on the main thread only once the task has completed.
  bool copied = false;
  std::string error;  // the copy's description; empty when it has none
};

// A web download taken over by the delegate.
struct download_state {
  // Attached to the download as object data under the key "nuviq" and freed with it; failed lets
  // the finished handler skip its confirmation.
  NUVIQAppDelegate* delegate;
  bool failed = false;
};

// Overwrite confirmation is on here, which is what lets the download road allow WebKit to replace
// a file; the caller owns the dialog and drops it in its response handler.
GtkFileChooserNative* make_save_dialog(GtkWidget* window, const std::string& name) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      nullptr, GTK_WINDOW(window), GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), name.c_str());
  return dialog;
}

// The chosen path, or "" when the dialog was not accepted with a file.
std::string chosen_path(GtkFileChooserNative* dialog, int response) {
  if (response != GTK_RESPONSE_ACCEPT) return "";
  // gtk_file_chooser_get_filename returns a newly allocated string or null; GString_ptr frees it.
  GString_ptr path(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
  return path ? std::string(path.get()) : std::string();
}

// Worker thread: the copy, which replaces what is at the destination only
// once it is whole.
void copy_stage(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* job = static_cast<export_job*>(data);
  // The task itself always returns TRUE; success or failure travels in job->copied and job->error,
  // which completion_stage reads.
  job->copied = desk_copy_file(job->source, job->destination, &job->error) == 0;
  g_task_return_boolean(task, TRUE);
}

// Main thread, once the copy is done.
void completion_stage(GObject*, GAsyncResult* result, gpointer) {
  // The job is the task's data; the task's destroy function deletes it after this callback.
  auto* job = static_cast<export_job*>(g_task_get_task_data(G_TASK(result)));
  // Closed before either message, on success and on failure alike.
  job->delegate->closeProgressPanel();
  if (job->copied) {
    job->delegate->confirmSaved(job->destination);
  } else {
    job->delegate->showDownloadError(job->error.empty() ? kCannotWrite : job->error.c_str());
  }
}

void on_export_dialog(GtkNativeDialog* dialog, int response, gpointer data) {
  // Taking ownership at once means every early return below deletes the job; only the copy road
  // hands it on to the task.
  std::unique_ptr<export_job> job(static_cast<export_job*>(data));
  job->destination = chosen_path(GTK_FILE_CHOOSER_NATIVE(dialog), response);
  // Released only after its filename has been read.
  g_object_unref(dialog);
  if (job->destination.empty()) return;
  // Checked before the panel appears: copying over the result file itself would keep nothing, so
  // the user is asked for another place.
  if (desk_is_source_path(job->source, job->destination)) {
    job->delegate->showDownloadError(kSourcePlace);
    return;
  }
  job->delegate->showExportPanel();
  // No source object and no cancellable; completion_stage runs in the main context that is current
  // here, on the main thread.
  GTask* task = g_task_new(nullptr, nullptr, completion_stage, nullptr);
  // Ownership passes to the task, whose destroy function deletes the job when the task is
  // finalized.
  g_task_set_task_data(task, job.release(), [](gpointer p) { delete static_cast<export_job*>(p); });
  g_task_run_in_thread(task, copy_stage);
  // Dropping this reference is allowed because g_task_run_in_thread holds its own until the task
  // has completed.
  g_object_unref(task);
}

void on_download_dialog(GtkNativeDialog* dialog, int response, gpointer data) {
  // The download was referenced when this handler was connected; that reference is dropped at the
  // end.
  auto* download = static_cast<WebKitDownload*>(data);
  auto* state = static_cast<download_state*>(g_object_get_data(G_OBJECT(download), "nuviq"));
  std::string path = chosen_path(GTK_FILE_CHOOSER_NATIVE(dialog), response);
  g_object_unref(dialog);
  if (path.empty()) {
    // WebKit then emits failed with the cancelled-by-user error, which on_download_failed leaves
    // silent.
    webkit_download_cancel(download);
  } else {
    // One field on the delegate, shared by all downloads, read by on_download_finished to confirm
    // the save.
    state->delegate->downloadDestination = path;
    // WebKit takes a URI; if the conversion fails the plain path is passed as it is.
    GString_ptr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
    // The dialog has already asked before replacing an existing file.
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, uri ? uri.get() : path.c_str());
  }
  g_object_unref(download);
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  auto* state = static_cast<download_state*>(g_object_get_data(G_OBJECT(download), "nuviq"));
  GtkFileChooserNative* dialog =
      make_save_dialog(state->delegate->window, desk_proposed_name(suggested));
  g_signal_connect(dialog, "response", G_CALLBACK(on_download_dialog), g_object_ref(download));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  // Returning TRUE makes WebKit wait for the destination that on_download_dialog sets.
  return TRUE;  // the destination is set once the dialog closes
}

void on_download_failed(WebKitDownload* download, GError* error, gpointer) {
  auto* state = static_cast<download_state*>(g_object_get_data(G_OBJECT(download), "nuviq"));
  // Set before the cancellation check so the finished signal that follows confirms nothing,
  // whatever the cause.
  state->failed = true;
  // A download refused in the save dialog ends as cancelled; nothing to say.
  if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
    return;
  }
  state->delegate->showDownloadError(error && error->message && error->message[0]
                                         ? error->message
                                         : kUnknownError);
}

void on_download_finished(WebKitDownload* download, gpointer) {
  auto* state = static_cast<download_state*>(g_object_get_data(G_OBJECT(download), "nuviq"));
  // WebKitGTK reports "finished" after a failure too.
  if (state->failed) return;
  // Empty when no destination was ever chosen, and then nothing is confirmed.
  if (!state->delegate->downloadDestination.empty()) {
    state->delegate->confirmSaved(state->delegate->downloadDestination);
  }
}

// Reveal fallback: open the folder that holds the file.
void open_folder(const std::string& path) {
  // For "/home/u/out.zip" the folder is "/home/u", opened through the default handler for its file
  // URI; a failure there is ignored.
  GString_ptr folder(g_path_get_dirname(path.c_str()));
  GString_ptr uri(g_filename_to_uri(folder.get(), nullptr, nullptr));
  if (uri) g_app_info_launch_default_for_uri(uri.get(), nullptr, nullptr);
}

void on_show_items(GObject* bus, GAsyncResult* result, gpointer data) {
  // Owns the copy of the path made in revealInFileManager, so it is freed on both returns.
  std::unique_ptr<std::string> path(static_cast<std::string*>(data));
  GError* raw = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &raw);
  GError_ptr error(raw);
  // Any reply means a file manager handled ShowItems; an error, such as no owner of the bus name,
  // falls back to opening the folder.
  if (reply != nullptr) {
    g_variant_unref(reply);
    return;
  }
  open_folder(*path);
}

}  // namespace

void NUVIQAppDelegate::decidePolicyForNavigationAction(WebKitPolicyDecision* decision) {
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  // Query and fragment are dropped, so "/api/result?t=1" still matches while "/api/result/" does
  // not.
  std::string path = desk_url_path(uri);
  if (desk_is_result_path(path.c_str())) {
    // The web view never loads the result URL; the file is copied from the service's path instead.
    webkit_policy_decision_ignore(decision);
    beginResultDownload(uri);
    return;
  }
  webkit_policy_decision_use(decision);
}

void NUVIQAppDelegate::decidePolicyForNavigationResponse(WebKitPolicyDecision* decision) {
  WebKitURIResponse* response =
      webkit_response_policy_decision_get_response(WEBKIT_RESPONSE_POLICY_DECISION(decision));
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  if (headers != nullptr &&
      desk_is_attachment(soup_message_headers_get_one(headers, kContentDisposition))) {
    webkit_policy_decision_download(decision);
    return;
  }
  webkit_policy_decision_use(decision);
}

void NUVIQAppDelegate::didBecomeDownload(WebKitDownload* download) {
  g_object_set_data_full(G_OBJECT(download), "nuviq", new download_state{this},
                         [](gpointer p) { delete static_cast<download_state*>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), nullptr);
}

void NUVIQAppDelegate::beginResultDownload(const char*) {
  // The file always comes from the service's result path; the URL and its
  // token play no part.
  std::string source;
  // Only a finished job's result is saved: a failed or running job's file
  // never replaces what the user picks.
  if (desk_export_source(server_result_path(), &source) != 0 || !server_result_ready()) {
    showDownloadError(kNoResult);
    return;
  }
  auto job = std::make_unique<export_job>();
  job->delegate = this;
  job->source = source;
  char name[256];
  // An empty name here becomes kDeskDefaultResultName in desk_proposed_name.
  server_result_name(name, sizeof name);
  GtkFileChooserNative* dialog = make_save_dialog(window, desk_proposed_name(name));
  // The job is released to on_export_dialog, which takes it back into a unique_ptr.
  g_signal_connect(dialog, "response", G_CALLBACK(on_export_dialog), job.release());
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void NUVIQAppDelegate::showExportPanel() {
  // While a panel is shown, a second call builds no other.
  if (progressPanel != nullptr) return;
  GtkWidget* panel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(panel), kExportTitle);
  gtk_window_set_transient_for(GTK_WINDOW(panel), GTK_WINDOW(window));
  gtk_window_set_modal(GTK_WINDOW(panel), TRUE);
  gtk_window_set_resizable(GTK_WINDOW(panel), FALSE);
  gtk_window_set_deletable(GTK_WINDOW(panel), FALSE);
  gtk_window_set_type_hint(GTK_WINDOW(panel), GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_position(GTK_WINDOW(panel), GTK_WIN_POS_CENTER_ON_PARENT);
  gtk_window_set_default_size(GTK_WINDOW(panel), kPanelWidth, kPanelHeight);
  // The sheet goes away only through closeProgressPanel.
  g_signal_connect(panel, "delete-event", G_CALLBACK(gtk_true), nullptr);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_widget_set_margin_start(box, 20);
  gtk_widget_set_margin_end(box, 20);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  GtkWidget* spinner = gtk_spinner_new();
  gtk_widget_set_size_request(spinner, 18, 18);
  GtkWidget* label = gtk_label_new(kExportLabel);
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  gtk_box_pack_start(GTK_BOX(box), spinner, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(panel), box);
  gtk_spinner_start(GTK_SPINNER(spinner));

  // Stored only once built, so closeProgressPanel finds both widgets.
  progressPanel = panel;
  progressSpinner = spinner;
  gtk_widget_show_all(panel);
}

void NUVIQAppDelegate::closeProgressPanel() {
  if (progressPanel == nullptr) return;
  gtk_spinner_stop(GTK_SPINNER(progressSpinner));
  gtk_widget_destroy(progressPanel);
  // Cleared so a later showExportPanel builds a fresh panel and a second close does nothing.
  progressPanel = nullptr;
  progressSpinner = nullptr;
}

void NUVIQAppDelegate::showDownloadError(const char* text) {
  GtkWidget* alert = gtk_message_dialog_new(GTK_WINDOW(window), GTK_DIALOG_MODAL,
                                            GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s",
                                            kSaveFailed);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(alert), "%s", text);
  // Blocks in a nested main loop until the alert is answered.
  gtk_dialog_run(GTK_DIALOG(alert));
  gtk_widget_destroy(alert);
}

void NUVIQAppDelegate::confirmSaved(const std::string& path) {
  // Only asks the file manager; the answer arrives later in on_show_items.
  revealInFileManager(path);
  // Not modal to the program: the file manager may come up beside it.
  GString_ptr shown(g_filename_display_name(path.c_str()));
  GtkWidget* note = gtk_message_dialog_new(GTK_WINDOW(window), GTK_DIALOG_DESTROY_WITH_PARENT,
                                           GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", kSaved);
  gtk_window_set_title(GTK_WINDOW(note), kSaved);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(note), "%s%s", kSavedAt, shown.get());
  // Destroyed on any response, as nothing waits for its answer.
  g_signal_connect(note, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(note);
}

void NUVIQAppDelegate::revealInFileManager(const std::string& path) {
  // A synchronous lookup of the session bus; without a bus, or when the path cannot become a file
  // URI, the folder is opened directly.
  GObject_ptr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  GString_ptr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  if (!bus || !uri) {
    open_folder(path);
    return;
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri.get());
  // ShowItems takes an array of URIs and a startup id, left empty; the heap copy of path is freed
  // in on_show_items.
  g_dbus_connection_call(bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems",
                         g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                         nullptr, on_show_items, new std::string(path));
}
