/*
 * Checks text that comes from outside before it goes into logs, addresses or path names, and turns
 * request bytes into a printable form for log lines. Each function is a standalone test or
 * conversion with no shared state.
 */
#include "Validate.h"

#include <arpa/inet.h>
#include <QStringList>

namespace rideze::account {

bool IsPlainText(const QString& text) {
    for (QChar c : text) {
        const auto category = c.category();
        if (category == QChar::Other_Control || category == QChar::Separator_Line ||
            category == QChar::Separator_Paragraph) {
            return false;
        }
    }
    return true;
}

bool IsDottedIpv4(const QString& text) {
    if (text.isEmpty() || text.size() > 15) {
        return false;
    }
    in_addr addr{};
    // inet_pton takes only the four-part decimal form, no octal or shortened forms.
    return inet_pton(AF_INET, text.toLatin1().constData(), &addr) == 1 && text == text.toLatin1();
}

bool IsSafeRelativeName(const QString& name) {
    if (name.isEmpty() || name.size() > 255) {
        return false;
    }
    // A leading, trailing or doubled slash yields an empty part that the next test refuses, so
    // "a//b" and "/a" both fail.
    for (const QString& part : name.split('/')) {
        if (part.isEmpty() || part.startsWith('.')) {
            return false;
        }
        for (QChar c : part) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' || c == '+';
            if (!ok) {
                return false;
            }
        }
    }
    return true;
}

QByteArray SafeForLog(const QByteArray& bytes, int maxLength) {
    QByteArray out;
    for (qsizetype i = 0; i < bytes.size() && i < maxLength; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x20 || c >= 0x7f) {
            out += "\\x" + QByteArray::number(c, 16).rightJustified(2, '0');
        } else {
            out += static_cast<char>(c);
        }
    }
    if (bytes.size() > maxLength) {
        out += "...";
    }
    return out;
}

QString SafeForLog(const QString& text, int maxLength) {
    // The cut counts UTF-8 bytes, so each non-ASCII character takes several bytes of the limit and
    // shows as several \xNN escapes.
    return QString::fromLatin1(SafeForLog(text.toUtf8(), maxLength));
}

}  // namespace rideze::account
