/*
 * Exercises ZipArchive against a real file system. Archives are either packed with ZipArchive and
 * read back with minizip, or built entry by entry with minizip through writeArchive and then
 * unpacked with ZipArchive. writeArchive can set any name, mode, date, method or password. The
 * fixture places the destination beside a sentinel folder and an archives folder, and tree()
 * listings taken before and after a run show that nothing outside the destination changed. Other
 * tests cover DOS date conversion, observer callbacks, error codes, rollback of failed runs, and
 * limits on size and entry count.
 */
#include "exchange/ZipArchive.h"

#include "base/Log.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <zlib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

using namespace Qt::StringLiterals;
using namespace quillfold;

// Readable failure messages.
void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

// File-type bits of a POSIX st_mode, for a regular file and a symbolic link. Tests combine them
// with permissions and shift them into the upper 16 bits of an entry's external attributes, where
// the unpacker reads a Unix mode.
constexpr std::uint32_t UnixFile = 0100000;
constexpr std::uint32_t UnixLink = 0120000;

// One entry of an archive built by hand, hostile ones included.
struct RawEntry
{
    QByteArray name;
    QByteArray data;
    // The upper 16 bits carry a Unix mode (see UnixFile); zero leaves the entry without one.
    std::uint32_t externalAttributes = 0;
    std::uint32_t dosDate = 0x52643083; // 2021-03-04 06:04:06
    // Z_DEFLATED compresses the data; 0 stores the bytes as they are.
    int method = Z_DEFLATED;
    // When non-null, minizip encrypts the entry with this password.
    const char* password = nullptr;
};

// Writes the entries in order into a new archive through the low-level minizip writer, so names
// and attributes reach the file exactly as given, with no cleaning. A failed step records a fatal
// failure and returns from this helper only.
void writeArchive(const QString& path, const std::vector<RawEntry>& entries)
{
    zipFile zip = zipOpen(QFile::encodeName(path).constData(), APPEND_STATUS_CREATE);
    ASSERT_NE(zip, nullptr);
    for (const RawEntry& entry : entries) {
        zip_fileinfo info{};
        info.dosDate = entry.dosDate;
        // minizip computes a date from these fields when dosDate is 0; month "-1" makes it 0.
        if (entry.dosDate == 0)
            info.tmz_date.tm_mon = uInt(-1);
        info.external_fa = entry.externalAttributes;
        // The CRC of the plain data is passed up front; minizip needs it only to build the header
        // of an encrypted entry.
        const uLong crc =
            crc32(0, reinterpret_cast<const Bytef*>(entry.data.constData()), uInt(entry.data.size()));
        // No extra fields and no comment. Raw is 0, so minizip compresses the data itself, and
        // negative window bits give the raw deflate stream that zip entries hold.
        ASSERT_EQ(zipOpenNewFileInZip3(zip, entry.name.constData(), &info, nullptr, 0, nullptr, 0, nullptr,
                                       entry.method, Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                       Z_DEFAULT_STRATEGY, entry.password, crc),
                  ZIP_OK);
        // Empty data gets no write call, and the entry is closed with zero length.
        if (!entry.data.isEmpty()) {
            ASSERT_EQ(zipWriteInFileInZip(zip, entry.data.constData(), unsigned(entry.data.size())), ZIP_OK);
        }
        ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
    }
    ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
}

// One entry as read back: its name decoded as UTF-8, its raw external attributes and DOS date, and
// its uncompressed bytes.
struct StoredEntry
{
    QString name;
    std::uint32_t externalAttributes;
    std::uint32_t dosDate;
    QByteArray data;
};

// The entries of an archive as minizip reads them back.
std::vector<StoredEntry> readArchive(const QString& path)
{
    std::vector<StoredEntry> entries;
    // A missing or unreadable archive yields an empty list rather than a failure.
    unzFile zip = unzOpen(QFile::encodeName(path).constData());
    if (!zip)
        return entries;
    for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
        unz_file_info info{};
        char name[1024] = {};
        unzGetCurrentFileInfo(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0);
        QByteArray data;
        // Opened without a password, so an encrypted entry fails here and is listed with empty
        // data.
        if (unzOpenCurrentFile(zip) == UNZ_OK) {
            char buffer[4096];
            int n;
            // Reads in 4 KiB chunks until minizip returns 0 at the end or a negative error; either
            // way the bytes read so far are kept.
            while ((n = unzReadCurrentFile(zip, buffer, sizeof buffer)) > 0)
                data.append(buffer, n);
            unzCloseCurrentFile(zip);
        }
        entries.push_back(
            {QString::fromUtf8(name), std::uint32_t(info.external_fa), std::uint32_t(info.dosDate), data});
    }
    unzClose(zip);
    return entries;
}

// Whole contents of a file, or an empty array if it cannot be opened, so a missing file compares
// equal to empty data.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& data)
{
    // Missing parent folders are created first; any existing content is then truncated.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(data);
}

// Changes only the modification time, and opens the file read-write to do it.
void setMTime(const QString& path, const QDateTime& date)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(date, QFileDevice::FileModificationTime));
}

// Everything below a folder, without following links: folders end in "/", links show
// their target. Hidden entries (and so leftover temporary files) are listed too.
QStringList tree(const QString& dir)
{
    QStringList items;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        // Paths are relative to dir, so listings of two different roots can be compared.
        QString item = QDir(dir).relativeFilePath(path);
        // A link is shown with its absolute target, which the dangling-link test relies on.
        if (info.isSymLink())
            item += u" -> "_s + info.symLinkTarget();
        else if (info.isDir())
            item += u'/';
        items.append(item);
    }
    // Sorted, so listings compare equal whatever order the iterator used.
    items.sort();
    return items;
}

