// Keys pressed while no control has the focus, under GTK. A GTK window gives a
// key press to its focus widget (or, when that is disabled, to the nearest
// parent that takes it), where wxWidgets makes its key events of it. With no
// focus widget at all, as while the window's one button is disabled, the
// press goes nowhere (wxWidgets' own handler of the window's key presses ends
// every press there): the window's first look at each of its events, which
// comes before that handler, passes it to the window's key handling instead.

#include "app/platform/WindowPlatform.h"

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <wx/event.h>
#include <wx/toplevel.h>

namespace AppPlatform {

namespace {

// The toolkit's key code for the keys that a window may handle itself: the
// named keys that close or confirm, and the characters (letters as capitals,
// as the toolkit gives them).
int KeyCode(guint keyval)
{
    switch (keyval) {
    case GDK_KEY_Escape:
        return WXK_ESCAPE;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
        return WXK_RETURN;
    case GDK_KEY_Tab:
        return WXK_TAB;
    default:
        break;
    }
    const gunichar character = gdk_keyval_to_unicode(gdk_keyval_to_upper(keyval));
    return character > 0x20 && character < 0x7F ? static_cast<int>(character) : WXK_NONE;
}

gboolean OnEvent(GtkWidget* widget, GdkEvent* any, gpointer data)
{
    if (any->type != GDK_KEY_PRESS || gtk_window_get_focus(GTK_WINDOW(widget)))
        return FALSE;
    const GdkEventKey* key = &any->key;
    const int code = KeyCode(key->keyval);
    if (code == WXK_NONE)
        return FALSE;
    auto* window = static_cast<wxTopLevelWindow*>(data);
    wxKeyEvent event(wxEVT_CHAR_HOOK);
    event.SetEventObject(window);
    event.SetId(window->GetId());
    event.m_keyCode = code;
    event.m_uniChar = gdk_keyval_to_unicode(key->keyval);
    event.m_rawCode = key->keyval;
    event.m_rawFlags = key->hardware_keycode;
    event.SetTimestamp(key->time);
    event.SetControlDown((key->state & GDK_CONTROL_MASK) != 0);
    event.SetShiftDown((key->state & GDK_SHIFT_MASK) != 0);
    event.SetAltDown((key->state & GDK_MOD1_MASK) != 0);
    event.SetMetaDown((key->state & GDK_META_MASK) != 0);
    return window->HandleWindowEvent(event) ? TRUE : FALSE;
}

} // namespace

void ForwardUnfocusedKeys(wxTopLevelWindow& window)
{
    if (GtkWidget* widget = window.GetHandle())
        g_signal_connect(widget, "event", G_CALLBACK(OnEvent), &window);
}

} // namespace AppPlatform
