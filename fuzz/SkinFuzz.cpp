// The skin's layouts: the XML read as the dialog builder reads it, and every attribute value
// through the parser its name calls for. Attribute lists (a <Default> element's value, the
// texts the windows apply) parse into pairs that, written back, parse the same; colours,
// margins, sizes and numbers that parse write back to the same value. The builder's control
// tree itself needs the window toolkit and is left to the toolkit's tests.
#include <QXmlStreamReader>
#include <limits>

#include "FuzzSupport.h"
#include "ui/toolkit/UIAttributes.h"

using namespace rideze;
using namespace rideze::fuzz;

namespace {

// The list written back in markup, or empty when a value holds both kinds of quote.
std::optional<QString> Written(const QList<UIAttribute>& list) {
    QString text;
    for (const UIAttribute& a : list) {
        QChar quote = u'"';
        if (a.value.contains(u'"')) {
            if (a.value.contains(u'\'')) {
                return std::nullopt;
            }
            quote = u'\'';
        }
        text += a.name + u'=' + quote + a.value + quote + u' ';
    }
    return text;
}

void CheckAttributeList(const QString& text) {
    QString error;
    const std::optional<QList<UIAttribute>> list = ParseAttributeList(text, &error);
    if (!list) {
        FUZZ_CHECK(!error.isEmpty());
        return;
    }
    for (const UIAttribute& a : *list) {
        FUZZ_CHECK(!a.name.isEmpty() && !a.name.contains(u'='));
        for (const QChar c : a.name) {
            FUZZ_CHECK(!c.isSpace());
        }
    }
    if (const std::optional<QString> again = Written(*list)) {
        const std::optional<QList<UIAttribute>> reparsed = ParseAttributeList(*again);
        FUZZ_CHECK(reparsed.has_value() && reparsed->size() == list->size());
        for (qsizetype i = 0; i < list->size(); ++i) {
            FUZZ_CHECK((*reparsed)[i].name == (*list)[i].name &&
                       (*reparsed)[i].value == (*list)[i].value);
        }
    }
}

void CheckValue(const QString& name, const QString& value) {
    if (const auto m = ParseMargins(value)) {
        const QString back = QStringLiteral("%1,%2,%3,%4")
                                 .arg(m->left())
                                 .arg(m->top())
                                 .arg(m->right())
                                 .arg(m->bottom());
        FUZZ_CHECK(ParseMargins(back) == m);
        const auto r = ParseRect(value);
        // Refused only where the exclusive corner has no inclusive form.
        constexpr int kSmallest = std::numeric_limits<int>::min();
        FUZZ_CHECK(r.has_value() == (m->right() != kSmallest && m->bottom() != kSmallest));
        FUZZ_CHECK(!r || (r->left() == m->left() && r->top() == m->top() &&
                          r->right() == m->right() - 1 && r->bottom() == m->bottom() - 1));
    }
    if (const auto s = ParseSize(value)) {
        FUZZ_CHECK(ParseSize(QStringLiteral("%1,%2").arg(s->width()).arg(s->height())) == s);
    }
    if (const auto n = ParseInt(value)) {
        FUZZ_CHECK(ParseInt(QString::number(*n)) == n);
    }
    if (const auto c = ParseColor(value)) {
        FUZZ_CHECK(ParseColor(c->name(QColor::HexArgb)).value_or(QColor()).rgba() == c->rgba());
    }
    (void)ParseBool(value);
    if (name.endsWith(QLatin1String("image"))) {
        const QString file = ImageFileOf(value);
        const QString spec = ImageSpecOf(value);
        FUZZ_CHECK(value.contains(file) && value.contains(spec));
    }
    if (name == QLatin1String("value") || value.contains(u'=')) {
        CheckAttributeList(value);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Layouts are read as UTF-8, as the skin archive gives them.
    const QString text = QString::fromUtf8(Bytes(data, size));
    CheckAttributeList(text);

    QXmlStreamReader reader(text);
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::StartElement) {
            for (const QXmlStreamAttribute& attr : reader.attributes()) {
                CheckValue(attr.name().toString(), attr.value().toString());
            }
        }
    }
    return 0;
}
