#pragma once

#include <QColor>
#include <QList>
#include <QMargins>
#include <QRect>
#include <QSize>
#include <QString>
#include <optional>

namespace rideze {

struct UIAttribute {
    QString name;
    QString value;
};

// Parses a markup attribute list: `name="value"` pairs separated by blanks. A value is
// normally in double quotes (or single quotes); a bare value runs to the next blank. Names
// repeat freely (a later one wins when applied). Returns nullopt, with `error` set, when the
// text is malformed (a name without "=", an unclosed quote); nothing of it is applied then.
std::optional<QList<UIAttribute>> ParseAttributeList(const QString& text, QString* error = nullptr);

// Value forms of the attribute vocabulary. Each returns nullopt for text it cannot read.
std::optional<QColor> ParseColor(const QString& text);      // "#AARRGGBB", "#RRGGBB"
std::optional<QMargins> ParseMargins(const QString& text);  // "l,t,r,b" (also padding, inset)
std::optional<QRect> ParseRect(const QString& text);        // "l,t,r,b" as corner coordinates
std::optional<QSize> ParseSize(const QString& text);        // "w,h"
std::optional<int> ParseInt(const QString& text);
bool ParseBool(const QString& text);  // "true" (any case) is true

// An image reference: a plain file name, or `file='x.png' corner='…'`, possibly carrying its
// own quotes. Returns the file name (empty when there is none).
QString ImageFileOf(const QString& value);
// An image attribute as the painter takes it: a name, or "file='x' dest='l,t,r,b'" kept whole
// so that the destination survives; surrounding quotes removed.
QString ImageSpecOf(const QString& value);

}  // namespace rideze
