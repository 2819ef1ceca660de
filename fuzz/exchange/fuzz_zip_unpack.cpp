// Unpacks arbitrary bytes as a zip file into a fresh folder, once overwriting and once
// keeping what the first run left. Whatever the bytes, nothing may appear outside the
// destination, no link may appear inside it, no temporary file may stay behind, and a
// failed run leaves no destination at all; nothing may crash, hang or trip a sanitizer.

#include "base/Log.h"
#include "exchange/ZipArchive.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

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

// Walks the destination without following anything.
void checkInside(const std::string& dir)
{
    for (const std::string& name : names(dir)) {
        const std::string path = dir + '/' + name;
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0)
            violation("cannot stat " + path);
        if (S_ISLNK(st.st_mode))
            violation("link created at " + path);
        if (name.rfind(".qfzip-", 0) == 0)
            violation("temporary file left at " + path);
        if (S_ISDIR(st.st_mode))
            checkInside(path);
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

void checkAfterRun(const Workspace& w)
{
    for (const std::string& name : names(w.base)) {
        if (name != "run" && name != "input.zip")
            violation("written beside the sentinel: " + name);
    }
    for (const std::string& name : names(w.sentinel)) {
        if (name != "dest")
            violation("written outside the destination: " + name);
    }
    checkInside(w.dest);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Workspace workspace;
    static LogCapture quiet(true);
    quiet.clear();

    {
        QFile file(QString::fromStdString(workspace.zip));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            std::abort();
        file.write(reinterpret_cast<const char*>(data), qint64(size));
    }
    QDir(QString::fromStdString(workspace.sentinel)).removeRecursively();
    if (::mkdir(workspace.sentinel.c_str(), 0700) != 0)
        std::abort();

    const QString zip = QString::fromStdString(workspace.zip);
    const QString dest = QString::fromStdString(workspace.dest);
    const UnzipLimits limits{1 << 20, 512};

    Error error;
    const bool ok = ZipArchive::unzipFileAtPath(zip, dest, true, u"sesame"_s, &error, nullptr, limits);
    checkAfterRun(workspace);
    if (!ok && QFile::exists(dest))
        violation("a failed run left its destination behind");
    if (!ok && (error.domain != u"SSZipArchiveErrorDomain"_s || error.code >= 0))
        violation("a failed run without an error");

    if (ok) {
        // A second run over the first one's output, keeping existing files.
        ZipArchive::unzipFileAtPath(zip, dest, false, QString(), nullptr, nullptr, limits);
        checkAfterRun(workspace);
    }
    return 0;
}
