#pragma once

#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace rideze {

// The notification-area icon with its menu. It remembers what it shows (icon id, tip,
// balloon, menu), so tests can read the state without a real tray.
//
// The menu is the icon's context menu: where the tray is a StatusNotifierItem host (KDE,
// GNOME's AppIndicator extension, most panels) Qt exports it over DBusMenu and the host shows
// it where it wants; on an X11 tray Qt shows it at the click. Whether a tray is there at all
// follows the StatusNotifierWatcher on the session bus (it appears and goes with the panel);
// an X11 tray is asked for only when IsAvailable() is called. Nothing polls.
class TrayIcon {
public:
    // An item of the menu: a command, a line that runs nothing (command 0, shown disabled),
    // or, with an empty text, a separator.
    struct MenuItem {
        int command = 0;
        QString text;
        bool enabled = true;

        bool IsSeparator() const { return text.isEmpty(); }
        friend bool operator==(const MenuItem&, const MenuItem&) = default;
    };
    enum class Click { Left, Right, Double, Middle };

    TrayIcon();
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    // Shows the icon with image id (111 idle, 119 connected) and tip.
    void Add(int iconId, const QString& tip);
    void Remove();
    void SetIcon(int iconId);
    void SetTip(const QString& tip);
    // Shows a balloon; an empty text removes the current one.
    void ShowBalloon(const QString& title, const QString& text);
    // The menu, made anew when the items differ from those shown.
    void SetMenu(const QList<MenuItem>& items);
    // Called with the command the user chose in the menu.
    void SetCommandHandler(std::function<void(int command)> handler);
    // Called when the user clicks the icon.
    void SetClickHandler(std::function<void(Click)> handler);

    // Whether a notification area shows the icon now: a StatusNotifierItem host is on the
    // session bus, or an X11 tray is there. Without one, nothing may hide into the tray.
    bool IsAvailable() const;
    // Called when a StatusNotifierItem host appears or goes (the icon is registered with it
    // again by itself), with IsAvailable() after the change.
    void SetAvailabilityHandler(std::function<void(bool available)> handler);

    bool IsAdded() const { return added_; }
    int IconId() const { return iconId_; }
    QString Tip() const { return tip_; }
    QString BalloonTitle() const { return balloonTitle_; }
    QString BalloonText() const { return balloonText_; }
    // The menu as its actions hold it.
    QList<MenuItem> Menu() const;

    // Tests: chooses `command` in the menu as the user would; false when no enabled item
    // carries it.
    bool Choose(int command);
    // Tests: a tray is there (true) or not (false) whatever the desktop says; nullopt asks the
    // desktop again. A change reaches the availability handlers of every icon.
    static void OverrideAvailability(std::optional<bool> available);

private:
    class Impl;
    bool added_ = false;
    int iconId_ = 0;
    QString tip_;
    QString balloonTitle_;
    QString balloonText_;
    // Last: it reads the fields above when it makes the icon.
    std::unique_ptr<Impl> impl_;
};

}  // namespace rideze
