// Names for screen readers under GTK: the ATK object behind a widget, which
// the accessibility bridge publishes over AT-SPI.

#include "app/platform/WindowPlatform.h"

#include <map>

#include <gtk/gtk.h>

#include <wx/window.h>

namespace AppPlatform {

namespace {

AtkObject* AccessibleOf(wxWindow& window)
{
    GtkWidget* widget = window.GetHandle();
    return widget ? gtk_widget_get_accessible(widget) : nullptr;
}

// Marks the accessible objects that are live regions.
GQuark LiveRegionQuark()
{
    static const GQuark quark = g_quark_from_static_string("velmo-live-region");
    return quark;
}

// The object attributes of each accessible class as GTK answers them, for
// the classes whose answer LiveRegionAttributes extends.
std::map<AtkObjectClass*, AtkAttributeSet* (*)(AtkObject*)>& BaseAttributes()
{
    static std::map<AtkObjectClass*, AtkAttributeSet* (*)(AtkObject*)> base;
    return base;
}

AtkAttributeSet* AddAttribute(AtkAttributeSet* set, const char* name, const char* value)
{
    auto* attribute = static_cast<AtkAttribute*>(g_malloc(sizeof(AtkAttribute)));
    attribute->name = g_strdup(name);
    attribute->value = g_strdup(value);
    return g_slist_append(set, attribute);
}

// GTK's attributes, and for a live region those by which AT-SPI marks one
// (as a web page's role="status" is marked): a polite region whose whole
// text is read when it changes.
AtkAttributeSet* LiveRegionAttributes(AtkObject* accessible)
{
    AtkAttributeSet* set = nullptr;
    for (GType type = G_OBJECT_TYPE(accessible); type && !set; type = g_type_parent(type)) {
        auto found = BaseAttributes().find(static_cast<AtkObjectClass*>(g_type_class_peek(type)));
        if (found != BaseAttributes().end()) {
            set = found->second ? found->second(accessible) : nullptr;
            break;
        }
    }
    if (g_object_get_qdata(G_OBJECT(accessible), LiveRegionQuark())) {
        set = AddAttribute(set, "live", "polite");
        set = AddAttribute(set, "container-live", "polite");
        set = AddAttribute(set, "atomic", "true");
        set = AddAttribute(set, "container-atomic", "true");
        set = AddAttribute(set, "xml-roles", "status");
    }
    return set;
}

} // namespace

void SetAccessibleName(wxWindow& window, const wxString& name, const wxString& description)
{
    AtkObject* accessible = AccessibleOf(window);
    if (!accessible)
        return;
    atk_object_set_name(accessible, name.utf8_str());
    if (!description.empty())
        atk_object_set_description(accessible, description.utf8_str());
}

void SetAccessibleDescription(wxWindow& window, const wxString& description)
{
    if (AtkObject* accessible = AccessibleOf(window))
        atk_object_set_description(accessible, description.utf8_str());
}

void MarkLiveRegion(wxWindow& window)
{
    AtkObject* accessible = AccessibleOf(window);
    if (!accessible)
        return;
    // ATK has no property for a live region: the label's class answers for
    // its attributes, and LiveRegionAttributes adds them for marked objects.
    auto* objectClass = ATK_OBJECT_GET_CLASS(accessible);
    if (objectClass->get_attributes != LiveRegionAttributes) {
        BaseAttributes()[objectClass] = objectClass->get_attributes;
        objectClass->get_attributes = LiveRegionAttributes;
    }
    g_object_set_qdata(G_OBJECT(accessible), LiveRegionQuark(), GINT_TO_POINTER(1));
    atk_object_set_role(accessible, ATK_ROLE_STATUSBAR);
}

void AnnounceChange(wxWindow&)
{
    // GTK's label reports each change of its text itself (AT-SPI's
    // object:text-changed), and once only when the text is new; the live
    // region's attributes tell screen readers to read it.
}

} // namespace AppPlatform