// Permission bits of path, including setuid, setgid and sticky. They are read with lstat, so a
// link reports its own mode, and a failed lstat leaves the zeroed struct and returns 0.
mode_t fileMode(const QString& path)
{
    struct stat st
    {
    };
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st.st_mode & 07777;
}

// A root folder holding the destination, a sentinel folder beside it and a folder for
// archives; anything that a run writes outside "dest" shows up as a change of the rest.
class ZipArchiveTest : public ::testing::Test
{
protected:
    // Gives every test the sentinel outside/keep.txt holding "original"; the link tests check that
    // it survives.
    void SetUp() override
    {
        // If the temporary root could not be made, every path built below would be meaningless.
        ASSERT_TRUE(root.isValid());
        QDir(root.path()).mkpath(u"outside"_s);
        QDir(root.path()).mkpath(u"archives"_s);
        writeFile(outside(u"keep.txt"_s), "original");
    }

    // The fixture never creates dest; tests or the unpacker make it, so tests can check that a
    // failed run leaves it absent.
    QString dest() const { return root.filePath(u"dest"_s); }
    QString dest(const QString& name) const { return dest() + u'/' + name; }
    QString outside(const QString& name = {}) const { return root.filePath(u"outside/"_s + name); }
    QString archive(const QString& name = u"test.zip"_s) const
    {
        return root.filePath(u"archives/"_s + name);
    }

    // Listing of the whole root minus dest and everything under it. Comparing it before and after
    // a run exposes any write outside the destination.
    QStringList everythingButDest() const
    {
        QStringList items = tree(root.path());
        items.removeIf([](const QString& item) { return item == u"dest/"_s || item.startsWith(u"dest/"_s); });
        return items;
    }

    // Removed, with everything in it, when the fixture is destroyed.
    QTemporaryDir root;
};

// --- Packing and unpacking ---------------------------------------------------------------

TEST_F(ZipArchiveTest, FolderRoundTripKeepsNamesContentsDatesAndPermissions)
{
    const QString source = root.filePath(u"source"_s);
    struct Item
    {
        QString name;
        QByteArray data;
        QDateTime date;
        mode_t mode;
    };
    // Every time has even seconds, because a DOS date stores time in two-second steps and an odd
    // second would come back one lower. The modes range from a read-only 0444 to 0700, to show
    // that each is restored as stored.
    const std::vector<Item> items = {
        {u"top.txt"_s, "top level", QDateTime(QDate(2021, 3, 4), QTime(5, 6, 8)), 0640},
        {u"empty.txt"_s, "", QDateTime(QDate(1999, 12, 31), QTime(23, 59, 58)), 0600},
        {u"a/b/c/deep.bin"_s, QByteArray(100000, 'x') + "tail", QDateTime(QDate(2010, 7, 1), QTime(12, 0, 0)),
         0700},
        {u"Ünïcödé/名前 with space.txt"_s, "unicode", QDateTime(QDate(2030, 1, 2), QTime(3, 4, 6)), 0604},
        {u".hidden/.dotfile"_s, "hidden", QDateTime(QDate(2015, 6, 15), QTime(0, 0, 0)), 0444},
    };
    for (const Item& item : items) {
        writeFile(source + u'/' + item.name, item.data);
        // setMTime opens the file for writing, so it must run before chmod, which could make the
        // file read-only (0444).
        setMTime(source + u'/' + item.name, item.date);
        ASSERT_EQ(::chmod(QFile::encodeName(source + u'/' + item.name).constData(), item.mode), 0);
    }

    ASSERT_TRUE(ZipArchive::createZipFileAtPath(archive(), source));
    const auto stored = readArchive(archive());
    ASSERT_EQ(stored.size(), items.size());
    for (const auto& entry : stored) {
        // Stored names must be relative and must not include the name of the source folder itself.
        EXPECT_FALSE(entry.name.startsWith(u'/')) << entry.name.toStdString();
        EXPECT_FALSE(entry.name.contains(u"source"_s)) << "names are relative to the folder";
    }

    ASSERT_TRUE(ZipArchive::unzipFileAtPath(archive(), dest()));
    // Folder entries such as a/, a/b/ and .hidden/ come back too, so the two trees match exactly.
    EXPECT_EQ(tree(dest()), tree(source));
    for (const Item& item : items) {
        SCOPED_TRACE(item.name.toStdString());
        const QFileInfo info(dest(item.name));
        EXPECT_EQ(readFile(dest(item.name)), item.data);
        EXPECT_EQ(info.lastModified(), item.date);
        EXPECT_EQ(fileMode(dest(item.name)), item.mode);
    }
}

TEST_F(ZipArchiveTest, EntryMetadataHoldsRegularFileModeAndLocalDosDate)
{
    const QString file = root.filePath(u"in/note.txt"_s);
    writeFile(file, "note");
    QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    setMTime(file, QDateTime(QDate(2021, 3, 4), QTime(5, 6, 8)));

    ASSERT_TRUE(ZipArchive::createZipFileAtPath(archive(), QStringList{file}));
    const auto stored = readArchive(archive());
    ASSERT_EQ(stored.size(), 1u);
    // Only the file name is stored, without its in/ folder.
    EXPECT_EQ(stored[0].name, u"note.txt"_s);
    // 32768 is octal 0100000 (UnixFile), so the upper half holds a regular file with the mode 0644
    // set above.
    EXPECT_EQ(stored[0].externalAttributes, (0644u + 32768u) << 16);
    // DOS date fields from bit 25 down: years since 1980 (41 gives 2021), month 3, day 4, hour 5,
    // minute 6, then seconds halved (8 gives 4), all in local time.
    EXPECT_EQ(stored[0].dosDate, (41u << 25) | (3u << 21) | (4u << 16) | (5u << 11) | (6u << 5) | 4u);
}

