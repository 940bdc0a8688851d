#pragma once

// What a web pane makes of a certificate error the engine reports. Apart from the page so that
// it can be asked without one; only the engine plugin (and its tests) use it.

#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QWebEngineCertificateError>

namespace rideze::web {

struct CertificateVerdict {
    bool accept = false;
    // Why the page is refused beyond the engine's own words, for the log; empty when accepted
    // or when the deployment names no authority.
    QString problem;
};

// The engine trusts the system's authorities only, so a page of the deployment's own
// authority comes with an unknown-authority error. That error, and no other, is overridden
// when `chain` verifies for `host` (QSslCertificate::verify: Qt's default configuration,
// which holds the deployment's authorities too) and is anchored at one of `authorities`.
CertificateVerdict JudgeCertificateError(QWebEngineCertificateError::Type type,
                                         const QList<QSslCertificate>& chain, const QString& host,
                                         const QList<QSslCertificate>& authorities);

// Whether `authority` issued `certificate` by name: its subject is `certificate`'s issuer,
// attribute for attribute, and where both carry key identifiers they are the same key.
bool IssuedBy(const QSslCertificate& certificate, const QSslCertificate& authority);

}  // namespace rideze::web
