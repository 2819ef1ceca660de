/*
 * Round-trips a map holding every property list value type through writePropertyList and
 * readPropertyList, then feeds the reader malformed text that must give a failed result rather
 * than a value.
 */
#include "base/PropertyList.h"

#include <QDateTime>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using namespace quillfold;

namespace {

TEST(PropertyList, RoundTripsEveryType)
{
    const QVariantMap value{
        {u"bool"_s, true},
        {u"int"_s, qlonglong(-42)},
        {u"real"_s, 2.5},
        {u"string"_s, u"<a & b>"_s},
        {u"date"_s, QDateTime::fromString(u"2026-12-12T10:00:00Z"_s, Qt::ISODate)},
        {u"data"_s, QByteArray("\x00\xff", 2)},
        {u"list"_s, QVariantList{1, u"x"_s, QVariantMap{{u"k"_s, false}}}},
    };
    // Map equality after reading back shows each type survives the text form, including the date,
    // the nested list and map, and bytes with a zero in them.
    const PropertyListResult back = readPropertyList(writePropertyList(value));
    ASSERT_TRUE(back.ok()) << back.error.toStdString();
    EXPECT_EQ(back.value.toMap(), value);
}

TEST(PropertyList, MalformedInputGivesAnError)
{
    const QByteArray cases[] = {
        "",
        "not xml at all",
        "<plist><dict><key>a</key></dict></plist>",
        "<plist><dict><string>x</string></dict></plist>",
        "<plist><integer>12x</integer></plist>",
        "<plist><dict><key>a</key><blob/></dict></plist>",
        "<plist><array><array><array>",
        QByteArray(2000, '<'),
    };
    for (const QByteArray& text : cases) {
        const PropertyListResult result = readPropertyList(text);
        EXPECT_FALSE(result.ok()) << text.left(60).constData();
    }
    // A far deeper nesting than the cases above must also end in an error rather than a result.
    QByteArray deep = "<plist>";
    for (int i = 0; i < 10000; ++i)
        deep += "<array>";
    EXPECT_FALSE(readPropertyList(deep).ok());
}

} // namespace
