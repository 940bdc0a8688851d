#include "platform/ProfileRules.h"

namespace rideze::profile_rules {

int CopyString(const std::optional<QString>& value, const QString& defaultValue, QString& out,
               int bufferChars) {
    out.clear();
    if (bufferChars <= 0) {
        return 0;
    }
    QString text;
    if (value) {
        text = *value;
        if (text.size() >= 2 && (text.front() == u'"' || text.front() == u'\'') &&
            text.back() == text.front()) {
            text = text.mid(1, text.size() - 2);
        }
    } else {
        text = defaultValue;
        while (!text.isEmpty() && text.back() == u' ') {
            text.chop(1);
        }
    }
    out = text.left(bufferChars - 1);
    return static_cast<int>(out.size());
}

QString PackSection(const QStringList& entries, int bufferChars, int& count) {
    count = 0;
    if (bufferChars < 2) {
        return bufferChars == 1 ? QString(QChar(u'\0')) : QString();
    }
    // `room` counts what is left of the buffer, as the Windows implementation does: every
    // line keeps room for its NUL and for the final NUL of the block.
    QString out;
    qsizetype room = bufferChars;
    for (const QString& entry : entries) {
        if (room <= 2) {
            break;
        }
        const QString piece = entry.left(room - 2);
        out += piece + QChar(u'\0');
        room -= piece.size() + 1;
        if (room < 2) {
            break;
        }
    }
    out += QChar(u'\0');
    if (room <= 1) {
        // Too small: the last line was cut; the block still ends in two NULs.
        out.chop(2);
        out += QChar(u'\0');
        out += QChar(u'\0');
        count = bufferChars - 2;
        out.truncate(bufferChars);
        out[bufferChars - 2] = QChar(u'\0');
        out[bufferChars - 1] = QChar(u'\0');
        return out;
    }
    count = static_cast<int>(bufferChars - room);
    return out;
}

}  // namespace rideze::profile_rules
