/*
 * Implements the profile's reads and writes over whole INI documents. Each call loads the file
 * through the subclass's Load, parses it with IniDocument and leaves the buffer rules to
 * profile_rules. Writes go through Modify, which reloads, changes and stores the document under
 * one mutex.
 */
#include "platform/DocumentProfile.h"

#include "platform/IniDocument.h"
#include "platform/ProfileRules.h"

namespace rideze {

// A missing or unreadable file leaves value empty, so CopyString is given no value, exactly as for
// an absent key.
int DocumentProfile::ReadString(const QString& section, const QString& key,
                                const QString& defaultValue, QString& out, int bufferChars,
                                const QString& path) {
    QByteArray bytes;
    std::optional<QString> value;
    if (Load(path, bytes) == LoadStatus::Ok) {
        value = IniDocument::FromBytes(bytes).Value(section, key);
    }
    return profile_rules::CopyString(value, defaultValue, out, bufferChars);
}

// An unreadable file and an absent section both pack as an empty list.
QString DocumentProfile::ReadSection(const QString& section, int bufferChars, int& count,
                                     const QString& path) {
    QByteArray bytes;
    std::optional<QStringList> entries;
    if (Load(path, bytes) == LoadStatus::Ok) {
        entries = IniDocument::FromBytes(bytes).SectionEntries(section);
    }
    return profile_rules::PackSection(entries.value_or(QStringList{}), bufferChars, count);
}

// Holding writeMutex_ from load to store keeps two writers from both reading the old file and the
// later store dropping the other's key. Reads take no lock.
template <typename Change>
bool DocumentProfile::Modify(const QString& path, Change change) {
    std::lock_guard lock(writeMutex_);
    QByteArray bytes;
    // Only Failed stops the write. A Missing file starts from empty bytes, so the change builds on
    // an empty document and Store creates the file.
    if (Load(path, bytes) == LoadStatus::Failed) {
        return false;
    }
    IniDocument doc = IniDocument::FromBytes(bytes);
    // A change the document refuses stores nothing.
    if (!change(doc)) {
        return false;
    }
    return Store(path, doc.ToBytes());
}

bool DocumentProfile::WriteString(const QString& section, const QString& key, const QString& value,
                                  const QString& path) {
    return Modify(path, [&](IniDocument& doc) { return doc.SetValue(section, key, value); });
}

bool DocumentProfile::WriteStrings(const QString& section,
                                   const QList<std::pair<QString, QString>>& keyValues,
                                   const QString& path) {
    return Modify(path, [&](IniDocument& doc) {
        // Changes a copy so that a key failing part-way leaves doc untouched and Modify stores
        // nothing: either all keys are written or none.
        IniDocument changed = doc;
        for (const auto& [key, value] : keyValues) {
            if (!changed.SetValue(section, key, value)) {
                return false;
            }
        }
        doc = changed;
        return true;
    });
}

bool DocumentProfile::WriteSection(const QString& section, const QStringList& lines,
                                   const QString& path) {
    return Modify(path, [&](IniDocument& doc) { return doc.ReplaceSection(section, lines); });
}

}  // namespace rideze
