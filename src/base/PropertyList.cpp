/*
 * Reads and writes XML property lists as QVariant trees. A Reader wraps one QXmlStreamReader and
 * walks it recursively. readValue expects the stream to be on a value's start element and leaves
 * it past that element's end. Only the first error is kept, and every caller unwinds by checking
 * m_error after each child. writeValue does the reverse: it picks an element for each QVariant
 * type and falls back to <string>.
 */
#include "PropertyList.h"

#include <QDateTime>
#include <QFile>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

using namespace Qt::StringLiterals;

namespace quillfold {

namespace {

// Bounds the recursion so that deeply nested input fails with an error rather than exhausting the
// stack. Depth counts from 0 at the root, so a value at depth 129 fails.
constexpr int MaxDepth = 128;

class Reader
{
public:
    explicit Reader(const QByteArray& xml) : m_xml(xml) {}

    // If the first start element is <plist>, its first child becomes the root value. Any other
    // first element is read as the value itself.
    PropertyListResult run()
    {
        while (!m_xml.atEnd()) {
            m_xml.readNext();
            if (m_xml.isStartElement()) {
                if (m_xml.name() == u"plist"_s) {
                    // Reached for <plist></plist>, where nextElement meets the end tag before any
                    // child.
                    if (!nextElement())
                        return fail(u"empty property list"_s);
                }
                QVariant value = readValue(0);
                if (!m_error.isEmpty())
                    return {QVariant(), m_error};
                // The rest must still be well-formed: an unterminated file is damaged.
                while (!m_xml.atEnd())
                    m_xml.readNext();
                if (m_xml.hasError())
                    return fail(m_xml.errorString());
                return {value, QString()};
            }
        }
        if (m_xml.hasError())
            return fail(m_xml.errorString());
        return fail(u"no property list found"_s);
    }

private:
    PropertyListResult fail(const QString& message)
    {
        return {QVariant(), u"line %1: %2"_s.arg(m_xml.lineNumber()).arg(message)};
    }

    // Skips text and comments until the next start element (true) or the first end element
    // (false). Inside a dict or array, that end element is the container's own closing tag, which
    // ends the container's loop.
    bool nextElement()
    {
        while (!m_xml.atEnd()) {
            m_xml.readNext();
            if (m_xml.isStartElement())
                return true;
            if (m_xml.isEndElement())
                return false;
        }
        return false;
    }

    // Only the first message is kept, so the innermost failure is reported rather than the
    // containers unwinding above it.
    void setError(const QString& message)
    {
        if (m_error.isEmpty())
            m_error = u"line %1: %2"_s.arg(m_xml.lineNumber()).arg(message);
    }

