#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace rideze::profile_rules {

// The buffer rules of the Windows private-profile reads, shared by every Profile.

// What a string read returns: the value with one pair of matching surrounding quotes
// removed, or the default with trailing blanks removed, cut to bufferChars - 1.
int CopyString(const std::optional<QString>& value, const QString& defaultValue, QString& out,
               int bufferChars);

// What a section read returns for `entries`: NUL-terminated lines and a final NUL, cut to the
// buffer as the Windows call cuts them.
QString PackSection(const QStringList& entries, int bufferChars, int& count);

}  // namespace rideze::profile_rules
