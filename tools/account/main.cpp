// rideze-account: serves the account service's side of the client's protocol from a data
// file. Usage: rideze-account --data FILE [--listen ADDR:PORT] [--advertise HOST:PORT]
//                             [--write-version-ini FILE] [--signing-key FILE]
//                             [--tls-cert FILE --tls-key FILE]
#include <httplib.h>
#include <signal.h>
#include <QCoreApplication>
#include <QFile>
#include <QSaveFile>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "AccountData.h"
#include "AccountService.h"
#include "Validate.h"

#if defined(__SANITIZE_THREAD__)
// The HTTP library is a prebuilt shared library without ThreadSanitizer instrumentation: its
// own synchronisation (for instance the inline guard checks of its function-local statics) is
// invisible, so the memcpy/memcmp calls it makes would be reported as races. Our code is
// still checked.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libcpp-httplib.so\n";
}
#endif

namespace {

using rideze::account::AccountService;

// The note of the request this worker thread handled last, for the logger that runs after it.
thread_local std::string t_note;

void Usage() {
    std::fputs(
        "usage: rideze-account --data FILE [--listen ADDR:PORT] [--advertise HOST:PORT]\n"
        "                      [--write-version-ini FILE] [--signing-key FILE]\n"
        "                      [--tls-cert FILE --tls-key FILE]\n"
        "  --listen             IPv4 address and port to serve on (default 127.0.0.1:0;\n"
        "                       port 0 picks a free port, printed on the first output line)\n"
        "  --advertise          host:port that replaces {self} in the data file's addresses\n"
        "                       (default: the listening address)\n"
        "  --write-version-ini  also write the served version file to FILE before serving\n"
        "                       (and its signature to FILE.sig with a signing key)\n"
        "  --signing-key        Ed25519 private key (PEM) that signs the version file\n"

        "  --tls-cert, --tls-key  serve https with this certificate (PEM, the chain after it)\n"
        "                       and its key; {self} addresses then read https://HOST:PORT.\n"
        "                       Without them the service speaks plain http, which is meant\n"
        "                       for tests on loopback only: logins travel in the clear.\n",
        stderr);
}

// A host and port from the command line. Port 0 is kept here because for --listen it asks the
// system for a free port.
struct Endpoint {
    std::string host;
    int port = 0;
};

std::optional<Endpoint> ParseEndpoint(const QString& text, bool numericHost) {
    const qsizetype colon = text.lastIndexOf(':');
    bool ok = false;
    const int port = colon < 0 ? -1 : text.mid(colon + 1).toInt(&ok);
    const QString host = text.left(colon);
    if (!ok || port < 0 || port > 65535 || host.isEmpty()) {
        return std::nullopt;
    }
    // The service never looks a name up: listening takes a numeric address only.
    if (numericHost ? !rideze::account::IsDottedIpv4(host)
                    : !rideze::account::IsSafeRelativeName(host)) {
        return std::nullopt;
    }
    return Endpoint{host.toStdString(), port};
}

// Runs after each request on the worker thread that handled it, so it reads the note the handler
// left in t_note. Every outside text passes through SafeForLog, so a request cannot break the
// line. The whole line goes out in one fwrite, which stdio locks, so lines from concurrent workers
// do not interleave.
void Log(const httplib::Request& req, const httplib::Response& res) {
    using rideze::account::SafeForLog;
    const auto safe = [](const std::string& s) {
        return SafeForLog(QByteArray::fromStdString(s)).toStdString();
    };
    std::string line = safe(req.remote_addr) + " " + safe(req.method) + " " + safe(req.path) + " " +
                       std::to_string(res.status) + " " + std::to_string(res.body.size());
    if (!t_note.empty()) {
        line += " " + safe(t_note);
    }
    line += "\n";
    // Cleared after use, so a request the handler never saw, such as a rejected oversized body,
    // does not log the previous request's note.
    t_note.clear();
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

// Parses the options, loads the data, binds and then serves until SIGTERM or SIGINT. It exits 2
// for bad usage, 1 when start-up or listening fails, and 0 after a signal.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);  // locale-aware text conversion, as in the client
    QString dataPath;
    QString listenText = QStringLiteral("127.0.0.1:0");
    QString advertiseText;
    QString versionIniPath;
    QString certPath;
    QString keyPath;
    QString signingKeyPath;
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString& a = args[i];
        // An option at the end with no value following it falls through to the final branch and
        // exits 2.
        const bool hasValue = i + 1 < args.size();
        if (a == "--data" && hasValue) {
            dataPath = args[++i];
        } else if (a == "--listen" && hasValue) {
            listenText = args[++i];
        } else if (a == "--advertise" && hasValue) {
            advertiseText = args[++i];
        } else if (a == "--write-version-ini" && hasValue) {
            versionIniPath = args[++i];
        } else if (a == "--tls-cert" && hasValue) {
            certPath = args[++i];
        } else if (a == "--tls-key" && hasValue) {
            keyPath = args[++i];
        } else if (a == "--signing-key" && hasValue) {
            signingKeyPath = args[++i];
        } else if (a == "--help" || a == "-h") {
            Usage();
            return 0;
        } else {
            Usage();
            return 2;
        }
    }
    const std::optional<Endpoint> listen = ParseEndpoint(listenText, true);
    if (dataPath.isEmpty() || !listen) {
        Usage();
        return 2;
    }
    // The certificate and key come as a pair: giving only one is a usage error.
    if (certPath.isEmpty() != keyPath.isEmpty()) {
        std::fputs("rideze-account: --tls-cert and --tls-key go together\n", stderr);
        return 2;
    }
    const bool tls = !certPath.isEmpty();
    std::optional<Endpoint> advertise;
    if (!advertiseText.isEmpty()) {
        advertise = ParseEndpoint(advertiseText, false);
        // Port 0 is refused here: clients need a concrete port, while the listener may still
        // choose one.
        if (!advertise || advertise->port == 0) {
            std::fputs("rideze-account: --advertise needs HOST:PORT with a port\n", stderr);
            return 2;
        }
    }
    QString error;
    std::optional<rideze::account::AccountData> data =
        rideze::account::LoadAccountData(dataPath, &error);
    if (!data) {
        std::fprintf(stderr, "rideze-account: %s\n", error.toLocal8Bit().constData());
        return 1;
    }

