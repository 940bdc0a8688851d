#include "core/ConnectionController.h"

#include <ctime>
#include <utility>

#include "core/Allowlists.h"
#include "core/Catalogue.h"
#include "core/FailureReason.h"
#include "core/Language.h"
#include "core/ServerOrder.h"

namespace rideze {

namespace {

const QString kSettingBtn = QStringLiteral("settingBtn");
const QString kMenuBtn = QStringLiteral("menubtn");
const QString kConnectBtn = QStringLiteral("btn_connect");
const QString kTestBtn = QStringLiteral("btn_test");
const QString kErrorLabel = QStringLiteral("err_lab");
const QString kManualRadio = QStringLiteral("radio_manual_protocol");

thread_local std::uint32_t portRandomState = 1;

}  // namespace

void SeedPortRandom(std::uint32_t seed) {
    portRandomState = seed;
}

int NextPortRandom() {
    portRandomState = portRandomState * 214013u + 2531011u;
    return static_cast<int>((portRandomState >> 16) & 0x7fffu);
}

QString PickPortFromValue(const QString& value, std::uint32_t seed) {
    const qsizetype dash = value.indexOf(QLatin1Char('-'));
    if (dash < 0) {
        return value;
    }
    const int lo = LeadingNumber(QStringView(value).left(dash));
    const int hi = LeadingNumber(QStringView(value).mid(dash + 1));
    if (hi <= lo) {
        return QString::number(lo);
    }
    SeedPortRandom(seed);
    return QString::number(lo + NextPortRandom() % (hi - lo));
}

ConnectionController::ConnectionController(ControllerView& view, ConnectionEngines engines,
                                           EngineCallbacks* reports)
    : view_(view),
      engines_(std::move(engines)),
      reports_(reports),
      secondsNow_([] { return static_cast<std::int64_t>(std::time(nullptr)); }) {}

ConnectionController::~ConnectionController() = default;

QString ConnectionController::TextOrKey(const QString& key) const {
    return TextOr(view_.Text(key), key);
}

void ConnectionController::Refuse(const QString& key) {
    view_.ShowOkBox(key);
}

// ---- Protocol and route mode ----------------------------------------------------------------

void ConnectionController::OnProtocolNotification(const QString& name, const QString& sender) {
    const std::optional<rideze::Protocol> protocol = ProtocolFromName(name);
    // Only protocols an engine can serve are taken.
    if (!protocol || !IsDialable(*protocol) || Busy()) {
        return;
    }
    // The selection's own notification must not overwrite the user's choice, so it survives
    // servers that do not offer it.
    if (sender != kSettingBtn) {
        userProtocol_ = name;
    }
    protocol_ = *protocol;
    view_.SetText(QStringLiteral("curtype"), view_.Text(name));
}

void ConnectionController::OnManualSelectChanged(bool manual) {
    manualProtocol_ = manual ? 1 : 0;
}

void ConnectionController::OnManualClick() {
    manualProtocol_ = 1;
    view_.SelectRadio(kManualRadio);
    view_.OpenProtocolChooser(effectiveProtocol_, serverProtocols_);
}

void ConnectionController::OnRouteModeClick(int mode) {
    if (mode < 0 || mode >= kRouteModeCount || Busy()) {
        return;
    }
    const RouteModeControls controls = RouteModeControlsOf(mode);
    view_.SelectRadio(QString::fromLatin1(controls.radio));
    // Selecting the radio may run window code; check again before taking the mode.
    if (Busy()) {
        return;
    }
    routeMode_ = mode;
    view_.SetText(QStringLiteral("curmode"), view_.Text(QString::fromLatin1(controls.label)));
}

void ConnectionController::OnServerSelected(int row) {
    if (Busy()) {
        return;
    }
    selectedRowIndex_ = row;
    if (row < 0) {
        return;
    }
    const ServerRow* record = view_.Row(row);
    if (record == nullptr) {
        return;
    }
    view_.SetText(QStringLiteral("curnode"), record->name);

    serverProtocols_.clear();
    for (const ProtocolOffer& offer : rideze::ServerProtocols(record->connectType)) {
        serverProtocols_.append(offer.name);
    }
    if (serverProtocols_.isEmpty()) {
        // Nothing offered: no protocol of an earlier server may linger.
        effectiveProtocol_.clear();
        protocol_ = rideze::Protocol::None;
        view_.SetText(QStringLiteral("curtype"), view_.Text(QStringLiteral("NULL")));
    } else {
        effectiveProtocol_ =
            serverProtocols_.contains(userProtocol_) ? userProtocol_ : serverProtocols_.first();
        OnProtocolNotification(effectiveProtocol_, kSettingBtn);
    }

    // Abroad mode means nothing for a server at home, specified mode nothing for one abroad.
    const bool home = record->area.contains(QStringLiteral("中国"));
    if (home && routeMode_ == kRouteAbroad) {
        routeMode_ = kRouteGlobal;
    } else if (!home && routeMode_ == kRouteSpecified) {
        routeMode_ = kRouteAbroad;
    }
    routeModeOffered_[kRouteAbroad] = !home;
    routeModeOffered_[kRouteGlobal] = true;
    routeModeOffered_[kRouteSpecified] = home;
    EnableRouteModes(false);
    OnRouteModeClick(routeMode_);
}

// ---- Connect and disconnect ---------------------------------------------------------------

void ConnectionController::OnConnectClick() {
    if (state_ == ConnectionState::Connected || state_ == ConnectionState::Reconnecting) {
        Disconnect();
        return;
    }
    if (Busy()) {
        return;  // the button is disabled meanwhile; a late click changes nothing
    }
    reconnectCount_ = 2;
    if (manualProtocol_ == 0) {
        const QString name = NextWalkOffer();
        if (name.isEmpty()) {
            // Nothing left to try: refuse, and let the next click start the walk over.
            nextAutoProtocol_ = 0;
            autoAttemptActive_ = false;
            Refuse(QStringLiteral("msg_err_comtype"));
            return;
        }
        OnProtocolNotification(name, kMenuBtn);
        autoAttemptActive_ = true;
        walkFailure_.clear();
    }
    Connect(false);
}

void ConnectionController::OnReconnectTimer() {
    view_.KillReconnectTimer();
    Connect(true);
}

void ConnectionController::Connect(bool reconnect) {
    if (Busy()) {
        return;
    }
    int row = selectedRowIndex_;
    if (reconnect) {
        // The list may have been rebuilt for another region meanwhile: then the server to
        // reconnect to is gone, and the window stays idle.
        row = selectedRow_ == 0 ? -1 : view_.RowIndexOfKey(selectedRow_);
        if (row < 0) {
            view_.Log(QStringLiteral("reconnect skipped: the server row is gone"));
            return;
        }
    }
    if (selectedRowIndex_ == -1) {
        Refuse(QStringLiteral("msg_choose_server"));
        return;
    }
    view_.SetText(kErrorLabel, QString());
    failureReason_.clear();
    serviceGone_ = false;
    serviceAway_ = false;
    if (!reconnect) {
        selectedRow_ = view_.RowKey(row);
    }
    const ServerRow* record = view_.Row(row);
    const ServerRow empty;
    if (record == nullptr) {
        record = &empty;  // refused below like a row without an address
    }
    const QString allow = record->allow;
    const QString address = record->ip;
    const QString name = record->name;

    if (AllowRefused(allow)) {
        Refuse(QStringLiteral("msg_server_unused"));
        return;
    }
    if (view_.IsFreeAccount() && !TraitsOf(protocol_).freeAccount) {
        Refuse(QStringLiteral("msg_err_comtype"));
        return;
    }
    if (!IsDialable(protocol_)) {
        Refuse(QStringLiteral("msg_err_comtype"));
        return;
    }
    // The engines hand these to external programs: only well-formed values go further.
    if (!IsDottedIpv4(address)) {
        const QString message = TextOrKey(QStringLiteral("msg_bad_server_address"));
        view_.SetText(kErrorLabel, message);
        view_.Log(message + QStringLiteral(" [") + address + QStringLiteral("]"));
        return;
    }
    QString port;
    if (UsesOfferPort(protocol_)) {
        port = PickPort(*record);
        if (!IsPortNumber(port)) {
            const QString message = TextOrKey(QStringLiteral("msg_bad_server_port"));
            view_.SetText(kErrorLabel, message);
            view_.Log(message + QStringLiteral(" [") + port + QStringLiteral("]"));
            return;
        }
    }

    state_ = ConnectionState::Connecting;
    if (record_ != nullptr) {
        // The walk's next offer and a reconnect go on with the attempt the user started.
        if (!reconnect && !continuingWalk_) {
            record_->Begin(name);
        }
        record_->Add(AttemptStep::Kind::Protocol, rideze::ProtocolName(protocol_));
    }
    connectedServerName_ = name;
    connectedRowIndex_ = row;
    connectedServerArea_ = record->area;

    if (view_.IsRadioSelected(QString::fromLatin1(RouteModeControlsOf(kRouteAbroad).radio))) {
        routeMode_ = kRouteAbroad;
    } else if (view_.IsRadioSelected(
                   QString::fromLatin1(RouteModeControlsOf(kRouteGlobal).radio))) {
        routeMode_ = kRouteGlobal;
    } else {
        routeMode_ = kRouteSpecified;
    }

    kickServerAddress_ = address.toLatin1();
    request_.address = address;
    request_.protocol = protocol_;
    request_.routeMode = routeMode_;
    if (UsesOfferPort(protocol_)) {
        request_.port = port;
    }
    request_.user = view_.UserName();
    request_.password = view_.Password();
    const ProxyEndpoint proxy = view_.Proxy();
    request_.proxyHost = proxy.host;
    request_.proxyPort = proxy.port;
    request_.useDns = view_.UseDns();
    request_.ipsecAllowed = view_.IpsecAllowed();
    request_.blockOutsideTunnel = view_.BlockOutsideTunnel();
    request_.allowLocalNetworks = view_.AllowLocalNetworks();
    request_.dnsServers =
        UsableDnsServers(view_.TunnelDns(), [this](const QString& line) { view_.Log(line); });

    const bool started = StartEngine(request_);

    view_.SetEnabled(kConnectBtn, false);
    view_.SetEnabled(kTestBtn, false);
    SetStatusText(QStringLiteral("str_connecting"));
    LockServerList(true);

    if (!started) {
        // Reported like an engine's failure, after the attempt has fully started, so the
        // automatic walk goes on to the next offer.
        // The protocol as the user reads it ("OpenVPN UDP"), not its code.
        const QString message =
            FillPlaceholder(TextOrKey(QStringLiteral("msg_protocol_unavailable")),
                            TextOrKey(rideze::ProtocolName(protocol_)));
        (reports_ != nullptr ? reports_ : this)->OnConnectFailed(message);
    }
}

bool ConnectionController::StartEngine(const ConnectionRequest& request) {
    running_ = engines_.engineFor ? engines_.engineFor(EngineOf(request.protocol)) : nullptr;
    if (running_ == nullptr) {
        return false;
    }
    running_->Start(request);
    return true;
}

bool ConnectionController::WalkMayDial(const QString& name) const {
    const std::optional<rideze::Protocol> protocol = ProtocolFromName(name);
    return protocol && IsDialable(*protocol) &&
           (!view_.IsFreeAccount() || TraitsOf(*protocol).freeAccount);
}

QString ConnectionController::NextWalkOffer() {
    while (nextAutoProtocol_ < serverProtocols_.size()) {
        const QString name = serverProtocols_[nextAutoProtocol_++];
        if (WalkMayDial(name)) {
            return name;
        }
        view_.Log(QStringLiteral("automatic choice: skipping ") + name);
    }
    return {};
}

QString ConnectionController::PickPort(const ServerRow& row) const {
    const QString name = rideze::ProtocolName(protocol_);
    QString value;
    // The first offer of that name, as a lookup of the row's controls by name finds it.
    for (const ProtocolOffer& offer : row.offers) {
        if (offer.name == name) {
            value = offer.value;
            break;
        }
    }
    return PickPortFromValue(value, static_cast<std::uint32_t>(secondsNow_()));
}

void ConnectionController::Disconnect() {
    if (state_ != ConnectionState::Connected && state_ != ConnectionState::Reconnecting) {
        return;
    }
    if (foreign_) {
        if (engines_.endForeignTunnel) {
            engines_.endForeignTunnel();
        }
        view_.SetEnabled(kConnectBtn, false);
        state_ = ConnectionState::Disconnecting;
        return;
    }
    if (running_ != nullptr) {
        running_->Stop();
    }
    view_.SetEnabled(kConnectBtn, false);
    state_ = ConnectionState::Disconnecting;
}

void ConnectionController::StopAttempt() {
    if (running_ != nullptr && state_ == ConnectionState::Connecting) {
        running_->Stop();
    }
}

// ---- Engine reports -----------------------------------------------------------------------

void ConnectionController::SetStatusText(const QString& key) {
    // The way back to idle is told by the end's own step.
    if (record_ != nullptr && state_ != ConnectionState::Idle && !foreign_ && key != statusKey_ &&
        key != QLatin1String("str_un_connected")) {
        record_->Add(AttemptStep::Kind::Status, key);
    }
    statusKey_ = key;
    view_.SetText(QStringLiteral("vpnstate"), TextOrKey(key));
}

void ConnectionController::OnConnected(const QByteArray& tunnelAddress, const QString&) {
    if (state_ == ConnectionState::Reconnecting) {
        // The tunnel carries the traffic again: the reason shown meanwhile is over.
        view_.SetText(kErrorLabel, QString());
        view_.Log(QStringLiteral("the tunnel carries the traffic again"));
        reconnectReason_.clear();
    }
    tunnelAddress_ = tunnelAddress;
    // A cause the engine named on the way (a retry that then worked) failed nothing.
    failureReason_.clear();
    view_.SetEnabled(kConnectBtn, true);
    view_.SetText(kConnectBtn, view_.Text(QStringLiteral("str_disconnected_btn")));
    view_.SetTrayIcon(kTrayIconConnected);
    SetStatusText(QStringLiteral("str_connect_ok"));
    view_.ShowBalloon(WithName(view_.Text(QStringLiteral("str_connect_ok")), connectedServerName_),
                      view_.HideOnConnect());
    reconnectCount_ = 0;
    nextAutoProtocol_ = 0;
    autoAttemptActive_ = false;
    state_ = ConnectionState::Connected;
    if (record_ != nullptr) {
        record_->Add(AttemptStep::Kind::Connected, QString());
    }
    view_.TunnelCameUp(request_);
}

void ConnectionController::OnForeignTunnelUp(const QByteArray& tunnelAddress,
                                             const TunnelAsked& asked) {
    if (foreign_ && state_ == ConnectionState::Disconnecting) {
        // The service refused to end it: it is still up.
        view_.SetEnabled(kConnectBtn, true);
        state_ = ConnectionState::Connected;
        return;
    }
    if (state_ != ConnectionState::Idle) {
        return;
    }
    view_.KillReconnectTimer();
    if (std::exchange(serviceAway_, false)) {
        view_.SetText(kErrorLabel, QString());
    }
    foreign_ = true;
    foreignAsked_ = asked;
    tunnelAddress_ = tunnelAddress;
    // The list comes back with the user's own selection when the tunnel ends.
    connectedRowIndex_ = selectedRowIndex_;
    const ServerRow* first = view_.Row(0);
    connectedServerArea_ = first != nullptr ? first->area : QString();
    LockServerList(true);
    view_.SetEnabled(kTestBtn, false);
    view_.SetEnabled(kConnectBtn, true);
    view_.SetText(kConnectBtn, view_.Text(QStringLiteral("str_disconnected_btn")));
    view_.SetTrayIcon(kTrayIconConnected);
    SetStatusText(QStringLiteral("str_connect_ok"));
    view_.Log(QStringLiteral("following the tunnel another program started: ") +
              QString::fromLatin1(tunnelAddress));
    if (asked.Known()) {
        connectedServerName_ = asked.serverName.isEmpty() ? asked.server : asked.serverName;
    }
    ShowForeignTunnel();
    state_ = ConnectionState::Connected;
}

void ConnectionController::ShowForeignTunnel() {
    if (!foreign_ || !foreignAsked_.Known()) {
        return;
    }
    view_.SetText(QStringLiteral("curnode"), connectedServerName_);
    view_.SetText(QStringLiteral("curtype"),
                  TextOrKey(rideze::ProtocolName(foreignAsked_.protocol)));
    if (foreignAsked_.routeMode >= 0 && foreignAsked_.routeMode < kRouteModeCount) {
        const RouteModeControls controls = RouteModeControlsOf(foreignAsked_.routeMode);
        view_.SelectRadio(QString::fromLatin1(controls.radio));
        view_.SetText(QStringLiteral("curmode"), TextOrKey(QString::fromLatin1(controls.label)));
    }
}

void ConnectionController::ShowOwnChoices() {
    const ServerRow* row = selectedRowIndex_ >= 0 ? view_.Row(selectedRowIndex_) : nullptr;
    view_.SetText(QStringLiteral("curnode"),
                  row != nullptr ? row->name : TextOrKey(QStringLiteral("str_no")));
    view_.SetText(QStringLiteral("curtype"), TextOrKey(rideze::ProtocolName(protocol_)));
    // The next attempt takes its route mode from the radios.
    const RouteModeControls controls = RouteModeControlsOf(routeMode_);
    view_.SelectRadio(QString::fromLatin1(controls.radio));
    view_.SetText(QStringLiteral("curmode"), TextOrKey(QString::fromLatin1(controls.label)));
}

void ConnectionController::OnForeignTunnelGone(bool serviceGone) {
    if (!foreign_) {
        return;
    }
    foreign_ = false;
    const bool shown = std::exchange(foreignAsked_, TunnelAsked{}).Known();
    const bool userDisconnected = state_ == ConnectionState::Disconnecting;
    if (serviceGone) {
        EndedByServiceGone();
    } else {
        ReturnToIdle();
        if (userDisconnected) {
            SetStatusText(QStringLiteral("str_user_disconnected"));
        }
    }
    if (shown) {
        ShowOwnChoices();
    }
}

void ConnectionController::EndedByServiceGone() {
    if (record_ != nullptr && state_ != ConnectionState::Idle && !foreign_) {
        record_->Add(AttemptStep::Kind::Disconnected, QString::fromLatin1(kServiceGone));
    }
    serviceGone_ = false;
    reconnectReason_.clear();
    nextAutoProtocol_ = 0;
    autoAttemptActive_ = false;
    ReturnToIdle();
    // Not "not connected": the tunnel may still be up until the service's next start.
    SetStatusText(QString::fromLatin1(kServiceGone));
    const QString shown = TextOrKey(QString::fromLatin1(kServiceGone));
    view_.SetText(kErrorLabel, shown);
    view_.ShowBalloon(shown, false);
    view_.Log(shown);
    serviceAway_ = true;
}

void ConnectionController::OnServiceBack() {
    if (!serviceAway_ || state_ != ConnectionState::Idle) {
        return;
    }
    serviceAway_ = false;
    view_.SetText(kErrorLabel, QString());
    SetStatusText(QStringLiteral("str_un_connected"));
}

void ConnectionController::ReturnToIdle() {
    LockServerList(false);
    view_.SetEnabled(kConnectBtn, true);
    if (!view_.ProbesPending()) {
        view_.SetEnabled(kTestBtn, true);
    }
    view_.SetText(kConnectBtn, view_.Text(QStringLiteral("btn_connect")));
    SetStatusText(QStringLiteral("str_un_connected"));
    view_.SetTrayIcon(kTrayIconIdle);
    connectedServerName_.clear();
    state_ = ConnectionState::Idle;
}

QString ConnectionController::WithFailureReason(const QString& message) const {
    if (failureReason_.isEmpty()) {
        return message;
    }
    return JoinSentences(TextOrKey(failureReason_), message);
}

void ConnectionController::OnFailureReason(const QString& key) {
    if (key == QLatin1String(kServiceGone)) {
        serviceGone_ = state_ != ConnectionState::Idle && !foreign_;
        return;
    }
    // The first cause an engine names explains the end; what follows it is its consequence.
    if (state_ == ConnectionState::Connecting && failureReason_.isEmpty() &&
        IsFailureReasonKey(key)) {
        failureReason_ = key;
    }
}

void ConnectionController::OnReconnecting(const QString& reasonKey) {
    if (state_ != ConnectionState::Connected || foreign_) {
        return;
    }
    state_ = ConnectionState::Reconnecting;
    reconnectReason_ = IsReconnectReasonKey(reasonKey) ? reasonKey : QString();
    view_.SetTrayIcon(kTrayIconIdle);
    SetStatusText(QStringLiteral("str_reconnecting"));
    if (!reconnectReason_.isEmpty()) {
        view_.SetText(kErrorLabel, TextOrKey(reconnectReason_));
    }
    view_.Log(QStringLiteral("the tunnel is being made again: ") +
              (reconnectReason_.isEmpty() ? reasonKey.left(64) : reconnectReason_));
}

QString ConnectionController::WalkFailure(const QString& shown) {
    if (!autoAttemptActive_) {
        return shown;
    }
    if (walkFailure_.isEmpty() && !failureReason_.isEmpty()) {
        walkFailure_ = shown;
    }
    const QString kept = walkFailure_.isEmpty() ? shown : walkFailure_;
    if (failureReason_ == QLatin1String(kFailPassword)) {
        nextAutoProtocol_ = 0;
        autoAttemptActive_ = false;
    }
    return kept;
}

void ConnectionController::OnConnectFailed(const QString& message) {
    if (serviceGone_) {
        EndedByServiceGone();
        return;
    }
    const QString shown = WithFailureReason(message);
    if (record_ != nullptr && state_ != ConnectionState::Idle) {
        record_->Add(AttemptStep::Kind::Failed, failureReason_, shown);
    }
    ReturnToIdle();
    view_.SetText(kErrorLabel, WalkFailure(shown));
    view_.Log(shown);
    ContinueAutoWalk();
}

void ConnectionController::OnDisconnected(bool dropped) {
    if (serviceGone_) {
        EndedByServiceGone();
        return;
    }
    // The user's disconnect: this window's, or another program's of the same user (the
    // service reports a tunnel that a disconnect ended as not dropped). Engines report a tunnel
    // that was up as dropped whoever ended it, so the window's own state decides for its own.
    const bool userDisconnected = state_ == ConnectionState::Disconnecting ||
                                  (!dropped && (state_ == ConnectionState::Connected ||
                                                state_ == ConnectionState::Reconnecting));
    const bool failedAttempt = state_ == ConnectionState::Connecting;
    const QString lostWhy = std::exchange(reconnectReason_, QString());
    // Only an end the user did not ask for is a loss.
    const QString endKey = userDisconnected ? QStringLiteral("str_user_disconnected")
                           : dropped        ? QStringLiteral("str_connect_break")
                                            : QString();
    if (record_ != nullptr && state_ != ConnectionState::Idle && !foreign_) {
        if (failedAttempt) {
            record_->Add(AttemptStep::Kind::Failed, failureReason_, WithFailureReason(QString()));
        } else {
            record_->Add(AttemptStep::Kind::Disconnected,
                         endKey.isEmpty() ? QStringLiteral("str_un_connected") : endKey,
                         lostWhy.isEmpty() ? QString() : TextOrKey(lostWhy));
        }
    }
    ReturnToIdle();
    if (!endKey.isEmpty()) {
        SetStatusText(endKey);
    }
    if (!userDisconnected && !lostWhy.isEmpty()) {
        // It ended while being made again: the user learns it is lost, and why.
        const QString shown =
            JoinDetail(TextOrKey(QStringLiteral("str_connect_break")), TextOrKey(lostWhy));
        view_.SetText(kErrorLabel, shown);
        view_.Log(shown);
    }
    QString failure;
    if (failedAttempt) {
        // An attempt that ended without a tunnel for a reason the engine knows is shown like
        // a failure's message, while the reconnect and the walk go on as for any such end.
        const QString shown = WithFailureReason(QString());
        if (!shown.isEmpty()) {
            view_.Log(shown);
        }
        failure = WalkFailure(shown);
        if (!failure.isEmpty()) {
            view_.SetText(kErrorLabel, failure);
        }
    }
    bool retrying = false;
    if (!userDisconnected && view_.ReconnectEnabled()) {
        // A user's click sets the count to 2, so only a tunnel that once came up is retried,
        // and at most twice before the next success.
        if (reconnectCount_++ < 2) {
            view_.StartReconnectTimer(kReconnectDelayMs);
            retrying = true;
        }
    }
    if (dropped) {
        view_.ShowBalloon(TextOrKey(endKey), false);
    }
    ContinueAutoWalk();
    // The service keeps an attempt's kill switch after every end but the user's disconnect:
    // with nothing coming next, the user learns why nothing gets through and what lifts it.
    if (!userDisconnected && !retrying && request_.blockOutsideTunnel &&
        state_ == ConnectionState::Idle) {
        const QString hint = TextOrKey(QStringLiteral("str_killswitch_holds"));
        QString shown = hint;
        if (!failure.isEmpty()) {
            shown = JoinSentences(failure, hint);
        } else if (!lostWhy.isEmpty()) {
            shown = JoinSentences(
                JoinDetail(TextOrKey(QStringLiteral("str_connect_break")), TextOrKey(lostWhy)),
                hint);
        }
        view_.SetText(kErrorLabel, shown);
    }
}

void ConnectionController::ContinueAutoWalk() {
    if (manualProtocol_ != 0 || !autoAttemptActive_) {
        return;
    }
    if (const QString name = NextWalkOffer(); !name.isEmpty()) {
        OnProtocolNotification(name, kMenuBtn);
        continuingWalk_ = true;
        Connect(false);
        continuingWalk_ = false;
    } else {
        nextAutoProtocol_ = 0;
        autoAttemptActive_ = false;
    }
}

void ConnectionController::LockServerList(bool lock) {
    view_.SetListLocked(lock);
    if (!lock) {
        // Show the connected server again where the list still holds it.
        const ServerRow* first = view_.Row(0);
        const bool sameList = view_.CurrentRegion() == QLatin1String("allopt") ||
                              view_.CurrentRegion() == QLatin1String("fastestopt") ||
                              (first != nullptr ? first->area : QString()) == connectedServerArea_;
        view_.SelectListRow(sameList ? connectedRowIndex_ : -1);
    }
    for (const rideze::Protocol protocol : AllProtocols()) {
        view_.SetConnChildEnabled(rideze::ProtocolName(protocol), !lock);
    }
    EnableRouteModes(lock);
}

void ConnectionController::EnableRouteModes(bool locked) {
    for (int mode = 0; mode < kRouteModeCount; ++mode) {
        const RouteModeControls controls = RouteModeControlsOf(mode);
        const bool enabled = !locked && routeModeOffered_[mode];
        view_.SetEnabled(QString::fromLatin1(controls.radio), enabled);
        view_.SetEnabled(QString::fromLatin1(controls.label), enabled);
    }
}

}  // namespace rideze
