#include "Campaign.h"

#include "model/Entities.h"
#include "model/ObjectContext.h"
#include "model/Queries.h"

#include <QProcess>
#include <QStandardPaths>

using namespace Qt::StringLiterals;
using namespace quillfold;
using namespace quillfold::test;

namespace {

// Another program holds a write transaction on the store for as long as it likes (the
// sqlite3 shell here): a save waits a bounded time, then says so; nothing in memory is
// lost, and the save goes through once the other program lets go.
TEST_F(DurabilityTest, ASaveGivesUpOnAStoreAnotherProgramHoldsAndKeepsItsChanges)
{
    const QString shellProgram = QStandardPaths::findExecutable(u"sqlite3"_s);
    if (shellProgram.isEmpty())
        GTEST_SKIP() << "no sqlite3 shell";
    const QString dir = freshDataDir();
    writeCollection(5);
    const QString store = storeIn(dir);

    QProcess shell;
    shell.start(shellProgram, {store});
    ASSERT_TRUE(shell.waitForStarted());
    shell.write("BEGIN IMMEDIATE;\nSELECT 'holding';\n");
    QByteArray said;
    while (!said.contains("holding") && shell.waitForReadyRead(10000))
        said += shell.readAllStandardOutput();
    ASSERT_TRUE(said.contains("holding")) << said.constData();

    ObjectContext context;
    ASSERT_TRUE(context.open(store).ok());
    auto* b = context.insert<Bookmark>();
    b->setTitle(u"Kept"_s);
    b->setUrl(QUrl(u"https://example.net/kept"_s));
    b->setBox(Queries(context).fetchInbox());
    b->setTagStrings({u"waiting"_s});

    const Status blocked = context.save();
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error().description, u"Another program is using the store."_s);
    EXPECT_TRUE(context.hasChanges());
    EXPECT_EQ(b->title(), u"Kept"_s);

    shell.write("ROLLBACK;\n.quit\n");
    ASSERT_TRUE(shell.waitForFinished(10000));
    const Status saved = context.save();
    EXPECT_TRUE(saved.ok()) << qPrintable(saved ? QString() : saved.error().debugDescription());
    EXPECT_EQ(storeProblems(store), QStringList());
    EXPECT_TRUE(storeDump(store).contains(u"|Kept|https://example.net/kept|"_s));
    EXPECT_TRUE(storeDump(store).contains(u"|waiting|"_s));
}

} // namespace