    // Signals are taken by one thread with sigwait, so the server threads never see them.
    sigset_t stopSignals;
    // The mask is set before any thread exists, and threads created later inherit it. That leaves
    // the stopper's sigwait as the only place these signals are taken.
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::unique_ptr<httplib::Server> tlsOrPlain;
    if (tls) {
        const QByteArray cert = QFile::encodeName(certPath);
        const QByteArray key = QFile::encodeName(keyPath);
        auto secure = std::make_unique<httplib::SSLServer>(cert.constData(), key.constData());
        if (!secure->is_valid()) {
            std::fprintf(stderr, "rideze-account: cannot use the certificate %s with the key %s\n",
                         cert.constData(), key.constData());
            return 1;
        }
        tlsOrPlain = std::move(secure);
    } else {
        tlsOrPlain = std::make_unique<httplib::Server>();
    }
    httplib::Server& server = *tlsOrPlain;
    // The library refuses bodies above kMaxBodyBytes before the service sees them. The timeouts
    // limit how long a slow client can hold a worker.
    server.set_payload_max_length(rideze::account::kMaxBodyBytes);
    server.set_read_timeout(std::chrono::seconds(10));
    server.set_write_timeout(std::chrono::seconds(10));
    int port = listen->port;
    // bind_to_any_port returns the chosen port, or a negative value on failure. A failed explicit
    // bind is mapped to -1, so both failures meet the single test below.
    if (port == 0) {
        port = server.bind_to_any_port(listen->host);
    } else if (!server.bind_to_port(listen->host, port)) {
        port = -1;
    }
    if (port <= 0) {
        std::fprintf(stderr, "rideze-account: cannot listen on %s\n",
                     listenText.toLocal8Bit().constData());
        return 1;
    }
    const QString self =
        advertise ? QString::fromStdString(advertise->host) + ":" + QString::number(advertise->port)
                  : QString::fromStdString(listen->host) + ":" + QString::number(port);
    AccountService service(std::move(*data), self, tls ? QStringLiteral("https") : QString());
    if (!signingKeyPath.isEmpty()) {
        QFile key(signingKeyPath);
        QString why = QStringLiteral("cannot read it");
        // At most 64 KiB of the key file is read. why starts as "cannot read it" for a failed
        // open, and SetSigningKey replaces it when the key itself is rejected. The key is set
        // before the version file is written or any request is served.
        if (!key.open(QIODevice::ReadOnly) || !service.SetSigningKey(key.read(64 * 1024), &why)) {
            std::fprintf(stderr, "rideze-account: signing key %s: %s\n",
                         signingKeyPath.toLocal8Bit().constData(), why.toLocal8Bit().constData());
            return 1;
        }
    }

