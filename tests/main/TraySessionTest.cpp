// The tray on a desktop of the test's own: an X server (Xvfb), a private session bus, and on it
// a stand-in StatusNotifierWatcher whose host is always there, as KDE's panel, GNOME's
// AppIndicator extension and most panels have one. The window runs as a program of its own
// (rideze-tray-window) on the X platform, where Qt makes a StatusNotifierItem of the icon
// when a watcher with a host is on the bus, and exports its menu over DBusMenu. The test is the
// host: it reads the item's tip and menu and clicks them as a panel does.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QObject>
#include <memory>
#include <optional>
#include <ostream>

#include "core/Language.h"
#include "core/WebLink.h"
#include "platform/Process.h"
#include "support/AppFixture.h"
#include "support/EventsUntil.h"
#include "support/PrivateSessionBus.h"
#include "support/VirtualDisplay.h"

// Readable QString values in failure messages.
void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace rideze {

// The watcher's side of the StatusNotifierItem protocol, with a host always registered.
class StandInWatcher final : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ IsStatusNotifierHostRegistered)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ RegisteredStatusNotifierItems)
    Q_PROPERTY(int ProtocolVersion READ ProtocolVersion)

public:
    bool IsStatusNotifierHostRegistered() const { return true; }
    QStringList RegisteredStatusNotifierItems() const { return items; }
    int ProtocolVersion() const { return 0; }

    // The bus names of the items registered, in order.
    QStringList items;

public Q_SLOTS:
    void RegisterStatusNotifierItem(const QString& service) {
        // An item names its bus name, or only its path (then it is the caller's).
        items.append(service.startsWith(u'/') ? message().service() : service);
        emit StatusNotifierItemRegistered(items.last());
    }
    void RegisterStatusNotifierHost(const QString&) {}

Q_SIGNALS:
    void StatusNotifierItemRegistered(const QString& service);
    void StatusNotifierHostRegistered();
};

namespace {

using test::EventsUntil;

const QString kControlService = QStringLiteral("net.rideze.test.TrayWindow");
const QString kItemPath = QStringLiteral("/StatusNotifierItem");
const QString kItemInterface = QStringLiteral("org.kde.StatusNotifierItem");
const QString kMenuInterface = QStringLiteral("com.canonical.dbusmenu");

struct MenuEntry {
    int id = 0;
    QString label;
    bool enabled = true;
};

// The entries of a DBusMenu layout (ia{sv}av) below its root, in order; separators and
// hidden items left out.
void ReadLayout(const QDBusArgument& layout, QList<MenuEntry>& entries, bool root) {
    int id = 0;
    QVariantMap properties;
    layout.beginStructure();
    layout >> id >> properties;
    if (!root &&
        properties.value(QStringLiteral("type")).toString() != QLatin1String("separator") &&
        properties.value(QStringLiteral("visible"), true).toBool()) {
        entries.append({id, properties.value(QStringLiteral("label")).toString(),
                        properties.value(QStringLiteral("enabled"), true).toBool()});
    }
    layout.beginArray();
    while (!layout.atEnd()) {
        QDBusVariant child;
        layout >> child;
        ReadLayout(qvariant_cast<QDBusArgument>(child.variant()), entries, false);
    }
    layout.endArray();
    layout.endStructure();
}

class TraySessionTest : public test::AppFixture {
protected:
    void SetUp() override {
        if (!test::VirtualDisplay::Installed()) {
            GTEST_SKIP() << "Xvfb is not installed";
        }
        ASSERT_TRUE(display_.Start()) << display_.Error();
        ASSERT_TRUE(bus_.Start(dir.File("bus"))) << bus_.Error();
        host_.emplace(QDBusConnection::connectToBus(bus_.Address(), QStringLiteral("host")));
        ASSERT_TRUE(host_->isConnected());
        UseShippedLanguages(QStringLiteral(RIDEZE_LANGUAGE_DIR));
        dir.Write(
            "config/version.ini",
            "[URL]\nsite=" + EncodeUrlValue(QStringLiteral("site.example/")).toLatin1() + "\n");
        for (const char* folder : {"home", "xdg-run"}) {
            ASSERT_TRUE(QDir().mkpath(dir.File(folder)));
            ASSERT_EQ(::chmod(QFile::encodeName(dir.File(folder)).constData(), 0700), 0);
        }
    }

    void TearDown() override {
        StopWindow();
        StopWatcher();
        host_.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("host"));
    }

