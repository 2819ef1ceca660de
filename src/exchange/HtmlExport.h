#pragma once

#include "base/Error.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace quillfold {

class Box;
class ObjectContext;

// The formats of the Export command, by the tag of their radio button.
enum class ExportFormat : int
{
    HTML = 0,
    CSV = 1,
    Archive = 2,
};

// "Quillfold.html", "Quillfold.csv", "Quillfold.qfdexport"; empty for any other tag.
QString exportDefaultFileName(int tag);
// The accessory view's description of a format; empty for any other tag.
QString exportFormatInfo(int tag);
// exportFormatChanged: the panel's file name with every occurrence of the two other
// formats' extensions replaced by the chosen one (case-sensitive); other names as typed.
QString exportFileNameForFormat(const QString& fileName, int tag);

// The short version written into exported documents.
QString applicationShortVersion();

// stringByEncodingXMLEntities: the five entities decoded, then the five characters
// encoded, so that text that already holds entities is not encoded twice.
QString stringByEncodingXMLEntities(const QString& text);

// Netscape bookmark HTML of the given boxes (exportAsHTML's document), UTF-8, without a
// final line feed.
QByteArray htmlDocument(const QList<Box*>& boxes, const QString& version = applicationShortVersion());
// One box as an HTML document (Box htmlData).
QByteArray htmlData(Box* box, const QString& version = applicationShortVersion());
// The CSV document of the given boxes: a header line, one line per bookmark, CRLF.
QByteArray csvDocument(const QList<Box*>& boxes);

// Writes data to path in one piece: the file appears complete or not at all.
Status writeFileAtomically(const QString& path, const QByteArray& data);

// The Export command's HTML and CSV choices: every ordinary box with its bookmarks.
Status exportAsHTML(ObjectContext& context, const QString& path);
Status exportAsCSV(ObjectContext& context, const QString& path);

// Writes each box's htmlData into folder, as when boxes are dragged onto a folder: the
// box name plus ".html", or "NAME N.html" with the first free N from 1 when that exists.
// Whatever a name holds, the file lands directly in folder. A failed write is logged and
// the next box goes on. Answers the paths written.
QStringList writePromisedFiles(const QList<Box*>& boxes, const QString& folder);
// The file name a box is written under in folder (the same rule, without writing).
QString promisedFileName(const QString& boxName, const QString& folder);

} // namespace quillfold