    // Written after the key is set, so the file and its .sig match what the service serves.
    // QSaveFile replaces each file whole only on commit.
    if (!versionIniPath.isEmpty()) {
        const QByteArray ini = service.VersionIni();
        const QByteArray signature = service.VersionIniSignature(ini);
        const auto write = [](const QString& path, const QByteArray& bytes) {
            QSaveFile file(path);
            if (!file.open(QIODevice::WriteOnly) || file.write(bytes) < 0 || !file.flush() ||
                !file.commit()) {
                std::fprintf(stderr, "rideze-account: cannot write %s\n",
                             path.toLocal8Bit().constData());
                return false;
            }
            return true;
        };
        // The .sig file is written only when a signing key produced a signature. A failure with
        // either file stops the program before it serves.
        if (!write(versionIniPath, ini) ||
            (!signature.isEmpty() && !write(versionIniPath + ".sig", signature))) {
            return 1;
        }
    }

    // Copies the library's request into the service's form and the reply back. The note is kept
    // per thread for Log, which runs on this same worker after the handler.
    const auto handler = [&service](const httplib::Request& req, httplib::Response& res) {
        const rideze::account::HttpReply reply =
            service.Handle(rideze::account::HttpRequest{req.method, req.path, req.body});
        res.status = reply.status;
        res.set_content(reply.body, reply.contentType.c_str());
        t_note = reply.note;
    };
    // Every path, also one holding a decoded line break, goes to the service.
    server.Get(R"([\s\S]*)", handler);
    server.Post(R"([\s\S]*)", handler);
    // Gives body-less error replies, such as the library's own 404 or payload-too-large answer, a
    // one-line text body with the status.
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) {
            res.set_content(std::to_string(res.status) + "\n", "text/plain; charset=utf-8");
        }
    });
    server.set_logger(Log);

    std::atomic<bool> listenEnded{false};
    std::atomic<bool> signalled{false};
    // Blocks in sigwait until a stop signal arrives. It keeps calling stop() until
    // listen_after_bind has returned, because a signal may come before the listen loop starts and
    // a stop() sent then has no effect.
    std::thread stopper([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        signalled = true;
        // stop() does nothing before the listen loop runs, so repeat it until the loop ends.
        while (!listenEnded) {
            server.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    if (tls) {
        std::fprintf(stderr, "rideze-account: serving https only, certificate %s\n",
                     rideze::account::SafeForLog(QFile::encodeName(certPath)).constData());
    }
    // Callers read the chosen port from this first line on stdout, so it is flushed at once rather
    // than left in the buffer.
    std::printf("listening on %s:%d%s\n", listen->host.c_str(), port, tls ? " (https)" : "");
    std::fflush(stdout);
    const bool listened = server.listen_after_bind();
    listenEnded = true;
    // If listening ended without a signal, the stopper still waits in sigwait. SIGTERM is blocked,
    // so sending it to the process leaves it pending, where sigwait picks it up and lets join
    // return.
    if (!signalled) {
        kill(getpid(), SIGTERM);  // releases the stopper's sigwait
    }
    stopper.join();
    std::fputs(signalled ? "rideze-account: stopped\n" : "rideze-account: listening failed\n",
               stderr);
    // A stop by signal exits 0 even if listen reported failure; only an unprompted end of
    // listening with failure exits 1.
    return signalled || listened ? 0 : 1;
}
