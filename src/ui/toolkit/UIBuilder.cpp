/*
 * Turns layout markup into a tree of controls in one streaming pass over the XML. A Builder keeps
 * a stack of open controls, so each new element is added to the innermost open one, or to the
 * caller's parent, or becomes the root. Window, Font and Default elements make no controls; they
 * configure the paint manager and the per-class defaults. Default values are applied before an
 * element's own attributes, so the element's own ones win. Unknown or misplaced elements are
 * logged and skipped with their whole subtree, and a parse error ends the build with what was
 * built so far.
 */
#include "ui/toolkit/UIBuilder.h"

#include <QFont>
#include <QHash>
#include <QXmlStreamReader>

#include "core/Language.h"
#include "core/Log.h"
#include "ui/toolkit/SkinArchive.h"
#include "ui/toolkit/UIAttributes.h"
#include "ui/toolkit/UIControl.h"
#include "ui/toolkit/UIList.h"
#include "ui/toolkit/UIManager.h"
#include "ui/toolkit/UIWeb.h"

namespace rideze {

// Knows only the toolkit's own classes; "Option" and "CheckBox" both make a COptionUI. A nullptr
// sends the builder on to the window's callback.
CControlUI* CreateControlByClass(const QString& c) {
    if (c == QLatin1String("Control"))
        return new CControlUI;
    if (c == QLatin1String("Container"))
        return new CContainerUI;
    if (c == QLatin1String("VerticalLayout"))
        return new CVerticalLayoutUI;
    if (c == QLatin1String("HorizontalLayout"))
        return new CHorizontalLayoutUI;
    if (c == QLatin1String("TabLayout"))
        return new CTabLayoutUI;
    if (c == QLatin1String("Label"))
        return new CLabelUI;
    if (c == QLatin1String("Text"))
        return new CTextUI;
    if (c == QLatin1String("Button"))
        return new CButtonUI;
    if (c == QLatin1String("Option") || c == QLatin1String("CheckBox"))
        return new COptionUI;
    if (c == QLatin1String("Edit"))
        return new CEditUI;
    if (c == QLatin1String("Progress"))
        return new CProgressUI;
    if (c == QLatin1String("List"))
        return new CListUI;
    if (c == QLatin1String("ListHeader"))
        return new CListHeaderUI;
    if (c == QLatin1String("ListHeaderItem"))
        return new CListHeaderItemUI;
    if (c == QLatin1String("ListContainerElement"))
        return new CListContainerElementUI;
    if (c == QLatin1String("WebBrowser"))
        return new CWebBrowserUI;
    return nullptr;
}

namespace {

// The window element's values: l,t,r,b kept as they are written.
QRect RawRect(const QString& text) {
    const auto m = ParseMargins(text);
    QRect r;
    if (m) {
        r.setCoords(m->left(), m->top(), m->right(), m->bottom());
    }
    return r;
}

// Size defaults to 12 pixels when missing or unreadable. Bold, italic and underline are on only
// for "true".
QFont MakeFont(const QXmlStreamAttributes& a) {
    QString family = a.value(QLatin1String("name")).toString();
    // The CJK family follows the language: traditional glyph shapes for "cht".
    if (family.startsWith(QLatin1String("Noto Sans CJK"))) {
        family = CurrentLanguageCode() == QLatin1String("cht") ? QStringLiteral("Noto Sans CJK TC")
                                                               : QStringLiteral("Noto Sans CJK SC");
    }
    QFont font(family);
    font.setPixelSize(ParseInt(a.value(QLatin1String("size")).toString()).value_or(12));
    font.setBold(ParseBool(a.value(QLatin1String("bold")).toString()));
    font.setItalic(ParseBool(a.value(QLatin1String("italic")).toString()));
    font.setUnderline(ParseBool(a.value(QLatin1String("underline")).toString()));
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

// A text or tool tip written "{lang:KEY}" is the language text of KEY, so a layout that shows
// fixed words still speaks the user's language.
QString LanguageText(QStringView name, const QString& value) {
    if ((name == QLatin1String("text") || name == QLatin1String("tooltip")) &&
        value.startsWith(QLatin1String("{lang:")) && value.endsWith(u'}')) {
        // Strips the six-character "{lang:" and the closing brace: "{lang:OK}" has size 9, so
        // mid(6, 2) gives the key "OK".
        return Lang(value.mid(6, value.size() - 7));
    }
    return value;
}

class Builder {
public:
    Builder(IDialogBuilderCallback* callback, CPaintManagerUI* manager, const QString& source)
        : callback_(callback), manager_(manager), source_(source) {}

    // `skipDepth` counts open elements inside a skipped one. It is set to 1 at the skipped start
    // tag, rises on each nested start and falls on each end. This way a whole subtree is ignored
    // and its end tags never pop the stack. Only elements that made a control are pushed, which is
    // why the Window end tag is kept from popping.
    CControlUI* Build(const QString& xml, CControlUI* parent) {
        QXmlStreamReader reader(xml);
        CControlUI* root = nullptr;
        QList<CControlUI*> stack;
        int skipDepth = 0;
        while (!reader.atEnd()) {
            const auto token = reader.readNext();
            if (token == QXmlStreamReader::StartElement) {
                const QString tag = reader.name().toString();
                if (skipDepth > 0) {
                    ++skipDepth;
                    continue;
                }
                if (tag == QLatin1String("Window")) {
                    // Window is not pushed, so its children go to the caller's parent or become
                    // the root.
                    ApplyWindow(reader.attributes());
                    continue;
                }
                if (tag == QLatin1String("Font")) {
                    if (manager_ != nullptr) {
                        manager_->AddFont(
                            MakeFont(reader.attributes()),
                            ParseBool(
                                reader.attributes().value(QLatin1String("default")).toString()));
                    }
                    // Font and Default say all they say in attributes; anything nested inside them
                    // is ignored.
                    skipDepth = 1;
                    continue;
                }
                if (tag == QLatin1String("Default")) {
                    defaults_.insert(reader.attributes().value(QLatin1String("name")).toString(),
                                     reader.attributes().value(QLatin1String("value")).toString());
                    skipDepth = 1;
                    continue;
                }
                CControlUI* control = CreateControlByClass(tag);
                if (control == nullptr && callback_ != nullptr) {
                    control = callback_->CreateControl(tag);
                }
                if (control == nullptr) {
                    WriteLog(
                        QStringLiteral("skin: %1: unknown element <%2> skipped").arg(source_, tag));
                    skipDepth = 1;
                    continue;
                }
                // Defaults are keyed by element name and applied first, so the element's own
                // attributes override them.
                if (const auto d = defaults_.constFind(tag); d != defaults_.constEnd()) {
                    control->ApplyAttributeList(*d);
                }
                for (const QXmlStreamAttribute& attr : reader.attributes()) {
                    control->SetAttribute(attr.name().toString(),
                                          LanguageText(attr.name(), attr.value().toString()));
                }
                // A control added to a container is owned by it. A rejected one is deleted here,
                // and its subtree is skipped too, since its children have nowhere to go.
                CControlUI* owner = stack.isEmpty() ? parent : stack.last();
                if (owner != nullptr) {
                    auto* box = dynamic_cast<CContainerUI*>(owner);
                    if (box == nullptr || !box->Add(control)) {
                        WriteLog(QStringLiteral("skin: %1: <%2> cannot hold children")
                                     .arg(source_, tag));
                        delete control;
                        skipDepth = 1;
                        continue;
                    }
                } else if (root == nullptr) {
                    root = control;
                } else {
                    WriteLog(
                        QStringLiteral("skin: %1: second root <%2> skipped").arg(source_, tag));
                    delete control;
                    skipDepth = 1;
                    continue;
                }
                stack.append(control);
            } else if (token == QXmlStreamReader::EndElement) {
                if (skipDepth > 0) {
                    --skipDepth;
                    continue;
                }
                const QString tag = reader.name().toString();
                if (tag != QLatin1String("Window") && !stack.isEmpty()) {
                    stack.removeLast();
                }
            }
        }
        // A parse error stops the loop but keeps the controls already built; the tree is returned
        // as it stands.
        if (reader.hasError()) {
            WriteLog(QStringLiteral("skin: %1: %2 at line %3; built what came before")
                         .arg(source_, reader.errorString())
                         .arg(reader.lineNumber()));
        }
        // With a parent, the built controls hang under it and the parent itself is returned.
        // Otherwise the root is returned, which is nullptr when no element made a control.
        return parent != nullptr ? parent : root;
    }

private:
    // Size and roundcorner apply only when they parse as "w,h". Caption and sizebox apply whenever
    // they are present; an unreadable value sets an empty QRect, since that is what RawRect
    // returns.
    void ApplyWindow(const QXmlStreamAttributes& a) {
        if (manager_ == nullptr) {
            return;
        }
        if (const auto s = ParseSize(a.value(QLatin1String("size")).toString())) {
            manager_->SetInitSize(s->width(), s->height());
        }
        if (a.hasAttribute(QLatin1String("caption"))) {
            manager_->SetCaptionRect(RawRect(a.value(QLatin1String("caption")).toString()));
        }
        if (a.hasAttribute(QLatin1String("sizebox"))) {
            manager_->SetSizeBox(RawRect(a.value(QLatin1String("sizebox")).toString()));
        }
        if (const auto s = ParseSize(a.value(QLatin1String("roundcorner")).toString())) {
            manager_->SetRoundCorner(s->width(), s->height());
        }
    }

    IDialogBuilderCallback* callback_;
    CPaintManagerUI* manager_;
    QString source_;
    // Maps a class name to attribute-list text; a later Default for the same class replaces the
    // earlier one.
    QHash<QString, QString> defaults_;
};

}  // namespace

// The file's bytes are decoded as UTF-8, and the file name labels every log line of the build.
CControlUI* CDialogBuilder::Create(const QString& xmlFile, IDialogBuilderCallback* callback,
                                   CPaintManagerUI* manager, CControlUI* parent) {
    const std::optional<QByteArray> bytes = Skin().Read(xmlFile);
    if (!bytes) {
        WriteLog(QStringLiteral("skin: layout not found: ") + xmlFile);
        return nullptr;
    }
    return Builder(callback, manager, xmlFile).Build(QString::fromUtf8(*bytes), parent);
}

CControlUI* CDialogBuilder::CreateFromText(const QString& xml, IDialogBuilderCallback* callback,
                                           CPaintManagerUI* manager, CControlUI* parent) {
    // Log lines name the source "(text)".
    return Builder(callback, manager, QStringLiteral("(text)")).Build(xml, parent);
}

}  // namespace rideze
