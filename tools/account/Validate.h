#pragma once

#include <QByteArray>
#include <QString>

namespace rideze::account {

// No control characters, line or paragraph separators: the text may go into a log line or a
// one-line answer.
bool IsPlainText(const QString& text);
// Four decimal octets 0..255 joined by ".", nothing else.
bool IsDottedIpv4(const QString& text);
// A relative path of plain components ([A-Za-z0-9._+-], not starting with "."), joined by
// "/": no absolute names, no "..", no hidden files, no empty components.
bool IsSafeRelativeName(const QString& name);
// Request text for a log line: control bytes and anything outside printable ASCII appear as
// \xNN, and the text is cut after `maxLength` bytes.
QByteArray SafeForLog(const QByteArray& bytes, int maxLength = 200);
QString SafeForLog(const QString& text, int maxLength = 200);

}  // namespace rideze::account