    void StartWatcher() {
        watcher_ = std::make_unique<StandInWatcher>();
        QDBusConnection connection =
            QDBusConnection::connectToBus(bus_.Address(), QStringLiteral("watcher"));
        ASSERT_TRUE(connection.registerObject(
            QStringLiteral("/StatusNotifierWatcher"), watcher_.get(),
            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                QDBusConnection::ExportAllProperties));
        ASSERT_TRUE(connection.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")))
            << connection.lastError().message().toStdString();
    }

    // The panel goes: its watcher leaves the bus.
    void StopWatcher() {
        if (watcher_) {
            QDBusConnection::disconnectFromBus(QStringLiteral("watcher"));
            watcher_.reset();
        }
    }

    // The window program on the test's display and session bus, logging into "window.log".
    void StartWindow(const QStringList& options) {
        const int log = ::open(QFile::encodeName(dir.File("window.log")).constData(),
                               O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        SpawnRequest request;
        request.program = QStringLiteral("/usr/bin/setpriv");
        request.arguments =
            QStringList{QStringLiteral("--pdeathsig"),
                        QStringLiteral("KILL"),
                        QStringLiteral("/usr/bin/env"),
                        QStringLiteral("-u"),
                        QStringLiteral("WAYLAND_DISPLAY"),
                        QStringLiteral("-u"),
                        QStringLiteral("XDG_CURRENT_DESKTOP"),
                        QStringLiteral("-u"),
                        QStringLiteral("DESKTOP_SESSION"),
                        QStringLiteral("-u"),
                        QStringLiteral("QT_QPA_PLATFORMTHEME"),
                        QStringLiteral("QT_QPA_PLATFORM=xcb"),
                        QStringLiteral("DISPLAY=") + display_.Name(),
                        QStringLiteral("DBUS_SESSION_BUS_ADDRESS=") + bus_.Address(),
                        QStringLiteral("HOME=") + dir.File("home"),
                        QStringLiteral("XDG_RUNTIME_DIR=") + dir.File("xdg-run"),
                        QStringLiteral("NO_AT_BRIDGE=1"),
                        QStringLiteral(RIDEZE_TRAY_WINDOW),
                        QStringLiteral("--app-dir"),
                        dir.Path()} +
            options;
        request.stdoutFd = log;
        request.stderrFd = log;
        window_ = SpawnProcess(request);
        ::close(log);
        ASSERT_NE(window_, nullptr);
        ASSERT_TRUE(EventsUntil(
            [this] {
                return !window_->IsRunning() ||
                       host_->interface()->isServiceRegistered(kControlService).value();
            },
            30000));
        ASSERT_TRUE(window_->IsRunning()) << Log();
    }

    void StopWindow() {
        if (!window_) {
            return;
        }
        if (window_->IsRunning()) {
            Control("Quit");
            if (!window_->Wait(10000)) {
                window_->Terminate();
                window_->Wait(10000);
            }
        }
        window_.reset();
    }

    std::string Log() const { return dir.Read("window.log").toStdString(); }

    // A call whose answer may need the watcher, which answers on this thread meanwhile (sent
    // without waiting: QtDBus's own wait with an event loop can miss its answer).
    QDBusMessage Call(const QString& service, const QString& path, const QString& interface,
                      const QString& method, const QList<QVariant>& arguments = {}) {
        QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, method);
        call.setArguments(arguments);
        const QDBusPendingCall pending = host_->asyncCall(call, 10000);
        EventsUntil([&] { return pending.isFinished(); }, 15000);
        return pending.isFinished()
                   ? pending.reply()
                   : call.createErrorReply(QDBusError::Timeout, QStringLiteral("no answer"));
    }

    QVariant Control(const char* method) {
        return Call(kControlService, QStringLiteral("/TrayWindow"), kControlService,
                    QString::fromLatin1(method))
            .arguments()
            .value(0);
    }
    QString Window() { return Control("Window").toString(); }
    bool WindowBecomes(const char* state) {
        return EventsUntil([&] { return Window() == QLatin1String(state); });
    }

    QVariant ItemProperty(const QString& item, const char* name) {
        const QDBusMessage reply =
            Call(item, kItemPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                 QStringLiteral("Get"), {kItemInterface, QString::fromLatin1(name)});
        return reply.arguments().value(0).value<QDBusVariant>().variant();
    }

    // The title of the item's tool tip (sa(iiay)ss). While a balloon shows (six seconds),
    // the tip is the balloon's: Qt's way with StatusNotifierItems.
    QString ToolTip(const QString& item) {
        const QDBusArgument tip = qvariant_cast<QDBusArgument>(ItemProperty(item, "ToolTip"));
        QString icon;
        QString title;
        QString text;
        tip.beginStructure();
        tip >> icon;
        tip.beginArray();
        while (!tip.atEnd()) {
            int width = 0;
            int height = 0;
            QByteArray pixels;
            tip.beginStructure();
            tip >> width >> height >> pixels;
            tip.endStructure();
        }
        tip.endArray();
        tip >> title >> text;
        tip.endStructure();
        return title;
    }

    // Whether the tip becomes `expected`, once the balloon of the moment is gone.
    bool TipBecomes(const QString& item, const QString& expected) {
        return EventsUntil([&] { return ToolTip(item) == expected; }, 15000);
    }

    QList<MenuEntry> Menu(const QString& item) {
        const QString path = qvariant_cast<QDBusObjectPath>(ItemProperty(item, "Menu")).path();
        const QDBusMessage reply =
            Call(item, path, kMenuInterface, QStringLiteral("GetLayout"), {0, -1, QStringList()});
        QList<MenuEntry> entries;
        if (reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 2) {
            ReadLayout(qvariant_cast<QDBusArgument>(reply.arguments()[1]), entries, true);
        }
        return entries;
    }
    QStringList Labels(const QString& item) {
        QStringList labels;
        for (const MenuEntry& entry : Menu(item)) {
            labels.append(entry.label);
        }
        return labels;
    }
    std::optional<MenuEntry> Entry(const QString& item, const QString& label) {
        for (const MenuEntry& entry : Menu(item)) {
            if (entry.label == label) {
                return entry;
            }
        }
        return std::nullopt;
    }
    // A click on the entry labelled `key`'s text, as a panel sends it.
    void Click(const QString& item, const char* key) {
        const std::optional<MenuEntry> entry = Entry(item, Lang(QString::fromLatin1(key)));
        ASSERT_TRUE(entry) << key << ": " << Labels(item).join(" | ").toStdString();
        const QString path = qvariant_cast<QDBusObjectPath>(ItemProperty(item, "Menu")).path();
        const QDBusMessage reply =
            Call(item, path, kMenuInterface, QStringLiteral("Event"),
                 {entry->id, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(0)), 0u});
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    }
    void Activate(const QString& item) {
        const QDBusMessage reply =
            Call(item, kItemPath, kItemInterface, QStringLiteral("Activate"), {0, 0});
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    }

