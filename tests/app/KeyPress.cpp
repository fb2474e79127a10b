/*
 * Sends fake key events over GTK's own X connection, with Ctrl going down before the key and up
 * after it.
 */
#include "tests/app/KeyPress.h"

#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace GuiTest {

void PressKey(const char* keyName, bool control)
{
    Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    const KeyCode controlKey = XKeysymToKeycode(display, XK_Control_L);
    const KeyCode key = XKeysymToKeycode(display, XStringToKeysym(keyName));
    if (control)
        XTestFakeKeyEvent(display, controlKey, True, CurrentTime);
    XTestFakeKeyEvent(display, key, True, CurrentTime);
    XTestFakeKeyEvent(display, key, False, CurrentTime);
    if (control)
        XTestFakeKeyEvent(display, controlKey, False, CurrentTime);
    // Xlib buffers requests; unflushed, the key events could stay in this process while a test
    // waits for their effect.
    XFlush(display);
}

} // namespace GuiTest
