// Prints the CLIPBOARD text of the display in $DISPLAY and exits: a second X client, so the text travels
// through the X server's selection protocol from whichever process owns it. Exit status 3: no text.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) return 2;
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  if (text == nullptr) return 3;
  std::fwrite(text, 1, std::strlen(text), stdout);
  g_free(text);
  return 0;
}
