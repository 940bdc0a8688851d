#include "ui/toolkit/web/PaneCertificates.h"

#include <QSslCertificateExtension>
#include <QSslError>
#include <QStringList>
#include <QVariantMap>
#include <algorithm>

namespace rideze::web {

namespace {

QVariant Extension(const QSslCertificate& certificate, QLatin1String oid) {
    for (const QSslCertificateExtension& extension : certificate.extensions()) {
        if (extension.oid() == oid) {
            return extension.value();
        }
    }
    return {};
}

// Key identifiers as lower-case hex digits: Qt shows the subject's as "AB:CD:.." and the
// authority's as plain hex.
QByteArray SubjectKeyId(const QSslCertificate& certificate) {
    return Extension(certificate, QLatin1String("2.5.29.14"))
        .toString()
        .remove(u':')
        .toLower()
        .toLatin1();
}

QByteArray AuthorityKeyId(const QSslCertificate& certificate) {
    return Extension(certificate, QLatin1String("2.5.29.35"))
        .toMap()
        .value(QStringLiteral("keyid"))
        .toByteArray()
        .toLower();
}

}  // namespace

bool IssuedBy(const QSslCertificate& certificate, const QSslCertificate& authority) {
    if (certificate.isNull() || authority.isNull()) {
        return false;
    }
    // The whole name, not the display name: two authorities may share a common name.
    const QList<QByteArray> attributes = certificate.issuerInfoAttributes();
    if (attributes.isEmpty() || attributes != authority.subjectInfoAttributes()) {
        return false;
    }
    for (const QByteArray& attribute : attributes) {
        if (certificate.issuerInfo(attribute) != authority.subjectInfo(attribute)) {
            return false;
        }
    }
    // A name is easily copied; a key identifier tells two authorities of one name apart.
    const QByteArray issuerKey = AuthorityKeyId(certificate);
    const QByteArray authorityKey = SubjectKeyId(authority);
    return issuerKey.isEmpty() || authorityKey.isEmpty() || issuerKey == authorityKey;
}

CertificateVerdict JudgeCertificateError(QWebEngineCertificateError::Type type,
                                         const QList<QSslCertificate>& chain, const QString& host,
                                         const QList<QSslCertificate>& authorities) {
    if (authorities.isEmpty()) {
        return {};
    }
    // An expired, revoked, misnamed or weak certificate stays refused whoever issued it.
    if (type != QWebEngineCertificateError::CertificateAuthorityInvalid) {
        return {false, QStringLiteral("only an unknown authority may be overridden")};
    }
    // verify() skips the name check without a host.
    if (chain.isEmpty() || host.isEmpty()) {
        return {false, QStringLiteral("no certificate or no host to check")};
    }
    const QList<QSslError> problems = QSslCertificate::verify(chain, host);
    if (!problems.isEmpty()) {
        QStringList words;
        for (const QSslError& problem : problems) {
            words.append(problem.errorString());
        }
        return {false, words.join(QStringLiteral("; "))};
    }
    // The chain verified, maybe through a system authority the engine does not know: only a
    // chain of the deployment's own is the deployment's to accept.
    const bool anchored =
        std::any_of(authorities.begin(), authorities.end(), [&](const QSslCertificate& authority) {
            return chain.contains(authority) || IssuedBy(chain.last(), authority);
        });
    if (!anchored) {
        return {false, QStringLiteral("not issued by the deployment's authorities")};
    }
    return {true, {}};
}

}  // namespace rideze::web
