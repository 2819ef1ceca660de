// Feeds arbitrary bytes to the bookmark-file scanner, as they are (the importer's path)
// and read as UTF-8 text (invalid sequences become replacement characters there, so that
// the scanner also sees what a lenient reader would give it), and checks what it answers.
#include "base/Log.h"
#include "exchange/BookmarkHtmlScanner.h"

#include <QSet>
#include <QString>

#include <cstdint>
#include <cstdlib>

using namespace quillfold;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The scanner logs every link it has to repair; keep those lines in memory.
    LogCapture quiet;
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const BookmarkHtmlScan scan = scanBookmarkHtml(text);

    QSet<QString> keys;
    for (const ImportRecord& record : scan.records) {
        // One record per href text, each a link the import keeps.
        if (keys.contains(record.href) || !record.url.isValid() ||
            record.url.scheme() == QStringLiteral("javascript") ||
            record.url.scheme() == QStringLiteral("file") || record.url.scheme() == QStringLiteral("place"))
            std::abort();
        keys.insert(record.href);
        // Every field is a piece of the text.
        for (const std::optional<QString>* field :
             {&record.title, &record.note, &record.folderName, &record.tagsString, &record.dateAddedString}) {
            if (*field && (*field)->size() > text.size())
                std::abort();
        }
        if (record.title)
            (void)decodeImportEntities(*record.title);
    }
    if (scan.acceptedLinks < qsizetype(scan.records.size()))
        std::abort();
    (void)decodeImportEntities(text);

    // The importer's own path: the raw bytes, whatever they hold; every span lies inside.
    const QByteArrayView bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const BookmarkHtmlSpans spans = scanBookmarkHtml(bytes);
    // The quick check of plain web addresses never accepts what the full conversion would
    // have to repair or refuse.
    if (isPlainWebHref(bytes) &&
        !QUrl(decodeImportEntities(QString::fromUtf8(bytes)), QUrl::StrictMode).isValid())
        std::abort();
    for (const ImportSpans& record : spans.records) {
        for (const TextSpan* field : {&record.href, &record.title, &record.note, &record.folderName,
                                      &record.tagsString, &record.dateAddedString}) {
            if (field->present && qsizetype(field->start) + qsizetype(field->length) > bytes.size())
                std::abort();
        }
    }
    return 0;
}
