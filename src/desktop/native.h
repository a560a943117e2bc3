#pragma once
// The toolkit objects behind a Window, for code that drives it directly (tests, benchmarks).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "desktop/window.h"

namespace hostdeck::desktop {

GtkWindow* nativeWindow(Window& w);
WebKitWebView* nativeWebView(Window& w);
// The icon set on the window, or nullptr when it keeps the default one.
GdkPixbuf* nativeIcon(Window& w);

}  // namespace hostdeck::desktop
