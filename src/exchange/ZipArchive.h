#pragma once

#include "base/Error.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace quillfold {

// Errors of the zip facility carry their own domain.
inline constexpr char16_t ZipArchiveErrorDomain[] = u"SSZipArchiveErrorDomain";

enum ZipArchiveErrorCode : int
{
    ZipArchiveErrorFailedOpenZipFile = -1,   // "failed to open zip file"
    ZipArchiveErrorFailedOpenFirstFile = -2, // "failed to open first file in zip file"
    ZipArchiveErrorFailedReadFile = -3,      // an entry is corrupt, truncated or needs another password
    ZipArchiveErrorTooLarge = -4,            // the entries expand beyond UnzipLimits::maxTotalSize
    ZipArchiveErrorTooManyEntries = -5,      // the archive holds more than UnzipLimits::maxEntries entries
    ZipArchiveErrorFailedWriteFile = -6,     // an unpacked file could not be written completely
};

// What the central directory says about the whole archive.
struct ZipGlobalInfo
{
    std::uint64_t numberOfEntries = 0;
    std::uint64_t commentSize = 0;
};

// What the central directory says about one entry. `name` is the stored name read as
// UTF-8, before any cleaning.
struct ZipEntryInfo
{
    QString name;
    std::uint32_t dosDate = 0;
    std::uint32_t compressionMethod = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    std::uint32_t externalAttributes = 0;
    std::uint32_t flags = 0;
};

// Bounds on one unpacking run, so that a hostile archive ends in an error instead of
// filling the disk. Sizes count the bytes actually written.
struct UnzipLimits
{
    std::uint64_t maxTotalSize = std::uint64_t(4) << 30;
    std::uint64_t maxEntries = 100000;
};

// Observer of an unpacking run. Every callback is optional: the defaults do nothing.
// Callbacks come on the unpacking thread.
class ZipArchiveDelegate
{
public:
    virtual ~ZipArchiveDelegate() = default;

    // Before the first entry.
    virtual void zipArchiveWillUnzipArchiveAtPathZipInfo(const QString& path, const ZipGlobalInfo& zipInfo);
    // At the start with 0, after each entry header with the running sum of compressed
    // sizes, and at the end with the total; the total is the zip file's size in bytes.
    virtual void zipArchiveProgressEventTotal(std::uint64_t loaded, std::uint64_t total);
    // Around each entry; `index` is the entry's position in the archive. The "did" call
    // is left out for entries that were skipped or refused.
    virtual void zipArchiveWillUnzipFileAtIndexTotalFilesArchivePathFileInfo(std::uint64_t index,
                                                                             std::uint64_t totalFiles,
                                                                             const QString& archivePath,
                                                                             const ZipEntryInfo& fileInfo);
    virtual void zipArchiveDidUnzipFileAtIndexTotalFilesArchivePathFileInfo(std::uint64_t index,
                                                                            std::uint64_t totalFiles,
                                                                            const QString& archivePath,
                                                                            const ZipEntryInfo& fileInfo);
    // After a successful run.
    virtual void zipArchiveDidUnzipArchiveAtPathZipInfoUnzippedPath(const QString& path,
                                                                    const ZipGlobalInfo& zipInfo,
                                                                    const QString& unzippedPath);
};

// Packs files into a zip file and unpacks a zip file into a folder.
//
// Unpacking never writes outside the destination folder: entries with absolute names,
// drive letters or ".." segments are refused, symbolic-link entries are never created,
// nothing is written through a link that already exists below the destination, and each
// file is written under a temporary name and renamed when complete. When a run fails,
// the files and folders it created are removed again.
//
// A writer instance lives for one packing job: created with the path, opened, fed,
// closed. The archive is built under a temporary name next to its path and only renamed
// into place by a successful close, so a failure never leaves half an archive.
class ZipArchive
{
public:
    // Creates `path` holding each file under its last path component, in list order.
    // Files that cannot be opened are left out. False when the archive cannot be written.
    static bool createZipFileAtPath(const QString& path, const QStringList& paths);
    // Creates `path` holding every item below `directory` that is not a folder, named by
    // its path relative to `directory`.
    static bool createZipFileAtPath(const QString& path, const QString& directory);

    // Unpacking: overwrite on, no password, no error, no observer.
    static bool unzipFileAtPath(const QString& path, const QString& destination);
    static bool unzipFileAtPath(const QString& path, const QString& destination,
                                ZipArchiveDelegate* delegate);
    static bool unzipFileAtPath(const QString& path, const QString& destination, bool overwrite,
                                const QString& password, Error* error);
    // The full form. A password of non-zero length opens encrypted entries. With
    // overwrite off, existing files are left untouched and their entries skipped.
    static bool unzipFileAtPath(const QString& path, const QString& destination, bool overwrite,
                                const QString& password, Error* error, ZipArchiveDelegate* delegate,
                                const UnzipLimits& limits = {});

    // A 32-bit DOS date-time as a local date (two-second resolution).
    static QDateTime dateWithMSDOSFormat(std::uint32_t dosDate);
    // The DOS date-time that a local date is stored as; dates outside 1980-2107 are
    // clamped to the nearest date the format can hold.
    static std::uint32_t msdosFormatFromDate(const QDateTime& date);

    explicit ZipArchive(const QString& path); // initWithPath:
    ~ZipArchive();                            // discards an archive that was not closed
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    // Starts the archive; true when it could be created.
    bool open();
    // Adds a file under its last path component.
    bool writeFile(const QString& path);
    // Adds a file under `fileName` (its last path component when empty); true when the
    // file could be opened and copied.
    bool writeFileAtPath(const QString& path, const QString& fileName);
    // Adds in-memory data as an entry dated now; true when the archive is open and data is
    // given (a null array is no data, an empty one is an empty entry).
    bool writeData(const QByteArray& data, const QString& filename);
    // Finishes the archive and moves it to its path. False only when the archive could
    // not be completed; a write failure while feeding it makes this false as well.
    bool close();

private:
    bool openEntry(const QString& name, const QDateTime& date, std::uint32_t externalAttributes);

    QString _path;
    QString _tempPath;
    void* _zip = nullptr;
    bool _failed = false;
};

} // namespace quillfold
