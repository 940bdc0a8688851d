/*
 * Keeps the steps of the latest connection attempt in memory and writes them to a file after each
 * one. Begin clears the list and adds the start step. Add stamps a step with the clock, cleans its
 * key and detail, caps the list and saves. The file is a header line, then one tab-separated line
 * per step. Load, ReadFile and Parse read it back, skipping any line that the writing side could
 * not have produced. AttemptLines turns steps into timed lines in the user's language through a
 * key lookup.
 */
#include "core/AttemptRecord.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <array>

#include "core/Language.h"
#include "core/Log.h"
#include "core/Workspace.h"

namespace rideze {

namespace {

// Parse refuses any text whose first line differs from this exactly.
constexpr char kHeader[] = "rideze-attempt 1";
// A full record stays well below this: 64 lines of at most 19 + 12 + 64 + 600 + 4 = 699 bytes come
// to about 44,700 bytes.
constexpr qint64 kMaxFileBytes = 64 * 1024;
constexpr qsizetype kMaxKeyChars = 64;

struct KindName {
    AttemptStep::Kind kind;
    const char* name;
};
// One table serves both directions, so a kind and its name cannot drift apart.
constexpr std::array<KindName, 6> kKindNames = {{
    {AttemptStep::Kind::Start, "start"},
    {AttemptStep::Kind::Protocol, "protocol"},
    {AttemptStep::Kind::Status, "status"},
    {AttemptStep::Kind::Connected, "connected"},
    {AttemptStep::Kind::Failed, "failed"},
    {AttemptStep::Kind::Disconnected, "disconnected"},
}};

// One line, cut: what the file and the view may hold of a free text.
QString OneLine(const QString& text) {
    // Escaping comes before the cut, so the limit counts escaped text. A 250-character result
    // keeps 199 characters plus the ellipsis, which makes 200.
    QString line = EscapeControls(text);
    if (line.size() > kMaxAttemptDetailChars) {
        line = line.left(kMaxAttemptDetailChars - 1) + QChar(0x2026);
    }
    return line;
}

bool IsOneLine(const QString& text) {
    if (text.size() > kMaxAttemptDetailChars) {
        return false;
    }
    // Only text that OneLine would leave unchanged passes, which includes text that OneLine
    // already cut.
    return EscapeControls(text) == text;
}

QString TextOrKeyOf(const std::function<QString(const QString&)>& text, const QString& key) {
    return TextOr(text(key), key);
}

}  // namespace

QString AttemptKindName(AttemptStep::Kind kind) {
    for (const KindName& entry : kKindNames) {
        if (entry.kind == kind) {
            return QString::fromLatin1(entry.name);
        }
    }
    // A kind missing from the table gets empty text, which Parse would not read back.
    return {};
}

std::optional<AttemptStep::Kind> AttemptKindOfName(const QString& name) {
    for (const KindName& entry : kKindNames) {
        if (name == QLatin1String(entry.name)) {
            return entry.kind;
        }
    }
    return std::nullopt;
}

bool IsAttemptKey(const QString& key) {
    // Only ASCII letters, digits and "_-+." pass, so a key can never hold the tab or line break
    // that separates fields.
    if (key.isEmpty() || key.size() > kMaxKeyChars) {
        return false;
    }
    for (const QChar c : key) {
        const char16_t u = c.unicode();
        const bool ok = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') ||
                        (u >= u'0' && u <= u'9') || u == u'_' || u == u'-' || u == u'+' ||
                        u == u'.';
        if (!ok) {
            return false;
        }
    }
    return true;
}

AttemptRecord::AttemptRecord(QString path)
    : path_(std::move(path)), now_([] { return QDateTime::currentMSecsSinceEpoch(); }) {}

QString AttemptRecord::DefaultPath() {
    return UserStateDir() + QStringLiteral("attempt.log");
}

void AttemptRecord::Begin(const QString& serverName) {
    steps_.clear();
    // Only Begin sets this, and Load clears it.
    fresh_ = true;
    Add(AttemptStep::Kind::Start, QString(), serverName);
}

void AttemptRecord::Add(AttemptStep::Kind kind, const QString& key, const QString& detail) {
    AttemptStep step;
    step.msecs = now_();
    step.kind = kind;
    // A bad key is blanked rather than dropping the whole step.
    step.key = IsAttemptKey(key) ? key : QString();
    step.detail = OneLine(detail);
    // At 64 steps, index 1 goes and index 0, the start, stays. The next step then fills the freed
    // place, keeping the count at 64.
    if (steps_.size() >= kMaxAttemptSteps) {
        // The start says which attempt this is: the oldest step after it goes.
        steps_.removeAt(steps_.size() > 1 ? 1 : 0);
    }
    steps_.append(step);
    // Every step is saved at once, so the file keeps up with memory. A failed save is silent.
    Save();
}

bool AttemptRecord::Load() {
    if (path_.isEmpty()) {
        return false;
    }
    std::optional<QList<AttemptStep>> steps = ReadFile(path_);
    if (!steps) {
        return false;
    }
    // The steps in memory are replaced only after a successful read.
    steps_ = std::move(*steps);
    fresh_ = false;
    return true;
}

QByteArray AttemptRecord::Serialize(const QList<AttemptStep>& steps) {
    QByteArray out = QByteArray(kHeader) + '\n';
    for (const AttemptStep& step : steps) {
        // toLatin1 loses nothing for a key, since IsAttemptKey allows only ASCII. Steps handed in
        // directly pass through the same OneLine as those that Add makes.
        out += QByteArray::number(step.msecs) + '\t' + AttemptKindName(step.kind).toLatin1() +
               '\t' + step.key.toLatin1() + '\t' + OneLine(step.detail).toUtf8() + '\n';
    }
    return out;
}

std::optional<QList<AttemptStep>> AttemptRecord::Parse(const QByteArray& text) {
    // A trailing line break yields a last empty line, whose single field is skipped below.
    QList<QByteArray> lines = text.split('\n');
    if (lines.isEmpty() || lines.first() != kHeader) {
        return std::nullopt;
    }
    QList<AttemptStep> steps;
    // Lines past the 64th kept step are ignored.
    for (qsizetype i = 1; i < lines.size() && steps.size() < kMaxAttemptSteps; ++i) {
        const QList<QByteArray> fields = lines[i].split('\t');
        // A line with a stray tab has more than four fields and is skipped.
        if (fields.size() != 4) {
            continue;
        }
        AttemptStep step;
        bool ok = false;
        step.msecs = fields[0].toLongLong(&ok);
        const std::optional<AttemptStep::Kind> kind =
            AttemptKindOfName(QString::fromLatin1(fields[1]));
        step.key = QString::fromLatin1(fields[2]);
        step.detail = QString::fromUtf8(fields[3]);
        // Bytes that are not valid UTF-8 decode to replacement characters, so they no longer
        // encode back to the field, and the line is dropped. A non-empty key must pass
        // IsAttemptKey, which also refuses non-ASCII bytes.
        if (!ok || step.msecs < 0 || !kind || (!step.key.isEmpty() && !IsAttemptKey(step.key)) ||
            !IsOneLine(step.detail) || step.detail.toUtf8() != fields[3]) {
            continue;
        }
        step.kind = *kind;
        steps.append(step);
    }
    return steps;
}

std::optional<QList<AttemptStep>> AttemptRecord::ReadFile(const QString& path) {
    QFile file(path);
    // An oversized file is refused whole rather than cut. The bounded read also covers a file that
    // grows after the size check.
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxFileBytes) {
        return std::nullopt;
    }
    return Parse(file.read(kMaxFileBytes));
}

