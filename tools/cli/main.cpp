// rideze-cli: the client's connection logic for terminals and scripts (rideze-cli --help).
//
// A tunnel lasts as long as the bus connection of the process that asked for it, so connect
// hands the work to a copy of itself that leaves the terminal's session (--hold-fd): that copy
// reports its progress and answer through a pipe, and holds the tunnel until it ends.

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>
#include <string>
#include <vector>

#include "CliApp.h"
#include "CliArgs.h"
#include "CliMain.h"
#include "RunInGroup.h"
#include "core/Language.h"
#include "core/ProgramVersion.h"
#include "core/Settings.h"
#include "core/Workspace.h"
#include "platform/Platform.h"
#include "platform/keyring/KeyringSecretStore.h"
#include "platform/linux/SessionBus.h"

namespace {

using namespace rideze::cli;

void WriteAll(int fd, const QByteArray& data) {
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n =
            write(fd, data.constData() + done, static_cast<size_t>(data.size() - done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += n;
    }
}

void PrintTo(FILE* stream, const QString& text) {
    const QByteArray bytes = text.toLocal8Bit() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fflush(stream);
}

// Reads one line from the terminal, without echo for a secret; nullopt without a terminal.
std::optional<QByteArray> AskOnTerminal(const QString& prompt, bool secret) {
    if (isatty(STDIN_FILENO) == 0) {
        return std::nullopt;
    }
    const QByteArray shown = prompt.toLocal8Bit();
    std::fwrite(shown.constData(), 1, static_cast<size_t>(shown.size()), stderr);
    std::fflush(stderr);
    termios saved{};
    const bool hide = secret && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (hide) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    QByteArray line;
    char c = 0;
    while (read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
        line.append(c);
    }
    if (hide) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fputc('\n', stderr);
    }
    return line;
}

// The frames of the pipe between a holder and the command that started it: "o TEXT" and
// "e TEXT" for a line of standard output and error, "x CODE" for the answer.
void Frame(int fd, char kind, const QString& text) {
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        WriteAll(fd, QByteArray(1, kind) + ' ' + line.toUtf8() + '\n');
    }
}

// The holder's way to ask: the lines its starter wrote on its standard input, in the order
// they are asked for; nullopt once they run out.
std::optional<QByteArray> AskStarter(const QString&, bool) {
    QByteArray line;
    char c = 0;
    ssize_t n = 0;
    while ((n = read(STDIN_FILENO, &c, 1)) == 1 && c != '\n') {
        line.append(c);
    }
    if (n != 1 && line.isEmpty()) {
        return std::nullopt;
    }
    return line;
}

QString Prompt(const char* key, const char* english) {
    return rideze::TextOr(rideze::Lang(QString::fromLatin1(key)), QString::fromLatin1(english)) +
           QLatin1Char(' ');
}

