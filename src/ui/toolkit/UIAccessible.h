#pragma once

#include <QString>

#include "ui/toolkit/UIDefs.h"

namespace rideze {

class CControlUI;

// What screen readers see of the toolkit: an accessibility factory that gives each control's
// widget, each drawn list and each window a role, a readable name, its states and the actions
// a click would take; and the events that tell a reader when a check or a selection changes.
//
// Installs the factory (and the filter that keeps typed passwords out of text events) once
// per process; every window's painter calls it, programs that make controls alone may too.
void InstallAccessibility();

// What a list row reads as: the texts it shows, in order, joined by ", " ("name, description,
// latency, load" for a server).
QString AccessibleRowText(CControlUI* row);

// The name a screen reader gives `control`: its text; for an option drawn without one, the
// text beside it; else its tooltip; else the language text the skin's name for it stands
// for (icon-only buttons, edits, web panes, lists). Never the control's name in the markup;
// empty when none of these says anything.
QString AccessibleControlName(CControlUI* control);

// Tells screen readers what the notification `type` of `sender` changed: the checked state
// of an option, the chosen tab, the selected row. Called by the painter before the
// notification is delivered.
void AccessibleNotify(CControlUI* sender, const QString& type, WPARAM wParam, LPARAM lParam);

}  // namespace rideze
