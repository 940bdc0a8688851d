#include "core/Allowlists.h"

#include <QStringList>

namespace rideze {

namespace {

bool IsDecimalDigits(QStringView text) {
    for (const QChar c : text) {
        if (c < u'0' || c > u'9') {
            return false;
        }
    }
    return !text.isEmpty();
}

}  // namespace

bool IsDottedIpv4(const QString& text) {
    const QStringList parts = text.split(u'.');
    if (parts.size() != 4) {
        return false;
    }
    for (const QString& p : parts) {
        if (p.size() > 3 || !IsDecimalDigits(p) || p.toInt() > 255) {
            return false;
        }
    }
    return true;
}

bool IsPortNumber(const QString& text) {
    if (text.size() > 5 || !IsDecimalDigits(text) || text.front() == u'0') {
        return false;
    }
    return text.toInt() <= 65535;
}

}  // namespace rideze
