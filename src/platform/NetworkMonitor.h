#pragma once

#include <QList>
#include <QString>
#include <QStringView>
#include <functional>

namespace rideze {

// A connection's UUID as the network manager writes it: 8-4-4-4-12 hex digits.
bool IsConnectionUuid(QStringView text);
// A connection name that can be shown and kept: 1 to kMaxNetworkNameChars characters, none of
// them a control character or a lone half of a surrogate pair.
inline constexpr int kMaxNetworkNameChars = 128;
bool IsNetworkName(QStringView text);

// The machine's network connections as its network manager keeps them: which one carries
// the default route now (the primary connection), and which ones the user has. Lives on the
// window thread; the change callback runs there.
class NetworkMonitor {
public:
    // One connection profile. Both fields are checked before they get here: the UUID by
    // IsConnectionUuid, the name by IsNetworkName.
    struct Network {
        QString uuid;
        QString name;
        bool operator==(const Network&) const = default;
    };

    virtual ~NetworkMonitor() = default;

    // The primary connection; empty fields while there is none or it is not known yet.
    virtual Network Primary() const = 0;
    // The connection profiles, in the manager's order; empty when it is not there.
    virtual QList<Network> Known() const = 0;
    // `changed` is called whenever Primary() or Known() changed, until Unsubscribe with the
    // number returned. Listeners are called in the order they came.
    int Subscribe(std::function<void()> changed) {
        listeners_.append({++lastListener_, std::move(changed)});
        return lastListener_;
    }
    void Unsubscribe(int listener) {
        listeners_.removeIf([listener](const auto& l) { return l.first == listener; });
    }

protected:
    void Changed() const {
        // A listener may subscribe or leave while it runs: each is looked up again.
        const QList<int> ids = [this] {
            QList<int> out;
            for (const auto& l : listeners_) {
                out.append(l.first);
            }
            return out;
        }();
        for (const int id : ids) {
            for (const auto& l : listeners_) {
                if (l.first == id) {
                    const auto call = l.second;
                    call();
                    break;
                }
            }
        }
    }

private:
    QList<std::pair<int, std::function<void()>>> listeners_;
    int lastListener_ = 0;
};

}  // namespace rideze
