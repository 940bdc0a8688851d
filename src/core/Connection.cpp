/*
 * Maps route modes to their control names and carries engine callbacks across threads.
 * PostedEngineCallbacks takes each callback on the engine's thread, copies its string arguments
 * into fresh buffers, queues a call under mutex_ and calls wake_. The owner of the target thread
 * then calls Drain, which runs the queued calls on target_ in the order they were pushed.
 * UnsharedCopy applies the same copying to a whole ConnectionRequest before it is handed over.
 */
#include "core/Connection.h"

#include <array>
#include <utility>

namespace rideze {

namespace {

constexpr std::array<RouteModeControls, kRouteModeCount> kRouteModes = {{
    {"radio_route_abroad", "abroad_lab", "abroad-tip"},
    {"radio_route_global", "global_lab", "global-tip"},
    {"radio_route_specified", "specified_lab", "specified-tip"},
}};

}  // namespace

RouteModeControls RouteModeControlsOf(int mode) {
    if (mode < 0 || mode >= kRouteModeCount) {
        // Any mode outside 0..kRouteModeCount-1 falls back to the abroad controls.
        mode = kRouteAbroad;
    }
    return kRouteModes[static_cast<std::size_t>(mode)];
}

int RouteModeOfControl(const QString& controlName) {
    for (std::size_t i = 0; i < kRouteModes.size(); ++i) {
        // Clicking the radio or its label selects the mode; tip controls are not matched.
        if (controlName == QLatin1String(kRouteModes[i].radio) ||
            controlName == QLatin1String(kRouteModes[i].label)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

ConnectionRequest UnsharedCopy(const ConnectionRequest& request) {
    // Building from constData and size allocates new buffers, so the copy shares no implicitly
    // shared string data with the original.
    const auto text = [](const QString& t) { return QString(t.constData(), t.size()); };
    const auto bytes = [](const QByteArray& b) { return QByteArray(b.constData(), b.size()); };
    // Copies every field first; the string fields below are then replaced by unshared copies.
    ConnectionRequest copy = request;
    copy.address = text(request.address);
    copy.port = text(request.port);
    copy.user = bytes(request.user);
    copy.password = bytes(request.password);
    copy.proxyHost = text(request.proxyHost);
    copy.proxyPort = text(request.proxyPort);
    copy.dnsServers.clear();
    for (const QString& server : request.dnsServers) {
        copy.dnsServers.append(text(server));
    }
    return copy;
}

PostedEngineCallbacks::PostedEngineCallbacks(EngineCallbacks& target, std::function<void()> wake)
    : target_(target), wake_(std::move(wake)) {}

void PostedEngineCallbacks::Push(std::function<void(EngineCallbacks&)> call) {
    {
        const std::lock_guard lock(mutex_);
        queue_.push_back(std::move(call));
    }
    // wake_ runs after the lock is released and once per pushed call; a null wake_ leaves draining
    // to the owner.
    if (wake_) {
        wake_();
    }
}

void PostedEngineCallbacks::SetStatusText(const QString& key) {
    // The text is copied here so no string data stays shared with the caller's thread.
    Push(
        [key = QString(key.constData(), key.size())](EngineCallbacks& t) { t.SetStatusText(key); });
}

void PostedEngineCallbacks::OnConnected(const QByteArray& tunnelAddress, const QString& device) {
    Push([address = QByteArray(tunnelAddress.constData(), tunnelAddress.size()),
          device = QString(device.constData(), device.size())](EngineCallbacks& t) {
        t.OnConnected(address, device);
    });
}

void PostedEngineCallbacks::OnConnectFailed(const QString& message) {
    Push([message = QString(message.constData(), message.size())](EngineCallbacks& t) {
        t.OnConnectFailed(message);
    });
}

void PostedEngineCallbacks::OnDisconnected(bool dropped) {
    Push([dropped](EngineCallbacks& t) { t.OnDisconnected(dropped); });
}

void PostedEngineCallbacks::OnFailureReason(const QString& key) {
    Push([key = QString(key.constData(), key.size())](EngineCallbacks& t) {
        t.OnFailureReason(key);
    });
}

void PostedEngineCallbacks::OnTunnelDns(const QStringList& servers) {
    QStringList copy;
    for (const QString& server : servers) {
        copy.append(QString(server.constData(), server.size()));
    }
    Push([copy = std::move(copy)](EngineCallbacks& t) { t.OnTunnelDns(copy); });
}

void PostedEngineCallbacks::OnReconnecting(const QString& reasonKey) {
    Push([key = QString(reasonKey.constData(), reasonKey.size())](EngineCallbacks& t) {
        t.OnReconnecting(key);
    });
}

std::size_t PostedEngineCallbacks::Drain() {
    std::size_t ran = 0;
    for (;;) {
        std::function<void(EngineCallbacks&)> call;
        {
            const std::lock_guard lock(mutex_);
            if (queue_.empty()) {
                return ran;
            }
            // The call runs outside the lock, so a callback can Push again without deadlock, and
            // calls pushed during draining run in the same Drain.
            call = std::move(queue_.front());
            queue_.pop_front();
        }
        call(target_);
        ++ran;
    }
}

std::size_t PostedEngineCallbacks::Pending() const {
    // Only a snapshot: another thread may push right after the lock is released.
    const std::lock_guard lock(mutex_);
    return queue_.size();
}

}  // namespace rideze
