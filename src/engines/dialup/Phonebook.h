#pragma once

#include <QString>
#include <functional>

#include "core/Connection.h"

namespace rideze {

// The dialler's private phonebook. The entries' settings (tunnel type, authentication,
// encryption…) are prepared in the shipped template; before every attempt the template is
// copied over the private phonebook and the chosen entry gets the two values that change: the
// server to dial and, when the user asked for it, the DNS server. Nothing of an earlier attempt
// survives.

inline constexpr char kPhonebookTemplateName[] = "template.dll";
inline constexpr char kPhonebookName[] = "rideze.dll";
inline constexpr char kDnsOnLoopback[] = "127.0.0.1";

// "rideze-pptp" for 0, "rideze-l2tp" for 1, "rideze-ikev2" for 6, empty for the others.
QString PhonebookEntryName(Protocol protocol);

// The application directory's "config/template.dll" and "config/rideze.dll".
QString DefaultPhonebookTemplate();
QString DefaultPhonebook();

struct PhonebookEnvironment {
    QString templatePath;   // empty: DefaultPhonebookTemplate()
    QString phonebookPath;  // empty: DefaultPhonebook(); the root service uses its own folder
    // A modal box owned by the main window; returns when the box is closed.
    ModalMessage showModal;
    // Maps the service's host name to the server (IKEv2); empty: WriteHostsEntry.
    std::function<bool(const QString& address)> writeHostsEntry;
};

enum class PhonebookStatus {
    kReady,             // the entry is ready to dial
    kTemplateMissing,   // box "template.dll not exist" shown
    kCopyFailed,        // log line written
    kPhonebookMissing,  // box "rideze.dll is not exist" shown
    kWriteFailed,       // the phone number could not be written; logged
    kRefused,           // no entry for the protocol, or the address is no dotted IPv4; logged
};

// Prepares the entry of `protocol` for a dial to `serverAddress` and sets `entryName` (left
// as it was for a protocol without an entry). "IpDnsAddress" is set to the loopback resolver
// only with `useDns`; otherwise the entry keeps the template's DNS settings.
PhonebookStatus CreatePhonebook(Protocol protocol, const QString& serverAddress, bool useDns,
                                QString& entryName, const PhonebookEnvironment& environment);

}  // namespace rideze
