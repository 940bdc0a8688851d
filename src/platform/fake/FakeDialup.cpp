/*
 * A test double for the dial-up service: each Dial takes the next queued DialScript (or a plain
 * successful connect), records the call, and starts a delivery thread per connection that replays
 * the script's states into the caller's notifier. One mutex guards all shared state (queued
 * scripts, connections by handle, the records tests read back, the hold and release counters), and
 * changed_ wakes delivery threads parked at a hold as well as tests in WaitHeld. HangUp and the
 * destructor cancel connections and join their delivery threads; Drop and HangUp run the callback
 * stored by WatchDisconnection outside the lock. Every getter returns copies made by Own.
 */
#include "platform/fake/FakeDialup.h"

#include <QFile>
#include <utility>

namespace rideze {

namespace {

// Copies that share no data with the original: records cross threads, and Qt's shared texts
// are counted inside the uninstrumented Qt library, which hides the ordering from the thread
// sanitizer.
QString Own(const QString& text) {
    return QString(text.constData(), text.size());
}

QByteArray Own(const QByteArray& bytes) {
    return QByteArray(bytes.constData(), bytes.size());
}

DialParameters Own(const DialParameters& parameters) {
    return {Own(parameters.entryName), Own(parameters.phoneNumber), Own(parameters.userName),
            Own(parameters.password)};
}

}  // namespace

FakeDialupService::DialScript& FakeDialupService::DialScript::Then(unsigned state, unsigned error) {
    // Steps run in order; one with an error, kDialConnected or kDialDisconnected ends delivery.
    steps.push_back({state, error, false});
    return *this;
}

FakeDialupService::DialScript& FakeDialupService::DialScript::Hold() {
    // A hold parks the delivery thread until a Release; its state and error are never sent.
    steps.push_back({0, kDialOk, true});
    return *this;
}

FakeDialupService::DialScript& FakeDialupService::DialScript::Connects() {
    // Appends the full successful sequence, so Dial uses this on an empty script when nothing is
    // queued.
    for (const unsigned state :
         {kDialOpenPort, kDialPortOpened, kDialConnectDevice, kDialDeviceConnected,
          kDialAllDevicesConnected, kDialAuthenticate, kDialConnected}) {
        Then(state);
    }
    return *this;
}

FakeDialupService::~FakeDialupService() {
    // Threads are moved out under the lock and joined after it is released: a delivery thread
    // needs mutex_ to see its cancellation and return.
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        for (auto& [handle, connection] : connections_) {
            connection->cancelled = true;
            if (connection->delivery.joinable()) {
                threads.push_back(std::move(connection->delivery));
            }
        }
        // Wakes threads parked at a hold so they see cancelled and return.
        changed_.notify_all();
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

void FakeDialupService::Script(DialScript script) {
    std::lock_guard lock(mutex_);
    // Scripts are used first in, first out, one per Dial.
    scripts_.push_back(std::move(script));
}

void FakeDialupService::SetErrorText(unsigned error, const QString& text) {
    std::lock_guard lock(mutex_);
    errorTexts_.insert(error, Own(text));
}

void FakeDialupService::OnDial(std::function<void(const DialRecord&)> hook) {
    std::lock_guard lock(mutex_);
    onDial_ = std::move(hook);
}

void FakeDialupService::RefuseWatch(bool refuse) {
    std::lock_guard lock(mutex_);
    refuseWatch_ = refuse;
}

void FakeDialupService::Release() {
    std::lock_guard lock(mutex_);
    // Releases are counted, so one given before a hold is reached still lets that hold pass; each
    // hold consumes one.
    ++releases_;
    changed_.notify_all();
}

bool FakeDialupService::WaitHeld(int timeoutMs) {
    std::unique_lock lock(mutex_);
    // True while more threads sit at a hold than releases wait to be consumed. Example: one thread
    // waiting and 0 releases gives true; after Release it is 1 against 1, so false.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [this] { return waitingAtHold_ > releases_; });
}

void FakeDialupService::Drop() {
    std::function<void()> gone;
    {
        std::lock_guard lock(mutex_);
        for (auto& [handle, connection] : connections_) {
            if (connection->up) {
                connection->up = false;
                connection->ended = true;
                gone = std::exchange(connection->gone, nullptr);
            }
        }
    }
    // Runs the callback after the lock is released, so it may call back into this service.
    FireGone(std::move(gone));
}

std::vector<FakeDialupService::DialRecord> FakeDialupService::Dials() const {
    std::lock_guard lock(mutex_);
    std::vector<DialRecord> out;
    for (const DialRecord& record : dials_) {
        // Copies are made under the lock, so the test thread shares no text with the dialling
        // threads.
        out.push_back({Own(record.phonebook), Own(record.parameters), Own(record.phonebookText),
                       record.handle});
    }
    return out;
}

std::vector<FakeDialupService::CredentialsRecord> FakeDialupService::CredentialCalls() const {
    std::lock_guard lock(mutex_);
    std::vector<CredentialsRecord> out;
    for (const CredentialsRecord& record : credentials_) {
        out.push_back({Own(record.phonebook),
                       Own(record.entryName),
                       {record.credentials.mask, Own(record.credentials.userName),
                        Own(record.credentials.password)},
                       record.clear});
    }
    return out;
}

std::vector<DialHandle> FakeDialupService::HangUps() const {
    std::lock_guard lock(mutex_);
    return hangUps_;
}

QStringList FakeDialupService::Calls() const {
    std::lock_guard lock(mutex_);
    QStringList out;
    for (const QString& call : calls_) {
        out.append(Own(call));
    }
    return out;
}

bool FakeDialupService::Up() const {
    std::lock_guard lock(mutex_);
    for (const auto& [handle, connection] : connections_) {
        if (connection->up) {
            return true;
        }
    }
    return false;
}

unsigned FakeDialupService::Dial(const QString& phonebook, const DialParameters& parameters,
                                 DialNotifier notifier, DialHandle& handle) {
    // Stays 0 when the script refuses and has no handleOnRefusal.
    handle = 0;
    DialRecord record{Own(phonebook), Own(parameters), {}, 0};
    QFile file(phonebook);
    // The phonebook's contents are captured at dial time; a file that cannot be opened leaves
    // phonebookText empty.
    if (file.open(QIODevice::ReadOnly)) {
        record.phonebookText = file.readAll();
    }

    auto connection = std::make_shared<Connection>();
    std::function<void(const DialRecord&)> hook;
    {
        std::lock_guard lock(mutex_);
        if (scripts_.empty()) {
            connection->script.Connects();
        } else {
            connection->script = std::move(scripts_.front());
            scripts_.pop_front();
        }
        connection->notifier = std::move(notifier);
        // A refused dial still gets a handle when the script asks for one, so HangUp can be tried
        // on it.
        const bool handed =
            connection->script.refuse == kDialOk || connection->script.handleOnRefusal;
        if (handed) {
            record.handle = nextHandle_++;
            connections_[record.handle] = connection;
        }
        if (connection->script.refuse != kDialOk) {
            // A refused connection is ended at once and never gets a delivery thread.
            connection->ended = true;
        }
        dials_.push_back(record);
        calls_.append(QStringLiteral("dial ") + record.parameters.entryName);
        hook = onDial_;
    }
    // The hook runs without the lock, so it may call other methods here, HangUp included.
    if (hook) {
        hook(record);
    }
    handle = record.handle;
    if (connection->script.refuse != kDialOk) {
        return connection->script.refuse;
    }
    // cancelled is checked again because a HangUp from the hook may have run; the thread is stored
    // under the lock so HangUp and the destructor find it to join.
    std::lock_guard lock(mutex_);
    if (!connection->cancelled) {
        connection->delivery = std::thread([this, connection] { Deliver(connection); });
    }
    return kDialOk;
}

void FakeDialupService::Deliver(const std::shared_ptr<Connection>& connection) {
    for (const Step& step : connection->script.steps) {
        // The lock is taken per step and released before the notifier runs, so the notifier may
        // call HangUp.
        std::unique_lock lock(mutex_);
        if (step.hold) {
            ++waitingAtHold_;
            changed_.notify_all();
            // Passes once the connection is cancelled or any unconsumed release exists; the
            // release is consumed below.
            changed_.wait(lock, [&] { return connection->cancelled || releases_ > 0; });
            --waitingAtHold_;
            if (connection->cancelled) {
                return;
            }
            --releases_;
            continue;
        }
        if (connection->cancelled) {
            return;
        }
        // Example: the default script ends at kDialConnected, which marks the connection up; a
        // step carrying an error marks it ended.
        const bool last = step.error != kDialOk || step.state == kDialConnected ||
                          step.state == kDialDisconnected;
        if (last) {
            if (step.error == kDialOk && step.state == kDialConnected) {
                connection->up = true;
            } else {
                connection->ended = true;
            }
        }
        const DialNotifier notifier = connection->notifier;
        lock.unlock();
        notifier(step.state, step.error);
        if (last) {
            return;
        }
    }
}

void FakeDialupService::FireGone(std::function<void()> gone) {
    if (gone) {
        // The callback runs on a thread of its own, and FireGone returns only once it has
        // finished, so capturing `gone` by reference is enough.
        std::thread([&gone] { gone(); }).join();
    }
}

unsigned FakeDialupService::HangUp(DialHandle handle) {
    std::shared_ptr<Connection> connection;
    std::thread delivery;
    std::function<void()> gone;
    {
        std::lock_guard lock(mutex_);
        // Every hang-up is logged, an unknown handle included, before the handle is checked.
        hangUps_.push_back(handle);
        calls_.append(QStringLiteral("hangup ") + QString::number(handle));
        const auto found = connections_.find(handle);
        if (found == connections_.end()) {
            return kDialErrorInvalidHandle;
        }
        connection = found->second;
        // Erased so a second HangUp of the same handle returns kDialErrorInvalidHandle.
        connections_.erase(found);
        connection->cancelled = true;
        delivery = std::move(connection->delivery);
        // The disconnection callback fires only for a connection that was up; hanging up while
        // still dialling fires nothing.
        if (connection->up) {
            gone = std::exchange(connection->gone, nullptr);
        }
        connection->up = false;
        connection->ended = true;
        changed_.notify_all();
    }
    if (delivery.joinable()) {
        // A thread cannot join itself, so a delivery thread that hangs up from its own notifier is
        // detached; its shared_ptr keeps the connection alive until it returns.
        if (delivery.get_id() == std::this_thread::get_id()) {
            delivery.detach();  // hung up from inside a notification
        } else {
            delivery.join();
        }
    }
    FireGone(std::move(gone));
    return kDialOk;
}

QString FakeDialupService::ErrorText(unsigned error) {
    std::lock_guard lock(mutex_);
    // An error with no text set gives an empty string.
    return Own(errorTexts_.value(error));
}

unsigned FakeDialupService::SetCredentials(const QString& phonebook, const QString& entryName,
                                           const DialCredentials& credentials, bool clear) {
    std::lock_guard lock(mutex_);
    credentials_.push_back(
        {Own(phonebook),
         Own(entryName),
         {credentials.mask, Own(credentials.userName), Own(credentials.password)},
         clear});
    calls_.append(QStringLiteral("credentials ") + entryName);
    return kDialOk;
}

QStringList FakeDialupService::TunnelDns(DialHandle handle) {
    std::lock_guard lock(mutex_);
    const auto found = connections_.find(handle);
    // Answers only for a connection that is up; an unknown, refused or ended handle gives an empty
    // list.
    if (found == connections_.end() || !found->second->up) {
        return {};
    }
    QStringList servers;
    for (const QString& server : found->second->script.dns) {
        servers.append(Own(server));
    }
    return servers;
}

QString FakeDialupService::TunnelDevice(DialHandle handle) {
    std::lock_guard lock(mutex_);
    const auto found = connections_.find(handle);
    if (found == connections_.end() || !found->second->up) {
        return {};
    }
    return Own(found->second->script.device);
}

std::optional<QByteArray> FakeDialupService::TunnelAddress(DialHandle handle) {
    std::lock_guard lock(mutex_);
    const auto found = connections_.find(handle);
    if (found == connections_.end() || !found->second->up || !found->second->script.address) {
        return std::nullopt;
    }
    return Own(*found->second->script.address);
}

bool FakeDialupService::WatchDisconnection(DialHandle handle, std::function<void()> gone) {
    std::lock_guard lock(mutex_);
    calls_.append(QStringLiteral("watch ") + QString::number(handle));
    const auto found = connections_.find(handle);
    // RefuseWatch makes every watch fail, and a connection not yet up cannot be watched; a later
    // watch replaces the earlier callback.
    if (refuseWatch_ || found == connections_.end() || !found->second->up) {
        return false;
    }
    found->second->gone = std::move(gone);
    return true;
}

}  // namespace rideze
