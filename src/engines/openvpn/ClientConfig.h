#pragma once

#include <QByteArray>
#include <QString>

#include "core/Connection.h"
#include "core/ProxySetting.h"

namespace rideze {

// OpenVPN's configuration is never written from scratch: "template.ovpn" in the OpenVPN
// directory is turned into "client.ovpn" before every attempt, with the attempt's proxy on the
// line after the proxy marker. These are plain text edits on literal strings; the functions
// over text below do the edits, the file functions only read and write.

// The line the proxy line follows; it also tells a usable template from a broken one.
inline constexpr char kProxyMarkerLine[] = ";http-proxy [proxy server] [proxy port #]";

// The text of a configuration file's bytes: up to the first NUL byte, "\r\n" read as "\n".
QByteArray ConfigFileText(const QByteArray& fileBytes);

// A generated text, or why none was made.
struct ConfigText {
    QByteArray text;
    QString error;  // empty on success; otherwise ready for the user and the log
    bool Ok() const { return error.isEmpty(); }
};

// "client.ovpn" for `protocol` (OVPN-UDP, OVPN-TCP, OVPN-UDP+, OVPN-TCP+) from the
// template text: placeholders filled, variant lines edited, one "\n" appended. Refuses an
// address or port that is not clean, and a protocol that is no OpenVPN variant.
ConfigText ClientConfigText(const QByteArray& templateText, const QString& address,
                            const QString& port, Protocol protocol);

struct ProxyTemplateText {
    enum class Status { kOk, kMarkerMissing, kRefused };
    Status status = Status::kOk;
    QByteArray text;    // the new template text (kOk)
    QByteArray server;  // the proxy written, empty when none was
    QByteArray port;
    QString error;  // kRefused: why
};

// The template text with the line after the marker replaced by the proxy of `mode`: the
// manual values for kProxyManual, the "http=" part of `browserProxy` for kProxySystem
// (nothing when it is empty), no proxy line otherwise. Every other byte is kept, whatever
// the text's length.
ProxyTemplateText TemplateTextWithProxy(const QByteArray& templateText, int mode,
                                        const QString& manualServer, const QString& manualPort,
                                        const QByteArray& browserProxy);

// ---- Files ----------------------------------------------------------------------------------

enum class ConfigStatus {
    kWritten,
    kTemplateMissing,  // show msg_no_route_file with "template.ovpn"
    kOpenFailed,       // status text str_openfile_failed
    kRefused,          // `message` goes to "err_lab" and the log
};

struct ConfigOutcome {
    ConfigStatus status = ConfigStatus::kWritten;
    QString message;  // what went wrong, for the log; empty when written
    bool Ok() const { return status == ConfigStatus::kWritten; }
};

// Writes `outputDir` + "client.ovpn" for `request` from `templateDir` + "template.ovpn", with
// the request's proxy (none when its host is empty) on the line after the proxy marker.
// Nothing is written unless all of it is; the file is replaced atomically and readable by its
// owner only. Reports nothing itself: the caller shows the outcome and ends the attempt when
// it is not kWritten.
ConfigOutcome WriteClientConfig(const QString& templateDir, const QString& outputDir,
                                const ConnectionRequest& request);

}  // namespace rideze
