#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace rideze {

// One step of a connection attempt, as the controller saw it.
struct AttemptStep {
    enum class Kind {
        Start,         // an attempt began; detail: the server's name
        Protocol,      // a protocol was tried; key: its name ("OVPN-UDP", …)
        Status,        // the status line changed; key: its language key
        Connected,     // the tunnel came up
        Failed,        // the attempt failed; key: the failure reason's key, detail: the message
        Disconnected,  // the tunnel or attempt ended; key: the end's status key
    };

    qint64 msecs = 0;  // milliseconds since the epoch (UTC)
    Kind kind = Kind::Status;
    QString key;     // a language key or protocol name (IsAttemptKey), may be empty
    QString detail;  // free text on one line, at most kMaxAttemptDetailChars

    bool operator==(const AttemptStep&) const = default;
};

inline constexpr int kMaxAttemptSteps = 64;
inline constexpr qsizetype kMaxAttemptDetailChars = 200;

// The name a kind has in the file ("start", "protocol", …), and back; nullopt for other text.
QString AttemptKindName(AttemptStep::Kind kind);
std::optional<AttemptStep::Kind> AttemptKindOfName(const QString& name);

// A language key or protocol name as the file may hold it: 1-64 characters of A-Z a-z 0-9
// and "_", "-", "+", ".".
bool IsAttemptKey(const QString& key);

// The steps of the last connection attempt: kept in memory and, after each step, in a small
// file (the user's state folder by default) so that rideze-cli and the next start read it.
// At most kMaxAttemptSteps: the first step (the start) stays, the oldest after it go.
// The controller feeds it only keys, protocol names, the server's name and the messages the
// window shows; no credentials reach it. Window thread only.
class AttemptRecord {
public:
    // `path` empty: memory only.
    explicit AttemptRecord(QString path = DefaultPath());

    static QString DefaultPath();

    void SetClock(std::function<qint64()> msecsNow) { now_ = std::move(msecsNow); }

    // A new attempt: the steps of the previous one go.
    void Begin(const QString& serverName);
    // Appends a step. Keys that fail IsAttemptKey are kept out (the step keeps its detail);
    // the detail is put on one line and cut.
    void Add(AttemptStep::Kind kind, const QString& key, const QString& detail = {});

    const QList<AttemptStep>& Steps() const { return steps_; }
    // Whether Begin was called in this process (the steps are this run's).
    bool Fresh() const { return fresh_; }

    // Replaces the steps with the file's (at start, before any attempt); false when there is
    // none or it cannot be read.
    bool Load();

    // The file's text for `steps`, and its reading: lines of a step that is not one the program
    // writes are skipped; nullopt when the text is not a record at all.
    static QByteArray Serialize(const QList<AttemptStep>& steps);
    static std::optional<QList<AttemptStep>> Parse(const QByteArray& text);
    // The steps in the file at `path`; nullopt when missing, too large or not a record.
    static std::optional<QList<AttemptStep>> ReadFile(const QString& path);

private:
    void Save() const;

    QString path_;
    std::function<qint64()> now_;
    QList<AttemptStep> steps_;
    bool fresh_ = false;
};

// The steps as lines for people, in the language `text` gives (a key's text, empty when it
// has none): "HH:mm:ss  <what>". Local time.
QStringList AttemptLines(const QList<AttemptStep>& steps,
                         const std::function<QString(const QString& key)>& text);

}  // namespace rideze