    QVariant readValue(int depth)
    {
        if (depth > MaxDepth) {
            setError(u"nesting too deep"_s);
            return {};
        }
        const QString tag = m_xml.name().toString();
        if (tag == u"dict"_s) {
            QVariantMap map;
            // Each entry must be a <key>. readElementText consumes it through </key>, then
            // nextElement moves onto the value's start tag.
            while (nextElement()) {
                if (m_xml.name() != u"key"_s) {
                    setError(u"expected <key> in <dict>"_s);
                    return {};
                }
                const QString key = m_xml.readElementText();
                if (!nextElement()) {
                    setError(u"missing value for key %1"_s.arg(key));
                    return {};
                }
                // A repeated key replaces the earlier value, because QMap::insert overwrites.
                map.insert(key, readValue(depth + 1));
                if (!m_error.isEmpty())
                    return {};
            }
            return map;
        }
        if (tag == u"array"_s) {
            QVariantList list;
            while (nextElement()) {
                list.append(readValue(depth + 1));
                if (!m_error.isEmpty())
                    return {};
            }
            return list;
        }
        if (tag == u"true"_s || tag == u"false"_s) {
            // true and false carry no text. Skipping to their end tag lets the caller's next
            // nextElement find the following sibling.
            m_xml.skipCurrentElement();
            return tag == u"true"_s;
        }
        // Consumes through the matching end tag. By default this reports an error if the element
        // contains child elements.
        const QString text = m_xml.readElementText();
        if (m_xml.hasError()) {
            setError(m_xml.errorString());
            return {};
        }
        if (tag == u"string"_s)
            return text;
        if (tag == u"integer"_s) {
            bool ok = false;
            const qlonglong n = text.trimmed().toLongLong(&ok);
            if (!ok)
                setError(u"bad integer \"%1\""_s.arg(text));
            // On a bad integer, 0 is still returned, but the recorded error makes every caller
            // discard it.
            return n;
        }
        if (tag == u"real"_s) {
            bool ok = false;
            const double d = text.trimmed().toDouble(&ok);
            if (!ok)
                setError(u"bad real \"%1\""_s.arg(text));
            return d;
        }
        if (tag == u"date"_s) {
            QDateTime date = QDateTime::fromString(text.trimmed(), Qt::ISODate);
            if (!date.isValid())
                setError(u"bad date \"%1\""_s.arg(text));
            // A time with an offset such as +02:00 is converted to the same instant expressed in
            // UTC.
            return date.toUTC();
        }
        // fromBase64 reports no errors, so malformed data decodes to whatever bytes it yields
        // instead of failing.
        if (tag == u"data"_s)
            return QByteArray::fromBase64(text.toLatin1());
        setError(u"unknown element <%1>"_s.arg(tag));
        return {};
    }

    QXmlStreamReader m_xml;
    QString m_error;
};

void writeValue(QXmlStreamWriter& w, const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::QVariantMap: {
        w.writeStartElement(u"dict"_s);
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            w.writeTextElement(u"key"_s, it.key());
            writeValue(w, it.value());
        }
        w.writeEndElement();
        break;
    }
    case QMetaType::QVariantList:
    // A QStringList goes through toList, so each item is written as its own <string>.
    case QMetaType::QStringList: {
        w.writeStartElement(u"array"_s);
        for (const QVariant& item : value.toList())
            writeValue(w, item);
        w.writeEndElement();
        break;
    }
    case QMetaType::Bool:
        w.writeEmptyElement(value.toBool() ? u"true"_s : u"false"_s);
        break;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
        w.writeTextElement(u"integer"_s, value.toString());
        break;
    case QMetaType::Double:
    case QMetaType::Float:
        // 17 significant digits let a double read back as exactly the same value.
        w.writeTextElement(u"real"_s, QString::number(value.toDouble(), 'g', 17));
        break;
    case QMetaType::QDateTime:
        w.writeTextElement(u"date"_s, value.toDateTime().toUTC().toString(Qt::ISODate));
        break;
    case QMetaType::QByteArray:
        w.writeTextElement(u"data"_s, QString::fromLatin1(value.toByteArray().toBase64()));
        break;
    // QString and every other type go through toString. A type that has no text conversion
    // produces an empty <string>.
    default:
        w.writeTextElement(u"string"_s, value.toString());
    }
}

} // namespace

// When error is non-empty, value is an invalid QVariant.
PropertyListResult readPropertyList(const QByteArray& xml)
{
    return Reader(xml).run();
}

PropertyListResult readPropertyListFile(const QString& path)
{
    QFile file(path);
    // Open failures come back without the "line N:" prefix that parse errors carry.
    if (!file.open(QIODevice::ReadOnly))
        return {QVariant(), file.errorString()};
    return readPropertyList(file.readAll());
}

QByteArray writePropertyList(const QVariant& value)
{
    QByteArray out;
    QXmlStreamWriter w(&out);
    // Indents the output so the file stays readable by hand.
    w.setAutoFormatting(true);
    w.writeStartDocument();
    w.writeStartElement(u"plist"_s);
    w.writeAttribute(u"version"_s, u"1.0"_s);
    writeValue(w, value);
    w.writeEndElement();
    w.writeEndDocument();
    return out;
}

} // namespace quillfold
