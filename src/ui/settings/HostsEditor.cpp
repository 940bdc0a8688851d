/*
 * Shows the system hosts file as read-only coloured lines and writes one entry for the service's
 * host name with an IPv4 address the user types. Without a `writeEntry` hook, the constructor
 * sends writes to a `RemoteTools` object on the helper bus. `Load` parses the file into `view_`
 * and sets the list's row count, and `MakeLine` builds each row from `view_` when it is drawn.
 * `Save` checks the address, disables the save button and starts the write. The answer comes back
 * through the window's poster, which enables the button again and, on success, reloads the file.
 */
#include "ui/settings/HostsEditor.h"

#include <QFile>

#include "core/Allowlists.h"
#include "core/Deployment.h"
#include "core/Language.h"
#include "core/Log.h"
#include "platform/Platform.h"
#include "ui/toolkit/UIList.h"

namespace rideze {

namespace {

// Lines of the file: muted; the client's own in the accent colour.
constexpr char kLineAttributes[] =
    "height=\"20\" font=\"0\" align=\"left\" textpadding=\"8,0,8,0\" endellipsis=\"true\"";
constexpr char kLineColour[] = "textcolor=\"#FF666666\"";
constexpr char kClientLineColour[] = "textcolor=\"#FF699400\"";
constexpr char kStatusNormal[] = "textcolor=\"#FF666666\"";
constexpr char kStatusError[] = "textcolor=\"#FFD64541\"";
// Far more than a hosts file holds; a bigger one is shown up to here.
constexpr qint64 kMaxBytes = 4 * 1024 * 1024;
// How much of a refused address the message repeats.
constexpr qsizetype kShownChars = 40;

}  // namespace

HostsEditor::HostsEditor(Hooks hooks)
    : WindowBase(QStringLiteral("HostsEditor"), QStringLiteral("hosts.xml"), Kind::Framed),
      hooks_(std::move(hooks)),
      path_(platform::paths().hostsFile) {
    // The helper bus is used only to build the default writer, so it is filled in only when
    // `writeEntry` is missing.
    if (!hooks_.writeEntry) {
        if (!hooks_.helperBus) {
            hooks_.helperBus = [] { return QDBusConnection::systemBus(); };
        }
        tools_ = std::make_unique<RemoteTools>(hooks_.helperBus);
        // The lambda keeps a raw pointer; `tools_` owns that object, so the editor must outlive
        // any call made through this hook.
        hooks_.writeEntry = [tools = tools_.get()](const QString& address, ToolAnswer done) {
            tools->WriteHostsEntry(address, std::move(done));
        };
    }
}

HostsEditor::~HostsEditor() = default;

void HostsEditor::OnCreated() {
    if (auto* list = dynamic_cast<CListUI*>(Find(QStringLiteral("hosts_lines")))) {
        list->SetRowFactory([this](int index) { return MakeLine(index); });
    }
}

bool HostsEditor::OnEscape() {
    Close(1);
    return true;
}

void HostsEditor::Notify(TNotifyUI& msg) {
    if (msg.sType == QLatin1String("windowinit")) {
        const QString host = QString::fromLatin1(deployment::kServiceHostName);
        if (CControlUI* c = Find(QStringLiteral("hosts_title"))) {
            c->SetText(Lang(QStringLiteral("hosts_title")));
        }
        if (CControlUI* c = Find(QStringLiteral("hosts_note"))) {
            c->SetText(FillPlaceholder(Lang(QStringLiteral("hosts_note")), path_));
        }
        if (CControlUI* c = Find(QStringLiteral("hosts_entry_lab"))) {
            c->SetText(FillPlaceholder(Lang(QStringLiteral("hosts_entry_lab")), host));
        }
        if (CControlUI* c = Find(QStringLiteral("hosts_save"))) {
            c->SetText(Lang(QStringLiteral("hosts_save")));
        }
        // `Load` runs before the field is filled because the address shown comes from the parsed
        // file.
        Load();
        if (CControlUI* edit = Find(QStringLiteral("hosts_address"))) {
            edit->SetText(view_.address);
        }
    } else if (msg.sType == QLatin1String("click")) {
        const QString name = msg.pSender->GetName();
        if (name == QLatin1String("closebtn")) {
            Close(1);
        } else if (name == QLatin1String("hosts_save")) {
            Save();
        }
    } else if (msg.sType == QLatin1String("return") &&
               msg.pSender->GetName() == QLatin1String("hosts_address")) {
        Save();
    }
}

void HostsEditor::Load() {
    // The view is cleared first, so a file that cannot be read leaves an empty list and an empty
    // address instead of the last contents.
    view_ = {};
    QFile file(path_);
    // An empty path counts as unreadable, and the error names the path.
    if (path_.isEmpty() || !file.open(QIODevice::ReadOnly)) {
        ShowStatus(FillPlaceholder(Lang(QStringLiteral("str_hosts_unreadable")), path_), true);
    } else {
        // A file longer than `kMaxBytes` (4 MiB) is parsed only up to that size.
        view_ = ReadHostsView(file.read(kMaxBytes));
    }
    if (auto* list = dynamic_cast<CListUI*>(Find(QStringLiteral("hosts_lines")))) {
        list->SetRowCount(static_cast<int>(view_.lines.size()));
    }
}

CListContainerElementUI* HostsEditor::MakeLine(int index) const {
    if (index < 0 || index >= view_.lines.size()) {
        return nullptr;
    }
    auto* row = new CListContainerElementUI;
    row->ApplyAttributeList(QStringLiteral("height=\"20\""));
    auto* label = new CLabelUI;
    label->SetName(QStringLiteral("hosts_line"));
    label->ApplyAttributeList(QString::fromLatin1(kLineAttributes));
    // The colour comes as a second attribute list after the shared ones: the accent colour for the
    // indices that `ReadHostsView` marked as the client's, muted for the rest.
    label->ApplyAttributeList(
        QString::fromLatin1(view_.clientLines.contains(index) ? kClientLineColour : kLineColour));
    label->SetText(view_.lines[index]);
    row->Add(label);
    return row;
}

void HostsEditor::Save() {
    CControlUI* edit = Find(QStringLiteral("hosts_address"));
    // Without the edit control, the address is empty and the "no address" message is shown.
    const QString address = edit != nullptr ? edit->GetText().trimmed() : QString();
    // The service takes a dotted IPv4 address and nothing else: anything else is refused here,
    // before it travels, with the reason.
    if (address.isEmpty()) {
        ShowStatus(Lang(QStringLiteral("msg_hosts_no_address")), true);
        return;
    }
    if (!IsDottedIpv4(address)) {
        // What was typed, on one line and not too long to read.
        QString shown = EscapeControls(QStringView(address).left(kShownChars));
        if (address.size() > kShownChars) {
            shown += QStringLiteral("…");
        }
        ShowStatus(FillPlaceholder(Lang(QStringLiteral("msg_hosts_bad_address")), shown), true);
        return;
    }
    CControlUI* save = Find(QStringLiteral("hosts_save"));
    if (save != nullptr) {
        // The button stays disabled until the answer comes, so a second write cannot start while
        // one is pending.
        save->SetEnabled(false);
    }
    // The answer is handled through the window's poster, on the window found again by
    // `static_cast`, rather than through `this` in the callback.
    const WindowPoster poster = Poster();
    hooks_.writeEntry(address, [poster](bool ok, const QString& failure) {
        poster.Call([ok, failure](CWindowWnd& window) {
            auto& self = static_cast<HostsEditor&>(window);
            if (CControlUI* button = self.Find(QStringLiteral("hosts_save"))) {
                button->SetEnabled(true);
            }
            if (ok) {
                // After a successful write, the file is read again so the list shows the new
                // entry.
                self.Load();
                self.ShowStatus(Lang(QStringLiteral("str_hosts_saved")), false);
            } else {
                // The failure text, when one is given, is shown as it came; otherwise a generic
                // message is shown.
                self.ShowStatus(
                    failure.isEmpty() ? Lang(QStringLiteral("str_hosts_not_saved")) : failure,
                    true);
            }
        });
    });
}

void HostsEditor::ShowStatus(const QString& text, bool error) {
    if (CControlUI* status = Find(QStringLiteral("hosts_status"))) {
        // The status colour is set before the text, red for errors and muted otherwise.
        status->ApplyAttributeList(QString::fromLatin1(error ? kStatusError : kStatusNormal));
        status->SetText(text);
    }
}

}  // namespace rideze