// Starts the holder and relays its frames; returns its answer. What the settings lack of the
// credentials is asked here, on the terminal, and handed to the holder on its standard input.
int ConnectThroughHolder(const QStringList& args, const rideze::ClientSettings& settings) {
    QByteArray feed;
    if (isatty(STDIN_FILENO) != 0) {
        if (settings.username.isEmpty()) {
            feed += AskOnTerminal(Prompt("cli_prompt_user", "User name:"), false)
                        .value_or(QByteArray()) +
                    '\n';
        }
        if (settings.password.isEmpty()) {
            feed += AskOnTerminal(Prompt("cli_prompt_password", "Password:"), true)
                        .value_or(QByteArray()) +
                    '\n';
        }
    }
    int input[2];
    if (pipe2(input, O_CLOEXEC) != 0) {
        PrintTo(stderr, QStringLiteral("rideze-cli: pipe failed"));
        return kExitFailure;
    }
    // Two short lines fit in the pipe's buffer: written before the holder exists.
    WriteAll(input[1], feed);
    close(input[1]);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        close(input[0]);
        PrintTo(stderr, QStringLiteral("rideze-cli: pipe failed"));
        return kExitFailure;
    }
    // Everything exec needs is made before the fork.
    const std::string self =
        QFile::encodeName(QCoreApplication::applicationFilePath()).toStdString();
    std::vector<std::string> owned;
    owned.push_back(self);
    for (const QString& arg : args) {
        owned.push_back(arg.toLocal8Bit().toStdString());
    }
    owned.push_back("--hold-fd=" + std::to_string(fds[1]));
    std::vector<char*> argv;
    for (std::string& arg : owned) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    const pid_t child = fork();
    if (child < 0) {
        close(input[0]);
        close(fds[0]);
        close(fds[1]);
        PrintTo(stderr, QStringLiteral("rideze-cli: fork failed"));
        return kExitFailure;
    }
    if (child == 0) {
        // Out of the terminal's session, so closing the terminal does not end the tunnel.
        setsid();
        dup2(input[0], STDIN_FILENO);
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        fcntl(fds[1], F_SETFD, 0);
        execv(self.c_str(), argv.data());
        _exit(127);
    }
    close(fds[1]);
    close(input[0]);
    QByteArray pending;
    char buffer[4096];
    int code = kExitConnectFailed;  // a holder that ends without an answer failed
    for (;;) {
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        pending.append(buffer, n);
        qsizetype end = 0;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(end);
            pending.remove(0, end + 1);
            if (line.size() < 2) {
                continue;
            }
            const QString text = QString::fromUtf8(line.mid(2));
            if (line[0] == 'o') {
                PrintTo(stdout, text);
            } else if (line[0] == 'e') {
                PrintTo(stderr, text);
            } else if (line[0] == 'x') {
                bool ok = false;
                const int answer = text.toInt(&ok);
                if (ok && answer >= 0 && answer <= 255) {
                    code = answer;
                }
            }
        }
    }
    close(fds[0]);
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    if (const std::optional<QByteArray> line = rideze::VersionRequested(argc, argv, "rideze-cli")) {
        std::fwrite(line->constData(), 1, static_cast<size_t>(line->size()), stdout);
        return kExitOk;
    }
    // The keyring is asked for on the session bus: never one that libdbus would start.
    rideze::KeepSessionBusFromAutolaunch();
    QCoreApplication app(argc, argv);
    // The remembered password is kept in the user's keyring, as the window program keeps it.
    rideze::KeyringSecretStore keyring(QString::fromLatin1(rideze::kPasswordSecretService));
    rideze::PlatformServices services;
    services.secrets = &keyring;
    const rideze::PlatformOverride platformScope(services);
    const QStringList args = app.arguments().mid(1);
    if (rideze::AppDir().isEmpty()) {
        rideze::SetAppDir(rideze::ExecutableDir());
    }
    // A region may be named as the window shows it, in any of its languages.
    const ParseResult parsed = ParseArguments(args, ShownRegionNames(rideze::LanguageDir()));
    const bool json = args.contains(QStringLiteral("--json"));
    auto usage = [json](const QString& why) {
        const QString message = why + QStringLiteral(" (rideze-cli --help)");
        if (json) {
            QJsonObject error;
            error[QStringLiteral("error")] = message;
            error[QStringLiteral("exit_code")] = kExitUsage;
            PrintTo(stdout, QString::fromUtf8(QJsonDocument(error).toJson(QJsonDocument::Compact)));
        }
        PrintTo(stderr, QStringLiteral("rideze-cli: ") + message);
        return kExitUsage;
    };
    if (!parsed.arguments) {
        return usage(parsed.error);
    }
    const Arguments& arguments = *parsed.arguments;
    // Read before anything else looks at standard input.
    std::optional<QByteArray> password;
    if (arguments.passwordStdin) {
        PasswordLine line = ReadPasswordLine(STDIN_FILENO);
        if (!line.password) {
            return usage(line.error);
        }
        password = std::move(line.password);
    }

    if (arguments.command == Command::Run) {
        return rideze::cli::RunInGroup(arguments,
                                       [](const QString& text) { PrintTo(stderr, text); });
    }

    CliEnvironment environment;
    LoadEnvironment(environment);
    environment.password = std::move(password);
    if (arguments.command == Command::Connect && !arguments.foreground && arguments.holdFd < 0) {
        return ConnectThroughHolder(args, environment.settings);
    }

    if (arguments.holdFd >= 0) {
        const int fd = arguments.holdFd;
        auto open = std::make_shared<bool>(true);
        environment.out = [fd, open](const QString& text) {
            if (*open) {
                Frame(fd, 'o', text);
            }
        };
        environment.err = [fd, open](const QString& text) {
            if (*open) {
                Frame(fd, 'e', text);
            }
        };
        environment.settled = [fd, open](int code) {
            if (*open) {
                Frame(fd, 'x', QString::number(code));
                close(fd);
                *open = false;
            }
        };
    } else {
        environment.out = [](const QString& text) { PrintTo(stdout, text); };
        environment.err = [](const QString& text) { PrintTo(stderr, text); };
    }
    environment.ask = arguments.holdFd >= 0 ? AskStarter : AskOnTerminal;

    CliRunner runner(environment);
    int exitCode = kExitFailure;
    bool done = false;
    runner.Run(arguments, [&](int code) {
        exitCode = code;
        done = true;
        QCoreApplication::exit(code);
    });
    if (done) {
        return exitCode;
    }
    app.exec();
    return exitCode;
}
