#pragma once

#include "base/Error.h"

#include <QDateTime>
#include <QString>

namespace quillfold {

class Database;
class ObjectContext;

// What importing a ".qfdexport" archive did.
struct ArchiveMergeReport
{
    qsizetype boxesAdded = 0, boxesUpdated = 0;
    qsizetype smartBoxesAdded = 0, smartBoxesUpdated = 0;
    qsizetype bookmarksAdded = 0, bookmarksUpdated = 0;
    qsizetype unchanged = 0; // objects present in both whose store version is as new or newer
};

// The ".qfdexport" archive: a zip holding one JSON document ("export.json") with the
// ordinary boxes, the smart boxes (with their predicate text) and the bookmarks of those
// boxes (their attributes, tags and icons), each keyed by its uuid. Sync bookkeeping,
// selection and loading state and the values derived from others are left out.
class ArchiveExport
{
public:
    static constexpr int DocumentVersion = 1;

    // exportAsQFD: writes the archive atomically.
    static Status exportAsQFD(ObjectContext& context, const QString& path);
    // importFromQFD for an export: merges by uuid. New objects are added; of an object in
    // both, the one with the later dateModified wins; nothing is deleted. A damaged or
    // foreign archive is refused before anything changes. One save at the end.
    static Result<ArchiveMergeReport> importFromQFD(ObjectContext& context, const QString& path);
};

// What a ".qfdbackup" archive says about itself (its "manifest.json").
struct BackupManifest
{
    int modelVersion = 0;
    QDateTime date;
    qint64 boxes = 0, smartBoxes = 0, bookmarks = 0, tags = 0;
};

struct RestoreOutcome
{
    BackupManifest manifest;
    // The store as it was before, kept as a backup archive next to it: restoring it undoes
    // the restore. Empty when there was no store.
    QString previousStoreBackup;
};

// The ".qfdbackup" archive: a consistent copy of the store file, taken with SQLite's
// online backup while the program runs, and a manifest.
class Backup
{
public:
    static constexpr int ManifestVersion = 1;

    // backupAction: backs up what the store holds (changes a context has not saved are
    // not part of it). The archive appears complete or not at all.
    static Result<BackupManifest> backupAction(ObjectContext& context, const QString& path);
    static Result<BackupManifest> backupDatabase(Database& database, const QString& path);

    // Checks an archive without changing anything: manifest, model version, the
    // contained store's integrity and counts.
    static Result<BackupManifest> verify(const QString& path);

    // importFromQFD for a backup (Restore). The store at storePath must not be open. The
    // archive is checked first; a damaged or foreign one changes nothing. The present
    // store is kept as a backup archive in its folder, then replaced in one rename.
    static Result<RestoreOutcome> restore(const QString& path, const QString& storePath);

    // The name the kept store gets: "Quillfold Before Restore yyyy-MM-dd HH.mm.ss.qfdbackup".
    static QString previousStoreFileName(const QDateTime& when);
};

} // namespace quillfold