    // The item of the window started last, once the watcher has it.
    QString WaitForItem(qsizetype before = 0) {
        EventsUntil([&] { return watcher_ && watcher_->items.size() > before; }, 30000);
        return watcher_ && watcher_->items.size() > before ? watcher_->items.last() : QString();
    }

    static QString Tip(const QString& state) {
        return FillPlaceholder(
            FillPlaceholder(Lang(QStringLiteral("tray_tip")), Lang(QStringLiteral("rideze"))),
            state);
    }
    static QString WithServer(const char* key) {
        return FillPlaceholder(FillPlaceholder(Lang(QStringLiteral("tray_state_server")),
                                               Lang(QString::fromLatin1(key))),
                               QStringLiteral("LA"));
    }

    test::VirtualDisplay display_;
    test::PrivateSessionBus bus_;
    std::optional<QDBusConnection> host_;
    std::unique_ptr<StandInWatcher> watcher_;
    std::shared_ptr<ChildProcess> window_;
};

// The item registers; its tip and menu say the state and the server; a click on the icon shows
// the windows, a click on a menu entry runs its command; and when the panel goes, nothing stays
// hidden in a tray that is no more.
TEST_F(TraySessionTest, TheItemShowsTheStateItsClicksWorkAndItsLossHidesNothing) {
    StartWatcher();
    StartWindow({QStringLiteral("--hide")});
    const QString item = WaitForItem();
    ASSERT_FALSE(item.isEmpty()) << Log();
    EXPECT_TRUE(Control("TrayAvailable").toBool());
    EXPECT_EQ(Window(), QStringLiteral("shown"));
    EXPECT_TRUE(TipBecomes(item, Tip(Lang(QStringLiteral("str_un_connected")))))
        << ToolTip(item).toStdString();
    EXPECT_EQ(Labels(item),
              (QStringList{Lang(QStringLiteral("str_un_connected")),
                           Lang(QStringLiteral("btn_connect")), Lang(QStringLiteral("showqexvpn")),
                           Lang(QStringLiteral("setting")), Lang(QStringLiteral("home")),
                           Lang(QStringLiteral("about")), Lang(QStringLiteral("exitqexvpn"))}));
    EXPECT_FALSE(Menu(item).value(0).enabled) << "the state line is no command";

    // Connect from the menu: while the attempt runs the entry cannot be clicked; once up, the
    // windows hide into the tray ("hide" is on) and the tip names the server.
    Click(item, "btn_connect");
    ASSERT_TRUE(EventsUntil([&] { return Control("Starts").toInt() == 1; })) << Log();
    EXPECT_TRUE(EventsUntil([&] {
        const std::optional<MenuEntry> connect = Entry(item, Lang(QStringLiteral("btn_connect")));
        return connect && !connect->enabled;
    }));
    EXPECT_EQ(Labels(item).value(0), WithServer("str_connecting"));
    Control("ReportConnected");
    EXPECT_TRUE(WindowBecomes("hidden")) << Window().toStdString();
    EXPECT_TRUE(TipBecomes(item, Tip(WithServer("str_connect_ok")))) << ToolTip(item).toStdString();

    // A click on the icon (Activate, what a panel sends for a left click) shows them.
    Activate(item);
    EXPECT_TRUE(WindowBecomes("shown")) << Window().toStdString();

    Click(item, "setting");
    EXPECT_TRUE(EventsUntil([&] { return Control("SettingsOpened").toInt() == 1; }));
    Click(item, "str_disconnected_btn");
    EXPECT_TRUE(EventsUntil([&] { return Control("Stops").toInt() == 1; }));
    Control("ReportDisconnected");
    EXPECT_TRUE(TipBecomes(item, Tip(Lang(QStringLiteral("str_user_disconnected")))))
        << ToolTip(item).toStdString();

    // Connected and hidden again; then the panel goes: the windows come back on the taskbar,
    // and a minimise while connected leaves them there.
    Click(item, "btn_connect");
    ASSERT_TRUE(EventsUntil([&] { return Control("Starts").toInt() == 2; }));
    Control("ReportConnected");
    ASSERT_TRUE(WindowBecomes("hidden"));
    StopWatcher();
    EXPECT_TRUE(WindowBecomes("minimised")) << Window().toStdString();
    EXPECT_FALSE(Control("TrayAvailable").toBool());
    Control("Show");
    ASSERT_TRUE(WindowBecomes("shown"));
    Control("Minimise");
    EXPECT_TRUE(WindowBecomes("minimised")) << Window().toStdString();
}

