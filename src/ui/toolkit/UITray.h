#pragma once

#include <QList>
#include <QPoint>
#include <QString>
#include <functional>
#include <memory>

namespace rideze {

// The notification-area icon with its menu. It remembers what it shows (icon id, tip,
// balloon), so tests can read the state without a real tray.
class TrayIcon {
public:
    struct MenuItem {
        int command = 0;
        QString text;
    };
    enum class Click { Left, Right, Double };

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
    void SetMenu(const QList<MenuItem>& items);
    // Shows the menu at `pos` and returns the chosen command, or 0 when nothing was chosen.
    int ShowMenu(QPoint pos);
    // Called when the user clicks the icon.
    void SetClickHandler(std::function<void(Click)> handler);

    bool IsAdded() const { return added_; }
    int IconId() const { return iconId_; }
    QString Tip() const { return tip_; }
    QString BalloonTitle() const { return balloonTitle_; }
    QString BalloonText() const { return balloonText_; }
    QList<MenuItem> Menu() const { return items_; }

    // Tests answer the next ShowMenu with `command` instead of showing the menu.
    static void AnswerNextMenu(int command);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
    bool added_ = false;
    int iconId_ = 0;
    QString tip_;
    QString balloonTitle_;
    QString balloonText_;
    QList<MenuItem> items_;
};

}  // namespace rideze
