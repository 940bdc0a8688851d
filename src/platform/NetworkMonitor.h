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
    // Called whenever Primary() or Known() changed.
    void OnChange(std::function<void()> changed) { changed_ = std::move(changed); }

protected:
    void Changed() const {
        if (changed_) {
            changed_();
        }
    }

private:
    std::function<void()> changed_;
};

}  // namespace rideze
