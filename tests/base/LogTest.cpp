/*
 * Checks that log captures stack, so an inner capture takes only the lines logged while it lives
 * and the outer one sees the rest, and that makeError builds its message from both texts and logs
 * it once.
 */
#include "base/Error.h"
#include "base/Log.h"

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using namespace quillfold;

namespace {

TEST(Log, CapturesNestAndReleaseInOrder)
{
    LogCapture outer;
    logLine(u"first"_s);
    {
        LogCapture inner;
        // A text with a newline in it is captured as one entry, not two.
        logLine(u"second\nline"_s);
        EXPECT_EQ(inner.lines(), QStringList{u"second\nline"_s});
    }
    logLine(u"third"_s);
    EXPECT_EQ(outer.lines(), (QStringList{u"first"_s, u"third"_s}));
}

TEST(MakeError, CarriesTheTextsAndLogsOnce)
{
    LogCapture log;
    const Error error = makeError({}, u"Could not import bookmarks."_s,
                                  u"\"x.html\" is not a bookmarks file."_s, 0);
    EXPECT_EQ(error.code, 0);
    EXPECT_EQ(error.message(), u"Could not import bookmarks. \"x.html\" is not a bookmarks file."_s);
    ASSERT_EQ(log.lines().size(), 1);
    EXPECT_TRUE(log.lines().first().contains(u"Could not import bookmarks."_s));
}

} // namespace
