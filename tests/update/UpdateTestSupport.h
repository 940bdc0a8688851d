#pragma once

#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>
#include <map>
#include <mutex>
#include <utility>

#include "core/UpdateSignature.h"
#include "core/VersionCheck.h"
#include "core/VersionFile.h"
#include "support/UpdateSigning.h"

namespace rideze::test {

inline const QString kVersionUrl = QStringLiteral("http://127.0.0.1:9/windows/version.ini");
inline const QString kLoginUrl = QStringLiteral("http://127.0.0.1:9/windows/login.php");
inline const QString kRemoteLoginUrl = QStringLiteral("http://127.0.0.1:9/windows/login2.php");
inline const QString kDownloadUrl = QStringLiteral("http://127.0.0.1:9/windows/soft");

using Entries = QList<std::pair<QString, QString>>;

// A version file: [URL] values encoded as the service stores them, then [UPDATE].
inline QByteArray VersionFileText(const Entries& urls, const Entries& update) {
    QByteArray text = "[URL]\n";
    for (const auto& [key, url] : urls) {
        text += key.toUtf8() + '=' + EncodeUrlValue(url).toLatin1() + '\n';
    }
    text += "[UPDATE]\n";
    for (const auto& [name, version] : update) {
        text += name.toUtf8() + '=' + version.toUtf8() + '\n';
    }
    return text;
}

inline QByteArray LocalFile(const Entries& update, const QString& versionUrl = kVersionUrl) {
    return VersionFileText({{"versionURL", versionUrl}, {"loginURL", kLoginUrl}}, update);
}

// The service's version file without digests, as an older service wrote it.
inline QByteArray RemoteFileWithoutDigests(const Entries& update,
                                           const QString& downloadUrl = kDownloadUrl) {
    return VersionFileText({{"versionURL", kVersionUrl},
                            {"loginURL", kRemoteLoginUrl},
                            {"downloadURL", downloadUrl},
                            {"site", "http://127.0.0.1:9/"}},
                           update);
}

// The service's version file with a [SHA256] line for every entry a file may be named after
// (the digest stands for a file these tests never download).
inline QByteArray RemoteFile(const Entries& update, const QString& downloadUrl = kDownloadUrl) {
    QByteArray text = RemoteFileWithoutDigests(update, downloadUrl) + "[SHA256]\n";
    for (const auto& [name, version] : update) {
        if (IsSafeFileName(name)) {
            text += name.toUtf8() + '=' + Sha256Hex(name.toUtf8()).toLatin1() + '\n';
        }
    }
    return text;
}

// Answers downloads from a table: each address has a list of answers, the last repeating;
// an unknown address is refused (12029). A failing answer may still leave bytes behind, as a
// broken transfer does. Safe to call from the check thread while the test reads `calls`.
struct FakeDownloads {
    struct Answer {
        int result = 0;
        QByteArray body;
    };

    // Serves `body` at `url` with its signature by the demo key at SignatureAddress(url), as
    // the service does.
    void Serve(const QString& url, QByteArray body) {
        ServeUnsigned(SignatureAddress(url), SignedByDemoKey(body));
        ServeUnsigned(url, std::move(body));
    }
    void ServeUnsigned(const QString& url, QByteArray body) {
        const std::lock_guard lock(mutex);
        answers[url] = {{0, std::move(body)}};
    }
    void Fail(const QString& url, int result = 404, QByteArray partial = {}) {
        const std::lock_guard lock(mutex);
        answers[url] = {{result, std::move(partial)}};
    }
    QStringList Calls() {
        const std::lock_guard lock(mutex);
        return calls;
    }
    void ClearCalls() {
        const std::lock_guard lock(mutex);
        calls.clear();
    }
    int Count(const QString& url) { return static_cast<int>(Calls().count(url)); }

    Downloader AsDownloader() {
        return [this](const QString& url, const QString& path) {
            Answer answer{12029, {}};
            {
                const std::lock_guard lock(mutex);
                calls.append(url);
                auto it = answers.find(url);
                if (it != answers.end() && !it->second.isEmpty()) {
                    answer = it->second.size() > 1 ? it->second.takeFirst() : it->second.first();
                }
            }
            if (answer.result == 0 || !answer.body.isEmpty()) {
                QFile f(path);
                if (!f.open(QIODevice::WriteOnly)) {
                    return -1;
                }
                f.write(answer.body);
            }
            return answer.result;
        };
    }

    std::mutex mutex;
    std::map<QString, QList<Answer>> answers;
    QStringList calls;  // addresses, in order
};

}  // namespace rideze::test
