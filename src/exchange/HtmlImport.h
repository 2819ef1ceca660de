#pragma once

#include "base/Error.h"
#include "exchange/BookmarkHtmlScanner.h"

#include <QHash>
#include <QIODevice>
#include <QString>

#include <functional>

namespace quillfold {

class Box;
class ObjectContext;
class ImportProgress;
class Tag;

// What an HTML import made.
struct HtmlImportOutcome
{
    Box* box = nullptr;          // none when the file held no usable link
    qsizetype created = 0;       // bookmarks made
    qsizetype acceptedLinks = 0; // links the file held, repeats included
    qsizetype duplicates = 0;    // repeats among them
    bool stopped = false;        // the user stopped the import; what was made is saved
};

// Turns a Netscape bookmark file into one new box in the boxes group, named after the
// file, with one bookmark per distinct link; the folders of the file become tags. The
// import runs without undo and saves every SaveBatchSize bookmarks and at its end; each
// batch is written on another thread while the next is made, and the bookmarks it made
// are let go once saved (the outcome names the box only).
class HtmlImporter
{
public:
    explicit HtmlImporter(ObjectContext& context);

    // Bookmarks made between two saves of a large import.
    static constexpr qsizetype SaveBatchSize = 5000;

    // Shown for imports of ImportProgress::MinimumRecords records or more; not owned.
    void setProgress(ImportProgress* progress) { m_progress = progress; }
    // How the import saves at its end, which also reports a batch whose write failed; the
    // context's own save unless set (the desktop program saves through its store).
    void setSaveAction(std::function<Status()> save) { m_save = std::move(save); }

    // importFromHTML: reads the file at path. Errors: the file cannot be read as UTF-8
    // text, or it is no bookmarks file; nothing changes then.
    Result<HtmlImportOutcome> importFromHTML(const QString& path);
    // The same from an open device; fileName names the box and the messages.
    Result<HtmlImportOutcome> importFromDevice(QIODevice& device, const QString& fileName);

    // The name of the box for a file: its last path component without its extension,
    // else "Imported - " with the current date and time.
    static QString boxNameForFile(const QString& fileName);

private:
    Result<HtmlImportOutcome> importText(QByteArray text, const QString& fileName);
    // After a save failed: withdraws what is not saved and tells what was kept.
    Error abandonImport(const Error& cause, Box* box, const QList<class ManagedObject*>& unsaved,
                        qsizetype total);
    Tag* tagWithString(const QString& string);

    ObjectContext& m_context;
    ImportProgress* m_progress = nullptr;
    std::function<Status()> m_save;
    QHash<QString, Tag*> m_tags;
    bool m_tagsLoaded = false;
};

// A number as the add_date attribute writes it: leading white space and a leading
// decimal number (sign, fraction, exponent) are read, anything after it is ignored.
// None when the text does not start with a number.
std::optional<double> leadingNumber(QStringView text);

} // namespace quillfold
