#pragma once

#include <QString>
#include <QStringList>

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
// `text` with its "#" marks replaced by `values` in turn; a value's own "#" stays.
QString FillPlaceholders(QString text, const QStringList& values);

// Texts put together as the current language writes them. Each way is a language text with
// two "#" for the two parts ("fmt_detail", "fmt_named", "fmt_list", "fmt_sentences"); the
// English way when the language has no such text. A "#" inside a part is text.
//
// A message and what it is about: "Login failed: Wrong password." / "登录失败：密码错误。".
// A colon that ends `head` is not doubled; either part alone is shown as it is (`head`
// without its colon).
QString JoinDetail(const QString& head, const QString& detail);
// `text` naming `name`: "Connected [Tokyo 1]" / "连接成功（东京1）".
QString WithName(const QString& text, const QString& name);
// The items of a list: "a, b, c" / "a，b，c".
QString JoinList(const QStringList& items);
// Two sentences, either of which may be empty: "One. Two." / "一。二。".
QString JoinSentences(const QString& first, const QString& second);
QString CurrentLanguageCode();
QString LanguageFilePath();

}  // namespace rideze
