#pragma once

#include <QString>

namespace rideze {

// "cht" for Chinese (Taiwan), "chs" for Chinese (PRC), "eng" for every other locale, taken
// from LC_ALL, then LC_MESSAGES, then LANG.
QString SystemLanguageCode();
// Writes SystemLanguageCode() as Setting/language into ConfigIniPath(), the user's own file.
bool WriteSystemLanguage();
// Makes `code` the current language; any code is accepted.
void SelectLanguage(const QString& code);
// Rebuilds the table from section String of the current language file. The new table is
// built aside and swapped in whole, so a concurrent Lang never sees half of it.
void LoadLanguageTable();
// The text of `key` in the current language, or an empty string. Safe from any thread.
QString Lang(const QString& key);
// `text`, a language text the caller looked up (through Lang or a view of it), or `fallback`
// when the language has none: the key itself where a label must show at least that, or a
// built-in sentence where a failure must be told even without language files.
QString TextOr(const QString& text, const QString& fallback);
// `message` with its first "#" replaced by `value`; the language's messages have one such
// placeholder, and any further "#" is text. Unchanged when there is none.
QString FillPlaceholder(QString message, const QString& value);
QString CurrentLanguageCode();
QString LanguageFilePath();

}  // namespace rideze
