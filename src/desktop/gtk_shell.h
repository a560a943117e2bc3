#pragma once
// The Shell of a GTK desktop: modal dialogs owned by the window, the CLIPBOARD selection, and the desktop's
// default handler for web addresses.
#include <gtk/gtk.h>

#include "desktop/shell.h"

namespace hostdeck::desktop {

class GtkShell : public Shell {
 public:
  explicit GtkShell(GtkWindow* parent) : parent_(parent) {}

  bool confirmClose() override;
  std::optional<std::string> chooseSavePath(const std::string& suggestedName) override;
  Status copyText(const std::string& text) override;
  Status openURI(const std::string& uri) override;

  // Answers the dialog that is open, if any, as cancelled; it returns from its nested loop soon after.
  void cancelOpenDialog();

 private:
  // Runs `dialog` modally over the window and gives its response; the dialog is destroyed afterwards.
  int runDialog(GtkWidget* dialog);

  GtkWindow* parent_;
  GtkDialog* open_ = nullptr;  // the dialog in its nested loop, for cancelOpenDialog()
};

}  // namespace hostdeck::desktop
