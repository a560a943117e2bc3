/*
 * Puts the Shell's questions and requests to the desktop through GTK 3. Both dialogs go through
 * runDialog, which blocks its caller in a nested main loop while other events, page calls and
 * signals among them, are still handled. It records the open dialog so that a handler running in
 * that loop can end it through cancelOpenDialog. The clipboard and link calls open no dialog of
 * their own here and report failure as a Status.
 */
#include "desktop/gtk_shell.h"

#include <cstddef>

#include "desktop/window_params.h"

namespace hostdeck::desktop {

// Takes over the dialog: it is gone on return, so a caller that needs more than the response must
// collect it in a "response" handler.
int GtkShell::runDialog(GtkWidget* dialog) {
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_transient_for(GTK_WINDOW(dialog), parent_);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  gtk_window_present(GTK_WINDOW(dialog));
  // Keeps the enclosing dialog, if any, so that open_ names the innermost one and goes back to the
  // outer one, or to null, afterwards.
  GtkDialog* outer = open_;
  open_ = GTK_DIALOG(dialog);
  int response = gtk_dialog_run(GTK_DIALOG(dialog));
  open_ = outer;
  gtk_widget_destroy(dialog);
  return response;
}

void GtkShell::cancelOpenDialog() {
  // This only emits the response; runDialog, still on the stack, then resets open_ and destroys
  // the dialog.
  if (open_ != nullptr) gtk_dialog_response(open_, GTK_RESPONSE_CANCEL);
}

bool GtkShell::confirmClose() {
  // The "%s" keeps a percent sign in the text from being read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(parent_, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                             GTK_BUTTONS_NONE, "%s", kCloseText);
  gtk_window_set_title(GTK_WINDOW(dialog), kCloseTitle);
  // GTK 3.24 no longer draws the message type's icon by itself; the image property still shows one.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkWidget* image = gtk_image_new_from_icon_name("dialog-question", GTK_ICON_SIZE_DIALOG);
  gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(dialog), image);
  gtk_widget_show(image);
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "是(_Y)", GTK_RESPONSE_YES, "否(_N)", GTK_RESPONSE_NO, nullptr);
  // Enter keeps the window open. Escape or the dialog's own close button gives a response other
  // than YES, which also counts as no.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
  return runDialog(dialog) == GTK_RESPONSE_YES;
}

std::optional<std::string> GtkShell::chooseSavePath(const std::string& suggestedName) {
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new("保存文件", parent_, GTK_FILE_CHOOSER_ACTION_SAVE, "取消(_C)",
                                  GTK_RESPONSE_CANCEL, "保存(_S)", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  // A chosen existing file is replaced without a second question.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, FALSE);
  // Limits the choice to local files, since the result is used as a file system path.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
      downloads != nullptr && g_file_test(downloads, G_FILE_TEST_IS_DIR)) {
    gtk_file_chooser_set_current_folder(chooser, downloads);
  }
  gtk_file_chooser_set_current_name(chooser, suggestedName.c_str());
  GtkFileFilter* all = gtk_file_filter_new();
  gtk_file_filter_set_name(all, "所有文件 (*.*)");
  gtk_file_filter_add_pattern(all, "*");  // what *.* means on the desktops that spell it so: every file
  gtk_file_chooser_add_filter(chooser, all);

  // The handler below writes here through its data pointer; this is sound because runDialog
  // destroys the dialog before this function returns.
  std::optional<std::string> path;
  // The filename is read before runDialog() destroys the chooser.
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
                     if (response != GTK_RESPONSE_ACCEPT) return;
                     // The name is a new allocation, or null when the choice has no local path;
                     // `path` then stays empty and the caller sees the same as a cancel.
                     if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d)); f != nullptr) {
                       *static_cast<std::optional<std::string>*>(data) = std::string(f);
                       g_free(f);
                     }
                   }),
                   &path);
  if (runDialog(dialog) != GTK_RESPONSE_ACCEPT) return std::nullopt;
  return path;
}

Status GtkShell::copyText(const std::string& text) {
  GtkClipboard* clipboard =
      gtk_clipboard_get_for_display(gtk_widget_get_display(GTK_WIDGET(parent_)), GDK_SELECTION_CLIPBOARD);
  if (clipboard == nullptr) return Error("打开系统剪贴板失败");
  // GTK takes the length as a gint, and a negative one would mean "up to the first NUL".
  if (text.size() > static_cast<size_t>(G_MAXINT)) return Error("写入系统剪贴板失败");
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  // Hands the text to a clipboard manager, where one runs, so it outlives this process.
  gtk_clipboard_store(clipboard);
  return {};
}

Status GtkShell::openURI(const std::string& uri) {
  GError* err = nullptr;
  if (!gtk_show_uri_on_window(parent_, uri.c_str(), GDK_CURRENT_TIME, &err)) {
    // Copies the message before the error that owns it is freed.
    std::string msg = err != nullptr ? err->message : "unknown error";
    g_clear_error(&err);
    return Error("打开链接失败: " + msg);
  }
  return {};
}

}  // namespace hostdeck::desktop
