// rideze-shots: writes a picture of every common window in each language, so the skin can be
// looked at without clicking through the client.
//   rideze-shots OUTDIR          (runs on the offscreen platform unless QT_QPA_PLATFORM is set)
#include <QApplication>
#include <QDir>
#include <QTextStream>
#include <functional>

#include "app/Language.h"
#include "app/Workspace.h"
#include "ui/base/UIBase.h"
#include "ui/common/AboutFrame.h"
#include "ui/common/IrregularWindow.h"
#include "ui/common/MenuWnd.h"
#include "ui/common/PopBox.h"
#include "ui/common/ProtocolWnd.h"
#include "ui/toolkit/SkinArchive.h"
#include "ui/toolkit/UITestHooks.h"
#include "ui/toolkit/UIWindow.h"

namespace {

using namespace rideze;

void Settle() {
    for (int i = 0; i < 10; ++i) {
        QApplication::processEvents();
    }
}

bool Save(CWindowWnd& window, const QString& path) {
    Settle();
    const bool ok = test::GrabWindow(window, path);
    QTextStream(stdout) << (ok ? "wrote " : "FAILED ") << path << Qt::endl;
    return ok;
}

// An owner for the popups.
class Owner : public CUIBase {
public:
    Owner() : CUIBase(QStringLiteral("ShotOwner"), QStringLiteral("ok.xml"), Kind::Framed) {}
};

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    if (argc < 2) {
        QTextStream(stderr) << "usage: rideze-shots OUTDIR" << Qt::endl;
        return 2;
    }
    const QString out = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    SetAppDir(ExecutableDir());
    if (!Skin().Open(AppDir() + QStringLiteral("skin.dll"))) {
        QTextStream(stderr) << "cannot open " << AppDir() << "skin.dll" << Qt::endl;
        return 1;
    }
    bool ok = true;
    for (const char* code : {"chs", "cht", "eng"}) {
        SelectLanguage(QString::fromLatin1(code));
        LoadLanguageTable();
        const QString dir = out + u'/' + QString::fromLatin1(code) + u'/';
        QDir().mkpath(dir);

        auto* owner = new Owner;
        owner->Create(nullptr, QStringLiteral("owner"), UI_WNDSTYLE_FRAME, 0, 200, 200, 0, 0);

        const struct {
            const char* mode;
            const char* key;
        } boxes[] = {{"ok", "msg_no_version"},
                     {"okcancel", "msg_sure_exit"},
                     {"update_now", "msg_need_update"},
                     {"restart", "l2tp-reboot"},
                     {"cleardns", "msg_clear_dns_cache_failed"}};
        for (const auto& b : boxes) {
            auto* box = new CPopBox(QString::fromLatin1(b.mode), Lang(QString::fromLatin1(b.key)));
            box->ShowModeless(owner);
            ok &= Save(*box, dir + QString::fromLatin1(b.mode) + QStringLiteral(".png"));
            box->Close(2);
            Settle();
        }

        auto* chooser = new CProtocolWnd(
            QStringLiteral("OVPN-UDP"),
            {QStringLiteral("PPTP"), QStringLiteral("L2TP"), QStringLiteral("OVPN-UDP"),
             QStringLiteral("OVPN-TCP"), QStringLiteral("OVPN-UDP+"), QStringLiteral("OVPN-TCP+"),
             QStringLiteral("IPSEC")});
        chooser->Init(owner->Find(QStringLiteral("ok")));
        chooser->ShowAt(QPoint(400, 500));
        ok &= Save(*chooser, dir + QStringLiteral("protocol.png"));
        chooser->Close(1);

        auto* menu = new CMenuWnd;
        menu->Init(owner->Find(QStringLiteral("ok")));
        menu->ShowAt(QPoint(300, 300));
        ok &= Save(*menu, dir + QStringLiteral("menu.png"));
        menu->Close(1);

        auto* about = new CAboutFrame;
        about->ShowModeless(owner);
        ok &= Save(*about, dir + QStringLiteral("about.png"));
        about->Close(1);

        {
            CIrregularWindow shaped(QStringLiteral("rideze"));
            shaped.Attach(owner, QStringLiteral("bg.dll"));
            Settle();
            const QImage bg = shaped.Layered()->Image();
            const bool saved = !bg.isNull() && bg.save(dir + QStringLiteral("bg.png"));
            QTextStream(stdout) << (saved ? "wrote " : "FAILED ") << dir << "bg.png" << Qt::endl;
            ok &= saved;
        }
        owner->Close(0);
        Settle();
    }
    return ok ? 0 : 1;
}
