// The native gauge under GTK is a GtkProgressBar that the theme draws as a
// thin rounded bar in its own colour, with an edge. A style sheet of the
// gauge's own, above the theme's and the toolkit's, makes it the layout's flat
// bar: the trough in one colour over the whole height, the filled part in the
// other, nothing else.

#include "app/platform/WindowPlatform.h"

#include <gtk/gtk.h>

#include <wx/colour.h>
#include <wx/gauge.h>

namespace AppPlatform {

namespace {

const char* const kProviderKey = "velmo-progress-style";

wxString CssColour(const wxColour& colour)
{
    return wxString::Format("rgb(%d,%d,%d)", colour.Red(), colour.Green(), colour.Blue());
}

} // namespace

void StyleProgressBar(wxGauge& gauge, const wxColour& bar, const wxColour& trough)
{
    GtkWidget* widget = gauge.GetHandle();
    if (!widget || !bar.IsOk() || !trough.IsOk())
        return;
    const int height = gauge.GetSize().y > 0 ? gauge.GetSize().y : 1;
    const wxString flat = "border: none; border-radius: 0; box-shadow: none; outline: none; "
                          "background-image: none; margin: 0; padding: 0;";
    const wxString css = wxString::Format(
        "progressbar { %s background-color: %s; min-height: %dpx; }\n"
        "progressbar trough { %s background-color: %s; min-height: %dpx; }\n"
        "progressbar progress { %s background-color: %s; min-height: %dpx; }\n",
        flat, CssColour(trough), height, flat, CssColour(trough), height, flat, CssColour(bar), height);

    GtkStyleContext* context = gtk_widget_get_style_context(widget);
    // One provider per gauge, replaced when its colours change.
    auto* provider = static_cast<GtkCssProvider*>(g_object_get_data(G_OBJECT(widget), kProviderKey));
    if (!provider) {
        provider = gtk_css_provider_new();
        // Above the toolkit's own colours, which are at the application level.
        gtk_style_context_add_provider(context, GTK_STYLE_PROVIDER(provider), GTK_STYLE_PROVIDER_PRIORITY_USER);
        g_object_set_data_full(G_OBJECT(widget), kProviderKey, provider, g_object_unref);
    }
    gtk_css_provider_load_from_data(provider, css.utf8_str(), -1, nullptr);
}

} // namespace AppPlatform
