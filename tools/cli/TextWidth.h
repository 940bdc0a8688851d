#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace rideze::cli {

// The terminal columns `text` takes: two for a wide (East Asian) character, none for a
// combining mark, as the C library's wcwidth counts them under a UTF-8 character type.
int DisplayWidth(const QString& text);

// Lays out `rows` as a table: each column as wide as its widest cell, two spaces between
// columns, the columns marked in `rightAligned` flush right. The last column is not padded,
// so no line ends in blanks.
QStringList AlignColumns(const QList<QStringList>& rows, const QList<bool>& rightAligned = {});

}  // namespace rideze::cli