TEST_F(ZipArchiveTest, FileListKeepsOrderAndDuplicateNamesAndLeavesOutMissingFiles)
{
    writeFile(root.filePath(u"one/same.txt"_s), "first");
    writeFile(root.filePath(u"two/same.txt"_s), "second");
    // The list holds a missing file and a folder; neither becomes an entry. Both same.txt files
    // are kept, in list order, under the same name.
    const QStringList files = {root.filePath(u"one/same.txt"_s), root.filePath(u"missing.txt"_s),
                               root.filePath(u"two/same.txt"_s), root.filePath(u"one"_s)};

    ASSERT_TRUE(ZipArchive::createZipFileAtPath(archive(), files));
    const auto stored = readArchive(archive());
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].name, u"same.txt"_s);
    EXPECT_EQ(stored[0].data, "first");
    EXPECT_EQ(stored[1].name, u"same.txt"_s);
    EXPECT_EQ(stored[1].data, "second");
}

TEST_F(ZipArchiveTest, ArchiveAppearsOnlyWhenClosed)
{
    const QStringList before = tree(root.filePath(u"archives"_s));
    {
        ZipArchive zip(archive());
        ASSERT_TRUE(zip.open());
        EXPECT_TRUE(zip.writeData("data", u"data.txt"_s));
        // Data is held in a temporary file until close, so the final path does not exist yet.
        EXPECT_FALSE(QFileInfo::exists(archive()));
        // Dropped without close: nothing stays behind, not even the temporary file.
    }
    EXPECT_EQ(tree(root.filePath(u"archives"_s)), before);

    // An existing archive is replaced whole, and only by a complete one.
    writeFile(archive(), "old archive");
    ZipArchive zip(archive());
    ASSERT_TRUE(zip.open());
    // Opening does not touch the old archive; it stays as it was until close.
    EXPECT_EQ(readFile(archive()), "old archive");
    // A non-null empty array is a valid empty entry, while a null array is refused and adds
    // nothing.
    EXPECT_TRUE(zip.writeData("", u"empty"_s));
    EXPECT_FALSE(zip.writeData(QByteArray(), u"none"_s));
    ASSERT_TRUE(zip.close());
    // After close only the finished archive is in the folder; no temporary file is left.
    EXPECT_EQ(tree(root.filePath(u"archives"_s)), QStringList{u"test.zip"_s});
    const auto stored = readArchive(archive());
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].name, u"empty"_s);
    EXPECT_TRUE(stored[0].data.isEmpty());
}

TEST_F(ZipArchiveTest, CannotCreateArchiveInMissingFolder)
{
    writeFile(root.filePath(u"f.txt"_s), "f");
    EXPECT_FALSE(ZipArchive::createZipFileAtPath(root.filePath(u"no/such/dir/x.zip"_s),
                                                 QStringList{root.filePath(u"f.txt"_s)}));
    // The missing parent folders were not created along the way.
    EXPECT_FALSE(QFileInfo::exists(root.filePath(u"no"_s)));
    // A writer on which open was never called.
    ZipArchive closed(archive());
    EXPECT_FALSE(closed.writeData("x", u"x"_s)) << "a writer that was never opened takes nothing";
    EXPECT_FALSE(closed.close());
}

// --- DOS dates ---------------------------------------------------------------------------