// The menu and the tip are in the user's language.
TEST_F(TraySessionTest, TheMenuAndTipAreInTheUsersLanguage) {
    StartWatcher();
    for (const char* code : {"chs", "cht", "eng"}) {
        SCOPED_TRACE(code);
        SelectLanguage(QString::fromLatin1(code));
        LoadLanguageTable();
        const qsizetype before = watcher_->items.size();
        StartWindow({QStringLiteral("--language"), QString::fromLatin1(code)});
        const QString item = WaitForItem(before);
        ASSERT_FALSE(item.isEmpty()) << Log();
        EXPECT_TRUE(TipBecomes(item, Tip(Lang(QStringLiteral("str_un_connected")))))
            << ToolTip(item).toStdString();
        EXPECT_EQ(
            Labels(item),
            (QStringList{Lang(QStringLiteral("str_un_connected")),
                         Lang(QStringLiteral("btn_connect")), Lang(QStringLiteral("showqexvpn")),
                         Lang(QStringLiteral("setting")), Lang(QStringLiteral("home")),
                         Lang(QStringLiteral("about")), Lang(QStringLiteral("exitqexvpn"))}));
        StopWindow();
    }
}

// A panel that starts after the program (a session's autostart) gets the icon, and from then
// on the windows hide into it; before, they went to the taskbar.
TEST_F(TraySessionTest, APanelThatComesLaterGetsTheIcon) {
    StartWindow({QStringLiteral("--hide")});
    ASSERT_TRUE(WindowBecomes("shown"));
    EXPECT_FALSE(Control("TrayAvailable").toBool());
    Control("Connect");
    ASSERT_TRUE(EventsUntil([&] { return Control("Starts").toInt() == 1; }));
    Control("ReportConnected");
    EXPECT_TRUE(WindowBecomes("minimised")) << Window().toStdString();

    StartWatcher();
    const QString item = WaitForItem();
    ASSERT_FALSE(item.isEmpty()) << Log();
    EXPECT_TRUE(EventsUntil([&] { return Control("TrayAvailable").toBool(); }));
    EXPECT_TRUE(TipBecomes(item, Tip(WithServer("str_connect_ok")))) << ToolTip(item).toStdString();
    Control("Show");
    ASSERT_TRUE(WindowBecomes("shown"));
    Control("Minimise");
    EXPECT_TRUE(WindowBecomes("hidden")) << Window().toStdString();
    Activate(item);
    EXPECT_TRUE(WindowBecomes("shown")) << Window().toStdString();
}

}  // namespace
}  // namespace rideze

#include "TraySessionTest.moc"
