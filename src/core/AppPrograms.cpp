/*
 * Checks, stores and turns into command lines the programs the user routes around or through the
 * tunnel. Parsing splits the stored value on commas, trims each entry and keeps the valid ones
 * once each, up to the limit. Formatting joins the list and parses it again, so writing applies
 * the same rules as reading. RouteProgramCommand builds the argument list for the command-line
 * tool's run command.
 */
#include "core/AppPrograms.h"

namespace rideze {

namespace {

// Every accepted character is ASCII, so this count of UTF-16 characters equals the byte count.
constexpr qsizetype kMaxProgramBytes = 255;

bool IsNameCharacter(QChar c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
           c == u'.' || c == u'_' || c == u'+' || c == u'-';
}

}  // namespace

bool IsProgramToRoute(const QString& program) {
    if (program.isEmpty() || program.size() > kMaxProgramBytes) {
        return false;
    }
    const bool absolute = program.startsWith(u'/');
    // An absolute path loses its leading slash before the split, so "/opt/app" gives "opt" and
    // "app"; a trailing or doubled slash leaves an empty name, which fails below.
    const QStringList names = (absolute ? program.mid(1) : program).split(u'/');
    if (!absolute && names.size() != 1) {
        return false;  // a relative path would depend on the folder the client runs in
    }
    for (const QString& name : names) {
        if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") ||
            name.startsWith(u'-')) {
            return false;
        }
        for (const QChar c : name) {
            if (!IsNameCharacter(c)) {
                return false;
            }
        }
    }
    return true;
}

QStringList ParseAppPrograms(const QByteArray& stored) {
    QStringList programs;
    for (const QByteArray& entry : stored.split(',')) {
        // Each byte becomes one character, so a non-ASCII byte turns into a character that
        // IsNameCharacter refuses.
        const QString program = QString::fromLatin1(entry.trimmed());
        // Repeats compare exact text, so "firefox" and "/usr/bin/firefox" are both kept.
        if (programs.size() < kMaxAppPrograms && IsProgramToRoute(program) &&
            !programs.contains(program)) {
            programs.append(program);
        }
    }
    return programs;
}

QByteArray FormatAppPrograms(const QStringList& programs) {
    QList<QByteArray> kept;
    // An entry holding a comma is split here into separate entries, each checked alone.
    for (const QString& program : ParseAppPrograms(programs.join(u',').toLatin1())) {
        kept.append(program.toLatin1());
    }
    return kept.join(',');
}

QStringList RouteProgramCommand(const QString& cli, const QString& program, bool through) {
    return {cli, QStringLiteral("run"),
            through ? QStringLiteral("--through") : QStringLiteral("--bypass"),
            QStringLiteral("--"), program};
}

}  // namespace rideze