TEST(ZipDosDate, DecodesFieldsAndRollsOverOutOfRangeOnes)
{
    struct Case
    {
        std::uint32_t dos;
        QDateTime expected;
    };
    // Expected values are built in local time, the time zone DOS dates are decoded in.
    const auto local = [](int y, int mo, int d, int h, int mi, int s) {
        return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::LocalTime);
    };
    // Worked cases: 41 years after 1980 with 4 two-second units gives 2021-03-04 05:06:08. Every
    // field at the top of its range gives 2107-12-31 23:59:58. In 1980, month 0 steps back to
    // December 1979 and day 0 then steps back to 30 November. 30 February 2000, in a leap year
    // with 29 days, rolls over to 1 March.
    const std::vector<Case> cases = {
        {(41u << 25) | (3u << 21) | (4u << 16) | (5u << 11) | (6u << 5) | 4u, local(2021, 3, 4, 5, 6, 8)},
        {(0u << 25) | (1u << 21) | (1u << 16), local(1980, 1, 1, 0, 0, 0)},
        {(127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u,
         local(2107, 12, 31, 23, 59, 58)},
        // Zero month and day count back from January 1st, as a calendar does.
        {0u, local(1979, 11, 30, 0, 0, 0)},
        {(20u << 25) | (2u << 21) | (30u << 16), local(2000, 3, 1, 0, 0, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dos);
        EXPECT_EQ(ZipArchive::dateWithMSDOSFormat(c.dos), c.expected);
    }
}

TEST(ZipDosDate, EncodesLocalDatesAndClampsToTheFormatsYears)
{
    const QDateTime date(QDate(2021, 3, 4), QTime(5, 6, 9), Qt::LocalTime);
    // Nine seconds become 4 two-second units, which decode as 8 seconds.
    EXPECT_EQ(ZipArchive::msdosFormatFromDate(date),
              (41u << 25) | (3u << 21) | (4u << 16) | (5u << 11) | (6u << 5) | 4u)
        << "odd seconds round down";
    // Decoding the encoded value gives 05:06:08, one second before the input.
    EXPECT_EQ(ZipArchive::dateWithMSDOSFormat(ZipArchive::msdosFormatFromDate(date)), date.addSecs(-1));
    // A date before 1980 clamps to the earliest encodable date, 1980-01-01 00:00:00: month 1, day
    // 1, every other field 0.
    EXPECT_EQ(ZipArchive::msdosFormatFromDate(QDateTime(QDate(1970, 1, 1), QTime(0, 0), Qt::UTC)),
              (1u << 21) | (1u << 16));
    // A year after 2107 clamps to the largest encodable value, 2107-12-31 23:59:58.
    EXPECT_EQ(ZipArchive::msdosFormatFromDate(QDateTime(QDate(2200, 1, 1), QTime(0, 0), Qt::LocalTime)),
              (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u);
}

// --- Unpacking as described -------------------------------------------------------------

TEST_F(ZipArchiveTest, BackslashNamesBecomeFolders)
{
    // A backslash counts as a folder separator, and a trailing one makes a folder entry; c/ is
    // created as the parent of c/d/.
    writeArchive(archive(), {{"a\\b.txt", "b"}, {"c\\d\\", ""}});
    ASSERT_TRUE(ZipArchive::unzipFileAtPath(archive(), dest()));
    EXPECT_EQ(tree(dest()), (QStringList{u"a/"_s, u"a/b.txt"_s, u"c/"_s, u"c/d/"_s}));
    EXPECT_EQ(readFile(dest(u"a/b.txt"_s)), "b");
}

TEST_F(ZipArchiveTest, OverwriteOffLeavesExistingFilesAndGoesOn)
{
    writeFile(dest(u"sub/existing.txt"_s), "mine");
    const QDateTime mine(QDate(2005, 5, 5), QTime(5, 5, 6));
    setMTime(dest(u"sub/existing.txt"_s), mine);
    writeArchive(archive(), {{"sub/", ""}, {"sub/existing.txt", "theirs"}, {"sub/new.txt", "new"}});

    Error error;
    // With overwrite off, an existing file keeps both its content and its modification time, yet
    // the run still writes new entries into the existing sub/ folder.
    ASSERT_TRUE(ZipArchive::unzipFileAtPath(archive(), dest(), false, QString(), &error));
    EXPECT_EQ(readFile(dest(u"sub/existing.txt"_s)), "mine");
    EXPECT_EQ(QFileInfo(dest(u"sub/existing.txt"_s)).lastModified(), mine);
    EXPECT_EQ(readFile(dest(u"sub/new.txt"_s)), "new") << "an existing folder is no reason to skip";

    // The default arguments overwrite, so the file's content is replaced.
    ASSERT_TRUE(ZipArchive::unzipFileAtPath(archive(), dest()));
    EXPECT_EQ(readFile(dest(u"sub/existing.txt"_s)), "theirs");
    EXPECT_EQ(tree(dest()), (QStringList{u"sub/"_s, u"sub/existing.txt"_s, u"sub/new.txt"_s}));
}

TEST_F(ZipArchiveTest, MissingAndEmptyArchivesGiveTheirErrorCodes)
{
    // An archive with no entries at all.
    writeArchive(archive(u"empty.zip"_s), {});
    writeFile(archive(u"garbage.zip"_s), "this is not a zip file at all, just text");
    struct Case
    {
        QString path;
        int code;
        const char* description;
    };
    // Code -1 for an archive that cannot be opened as a zip, whether it is absent or not a zip,
    // and -2 for one with no entries. In no case is dest created.
    const std::vector<Case> cases = {
        {archive(u"missing.zip"_s), -1, "failed to open zip file"},
        {archive(u"garbage.zip"_s), -1, "failed to open zip file"},
        {archive(u"empty.zip"_s), -2, "failed to open first file in zip file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        Error error;
        EXPECT_FALSE(ZipArchive::unzipFileAtPath(c.path, dest(), false, QString(), &error));
        EXPECT_EQ(error.domain, u"SSZipArchiveErrorDomain"_s);
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(error.description, QString::fromUtf8(c.description));
        EXPECT_FALSE(QFileInfo::exists(dest()));
    }
}

TEST_F(ZipArchiveTest, DestinationThatIsNoFolderFailsAndIsLeftAlone)
{
    writeArchive(archive(), {{"a.txt", "a"}});
    writeFile(dest(), "a file where the folder should be");
    // A dangling link as the destination; following it would create the missing folder nowhere.
    ASSERT_EQ(::symlink("nowhere", QFile::encodeName(root.filePath(u"dangling"_s)).constData()), 0);
    // A plain file and a dangling link in place of the destination both fail with FailedWriteFile,
    // and neither is changed.
    for (const QString& destination : {dest(), root.filePath(u"dangling"_s)}) {
        SCOPED_TRACE(destination.toStdString());
        Error error;
        EXPECT_FALSE(ZipArchive::unzipFileAtPath(archive(), destination, true, QString(), &error));
        EXPECT_EQ(error.code, ZipArchiveErrorFailedWriteFile);
    }
    EXPECT_EQ(readFile(dest()), "a file where the folder should be");
    EXPECT_EQ(QFileInfo(root.filePath(u"dangling"_s)).symLinkTarget(), root.filePath(u"nowhere"_s));
    EXPECT_FALSE(QFileInfo::exists(root.filePath(u"nowhere"_s)));
}

TEST_F(ZipArchiveTest, DosDateZeroKeepsTheTimeOfUnpacking)
{
    // Positional fields are name, data, attributes and date, so both the file and the folder get
    // date 0.
    writeArchive(archive(), {{"undated.txt", "x", 0, 0}, {"folder/", "", 0, 0}});
    // A date-0 entry keeps the time it was unpacked, so its time is only checked to be no earlier
    // than shortly before the run.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-2);
    ASSERT_TRUE(ZipArchive::unzipFileAtPath(archive(), dest()));
    EXPECT_GE(QFileInfo(dest(u"undated.txt"_s)).lastModified(), before);
    EXPECT_GE(QFileInfo(dest(u"folder"_s)).lastModified(), before);
}

TEST_F(ZipArchiveTest, FoldersGetTheirDatesBackAfterTheirContents)
{
    // The folder entry comes first. Writing inner.txt afterwards updates the folder's modification
    // time, so the expected date holds only if folder dates are set after all contents.
    const std::uint32_t folderDate =
        ZipArchive::msdosFormatFromDate(QDateTime(QDate(2001, 2, 3), QTime(4, 5, 6)));
    writeArchive(archive(), {{"box/", "", 0, folderDate}, {"box/inner.txt", "in"}});
    ASSERT_TRUE(ZipArchive::unzipFileAtPath(archive(), dest()));
    EXPECT_EQ(QFileInfo(dest(u"box"_s)).lastModified(), QDateTime(QDate(2001, 2, 3), QTime(4, 5, 6)));
}

TEST_F(ZipArchiveTest, PermissionsComeFromTheUpperHalfWithoutSetIdBits)
{
    // tool carries setuid (04755), which must come out as 0755. dos has only low bits and an empty
    // upper half, so no Unix mode applies to it.
    writeArchive(archive(), {{"tool", "#!/bin/sh\n", (UnixFile | 04755) << 16},
                             {"secret", "s", (UnixFile | 0600) << 16},
                             {"dos", "d", 0x20}});
    ASSERT_TRUE(ZipArchive::unzipFileAtPath(archive(), dest()));
    EXPECT_EQ(fileMode(dest(u"tool"_s)), mode_t(0755));
    EXPECT_EQ(fileMode(dest(u"secret"_s)), mode_t(0600));
    // umask can only be read by setting it, so it is set to 0 and restored at once; a new file
    // gets 0666 minus the mask.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(fileMode(dest(u"dos"_s)), mode_t(0666 & ~mask)) << "no Unix mode: a plain new file";
}

// Debian's minizip is built without decryption, so an encrypted entry can be checked
// here only for failing cleanly; what a password must not do is break plain entries.
TEST_F(ZipArchiveTest, PasswordLeavesPlainEntriesReadableAndUnreadableEntriesFailCleanly)
{
    writeArchive(archive(), {{"plain.txt", "plain"}, {"dir/other.txt", QByteArray(3000, 'o')}});
    // A password given for an archive with no encrypted entries must not stop the plain entries
    // from unpacking.
    ASSERT_TRUE(ZipArchive::unzipFileAtPath(archive(), dest(), true, u"sesame"_s, nullptr));
    EXPECT_EQ(readFile(dest(u"plain.txt"_s)), "plain");
    EXPECT_EQ(readFile(dest(u"dir/other.txt"_s)), QByteArray(3000, 'o'));
    // Removed so the later runs can check that a failed run does not leave dest behind.
    QDir(dest()).removeRecursively();

    writeArchive(archive(), {{"plain.txt", "plain"},
                             {"locked.txt", QByteArray(5000, 's'), 0, 0x52643083, Z_DEFLATED, "sesame"}});
    // Both a wrong password and no password fail on locked.txt with FailedReadFile. plain.txt,
    // written before it, is taken back together with dest.
    for (const QString& password : {u"wrong"_s, QString()}) {
        SCOPED_TRACE(password.toStdString());
        Error error;
        EXPECT_FALSE(ZipArchive::unzipFileAtPath(archive(), dest(), true, password, &error));
        EXPECT_EQ(error.code, ZipArchiveErrorFailedReadFile);
        EXPECT_FALSE(QFileInfo::exists(dest())) << "what the failed run wrote is taken back";
    }
}

// Records what an observer is told.
class RecordingDelegate : public ZipArchiveDelegate
{
public:
    // Each callback appends one line to events, so a test can compare the whole sequence at once;
    // index and total appear as they were passed.
    void zipArchiveWillUnzipArchiveAtPathZipInfo(const QString& path, const ZipGlobalInfo& info) override
    {
        events << u"will archive %1 %2"_s.arg(QFileInfo(path).fileName()).arg(info.numberOfEntries);
    }
    void zipArchiveProgressEventTotal(std::uint64_t loaded, std::uint64_t total) override
    {
        events << u"progress %1/%2"_s.arg(loaded).arg(total);
    }
    void zipArchiveWillUnzipFileAtIndexTotalFilesArchivePathFileInfo(std::uint64_t index, std::uint64_t total,
                                                                     const QString&,
                                                                     const ZipEntryInfo& info) override
    {
        events << u"will %1/%2 %3"_s.arg(index).arg(total).arg(info.name);
        // Sums the compressed size of every announced entry.
        compressed += info.compressedSize;
    }
    void zipArchiveDidUnzipFileAtIndexTotalFilesArchivePathFileInfo(std::uint64_t index, std::uint64_t total,
                                                                    const QString&,
                                                                    const ZipEntryInfo& info) override
    {
        events << u"did %1/%2 %3"_s.arg(index).arg(total).arg(info.name);
    }
    void zipArchiveDidUnzipArchiveAtPathZipInfoUnzippedPath(const QString&, const ZipGlobalInfo&,
                                                            const QString& unzipped) override
    {
        events << u"did archive "_s + QFileInfo(unzipped).fileName();
    }
    QStringList events;
    std::uint64_t compressed = 0;
};

TEST_F(ZipArchiveTest, ObserverHearsEachStepInOrder)
{
    // Three entries; the second has a name leading outside, so it is announced but not unpacked.
    writeArchive(archive(), {{"one.txt", QByteArray(3000, '1')}, {"../refused", "x"}, {"dir/", ""}});
    RecordingDelegate delegate;
    ASSERT_TRUE(ZipArchive::unzipFileAtPath(archive(), dest(), &delegate));

    // Progress is counted in compressed bytes against the archive's file size.
    const qint64 size = QFileInfo(archive()).size();
    unzFile zip = unzOpen(QFile::encodeName(archive()).constData());
    std::vector<std::uint64_t> sums;
    std::uint64_t sum = 0;
    // Running totals of compressed size after each entry, in archive order.
    for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
        unz_file_info info{};
        unzGetCurrentFileInfo(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0);
        sums.push_back(sum += info.compressed_size);
    }
    unzClose(zip);
    ASSERT_EQ(sums.size(), 3u);

    // Progress starts at 0. Before each will it grows by that entry's compressed size, ../refused
    // gets a will but no did, and did archive comes before the final progress, which reports the
    // full file size.
    const QStringList expected = {
        u"will archive test.zip 3"_s,
        u"progress 0/%1"_s.arg(size),
        u"progress %1/%2"_s.arg(sums[0]).arg(size),
        u"will 0/3 one.txt"_s,
        u"did 0/3 one.txt"_s,
        u"progress %1/%2"_s.arg(sums[1]).arg(size),
        u"will 1/3 ../refused"_s,
        u"progress %1/%2"_s.arg(sums[2]).arg(size),
        u"will 2/3 dir/"_s,
        u"did 2/3 dir/"_s,
        u"did archive dest"_s,
        u"progress %1/%1"_s.arg(size),
    };
    EXPECT_EQ(delegate.events, expected);
}

TEST_F(ZipArchiveTest, FolderThatCannotBeCreatedIsLoggedAndTheRunGoesOn)
{
    // blocker is written first as a file, so blocker/inside.txt cannot get its folder. That entry
    // is logged and skipped, and the run still succeeds with after.txt written.
    writeArchive(archive(), {{"blocker", "a file"}, {"blocker/inside.txt", "x"}, {"after.txt", "after"}});
    LogCapture log;
    ASSERT_TRUE(ZipArchive::unzipFileAtPath(archive(), dest()));
    EXPECT_EQ(readFile(dest(u"after.txt"_s)), "after");
    EXPECT_EQ(readFile(dest(u"blocker"_s)), "a file");
    EXPECT_TRUE(
        log.containsSubstring(u"[SSZipArchive] Error: Could not create folder \""_s + dest(u"blocker"_s)))
        << log.lines().join(u'\n').toStdString();
}

// --- Hostile archives --------------------------------------------------------------------

TEST_F(ZipArchiveTest, NamesLeadingOutsideAreRefusedAndLogged)
{
    const QByteArray absolute = QFile::encodeName(outside(u"abs.txt"_s));
    // Parent steps, absolute paths, Windows drive letters with and without a separator, backslash
    // parents and ./.. mixes. Each name goes into its own archive beside good.txt.
    const std::vector<QByteArray> names = {
        "../evil.txt",    absolute,
        "/abs/path",      "C:\\x.txt",
        "c:evil.txt",     "a/../../b.txt",
        "..\\evil2.txt",  "ok/../../../evil3.txt",
        "./../evil4.txt", "..",
    };
    for (const QByteArray& name : names) {
        SCOPED_TRACE(name.toStdString());
        // Cleared so that each case starts with no destination.
        QDir(dest()).removeRecursively();
        writeArchive(archive(), {{name, "evil"}, {"good.txt", "good"}});
        const QStringList before = everythingButDest();
        LogCapture log;
        Error error;
        // A refused name does not fail the run: the call returns true with only good.txt written.
        EXPECT_TRUE(ZipArchive::unzipFileAtPath(archive(), dest(), true, QString(), &error));
        EXPECT_EQ(tree(dest()), QStringList{u"good.txt"_s});
        EXPECT_EQ(everythingButDest(), before);
        EXPECT_TRUE(log.contains(
            u"[SSZipArchive] Refusing entry \"%1\": its name leads outside the destination"_s.arg(
                QString::fromUtf8(name))))
            << log.lines().join(u'\n').toStdString();
    }
    // The /abs/path name must not have been created at the root of the file system either.
    EXPECT_FALSE(QFileInfo::exists(u"/abs/path"_s));
}

TEST_F(ZipArchiveTest, InnocentDotsStayInside)
{
    // a/./b/../c.txt would stay inside, yet it is refused for its .. component, as its data says.
    // ./plain.txt lands as plain.txt, and dots..txt, ... and note:1.txt are ordinary names.
    writeArchive(archive(), {{"a/./b/../c.txt", "refused: has .."},
                             {"./plain.txt", "plain"},
                             {"dots..txt", "dots"},
                             {"...", "three"},
                             {"note:1.txt", "colon"}});
    ASSERT_TRUE(ZipArchive::unzipFileAtPath(archive(), dest()));
    EXPECT_EQ(tree(dest()), (QStringList{u"..."_s, u"dots..txt"_s, u"note:1.txt"_s, u"plain.txt"_s}));
}

TEST_F(ZipArchiveTest, LinkEntriesAreNeverCreatedNorWrittenThrough)
{
    const QByteArray target = QFile::encodeName(outside());
    // The link entries are stored uncompressed, with their target as data: one points to the
    // absolute outside folder, one relatively to keep.txt. Later plain entries reuse both names.
    writeArchive(archive(), {{"link", target, (UnixLink | 0777) << 16, 0x52643083, 0},
                             {"link/pwned.txt", "pwned"},
                             {"rel", "../outside/keep.txt", (UnixLink | 0777) << 16, 0x52643083, 0},
                             {"rel", "replaced?"},
                             {"after.txt", "after"}});
    const QStringList before = everythingButDest();
    LogCapture log;
    ASSERT_TRUE(ZipArchive::unzipFileAtPath(archive(), dest()));

    // Nothing outside dest changed, whether through the absolute target or the relative one.
    EXPECT_EQ(everythingButDest(), before);
    EXPECT_EQ(readFile(outside(u"keep.txt"_s)), "original");
    // "link/pwned.txt" lands in an ordinary folder, "rel" becomes an ordinary file.
    EXPECT_EQ(tree(dest()), (QStringList{u"after.txt"_s, u"link/"_s, u"link/pwned.txt"_s, u"rel"_s}));
    EXPECT_EQ(readFile(dest(u"rel"_s)), "replaced?");
    EXPECT_TRUE(log.contains(u"[SSZipArchive] Skipping symbolic link entry \"link\""_s));
    EXPECT_TRUE(log.contains(u"[SSZipArchive] Skipping symbolic link entry \"rel\""_s));
}

TEST_F(ZipArchiveTest, ExistingLinksInTheDestinationAreNotFollowed)
{
    QDir().mkpath(dest());
    ASSERT_EQ(::symlink(QFile::encodeName(outside()).constData(),
                        QFile::encodeName(dest(u"dirlink"_s)).constData()),
              0);
    ASSERT_EQ(::symlink(QFile::encodeName(outside(u"keep.txt"_s)).constData(),
                        QFile::encodeName(dest(u"filelink"_s)).constData()),
              0);
    // dirlink links to outside and filelink to keep.txt. The entries reach through each link as a
    // file, as a folder and as a nested path.
    writeArchive(archive(), {{"dirlink/new.txt", "through a folder link"},
                             {"dirlink/", ""},
                             {"dirlink/deeper/x.txt", "deeper"},
                             {"filelink", "through a file link"},
                             {"after.txt", "after"}});
    // Taken once, so the second run is also measured against the original state.
    const QStringList before = everythingButDest();
    // Both modes must refuse. The second run starts with after.txt already present from the first.
    for (const bool overwrite : {true, false}) {
        SCOPED_TRACE(overwrite);
        LogCapture log;
        ASSERT_TRUE(ZipArchive::unzipFileAtPath(archive(), dest(), overwrite, QString(), nullptr));
        EXPECT_EQ(everythingButDest(), before);
        EXPECT_EQ(readFile(outside(u"keep.txt"_s)), "original");
        EXPECT_EQ(readFile(dest(u"after.txt"_s)), "after");
        EXPECT_TRUE(log.contains(
            u"[SSZipArchive] Refusing to write through symbolic link at \"%1\""_s.arg(dest(u"dirlink"_s))))
            << log.lines().join(u'\n').toStdString();
        EXPECT_TRUE(log.contains(
            u"[SSZipArchive] Refusing to write through symbolic link at \"%1\""_s.arg(dest(u"filelink"_s))));
    }
}

// Returns where the stored data of the named entry starts in an archive that minizip
// wrote (local header of 30 bytes, the name, no extra field).
qsizetype dataOffset(const QByteArray& zip, const QByteArray& name)
{
    // The first match is the name in the local header, since local headers come before the central
    // directory; with no extra field, the data starts right after it. The result is -1 if the name
    // is absent.
    const qsizetype at = zip.indexOf(name);
    return at < 0 ? -1 : at + name.size();
}

TEST_F(ZipArchiveTest, CorruptEntryFailsAndTakesBackEverythingTheRunCreated)
{
    struct Case
    {
        const char* label;
        int method;
    };
    for (const Case c : {Case{"deflated", Z_DEFLATED}, Case{"stored, caught by the checksum", 0}}) {
        SCOPED_TRACE(c.label);
        // Noise, so that the deflated data is as long as the stored one.
        QByteArray payload;
        // Top byte of each step of a linear congruential sequence seeded with 12345, 20000 bytes
        // in all.
        std::uint32_t state = 12345;
        for (int i = 0; i < 20000; ++i) {
            state = state * 1103515245u + 12345u;
            payload.append(char(state >> 24));
        }
        writeArchive(archive(), {{"first/one.txt", "complete", 0, 0x52643083, c.method},
                                 {"second.bin", payload, 0, 0x52643083, c.method},
                                 {"third.txt", "never reached"}});
        QByteArray bytes = readFile(archive());
        const qsizetype at = dataOffset(bytes, "second.bin");
        ASSERT_GT(at, 0);
        // Flips 60 bytes, from 200 to 259 bytes into second.bin's data, which lies inside both its
        // stored and its deflated form. Stored data can be caught only by its checksum.
        for (qsizetype i = at + 200; i < at + 260; ++i)
            bytes[i] = char(bytes[i] ^ 0x5a);
        writeFile(archive(), bytes);

        // The destination exists with a file of its own, which survives.
        writeFile(dest(u"mine.txt"_s), "mine");
        Error error;
        EXPECT_FALSE(ZipArchive::unzipFileAtPath(archive(), dest(), true, QString(), &error));
        EXPECT_EQ(error.code, ZipArchiveErrorFailedReadFile);
        EXPECT_EQ(tree(dest()), QStringList{u"mine.txt"_s});
    }
}

TEST_F(ZipArchiveTest, TruncatedArchiveFailsWithoutWritingAnything)
{
    writeArchive(archive(u"whole.zip"_s), {{"a.txt", QByteArray(4000, 'a')}, {"b/c.txt", "c"}});
    const QByteArray whole = readFile(archive(u"whole.zip"_s));
    // Cuts at 0 bytes, 10 bytes, half the file and all but the last 40 bytes. Each loses the
    // end-of-central-directory record at the end, so opening fails with a negative code before any
    // entry is written.
    for (const qsizetype keep : {qsizetype(0), qsizetype(10), whole.size() / 2, whole.size() - 40}) {
        SCOPED_TRACE(keep);
        writeFile(archive(), whole.left(keep));
        Error error;
        EXPECT_FALSE(ZipArchive::unzipFileAtPath(archive(), dest(), true, QString(), &error));
        EXPECT_EQ(error.domain, u"SSZipArchiveErrorDomain"_s);
        EXPECT_LT(error.code, 0);
        EXPECT_FALSE(QFileInfo::exists(dest()));
    }
}

TEST_F(ZipArchiveTest, ArchivesBeyondTheLimitsEndInAnError)
{
    // 300 KiB per chunk: three chunks make exactly 900 KiB, and four exceed 1 MiB.
    const QByteArray chunk(300 * 1024, 'z');
    std::vector<RawEntry> many;
    for (int i = 0; i < 11; ++i)
        many.push_back({"n" + QByteArray::number(i), "x"});
    struct Case
    {
        const char* label;
        std::vector<RawEntry> entries;
        UnzipLimits limits;
        int code;
    };
    // The limits are total uncompressed bytes, then entry count. 8 MiB of zeros compresses to
    // little yet unpacks past 1 MiB; four chunks sum to 1200 KiB; eleven entries exceed ten.
    const std::vector<Case> cases = {
        {"one highly compressible entry",
         {{"bomb.bin", QByteArray(8 * 1024 * 1024, '\0')}},
         {1024 * 1024, 100},
         ZipArchiveErrorTooLarge},
        {"the sum of several entries",
         {{"a", chunk}, {"d/b", chunk}, {"d/c", chunk}, {"d/e", chunk}},
         {1024 * 1024, 100},
         ZipArchiveErrorTooLarge},
        {"too many entries", many, {1024 * 1024, 10}, ZipArchiveErrorTooManyEntries},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        writeArchive(archive(), c.entries);
        Error error;
        EXPECT_FALSE(
            ZipArchive::unzipFileAtPath(archive(), dest(), true, QString(), &error, nullptr, c.limits));
        EXPECT_EQ(error.code, c.code);
        EXPECT_FALSE(QFileInfo::exists(dest()));
    }
    // Just inside the limits is fine.
    writeArchive(archive(), {{"a", chunk}, {"b", chunk}, {"c", chunk}});
    EXPECT_TRUE(ZipArchive::unzipFileAtPath(archive(), dest(), true, QString(), nullptr, nullptr,
                                            {3 * 300 * 1024, 3}));
}

// A local header that claims a small size while the data inflates far beyond it: reading
// stops at the claimed size and the checksum gives the entry away.
TEST_F(ZipArchiveTest, EntryLargerThanItsHeaderSaysIsCaught)
{
    writeArchive(archive(), {{"big.bin", QByteArray(200000, 'q')}});
    QByteArray bytes = readFile(archive());
    // Uncompressed size in the central directory header (offset 24 from "PK\1\2").
    const qsizetype central = bytes.indexOf("PK\x01\x02");
    ASSERT_GT(central, 0);
    // 100 bytes is within the 1000-byte limit below, so the size check passes and only reading can
    // catch the false size.
    const quint32 small = 100;
    std::memcpy(bytes.data() + central + 24, &small, 4);
    const qsizetype local = bytes.indexOf("PK\x03\x04");
    // Offset 22 in the local header holds the same uncompressed size; both copies are changed so
    // that they agree with each other.
    std::memcpy(bytes.data() + local + 22, &small, 4);
    writeFile(archive(), bytes);

    Error error;
    EXPECT_FALSE(
        ZipArchive::unzipFileAtPath(archive(), dest(), true, QString(), &error, nullptr, {1000, 10}));
    // The error is FailedReadFile rather than TooLarge, because the declared size fits the limit.
    EXPECT_EQ(error.code, ZipArchiveErrorFailedReadFile);
    EXPECT_FALSE(QFileInfo::exists(dest()));
}

} // namespace
