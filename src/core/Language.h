#pragma once

#include <QString>

namespace rideze {

// "cht" for Chinese (Taiwan), "chs" for Chinese (PRC), "eng" for every other locale, taken
// from LC_ALL, then LC_MESSAGES, then LANG.
QString SystemLanguageCode();
// Writes SystemLanguageCode() as Setting/language into ConfigDir() + "config.ini".
bool WriteSystemLanguage();
// Makes `code` the current language; any code is accepted.
void SelectLanguage(const QString& code);
// Rebuilds the table from section String of the current language file. The new table is
// built aside and swapped in whole, so a concurrent Lang never sees half of it.
void LoadLanguageTable();
// The text of `key` in the current language, or an empty string. Safe from any thread.
QString Lang(const QString& key);
QString CurrentLanguageCode();
QString LanguageFilePath();

}  // namespace rideze
