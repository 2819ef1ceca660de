/*
 * Unpacks zip archives into a folder and packs files into new archives, both through minizip. An
 * unpacking run opens the archive and creates any missing destination folders. It then walks the
 * entries in order, refuses names that lead outside the destination and skips link entries, and
 * writes each file under a temporary name that is then renamed into place. It records the files
 * and folders it created so that a failing entry can remove them again, and restores modification
 * dates at the end. Packing needs open(), then writeFile, writeFileAtPath or writeData, then
 * close(), which flushes the temporary file beside the target and renames it over the target; any
 * failed entry makes close() drop the whole archive.
 */
#include "ZipArchive.h"

#include "base/Log.h"
#include "base/Text.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <minizip/unzip.h>
#include <minizip/zip.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

using namespace Qt::StringLiterals;

namespace quillfold {

// The delegate's default callbacks do nothing, so a delegate overrides only the events it wants;
// the unpacker calls them only when a delegate was given.
void ZipArchiveDelegate::zipArchiveWillUnzipArchiveAtPathZipInfo(const QString&, const ZipGlobalInfo&) {}
void ZipArchiveDelegate::zipArchiveProgressEventTotal(std::uint64_t, std::uint64_t) {}
void ZipArchiveDelegate::zipArchiveWillUnzipFileAtIndexTotalFilesArchivePathFileInfo(std::uint64_t,
                                                                                     std::uint64_t,
                                                                                     const QString&,
                                                                                     const ZipEntryInfo&)
{
}
void ZipArchiveDelegate::zipArchiveDidUnzipFileAtIndexTotalFilesArchivePathFileInfo(std::uint64_t,
                                                                                    std::uint64_t,
                                                                                    const QString&,
                                                                                    const ZipEntryInfo&)
{
}
void ZipArchiveDelegate::zipArchiveDidUnzipArchiveAtPathZipInfoUnzippedPath(const QString&,
                                                                            const ZipGlobalInfo&,
                                                                            const QString&)
{
}

namespace {

// Buffer size for copying a source file into an archive entry; writeData also cuts its bytes into
// pieces of this size, so 40000 bytes go in as 16384, 16384 and 7232.
constexpr qsizetype WriteChunk = 16384;
// Buffer size for reading one decompressed entry out of an archive; the size limit is checked
// after every such read.
constexpr qsizetype ReadChunk = 4096;

// Closes a descriptor when it goes out of scope.
class Fd
{
public:
    // Owns at most one descriptor, with -1 meaning none. Declaring the move members removes the
    // copy members, so an Fd can only be moved and a descriptor is never closed twice.
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept
    {
        // Self-move would close the descriptor and then take back -1, so it is ignored.
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    // Hands the descriptor out without closing it; the caller closes it then, as close() on a
    // finished output file does to see its error.
    int release() { return std::exchange(m_fd, -1); }
    void reset()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

QString errnoText(int err)
{
    // Turns an errno value into the system's message, decoded with the local 8-bit encoding.
    return QString::fromLocal8Bit(std::strerror(err));
}

// Builds the error handed back through the caller's Error pointer: the zip archive domain, the
// code, and a description that comes from the code alone, never from the logged detail.
Error zipError(int code, const QString& description)
{
    Error error;
    error.domain = QString::fromUtf16(ZipArchiveErrorDomain);
    error.code = code;
    error.description = description;
    return error;
}

// An unknown code gives an empty description.
QString errorDescription(int code)
{
    switch (code) {
    case ZipArchiveErrorFailedOpenZipFile:
        return u"failed to open zip file"_s;
    case ZipArchiveErrorFailedOpenFirstFile:
        return u"failed to open first file in zip file"_s;
    case ZipArchiveErrorFailedReadFile:
        return u"failed to read file in zip file"_s;
    case ZipArchiveErrorTooLarge:
        return u"zip file expands beyond the allowed size"_s;
    case ZipArchiveErrorTooManyEntries:
        return u"zip file has too many entries"_s;
    case ZipArchiveErrorFailedWriteFile:
        return u"failed to write file"_s;
    }
    return {};
}

// A local date cut into the fields a DOS date-time holds, clamped to its years.
struct DosFields
{
    int year, month, day, hour, minute, second;
};

// Converted to local time first, because a DOS date-time carries no time zone. Years before 1980
// clamp to its first instant. Years after 2107 clamp to its last even second, since the year is
// stored as seven bits above 1980 and seconds are stored in two-second units.
DosFields dosFields(const QDateTime& date)
{
    const QDateTime local = date.toLocalTime();
    const QDate d = local.date();
    const QTime t = local.time();
    if (d.year() < 1980)
        return {1980, 1, 1, 0, 0, 0};
    if (d.year() > 2107)
        return {2107, 12, 31, 23, 59, 58};
    return {d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second()};
}

// zipInfo:setDate: -- minizip packs these fields into the entry's DOS date itself.
void zipInfoSetDate(zip_fileinfo* zipInfo, const QDateTime& date)
{
    // tm_mon counts from 0, so March (3) is stored as 2; tm_year is the full year, not years since
    // 1900.
    const DosFields f = dosFields(date);
    zipInfo->tmz_date.tm_sec = uInt(f.second);
    zipInfo->tmz_date.tm_min = uInt(f.minute);
    zipInfo->tmz_date.tm_hour = uInt(f.hour);
    zipInfo->tmz_date.tm_mday = uInt(f.day);
    zipInfo->tmz_date.tm_mon = uInt(f.month - 1);
    zipInfo->tmz_date.tm_year = uInt(f.year);
}

QDateTime dateFromStat(const struct stat& st)
{
    // Nanoseconds are cut to whole milliseconds; 1.9999 seconds past a minute becomes 1999 ms.
    return QDateTime::fromMSecsSinceEpoch(qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000);
}

timespec timespecFromDosDate(std::uint32_t dosDate)
{
    // A DOS date has two-second resolution and no sub-second part, so the nanoseconds stay zero.
    const qint64 secs = ZipArchive::dateWithMSDOSFormat(dosDate).toSecsSinceEpoch();
    timespec ts{};
    ts.tv_sec = time_t(secs);
    return ts;
}

// Sets only the modification time of what a descriptor or a path names.
bool setModificationDate(int fd, std::uint32_t dosDate)
{
    // The first slot is the access time, and UTIME_OMIT leaves it as it is; only the second slot,
    // the modification time, is set.
    const timespec times[2] = {{0, UTIME_OMIT}, timespecFromDosDate(dosDate)};
    return ::futimens(fd, times) == 0;
}

bool setModificationDate(const QString& path, std::uint32_t dosDate)
{
    const timespec times[2] = {{0, UTIME_OMIT}, timespecFromDosDate(dosDate)};
    // AT_SYMLINK_NOFOLLOW makes a link at the path get the date itself instead of its target.
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

bool writeAll(int fd, const char* data, qsizetype size)
{
    // write may take fewer bytes than asked, so the loop moves on by what was written; EINTR
    // retries the same chunk, and any other error gives false with errno left for the caller.
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

// A fresh file name for something that is renamed into place once complete.
QByteArray temporaryName()
{
    // A random 64-bit number in hexadecimal between a fixed prefix and suffix. The leading dot
    // hides it from ordinary listings until the rename.
    return ".qfzip-" + QByteArray::number(QRandomGenerator::global()->generate64(), 16) + ".tmp";
}

// Creates an empty file under a fresh temporary name inside the folder `dirFd`.
Fd createTemporaryFile(int dirFd, QByteArray* name)
{
    // O_EXCL makes a name that already exists fail with EEXIST so another name is tried, up to 100
    // times. Any other error returns the invalid Fd at once, with errno still set for the caller's
    // message. O_NOFOLLOW refuses a link placed at the name.
    for (int attempt = 0; attempt < 100; ++attempt) {
        *name = temporaryName();
        Fd fd(::openat(dirFd, name->constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (fd.valid() || errno != EEXIST)
            return fd;
    }
    return Fd();
}

// The entry name split into folder names, or nothing when the name could lead anywhere
// but below the destination: absolute names, drive letters, ".." segments and NUL bytes
// (which would cut the name short when handed to the system).
std::optional<QStringList> safeSegments(const QString& name)
{
    // Backslashes have already been turned into slashes by the caller, so "\\etc" arrives here as
    // "/etc" and is refused.
    if (name.startsWith(u'/') || name.contains(QChar(0)))
        return std::nullopt;
    // A name like "C:x" is refused; only an ASCII letter before the colon counts, so a non-ASCII
    // first character is let through as an ordinary name.
    if (name.size() >= 2 && name.at(1) == u':' && name.at(0).isLetter() && name.at(0).unicode() < 128)
        return std::nullopt;
    QStringList segments;
    // Empty segments and "." are dropped, so "a/./b//c" gives a, b, c, while "a/../b" is refused
    // as a whole even though it would stay inside.
    for (const QString& segment : name.split(u'/', Qt::SkipEmptyParts)) {
        if (segment == u"."_s)
            continue;
        if (segment == u".."_s)
            return std::nullopt;
        segments.append(segment);
    }
    return segments;
}

// minizip cannot open an archive that is nothing but its end record (it never looks for
// the record at offset 0); such an archive is valid and merely has no first entry.
bool isEmptyArchive(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // The smallest end record is 22 bytes, starting with its signature. Bytes 8 to 11 hold the
    // entry counts on this disk and in total, so zeros there mean an archive without entries.
    const QByteArray head = file.read(22);
    return head.size() == 22 && head.startsWith("PK\x05\x06") && head.mid(8, 4) == QByteArray(4, '\0');
}

// A written file or folder and the DOS date to give it once the run has succeeded.
struct Remembered
{
    QString path;
    std::uint32_t dosDate;
};

// One unpacking run: the open archive, the destination folder as a descriptor, and what
// the run created so that a failure can take it back.
class Unpacker
{
public:
    Unpacker(const QString& path, const QString& destination, bool overwrite, const QString& password,
             Error* error, ZipArchiveDelegate* delegate, const UnzipLimits& limits)
        : m_path(path), m_overwrite(overwrite), m_password(password.toUtf8()), m_error(error),
          m_delegate(delegate), m_limits(limits)
    {
        // Made absolute and cleaned once, so that every path built from it, and every entry in the
        // created lists, is absolute.
        m_destination = QDir::cleanPath(QFileInfo(destination).absoluteFilePath());
    }

    bool run();

private:
    // Done and Skipped both let the run go on; only Failed stops it and removes what the run
    // created.
    enum class EntryResult
    {
        Done,
        Skipped,
        Failed
    };

    // Logs the detail when there is one, fills the caller's error when one was given, and always
    // answers false so callers can return its result.
    bool fail(int code, const QString& detail)
    {
        if (!detail.isEmpty())
            logLine(format(u"[SSZipArchive] Error: %@"_s, detail));
        if (m_error)
            *m_error = zipError(code, errorDescription(code));
        return false;
    }

    bool prepareDestination();
    bool unpackEntries(void* zip, const ZipGlobalInfo& globalInfo);
    // Opens (creating where missing) each folder of `segments` below the destination
    // without following links. Invalid when a folder cannot be had; the reason is logged.
    Fd openFolders(const QStringList& segments, std::uint32_t dosDate);
    EntryResult failEntry(int code, const QString& detail)
    {
        fail(code, detail);
        return EntryResult::Failed;
    }
    EntryResult unpackFile(void* zip, const ZipEntryInfo& info, const QStringList& segments);
    void removeCreated();
    void restoreDates();

    QString m_path;
    QString m_destination;
    bool m_overwrite;
    QByteArray m_password;
    Error* m_error;
    ZipArchiveDelegate* m_delegate;
    UnzipLimits m_limits;

    Fd m_destinationFd;
    // Decompressed bytes written over the whole run, compared against maxTotalSize.
    std::uint64_t m_written = 0;
    // Folders made by this run in the order they were made, so reverse order removes children
    // before their parents.
    std::vector<QString> m_createdFolders;
    // Only files that did not exist before; a file that was overwritten is not removed when the
    // run fails.
    std::vector<QString> m_createdFiles;
    std::vector<Remembered> m_remembered;
};

bool Unpacker::run()
{
    // An archive that minizip cannot open but that is a valid empty archive is reported as having
    // no first file, the same error as for other archives without entries.
    unzFile zip = unzOpen(QFile::encodeName(m_path).constData());
    if (!zip)
        return fail(isEmptyArchive(m_path) ? ZipArchiveErrorFailedOpenFirstFile
                                           : ZipArchiveErrorFailedOpenZipFile,
                    {});

    unz_global_info global{};
    // When the global info cannot be read, the entry count and comment size are reported as zero;
    // the entry limit is still enforced entry by entry in the loop.
    if (unzGetGlobalInfo(zip, &global) != UNZ_OK)
        global = {};
    const ZipGlobalInfo globalInfo{global.number_entry, global.size_comment};

    if (unzGoToFirstFile(zip) != UNZ_OK) {
        unzClose(zip);
        return fail(ZipArchiveErrorFailedOpenFirstFile, {});
    }
    // A declared count over the limit is refused before anything is created on disk.
    if (globalInfo.numberOfEntries > m_limits.maxEntries) {
        unzClose(zip);
        return fail(ZipArchiveErrorTooManyEntries,
                    format(u"\"%@\" holds %llu entries, more than %llu"_s, m_path,
                           qulonglong(globalInfo.numberOfEntries), qulonglong(m_limits.maxEntries)));
    }
    if (!prepareDestination()) {
        unzClose(zip);
        removeCreated();
        return false;
    }

    // Entries are read before the archive is closed; on failure the created files and folders are
    // removed, on success dates are set last so that writing files does not change them again.
    const bool success = unpackEntries(zip, globalInfo);
    unzClose(zip);

    if (success)
        restoreDates();
    else
        removeCreated();

    // The final progress event reports the archive's size as both done and total, and is sent
    // whether or not the run succeeded; the finished event only on success.
    const std::uint64_t total = std::uint64_t(std::max<qint64>(0, QFileInfo(m_path).size()));
    if (m_delegate) {
        if (success)
            m_delegate->zipArchiveDidUnzipArchiveAtPathZipInfoUnzippedPath(m_path, globalInfo, m_destination);
        m_delegate->zipArchiveProgressEventTotal(total, total);
    }
    return success;
}

bool Unpacker::prepareDestination()
{
    // The destination's own path may pass through links (the caller chose it); below it,
    // nothing is followed.
    QStringList missing;
    QString probe = m_destination;
    // Walks up from the destination to its nearest existing ancestor. For a destination /a/b/c
    // with only /a present, missing becomes /a/b then /a/c's parent order, that is /a/b, /a/b/c,
    // created top down.
    while (!QFileInfo::exists(probe) && probe != u"/"_s) {
        missing.prepend(probe);
        probe = QFileInfo(probe).path();
    }
    for (const QString& folder : std::as_const(missing)) {
        // EEXIST means the folder appeared meanwhile and is used without being recorded, so a
        // failed run never removes it.
        if (::mkdir(QFile::encodeName(folder).constData(), 0777) == 0)
            m_createdFolders.push_back(folder);
        else if (errno != EEXIST)
            return fail(ZipArchiveErrorFailedWriteFile,
                        format(u"Could not create folder \"%@\": %@"_s, folder, errnoText(errno)));
    }
    // Kept open for the whole run; every entry is reached relative to this descriptor, not by
    // path.
    m_destinationFd =
        Fd(::open(QFile::encodeName(m_destination).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!m_destinationFd.valid())
        return fail(ZipArchiveErrorFailedWriteFile,
                    format(u"Could not open folder \"%@\": %@"_s, m_destination, errnoText(errno)));
    return true;
}

bool Unpacker::unpackEntries(void* zipHandle, const ZipGlobalInfo& globalInfo)
{
    unzFile zip = static_cast<unzFile>(zipHandle);
    const std::uint64_t total = std::uint64_t(std::max<qint64>(0, QFileInfo(m_path).size()));
    std::uint64_t position = 0;

    if (m_delegate) {
        m_delegate->zipArchiveWillUnzipArchiveAtPathZipInfo(m_path, globalInfo);
        m_delegate->zipArchiveProgressEventTotal(0, total);
    }

    // The limit is counted again here because the declared count may be missing or smaller than
    // the real number of entries.
    for (std::uint64_t index = 0;; ++index) {
        if (index >= m_limits.maxEntries)
            return fail(ZipArchiveErrorTooManyEntries, format(u"\"%@\" holds more than %llu entries"_s,
                                                              m_path, qulonglong(m_limits.maxEntries)));

        unz_file_info fileInfo{};
        // The first call only learns the name's length; the second reads the name into a buffer
        // one byte longer, which then drops the terminating byte.
        if (unzGetCurrentFileInfo(zip, &fileInfo, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
            return fail(ZipArchiveErrorFailedReadFile,
                        format(u"Could not read entry %llu of \"%@\""_s, qulonglong(index), m_path));
        QByteArray rawName(qsizetype(fileInfo.size_filename) + 1, '\0');
        if (unzGetCurrentFileInfo(zip, &fileInfo, rawName.data(), uLong(rawName.size()), nullptr, 0, nullptr,
                                  0) != UNZ_OK)
            return fail(ZipArchiveErrorFailedReadFile,
                        format(u"Could not read entry %llu of \"%@\""_s, qulonglong(index), m_path));
        rawName.truncate(qsizetype(fileInfo.size_filename));

        ZipEntryInfo info;
        info.name = QString::fromUtf8(rawName);
        info.dosDate = std::uint32_t(fileInfo.dosDate);
        info.compressionMethod = std::uint32_t(fileInfo.compression_method);
        info.compressedSize = fileInfo.compressed_size;
        info.uncompressedSize = fileInfo.uncompressed_size;
        info.externalAttributes = std::uint32_t(fileInfo.external_fa);
        info.flags = std::uint32_t(fileInfo.flag);

        // Progress is the sum of compressed sizes so far against the archive's file size, an
        // estimate that ignores headers.
        position += info.compressedSize;
        if (m_delegate) {
            m_delegate->zipArchiveProgressEventTotal(position, total);
            m_delegate->zipArchiveWillUnzipFileAtIndexTotalFilesArchivePathFileInfo(
                index, globalInfo.numberOfEntries, m_path, info);
        }

        // Taken from the raw name before backslashes are replaced, so "docs\\" and "docs/" both
        // name folders.
        const bool isFolder = rawName.endsWith('/') || rawName.endsWith('\\');
        QString name = info.name;
        name.replace(u'\\', u'/');
        const std::optional<QStringList> segments = safeSegments(name);
        // Links are never created: one could point anywhere, and a later entry written
        // through it would land outside the destination.
        const bool isLink = S_ISLNK(mode_t(info.externalAttributes >> 16));

        EntryResult result = EntryResult::Skipped;
        // A name like "." gives no segments and is refused unless it is a folder; "./" as a folder
        // just opens the destination itself.
        if (!segments || (segments->isEmpty() && !isFolder)) {
            logLine(format(u"[SSZipArchive] Refusing entry \"%@\": its name leads outside the destination"_s,
                           info.name));
        } else if (isLink) {
            logLine(format(u"[SSZipArchive] Skipping symbolic link entry \"%@\""_s, info.name));
        } else if (isFolder) {
            // A folder entry that cannot be opened or created is skipped, with the reason logged,
            // and does not stop the run.
            Fd folder = openFolders(*segments, info.dosDate);
            if (folder.valid()) {
                // Remembered so that restoreDates sets this folder's date after its contents are
                // in place.
                m_remembered.push_back({m_destination + u'/' + segments->join(u'/'), info.dosDate});
                result = EntryResult::Done;
            }
        } else {
            result = unpackFile(zip, info, *segments);
        }

        if (result == EntryResult::Failed)
            return false;
        if (result == EntryResult::Done && m_delegate)
            m_delegate->zipArchiveDidUnzipFileAtIndexTotalFilesArchivePathFileInfo(
                index, globalInfo.numberOfEntries, m_path, info);

        // The end of the list is the only way out of the loop that counts as success.
        const int next = unzGoToNextFile(zip);
        if (next == UNZ_END_OF_LIST_OF_FILE)
            return true;
        if (next != UNZ_OK)
            return fail(ZipArchiveErrorFailedReadFile,
                        format(u"Could not go to entry %llu of \"%@\""_s, qulonglong(index + 1), m_path));
    }
}

Fd Unpacker::openFolders(const QStringList& segments, std::uint32_t dosDate)
{
    // Duplicated so that moving into the next folder, or the caller closing the result, never
    // closes the destination descriptor itself.
    Fd current(::dup(m_destinationFd.get()));
    QString path = m_destination;
    for (const QString& segment : segments) {
        const QByteArray encoded = QFile::encodeName(segment);
        path += u'/' + segment;
        // O_NOFOLLOW makes a link in place of any folder fail to open, so nothing below the
        // destination is reached through a link.
        Fd next(
            ::openat(current.get(), encoded.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid() && errno == ENOENT) {
            // A folder made here is recorded for removal and gets the entry's date at once; EEXIST
            // means it appeared between the two calls and is opened instead.
            if (::mkdirat(current.get(), encoded.constData(), 0777) == 0) {
                m_createdFolders.push_back(path);
                next = Fd(::openat(current.get(), encoded.constData(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (next.valid() && dosDate != 0)
                    setModificationDate(next.get(), dosDate);
            } else if (errno == EEXIST) {
                next = Fd(::openat(current.get(), encoded.constData(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            }
        }
        if (!next.valid()) {
            const int err = errno;
            struct stat st
            {
            };
            // Asked again without following links only to log the right reason: a link in the way,
            // or another error saved before the call could change errno.
            if (::fstatat(current.get(), encoded.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode))
                logLine(format(u"[SSZipArchive] Refusing to write through symbolic link at \"%@\""_s, path));
            else
                logLine(format(u"[SSZipArchive] Error: %@"_s,
                               format(u"Could not create folder \"%@\": %@"_s, path, errnoText(err))));
            return Fd();
        }
        current = std::move(next);
    }
    return current;
}

Unpacker::EntryResult Unpacker::unpackFile(void* zipHandle, const ZipEntryInfo& info,
                                           const QStringList& segments)
{
    unzFile zip = static_cast<unzFile>(zipHandle);
    const QString fullPath = m_destination + u'/' + segments.join(u'/');
    // The segments are never empty here because empty non-folder names are refused earlier; all
    // but the last name the folders, which are created as needed with the entry's date.
    Fd folder = openFolders(segments.mid(0, segments.size() - 1), info.dosDate);
    if (!folder.valid())
        return EntryResult::Skipped;

    const QByteArray leaf = QFile::encodeName(segments.last());
    struct stat existing
    {
    };
    // Looked up without following, so a link at the file's own place is seen as a link. Existing
    // links and folders are skipped with a log line, and an existing file is left alone unless
    // overwriting was asked for.
    const bool exists = ::fstatat(folder.get(), leaf.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists) {
        if (S_ISLNK(existing.st_mode)) {
            logLine(format(u"[SSZipArchive] Refusing to write through symbolic link at \"%@\""_s, fullPath));
            return EntryResult::Skipped;
        }
        if (S_ISDIR(existing.st_mode)) {
            logLine(format(u"[SSZipArchive] Error: %@"_s,
                           format(u"A folder is in the way of \"%@\""_s, fullPath)));
            return EntryResult::Skipped;
        }
        if (!m_overwrite)
            return EntryResult::Skipped;
    }

    // What is left of the total allowance: with maxTotalSize 100 and 120 written so far, min keeps
    // this at 0 instead of wrapping around. The declared size is checked first, the real count
    // while reading, because the declared size may be wrong.
    const std::uint64_t remaining = m_limits.maxTotalSize - std::min(m_written, m_limits.maxTotalSize);
    if (info.uncompressedSize > remaining)
        return failEntry(ZipArchiveErrorTooLarge, format(u"\"%@\" expands beyond %llu bytes"_s, m_path,
                                                         qulonglong(m_limits.maxTotalSize)));

    // minizip decrypts whatever it is given a password for, so the password only goes
    // with entries that are marked encrypted (bit 0 of the flags).
    const bool encrypted = (info.flags & 1) != 0;
    const int opened = m_password.isEmpty() || !encrypted
                           ? unzOpenCurrentFile(zip)
                           : unzOpenCurrentFilePassword(zip, m_password.constData());
    if (opened != UNZ_OK)
        return failEntry(ZipArchiveErrorFailedReadFile,
                         format(u"Could not open \"%@\" in \"%@\""_s, info.name, m_path));

    // Written under a temporary name in the target folder so that a partly written file never has
    // the entry's name, and the final rename stays within one folder.
    QByteArray tempName;
    Fd out = createTemporaryFile(folder.get(), &tempName);
    if (!out.valid()) {
        const int err = errno;
        unzCloseCurrentFile(zip);
        return failEntry(ZipArchiveErrorFailedWriteFile,
                         format(u"Could not create a file for \"%@\": %@"_s, fullPath, errnoText(err)));
    }
    // Closes and deletes the temporary file before reporting, so a failed entry leaves nothing
    // behind in its folder.
    auto discard = [&](int code, const QString& detail) {
        out.reset();
        ::unlinkat(folder.get(), tempName.constData(), 0);
        return failEntry(code, detail);
    };

    char buffer[ReadChunk];
    for (;;) {
        const int n = unzReadCurrentFile(zip, buffer, unsigned(sizeof buffer));
        // A read of 0 means the entry is complete; a negative value is a read or decryption error.
        if (n == 0)
            break;
        if (n < 0) {
            unzCloseCurrentFile(zip);
            return discard(ZipArchiveErrorFailedReadFile,
                           format(u"Could not read \"%@\" from \"%@\""_s, info.name, m_path));
        }
        m_written += std::uint64_t(n);
        if (m_written > m_limits.maxTotalSize) {
            unzCloseCurrentFile(zip);
            return discard(ZipArchiveErrorTooLarge, format(u"\"%@\" expands beyond %llu bytes"_s, m_path,
                                                           qulonglong(m_limits.maxTotalSize)));
        }
        if (!writeAll(out.get(), buffer, n)) {
            const int err = errno;
            unzCloseCurrentFile(zip);
            return discard(ZipArchiveErrorFailedWriteFile,
                           format(u"Could not write \"%@\": %@"_s, fullPath, errnoText(err)));
        }
    }
    // The checksum is only compared when the entry is closed.
    if (unzCloseCurrentFile(zip) != UNZ_OK)
        return discard(ZipArchiveErrorFailedReadFile,
                       format(u"Could not read \"%@\" from \"%@\""_s, info.name, m_path));

    // The date and permissions are set on the open descriptor before the rename, so they belong to
    // the new file whichever name it ends up with.
    if (info.dosDate != 0 && !setModificationDate(out.get(), info.dosDate))
        logLine(u"[SSZipArchive] Failed to set attributes - whilst setting modification date"_s);
    // Only the permission bits: set-user-ID and set-group-ID are not taken from an archive.
    if (info.externalAttributes > 65535 &&
        ::fchmod(out.get(), mode_t(info.externalAttributes >> 16) & 0777) != 0)
        logLine(u"[SSZipArchive] Failed to set attributes - whilst setting permissions"_s);

    // Closing is checked because a write error can first show up at close.
    if (::close(out.release()) != 0)
        return discard(ZipArchiveErrorFailedWriteFile,
                       format(u"Could not write \"%@\": %@"_s, fullPath, errnoText(errno)));
    // A rename that fails skips this entry and keeps the run going; the temporary file is removed
    // and any existing file keeps its old contents.
    if (::renameat(folder.get(), tempName.constData(), folder.get(), leaf.constData()) != 0) {
        const int err = errno;
        ::unlinkat(folder.get(), tempName.constData(), 0);
        logLine(format(u"[SSZipArchive] Error: %@"_s,
                       format(u"Could not write \"%@\": %@"_s, fullPath, errnoText(err))));
        return EntryResult::Skipped;
    }
    if (!exists)
        m_createdFiles.push_back(fullPath);
    m_remembered.push_back({fullPath, info.dosDate});
    return EntryResult::Done;
}

void Unpacker::removeCreated()
{
    // Files first, newest first, then folders newest first; rmdir fails on a folder that still
    // holds anything, so folders with other contents stay.
    for (auto it = m_createdFiles.rbegin(); it != m_createdFiles.rend(); ++it)
        ::unlink(QFile::encodeName(*it).constData());
    for (auto it = m_createdFolders.rbegin(); it != m_createdFolders.rend(); ++it)
        ::rmdir(QFile::encodeName(*it).constData());
}

void Unpacker::restoreDates()
{
    // Folders get their dates back after their contents were written.
    for (const Remembered& item : m_remembered) {
        // Entries with a zero date are left with the time they were written.
        if (item.dosDate == 0 || setModificationDate(item.path, item.dosDate))
            continue;
        const int err = errno;
        logLine(format(u"[SSZipArchive] Set attributes failed for directory: %@."_s, item.path));
        if (m_error)
            logLine(format(u"[SSZipArchive] Error setting directory file modification date attribute: %@"_s,
                           errnoText(err)));
    }
}

} // namespace

// --- Unpacking ---------------------------------------------------------------------------

bool ZipArchive::unzipFileAtPath(const QString& path, const QString& destination)
{
    // Overwrites existing files, with no password, no error output and no delegate.
    return unzipFileAtPath(path, destination, true, QString(), nullptr, nullptr);
}

bool ZipArchive::unzipFileAtPath(const QString& path, const QString& destination,
                                 ZipArchiveDelegate* delegate)
{
    return unzipFileAtPath(path, destination, true, QString(), nullptr, delegate);
}

bool ZipArchive::unzipFileAtPath(const QString& path, const QString& destination, bool overwrite,
                                 const QString& password, Error* error)
{
    return unzipFileAtPath(path, destination, overwrite, password, error, nullptr);
}

bool ZipArchive::unzipFileAtPath(const QString& path, const QString& destination, bool overwrite,
                                 const QString& password, Error* error, ZipArchiveDelegate* delegate,
                                 const UnzipLimits& limits)
{
    // Each call gets its own Unpacker, so nothing is shared between runs.
    Unpacker unpacker(path, destination, overwrite, password, error, delegate, limits);
    return unpacker.run();
}

// --- DOS dates ---------------------------------------------------------------------------

QDateTime ZipArchive::dateWithMSDOSFormat(std::uint32_t dosDate)
{
    // The upper 16 bits hold the date: seven bits of years after 1980, four of month, five of day.
    // The lower 16 hold five bits of hour, six of minute and five of seconds divided by two.
    const int year = int(dosDate >> 25) + 1980;
    const int month = int((dosDate >> 21) & 15);
    const int day = int((dosDate >> 16) & 31);
    const int hour = int((dosDate >> 11) & 31);
    const int minute = int((dosDate >> 5) & 63);
    const int second = int(dosDate & 31) * 2;
    // Fields out of range (month 0, hour 31 ...) roll over into the next larger unit, as a
    // calendar does with such components.
    const QDate date = QDate(year, 1, 1).addMonths(month - 1).addDays(day - 1);
    const int seconds = hour * 3600 + minute * 60 + second;
    return QDateTime(date.addDays(seconds / 86400), QTime(0, 0).addSecs(seconds % 86400), Qt::LocalTime);
}

std::uint32_t ZipArchive::msdosFormatFromDate(const QDateTime& date)
{
    const DosFields f = dosFields(date);
    // An odd second is rounded down: 10:30:21 on 15 March 2020 stores year 40, month 3, day 15,
    // hour 10, minute 30 and seconds field 10, which reads back as 10:30:20.
    return std::uint32_t(f.year - 1980) << 25 | std::uint32_t(f.month) << 21 | std::uint32_t(f.day) << 16 |
           std::uint32_t(f.hour) << 11 | std::uint32_t(f.minute) << 5 | std::uint32_t(f.second / 2);
}

// --- Packing -----------------------------------------------------------------------------

bool ZipArchive::createZipFileAtPath(const QString& path, const QStringList& paths)
{
    // Each path goes in under its own last path component. A path that cannot be opened or is not
    // a regular file is left out without failing the archive; close() decides the result.
    ZipArchive zip(path);
    if (!zip.open())
        return false;
    for (const QString& file : paths)
        zip.writeFile(file);
    return zip.close();
}

bool ZipArchive::createZipFileAtPath(const QString& path, const QString& directory)
{
    // Listed before the archive exists, so its temporary file is never picked up; sorted
    // so the same folder always gives the same archive.
    const QDir root(directory);
    QStringList relative;
    // Only files are listed, hidden ones included; folders appear only through the paths of the
    // files inside them.
    QDirIterator it(directory, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        relative.append(root.relativeFilePath(it.next()));
    relative.sort();

    ZipArchive zip(path);
    if (!zip.open())
        return false;
    for (const QString& name : std::as_const(relative))
        zip.writeFileAtPath(root.filePath(name), name);
    return zip.close();
}

ZipArchive::ZipArchive(const QString& path) : _path(path) {}

ZipArchive::~ZipArchive()
{
    // An archive that was opened but never closed is given up: its temporary file is deleted and
    // nothing at the target path changes.
    if (_zip) {
        zipClose(static_cast<zipFile>(_zip), nullptr);
        ::unlink(QFile::encodeName(_tempPath).constData());
    }
}

bool ZipArchive::open()
{
    // Opening twice is refused while an archive is being written.
    if (_zip)
        return false;
    const QFileInfo target(_path);
    const QString folder = target.absolutePath();
    // The temporary file sits in the target's folder, so the final rename replaces the target
    // within one file system. O_EXCL reserves a fresh name; the descriptor is closed again at once
    // and minizip reopens the file by name.
    for (int attempt = 0; attempt < 100 && _tempPath.isEmpty(); ++attempt) {
        const QString candidate = folder + u'/' + QFile::decodeName(temporaryName());
        Fd fd(
            ::open(QFile::encodeName(candidate).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (fd.valid())
            _tempPath = candidate;
        else if (errno != EEXIST)
            return false;
    }
    if (_tempPath.isEmpty())
        return false;
    _zip = zipOpen(QFile::encodeName(_tempPath).constData(), APPEND_STATUS_CREATE);
    if (!_zip) {
        ::unlink(QFile::encodeName(_tempPath).constData());
        _tempPath.clear();
        return false;
    }
    // Cleared only after the archive is really open, so an earlier failure cannot spoil a new
    // archive.
    _failed = false;
    return true;
}

bool ZipArchive::writeFile(const QString& path)
{
    return writeFileAtPath(path, QString());
}

bool ZipArchive::openEntry(const QString& name, const QDateTime& date, std::uint32_t externalAttributes)
{
    zip_fileinfo zipInfo{};
    // Without a valid date the DOS date fields stay zero.
    if (date.isValid())
        zipInfoSetDate(&zipInfo, date);
    zipInfo.external_fa = externalAttributes;
    // Every entry is deflated at the default level, with no extra fields and no comment; the name
    // is stored as UTF-8.
    const int rc = zipOpenNewFileInZip(static_cast<zipFile>(_zip), name.toUtf8().constData(), &zipInfo,
                                       nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION);
    if (rc != ZIP_OK)
        _failed = true;
    return rc == ZIP_OK;
}

bool ZipArchive::writeFileAtPath(const QString& path, const QString& fileName)
{
    if (!_zip)
        return false;
    // Non-blocking so that a named pipe cannot stall the open; only regular files are
    // taken, for which the flag changes nothing.
    Fd in(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!in.valid())
        return false;
    struct stat st
    {
    };
    // Anything but a regular file is refused here, before an entry is opened, so the archive
    // itself is not marked failed.
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;

    const QString name = fileName.isEmpty() ? QFileInfo(path).fileName() : fileName;
    // The permission bits and 32768, the regular-file type bit, go into the upper 16 bits, the
    // Unix mode field: a 0644 file stores 0100644 shifted left by 16.
    const std::uint32_t permissions = std::uint32_t(st.st_mode & 07777);
    if (!openEntry(name, dateFromStat(st), (permissions + 32768) << 16))
        return false;

    zipFile zip = static_cast<zipFile>(_zip);
    char buffer[WriteChunk];
    bool ok = true;
    for (;;) {
        // EINTR retries the read; 0 ends the copy successfully; any other error ends it and marks
        // the archive failed.
        const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        if (zipWriteInFileInZip(zip, buffer, unsigned(n)) != ZIP_OK) {
            ok = false;
            break;
        }
    }
    // The entry is closed even after a failed write, so that minizip is ready for the next entry.
    if (zipCloseFileInZip(zip) != ZIP_OK)
        ok = false;
    // A partly copied file would be an entry with the wrong contents: the whole archive
    // is given up instead.
    if (!ok)
        _failed = true;
    return ok;
}

bool ZipArchive::writeData(const QByteArray& data, const QString& filename)
{
    // A null array is refused, while an empty but non-null one gives an empty entry, dated now and
    // with no attributes.
    if (!_zip || data.isNull())
        return false;
    if (!openEntry(filename, QDateTime::currentDateTime(), 0))
        return false;
    zipFile zip = static_cast<zipFile>(_zip);
    bool ok = true;
    for (qsizetype offset = 0; ok && offset < data.size(); offset += WriteChunk) {
        const qsizetype length = std::min(WriteChunk, data.size() - offset);
        ok = zipWriteInFileInZip(zip, data.constData() + offset, unsigned(length)) == ZIP_OK;
    }
    if (zipCloseFileInZip(zip) != ZIP_OK)
        ok = false;
    if (!ok)
        _failed = true;
    return ok;
}

bool ZipArchive::close()
{
    if (!_zip)
        return false;
    // The handle and temporary path are cleared whatever happens, so the archive can be opened
    // again afterwards.
    const int rc = zipClose(static_cast<zipFile>(_zip), nullptr);
    _zip = nullptr;
    const QByteArray temp = QFile::encodeName(_tempPath);
    _tempPath.clear();
    bool ok = rc == ZIP_OK && !_failed;
    if (ok) {
        // On disk before it takes the place of an older archive.
        Fd fd(::open(temp.constData(), O_RDONLY | O_CLOEXEC));
        // fsync is done through a new descriptor, since minizip's own file is already closed.
        ok = fd.valid() && ::fsync(fd.get()) == 0;
    }
    if (ok)
        ok = ::rename(temp.constData(), QFile::encodeName(_path).constData()) == 0;
    // On any failure the temporary file is deleted and an older archive at the path stays as it
    // was.
    if (!ok)
        ::unlink(temp.constData());
    return ok;
}

} // namespace quillfold
