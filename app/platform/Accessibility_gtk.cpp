// Names for screen readers under GTK: the ATK object behind a widget, which
// the accessibility bridge publishes over AT-SPI.

#include "app/platform/WindowPlatform.h"

#include <gtk/gtk.h>

#include <wx/window.h>

namespace AppPlatform {

void SetAccessibleName(wxWindow& window, const wxString& name, const wxString& description)
{
    GtkWidget* widget = window.GetHandle();
    if (!widget)
        return;
    AtkObject* accessible = gtk_widget_get_accessible(widget);
    if (!accessible)
        return;
    atk_object_set_name(accessible, name.utf8_str());
    if (!description.empty())
        atk_object_set_description(accessible, description.utf8_str());
}

} // namespace AppPlatform
