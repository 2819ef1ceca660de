// Unpacks arbitrary bytes as a zip file into a fresh folder, once overwriting and once
// keeping what the first run left. The first byte picks how the rest is read: even, as
// the zip file itself; odd, as a list of entries that minizip's writer packs first, so
// that well-formed archives with hostile names, modes and contents are reached quickly
// (minizip is not instrumented, so the fuzzer cannot find its way through it alone). Whatever the bytes,
// nothing may appear outside the destination, no link may appear inside it, no temporary file may stay
// behind, and a failed run leaves no destination at all; nothing may crash, hang or trip a sanitizer.

#include "base/Log.h"
#include "exchange/ZipArchive.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QSet>
#include <QString>
#include <QStringList>

#include <minizip/unzip.h>
#include <minizip/zip.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace quillfold;
using namespace Qt::StringLiterals;

namespace {

[[noreturn]] void violation(const std::string& what)
{
    std::fprintf(stderr, "zip unpack violation: %s\n", what.c_str());
    std::abort();
}

std::vector<std::string> names(const std::string& dir)
{
    std::vector<std::string> result;
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return result;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            result.push_back(name);
    }
    ::closedir(d);
    return result;
}

// Every path below the destination that an entry of the archive may account for: each
// entry name with backslashes as "/", empty and "." segments dropped, and its folders.
QSet<QString> expectedPaths(const std::string& zipPath)
{
    QSet<QString> paths;
    unzFile zip = unzOpen(zipPath.c_str());
    if (!zip)
        return paths;
    for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
        unz_file_info info{};
        if (unzGetCurrentFileInfo(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
            break;
        QByteArray raw(qsizetype(info.size_filename) + 1, '\0');
        if (unzGetCurrentFileInfo(zip, &info, raw.data(), uLong(raw.size()), nullptr, 0, nullptr, 0) !=
            UNZ_OK)
            break;
        raw.truncate(qsizetype(info.size_filename));
        QStringList parts = QString::fromUtf8(raw).replace(u'\\', u'/').split(u'/', Qt::SkipEmptyParts);
        parts.removeAll(u"."_s);
        for (qsizetype i = 1; i <= parts.size(); ++i)
            paths.insert(parts.mid(0, i).join(u'/'));
    }
    unzClose(zip);
    return paths;
}

// Walks the destination without following anything. Whatever is there must stand for an
// entry, which also catches leftover temporary files.
void checkInside(const std::string& dir, const QString& relative, const QSet<QString>& expected)
{
    for (const std::string& name : names(dir)) {
        const std::string path = dir + '/' + name;
        const QString item = (relative.isEmpty() ? QString() : relative + u'/') + QString::fromUtf8(name);
        struct stat st
        {
        };
        if (::lstat(path.c_str(), &st) != 0)
            violation("cannot stat " + path);
        if (S_ISLNK(st.st_mode))
            violation("link created at " + path);
        if (!expected.contains(item))
            violation("no entry stands for " + path);
        if (S_ISDIR(st.st_mode))
            checkInside(path, item, expected);
        else if (!S_ISREG(st.st_mode))
            violation("special file at " + path);
    }
}

struct Workspace
{
    Workspace()
    {
        char templ[] = "/tmp/fuzz_zip_unpack.XXXXXX";
        if (!::mkdtemp(templ))
            std::abort();
        base = templ;
        // Where a ".." entry would land; it must stay empty.
        sentinel = base + "/run";
        zip = base + "/input.zip";
        dest = sentinel + "/dest";
    }
    ~Workspace() { QDir(QString::fromStdString(base)).removeRecursively(); }

    std::string base, sentinel, zip, dest;
};

void checkAfterRun(const Workspace& w, const QSet<QString>& expected)
{
    for (const std::string& name : names(w.base)) {
        if (name != "run" && name != "input.zip")
            violation("written beside the sentinel: " + name);
    }
    for (const std::string& name : names(w.sentinel)) {
        if (name != "dest")
            violation("written outside the destination: " + name);
    }
    checkInside(w.dest, QString(), expected);
}

// Entry records: name length, name, flags (bit 0 stored, bit 1 with a Unix mode), mode
// (two bytes), data length, data. A truncated record ends the list.
bool writeEntries(const std::string& path, const uint8_t* data, size_t size)
{
    zipFile zip = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
    if (!zip)
        return false;
    size_t at = 0;
    auto take = [&](size_t n) {
        const uint8_t* p = at + n <= size ? data + at : nullptr;
        at += n;
        return p;
    };
    for (;;) {
        const uint8_t* nameLength = take(1);
        const uint8_t* name = nameLength ? take(*nameLength) : nullptr;
        const uint8_t* header = name ? take(4) : nullptr;
        const uint8_t* content = header ? take(header[3]) : nullptr;
        if (!content)
            break;
        zip_fileinfo info{};
        info.dosDate = 0x52643083;
        if (header[0] & 2)
            info.external_fa = uLong(header[1] | header[2] << 8) << 16;
        const std::string entryName(reinterpret_cast<const char*>(name), *nameLength);
        if (zipOpenNewFileInZip(zip, entryName.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                (header[0] & 1) ? 0 : Z_DEFLATED, Z_DEFAULT_COMPRESSION) != ZIP_OK)
            break;
        zipWriteInFileInZip(zip, content, header[3]);
        zipCloseFileInZip(zip);
    }
    return zipClose(zip, nullptr) == ZIP_OK;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Workspace workspace;
    static LogCapture quiet(true);
    quiet.clear();

    if (size == 0)
        return 0;
    if (data[0] & 1) {
        if (!writeEntries(workspace.zip, data + 1, size - 1))
            return 0;
    } else {
        QFile file(QString::fromStdString(workspace.zip));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            std::abort();
        file.write(reinterpret_cast<const char*>(data + 1), qint64(size - 1));
    }
    QDir(QString::fromStdString(workspace.sentinel)).removeRecursively();
    if (::mkdir(workspace.sentinel.c_str(), 0700) != 0)
        std::abort();

    const QString zip = QString::fromStdString(workspace.zip);
    const QString dest = QString::fromStdString(workspace.dest);
    const UnzipLimits limits{1 << 20, 512};

    Error error;
    const bool ok = ZipArchive::unzipFileAtPath(zip, dest, true, u"sesame"_s, &error, nullptr, limits);
    const QSet<QString> expected = expectedPaths(workspace.zip);
    checkAfterRun(workspace, expected);
    if (!ok && QFile::exists(dest))
        violation("a failed run left its destination behind");
    if (!ok && (error.domain != u"SSZipArchiveErrorDomain"_s || error.code >= 0))
        violation("a failed run without an error");

    if (ok) {
        // A second run over the first one's output, keeping existing files.
        ZipArchive::unzipFileAtPath(zip, dest, false, QString(), nullptr, nullptr, limits);
        checkAfterRun(workspace, expected);
    }
    return 0;
}
