/*
 * Checks the two strings a connection profile carries before it is kept: a UUID in the 8-4-4-4-12
 * hex form, and a name that can be shown on one line.
 */
#include "platform/NetworkMonitor.h"

namespace rideze {

bool IsConnectionUuid(QStringView text) {
    static constexpr int kGroups[] = {8, 4, 4, 4, 12};
    qsizetype at = 0;
    for (int g = 0; g < 5; ++g) {
        if (g > 0) {
            if (at >= text.size() || text[at] != u'-') {
                return false;
            }
            ++at;
        }
        for (int i = 0; i < kGroups[g]; ++i, ++at) {
            if (at >= text.size()) {
                return false;
            }
            const QChar c = text[at];
            const bool hex =
                (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
            if (!hex) {
                return false;
            }
        }
    }
    // The last group must end the text, so "0123abcd-0123-4567-89ab-0123456789ab}" fails on the
    // trailing brace.
    return at == text.size();
}

bool IsNetworkName(QStringView text) {
    // size() counts UTF-16 code units, so a name of 100 emoji (200 units) is too long;
    // isValidUtf16 rejects a lone surrogate half.
    if (text.isEmpty() || text.size() > kMaxNetworkNameChars || !text.isValidUtf16()) {
        return false;
    }
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator ||
            c == QChar::ParagraphSeparator) {
            return false;
        }
    }
    return true;
}

}  // namespace rideze
