#pragma once

#include <QString>

namespace rideze {

class CControlUI;
class CPaintManagerUI;

// Makes controls of classes the toolkit does not know (custom containers of a window).
class IDialogBuilderCallback {
public:
    virtual ~IDialogBuilderCallback() = default;
    virtual CControlUI* CreateControl(const QString& className) = 0;
};

// Builds a control tree from a layout file of the skin.
class CDialogBuilder {
public:
    // Reads `xmlFile` from the skin and builds its tree; the window element's attributes
    // (size, caption, sizebox, roundcorner) and fonts go to `manager`. Unknown elements and
    // attributes are skipped and logged; returns nullptr only when the file is missing or is
    // not a layout at all.
    CControlUI* Create(const QString& xmlFile, IDialogBuilderCallback* callback = nullptr,
                       CPaintManagerUI* manager = nullptr, CControlUI* parent = nullptr);
    // The same from layout text.
    CControlUI* CreateFromText(const QString& xml, IDialogBuilderCallback* callback = nullptr,
                               CPaintManagerUI* manager = nullptr, CControlUI* parent = nullptr);
};

// A new control of a markup class name ("Button", "VerticalLayout", …), or nullptr.
CControlUI* CreateControlByClass(const QString& className);

}  // namespace rideze