void AttemptRecord::Save() const {
    if (path_.isEmpty()) {
        return;
    }
    const QString folder = QFileInfo(path_).absolutePath();
    // The folder must exist before QSaveFile can write its temporary file there.
    if (!QDir().mkpath(folder)) {
        return;
    }
    // A temporary file beside it, renamed over it: a reader never sees half a record.
    QSaveFile file(path_);
    if (!file.open(QIODevice::WriteOnly)) {
        return;
    }
    // Only the owner may read or write the file.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(Serialize(steps_));
    // If any write failed, commit discards the new text and the old file stays.
    file.commit();
}

QStringList AttemptLines(const QList<AttemptStep>& steps,
                         const std::function<QString(const QString& key)>& text) {
    QStringList lines;
    for (const AttemptStep& step : steps) {
        QString what;
        switch (step.kind) {
            case AttemptStep::Kind::Start:
                // The start line fills the server's name into the key's text.
                what = FillPlaceholder(TextOrKeyOf(text, QStringLiteral("diag_step_start")),
                                       step.detail);
                break;
            case AttemptStep::Kind::Protocol:
                what = FillPlaceholder(TextOrKeyOf(text, QStringLiteral("diag_step_protocol")),
                                       TextOr(text(step.key), step.key));
                break;
            case AttemptStep::Kind::Status:
            case AttemptStep::Kind::Disconnected:
                what = TextOr(text(step.key), step.key);
                break;
            case AttemptStep::Kind::Connected:
                what = TextOrKeyOf(text, QStringLiteral("diag_step_connected"));
                break;
            case AttemptStep::Kind::Failed: {
                what = TextOrKeyOf(text, QStringLiteral("diag_step_failed"));
                // The saved message is preferred; only when it is empty does the reason key's text
                // stand in.
                QString why = step.detail;
                if (why.isEmpty() && !step.key.isEmpty()) {
                    why = TextOr(text(step.key), step.key);
                }
                if (!why.isEmpty()) {
                    what = JoinDetail(what, why);
                }
                break;
            }
        }
        // Steps hold UTC milliseconds, which become local time only for display, without the date.
        const QString time = QDateTime::fromMSecsSinceEpoch(step.msecs)
                                 .toLocalTime()
                                 .toString(QStringLiteral("HH:mm:ss"));
        lines.append(time + QStringLiteral("  ") + what);
    }
    return lines;
}

}  // namespace rideze
