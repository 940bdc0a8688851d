// What openvpn says, as the OpenVPN engine reads it: each output line has one meaning, a device
// is taken only under a name an interface can have, and the management lines the engine
// answers with carry a credential as one quoted word that reads back unchanged; name servers
// come only from a push reply.
#include <QList>

#include "FuzzSupport.h"
#include "core/FailureReason.h"
#include "engines/openvpn/OpenVpnOutput.h"
#include "engines/openvpn/OpenVpnProcess.h"
#include "engines/openvpn/PushedOptions.h"

using namespace rideze;
using namespace rideze::fuzz;

namespace {

// The credential of a command "<verb> "Auth" "<word>"\r\n", unescaped; nullopt when the
// command is not one such line.
std::optional<QByteArray> CredentialOf(const QByteArray& command, const QByteArray& verb) {
    const QByteArray head = verb + " \"Auth\" \"";
    if (!command.startsWith(head) || !command.endsWith("\"\r\n")) {
        return std::nullopt;
    }
    QByteArray word;
    qsizetype i = head.size();
    const qsizetype end = command.size() - 3;
    for (; i < end; ++i) {
        char c = command[i];
        if (c == '"') {
            return std::nullopt;  // the word ended early
        }
        if (c == '\\') {
            if (++i >= end) {
                return std::nullopt;
            }
            c = command[i];
        }
        word += c;
    }
    return word;
}

void CheckCredential(const QByteArray& value) {
    // The engine refuses a credential with a line break or a NUL before it gets here.
    if (value.contains('\r') || value.contains('\n') || value.contains('\0')) {
        return;
    }
    const QByteArray sent = value.left(125);
    for (const auto& [command, verb] :
         {std::pair{OpenVpnProcess::UsernameCommand(value), QByteArrayLiteral("username")},
          std::pair{OpenVpnProcess::PasswordCommand(value), QByteArrayLiteral("password")}}) {
        FUZZ_CHECK(command.count('\n') == 1 && command.count('\r') == 1);
        FUZZ_CHECK(CredentialOf(command, verb) == sent);
    }
}

void CheckOutputLine(const QByteArray& line) {
    const bool error = line.contains("error") || line.contains("Error");
    switch (ClassifyOutputLine(line)) {
        case OutputLineKind::Failed:
            FUZZ_CHECK(error);
            break;
        case OutputLineKind::Inactivity:
            FUZZ_CHECK(!error && line.contains("Inactivity timeout"));
            break;
        case OutputLineKind::Other:
            FUZZ_CHECK(!error && !line.contains("Inactivity timeout"));
            break;
    }

    if (const std::optional<QByteArray> named = DeviceNamedIn(line)) {
        FUZZ_CHECK(line.contains("TUN/TAP device "));
        if (!named->isEmpty()) {
            FUZZ_CHECK(line.contains("TUN/TAP device " + *named + " opened"));
        }
        if (PlausibleDeviceName(*named)) {
            FUZZ_CHECK(named->size() <= 15 && !named->contains('/') && !named->contains(' ') &&
                       !named->contains('\0'));
        }
    } else {
        FUZZ_CHECK(!line.contains("TUN/TAP device "));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray text = Bytes(data, size);
    // Lines as the engine cuts them: at "\n", the "\r" before it kept.
    for (const QByteArray& line : text.split('\n')) {
        CheckOutputLine(line);
        // A state is taken only from a whole notification line: its name is upper-case
        // letters and "_", and what a server could have echoed earlier on the line never is.
        if (const std::optional<ManagementState> state = ParseManagementState(line)) {
            FUZZ_CHECK(line.startsWith(">STATE:"));
            FUZZ_CHECK(!state->name.isEmpty());
            for (const char c : state->name) {
                FUZZ_CHECK((c >= 'A' && c <= 'Z') || c == '_');
            }
            FUZZ_CHECK(!state->detail.contains(',') && !state->localAddress.contains(','));
        } else {
            FUZZ_CHECK(!line.startsWith(">STATE:1,CONNECTED,SUCCESS"));
        }
        if (IsCredentialQuery(line)) {
            FUZZ_CHECK(line.startsWith(">PASSWORD:"));
        }
        // A cause is one of the known keys; text a server sent, which openvpn quotes after
        // its own words, never names one.
        if (const char* reason = FailureReasonOfOutputLine(line)) {
            FUZZ_CHECK(IsFailureReasonKey(QString::fromLatin1(reason)));
            FUZZ_CHECK(!line.startsWith("PUSH: Received control message: "));
        }
        if (const char* reason = FailureReasonOfManagementLine(line)) {
            FUZZ_CHECK(IsFailureReasonKey(QString::fromLatin1(reason)));
            FUZZ_CHECK(line.startsWith(">PASSWORD:Verification Failed:") ||
                       line.startsWith(">STATE:"));
        }
        // Name servers come only from a push reply, each one word of that line, few of them.
        if (const std::optional<PushReply> pushed = ParsePushReply(line)) {
            FUZZ_CHECK(line.contains("PUSH: Received control message: 'PUSH_REPLY"));
            FUZZ_CHECK(pushed->dnsServers.size() <= 8);
            for (const QString& server : pushed->dnsServers) {
                FUZZ_CHECK(!server.isEmpty() && !server.contains(u',') && !server.contains(u' ') &&
                           !server.contains(u':'));
                FUZZ_CHECK(line.contains(server.toLatin1()));
            }
        }
        CheckCredential(line);
    }
    return 0;
}
