/*
 * Adds the sync subcommands connect, now, status and disconnect, along with edit, delete and box,
 * which change the store. Each command that writes first refuses when a desktop program is running
 * on the same data directory, then opens the store, applies its change and saves. Sync runs
 * through Session. It builds an ensemble over a zipped cloud-folder file system at the path held
 * in settings, uses leech to attach the store, merge to exchange changes and deleech to detach,
 * and lets finish record the outcome in settings and print it. ServiceIDKey and CloudFolderPathKey
 * are the state the subcommands share: connect writes them, now requires them and disconnect
 * clears them through resetConnection.
 */
#include "Cli.h"

#include "app/platform/SingleInstance.h"
#include "base/Clock.h"
#include "base/Settings.h"
#include "base/Text.h"
#include "model/Entities.h"
#include "model/Queries.h"
#include "model/Store.h"
#include "sync/CloudFolderFileSystem.h"
#include "sync/EnsemblesSyncManager.h"
#include "sync/SyncEnsemble.h"
#include "sync/ZipCloudFileSystem.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

using namespace Qt::StringLiterals;

namespace quillfold {

namespace {

constexpr int CloudFolderService = SyncServiceCloudFolder;

// Unknown IDs, including 0, give an empty name. status prints it as empty text or JSON null.
QString serviceName(qint64 id)
{
    switch (id) {
    case 1:
        return u"Dropbox"_s;
    case CloudFolderService:
        return u"Cloud Folder"_s;
    case 3:
        return u"WebDAV"_s;
    default:
        return {};
    }
}

// The store must not change under a running desktop program.
bool refuseWhileRunning(Cli& cli, int* status)
{
    // With its own data directory the command cannot collide with the desktop program, so the
    // running check is skipped.
    if (cli.usesOwnDataDir())
        return false;
    SingleInstance program;
    if (!program.isRunningElsewhere())
        return false;
    *status = cli.failure(u"Quillfold is running; use its Sync command, or quit it first"_s);
    return true;
}

// One sync through the engine, as the sync manager runs it: the outcome goes into the
// settings, an error in the user's words.
struct Session
{
    Cli& cli;
    std::unique_ptr<CDEPersistentStoreEnsemble> ensemble;

    // The folder path is read once, here. A Session built before the path changes keeps the old
    // folder, which is why connectService builds a second one.
    explicit Session(Cli& c) : cli(c)
    {
        // Zipped as the desktop program's sync manager keeps them, so that both read one folder.
        auto folder =
            std::make_shared<CloudFolderFileSystem>(Settings::standard().stringForKey(CloudFolderPathKey));
        auto fs = std::make_shared<CDEZipCloudFileSystem>(folder);
        ensemble = std::make_unique<CDEPersistentStoreEnsemble>(u"MainStore"_s, cli.context(), fs);
    }

    // result is read right after the call, so the code expects op to invoke its completion before
    // returning. An empty result counts as success.
    std::optional<Error> run(void (CDEPersistentStoreEnsemble::*op)(CDEPersistentStoreEnsemble::Completion))
    {
        std::optional<Error> result;
        (ensemble.get()->*op)([&](std::optional<Error> e) { result = std::move(e); });
        return result;
    }

    // On success the last sync date is set but not synced. finish calls sync afterwards.
    std::optional<Error> merge(bool acceptDeletions)
    {
        std::optional<Error> result;
        ensemble->mergeWithOptions({acceptDeletions}, [&](std::optional<Error> e) { result = std::move(e); });
        Settings& settings = Settings::standard();
        if (!result)
            settings.setValue(LastSyncDateKey, Clock::currentDateTimeUtc());
        return result;
    }

    // Stores the outcome and prints it; answers the exit status.
    int finish(const std::optional<Error>& error)
    {
        Settings& settings = Settings::standard();
        // On success the stale error is cleared and the merge report's counts are printed, e.g. "3
        // changes received in 2 files, 1 files sent."
        if (!error) {
            settings.removeObjectForKey(LastErrorKey);
            settings.sync();
            const auto& r = ensemble->lastMergeReport();
            cli.out() << "Synced with the cloud folder " << settings.stringForKey(CloudFolderPathKey) << ": "
                      << r.objectsApplied << " changes received in " << r.filesDownloaded << " files, "
                      << r.filesUploaded << " files sent.\n";
            return 0;
        }
        // The localized message is what status later shows as the last error. A mass deletion gets
        // a hint naming --accept-deletions instead of the plain message.
        const Error shown = localizedSyncError(*error);
        settings.setValue(LastErrorKey, shown.message());
        settings.sync();
        if (isSyncError(*error, CDEErrorCodeMassDeletion)) {
            return cli.failure(
                shown.description +
                u" Nothing was deleted; run \"quillfold-cli sync now --accept-deletions\" to accept."_s);
        }
        return cli.failure(shown.message());
    }
};

// Keeps the old service ID in LastAttemptServiceIDKey before zeroing ServiceIDKey, and drops both
// sync dates so status shows "never".
void resetConnection()
{
    Settings& settings = Settings::standard();
    settings.removeObjectForKey(LastSyncDateKey);
    settings.removeObjectForKey(NextSyncDateKey);
    settings.setInteger(LastAttemptServiceIDKey, settings.integerForKey(ServiceIDKey));
    settings.setInteger(ServiceIDKey, 0);
    settings.sync();
}

int connectService(Cli& cli, QStringList args)
{
    // cloud-folder is the only service this command can connect to.
    if (args.size() != 2 || args.first() != u"cloud-folder"_s)
        return cli.usageError(u"sync connect takes cloud-folder DIR"_s);
    const QFileInfo folder(args.at(1));
    if (!folder.isDir())
        return cli.failure(u"the folder %1 does not exist"_s.arg(args.at(1)));
    int status = 0;
    if (refuseWhileRunning(cli, &status))
        return status;
    if (!cli.openStore())
        return 1;
    Settings& settings = Settings::standard();
    // The canonical path lets a symlinked or "dir/../dir" spelling compare equal to the stored
    // folder.
    const QString path = folder.canonicalFilePath();
    Session session(cli);
    // The check uses the session built from the path stored before this run.
    if (settings.integerForKey(ServiceIDKey) == CloudFolderService && session.ensemble->isLeeched()) {
        if (QFileInfo(settings.stringForKey(CloudFolderPathKey)).canonicalFilePath() == path) {
            cli.out() << "Already connected to the cloud folder " << path << ".\n";
            return 0;
        }
        return cli.failure(u"already connected to the cloud folder %1; run sync disconnect first"_s.arg(
            settings.stringForKey(CloudFolderPathKey)));
    }
    // Settings are written and synced before attached is built, so the new ensemble sees the new
    // folder.
    settings.setValue(CloudFolderPathKey, path);
    settings.setInteger(ServiceIDKey, CloudFolderService);
    settings.sync();
    Session attached(cli);
    if (attached.ensemble->isLeeched()) {
        // Attached before, on another folder or by an older run: start afresh.
        attached.run(&CDEPersistentStoreEnsemble::deleechPersistentStoreWithCompletion);
    }
    if (auto error = attached.run(&CDEPersistentStoreEnsemble::leechPersistentStoreWithCompletion)) {
        // A non-retryable error undoes the connection settings. A retryable one keeps them so that
        // sync now can try again.
        if (!isRetryableSyncError(*error))
            resetConnection();
        return attached.finish(error);
    }
    // A first merge never accepts mass deletions. That takes an explicit sync now
    // --accept-deletions.
    return attached.finish(attached.merge(false));
}

int syncNow(Cli& cli, QStringList args)
{
    const bool accept = Cli::takeFlag(args, u"--accept-deletions"_s);
    if (!args.isEmpty())
        return cli.usageError(u"sync now takes no arguments besides --accept-deletions"_s);
    int status = 0;
    if (refuseWhileRunning(cli, &status))
        return status;
    if (Settings::standard().integerForKey(ServiceIDKey) != CloudFolderService)
        return cli.failure(u"not connected to a sync service; run sync connect cloud-folder DIR first"_s);
    if (!cli.openStore())
        return 1;
    Session session(cli);
    // A connected but detached store is attached again before merging, with the same error
    // handling as connect.
    if (!session.ensemble->isLeeched()) {
        if (auto error = session.run(&CDEPersistentStoreEnsemble::leechPersistentStoreWithCompletion)) {
            if (!isRetryableSyncError(*error))
                resetConnection();
            return session.finish(error);
        }
    }
    return session.finish(session.merge(accept));
}

int syncStatus(Cli& cli, QStringList args)
{
    const bool json = Cli::takeFlag(args, u"--json"_s);
    if (!args.isEmpty())
        return cli.usageError(u"sync status takes no arguments besides --json"_s);
    if (!cli.openStore())
        return 1;
    Settings& settings = Settings::standard();
    const qint64 service = settings.integerForKey(ServiceIDKey);
    // Attachment is read from the installed sync engine, not through Session, so status builds no
    // cloud-folder file system.
    const bool leeched = installSyncEngine(cli.context())->isAttached();
    const QDateTime last = settings.dateForKey(LastSyncDateKey);
    const QDateTime next = settings.dateForKey(NextSyncDateKey);
    const QString error = settings.stringForKey(LastErrorKey);
    auto date = [](const QDateTime& d) {
        return d.isValid() ? QJsonValue(d.toUTC().toString(Qt::ISODate)) : QJsonValue();
    };
    if (json) {
        const QString name = serviceName(service);
        const QJsonObject o{{u"service"_s, service},
                            {u"serviceName"_s, name.isEmpty() ? QJsonValue() : QJsonValue(name)},
                            {u"leeched"_s, leeched},
                            {u"busy"_s, false},
                            {u"lastSyncDate"_s, date(last)},
                            {u"nextSyncDate"_s, date(next)},
                            {u"interval"_s, settings.integerForKey(SyncTimeIntervalKey)},
                            {u"lastError"_s, error.isEmpty() ? QJsonValue() : QJsonValue(error)}};
        cli.out() << QJsonDocument(o).toJson(QJsonDocument::Indented);
        return 0;
    }
    cli.out() << "Service:    " << (service ? serviceName(service) : u"none"_s) << '\n';
    if (service == CloudFolderService)
        cli.out() << "Folder:     " << settings.stringForKey(CloudFolderPathKey) << '\n';
    cli.out() << "Attached:   " << (leeched ? "yes" : "no") << '\n'
              << "Last sync:  " << (last.isValid() ? last.toUTC().toString(Qt::ISODate) : u"never"_s) << '\n'
              << "Next sync:  " << (next.isValid() ? next.toUTC().toString(Qt::ISODate) : u"-"_s) << '\n'
              << "Interval:   " << settings.integerForKey(SyncTimeIntervalKey) << " s\n";
    if (!error.isEmpty())
        cli.out() << "Last error: " << error << '\n';
    return 0;
}

int disconnectService(Cli& cli, QStringList args)
{
    if (!args.isEmpty())
        return cli.usageError(u"sync disconnect takes no arguments"_s);
    int status = 0;
    if (refuseWhileRunning(cli, &status))
        return status;
    if (!cli.openStore())
        return 1;
    Session session(cli);
    if (session.ensemble->isLeeched()) {
        if (auto error = session.run(&CDEPersistentStoreEnsemble::deleechPersistentStoreWithCompletion))
            return cli.failure(localizedSyncError(*error).message());
    }
    // Read before resetConnection zeroes the ID, so the message tells whether anything was
    // connected.
    const bool wasConnected = Settings::standard().integerForKey(ServiceIDKey) != 0;
    resetConnection();
    Settings::standard().removeObjectForKey(LastErrorKey);
    cli.out() << (wasConnected ? "Disconnected; the cloud folder keeps its files.\n" : "Not connected.\n");
    return 0;
}

// Dispatches on the first word and passes the remaining arguments to the subcommand.
int sync(Cli& cli, QStringList args)
{
    if (args.isEmpty())
        return cli.usageError(u"sync needs connect, now, status or disconnect"_s);
    const QString what = args.takeFirst();
    if (what == u"connect"_s)
        return connectService(cli, args);
    if (what == u"now"_s)
        return syncNow(cli, args);
    if (what == u"status"_s)
        return syncStatus(cli, args);
    if (what == u"disconnect"_s)
        return disconnectService(cli, args);
    return cli.usageError(u"unknown sync command %1"_s.arg(what));
}

// ---------------------------------------------------------------- edits

int edit(Cli& cli, QStringList args)
{
    const auto title = Cli::takeOption(args, u"--title"_s);
    const auto url = Cli::takeOption(args, u"--url"_s);
    const auto note = Cli::takeOption(args, u"--note"_s);
    const auto tags = Cli::takeOption(args, u"--tags"_s);
    const auto label = Cli::takeOption(args, u"--label"_s);
    const auto box = Cli::takeOption(args, u"--box"_s);
    if (args.size() != 1)
        return cli.usageError(u"edit takes one UUID and the options to change"_s);
    // Each option that was given must carry a value. For example, "--title" at the end of the line
    // is refused.
    for (const auto* option : {&title, &url, &note, &tags, &label, &box}) {
        if (*option && !option->value())
            return cli.usageError(u"an option of edit is missing its value"_s);
    }
    int labelValue = 0;
    if (label) {
        bool ok = false;
        labelValue = label->value().toInt(&ok);
        // Labels run from 0 to 7 inclusive. "8" or "x" is a usage error.
        if (!ok || labelValue < 0 || labelValue > 7)
            return cli.usageError(u"--label takes 0 to 7"_s);
    }
    std::optional<QUrl> link;
    if (url) {
        // The link is checked before the store is opened, so bad input ends the command without
        // touching the store.
        link = urlFromString(url->value());
        if (!link || !validateURL(*link))
            return cli.failure(u"\"%1\" is not a link (it needs a scheme and a host)"_s.arg(url->value()));
    }
    int status = 0;
    if (refuseWhileRunning(cli, &status))
        return status;
    if (!cli.openStore())
        return 1;
    Bookmark* bookmark = Queries(cli.context()).fetchBookmarkWithUUID(args.first());
    if (!bookmark)
        return cli.failure(u"no bookmark has the uuid %1"_s.arg(args.first()));
    Box* target = nullptr;
    if (box) {
        QString error;
        target = cli.resolveBox(box->value(), &error);
        if (!target)
            return cli.failure(error.isEmpty() ? u"no box is named %1"_s.arg(box->value()) : error);
        // A bookmark cannot be put in a smart box, so a smart-box target is refused before any
        // field changes.
        if (target->isKindOf(u"SmartBox"_s))
            return cli.failure(u"bookmarks cannot be put in the smart box %1"_s.arg(target->name()));
    }
    if (title)
        bookmark->setTitle(title->value());
    if (link)
        bookmark->setUrl(*link);
    if (note)
        bookmark->setNote(note->value());
    if (tags) {
        QStringList words;
        // Splits on commas, skips empty parts and trims each word. "a, ,b,,c" gives "a", "", "b",
        // "c", because " " is not empty until trimmed.
        for (const QString& w : tags->value().split(u',', Qt::SkipEmptyParts))
            words << w.trimmed();
        bookmark->setTagStrings(words);
    }
    if (label)
        bookmark->setLabel(labelValue);
    if (target)
        bookmark->setBox(target);
    // Modification time is stamped on every successful edit, whichever options were given.
    bookmark->setValue(u"dateModified"_s, Clock::currentDateTimeUtc());
    if (Status s = cli.store().saveAction(); !s)
        return cli.failure(s.error().message());
    cli.out() << "Changed " << bookmark->title() << ".\n";
    return 0;
}

int deleteBookmarks(Cli& cli, QStringList args)
{
    if (args.isEmpty())
        return cli.usageError(u"delete takes one or more UUIDs"_s);
    int status = 0;
    if (refuseWhileRunning(cli, &status))
        return status;
    if (!cli.openStore())
        return 1;
    QList<ManagedObject*> doomed;
    // Every UUID is resolved before anything is deleted. Duplicates collapse, so "delete X X"
    // deletes and counts one bookmark.
    for (const QString& uuid : std::as_const(args)) {
        Bookmark* b = Queries(cli.context()).fetchBookmarkWithUUID(uuid);
        if (!b)
            return cli.failure(u"no bookmark has the uuid %1; nothing was deleted"_s.arg(uuid));
        if (!doomed.contains(b))
            doomed << b;
    }
    cli.context().deleteObjectsInArray(doomed);
    if (Status s = cli.store().saveAction(); !s)
        return cli.failure(s.error().message());
    cli.out() << "Deleted " << doomed.size() << (doomed.size() == 1 ? " bookmark.\n" : " bookmarks.\n");
    return 0;
}

int boxCommand(Cli& cli, QStringList args)
{
    if (args.isEmpty())
        return cli.usageError(u"box needs add or delete"_s);
    const QString what = args.takeFirst();
    // --smart is looked for only after add. With delete it stays in args and makes the count check
    // fail.
    const bool smart = what == u"add"_s && Cli::takeFlag(args, u"--smart"_s);
    if ((what != u"add"_s && what != u"delete"_s) || args.size() != 1)
        return cli.usageError(u"box add NAME [--smart] or box delete NAME-OR-UUID"_s);
    int status = 0;
    if (refuseWhileRunning(cli, &status))
        return status;
    if (!cli.openStore())
        return 1;
    ObjectContext& context = cli.context();
    Queries q(context);
    if (what == u"delete"_s) {
        QString error;
        Box* box = cli.resolveBox(args.first(), &error);
        if (!box)
            return cli.failure(error.isEmpty() ? u"no box is named %1"_s.arg(args.first()) : error);
        // The Inbox, the all-bookmarks box and any box that is not editable are refused.
        if (box->isKindOf(u"Inbox"_s) || box->isKindOf(u"AllBookmarksBox"_s) || !box->isEditable())
            return cli.failure(u"%1 cannot be deleted"_s.arg(box->name()));
        const QString name = box->name();
        // Name and count are read before deletion, for the message printed afterwards.
        const qint64 count = box->bookmarksCount();
        context.deleteObject(box);
        if (Status s = cli.store().saveAction(); !s)
            return cli.failure(s.error().message());
        cli.out() << "Deleted the box " << name << " and its " << count << " bookmarks.\n";
        return 0;
    }
    // A name already in use gets the next number, as new boxes in the source list do.
    const QString wanted = args.first();
    QString name = wanted;
    // Numbers within the same entity kind. With "Reading" taken the name becomes "Reading 2", and
    // with that taken too, "Reading 3".
    for (int n = 2; q.countOfBoxesEntities(smart ? u"SmartBox"_s : u"Box"_s, name) > 0; ++n)
        name = u"%1 %2"_s.arg(wanted).arg(n);
    Group* parent = smart ? q.fetchSmartBoxesGroup() : q.fetchBoxesGroup();
    if (!parent)
        return cli.failure(u"the store has no group for new boxes"_s);
    Box* box = smart ? static_cast<Box*>(context.insert<SmartBox>()) : context.insert<Box>();
    box->setName(name);
    box->setParent(parent);
    // The sort index is the parent's child count, read after setParent.
    box->setSortIndex(parent->children().size());
    if (Status s = cli.store().saveAction(); !s)
        return cli.failure(s.error().message());
    cli.out() << "Added the box " << name << " (" << box->uuid() << ").\n";
    return 0;
}

} // namespace

// The second field of each entry is its help line, shown as written.
void registerSyncCommands(Cli& cli)
{
    cli.addCommand(
        {u"sync"_s,
         u"sync connect cloud-folder DIR | now [--accept-deletions] | status [--json] | disconnect"_s, sync});
    cli.addCommand(
        {u"edit"_s,
         u"edit UUID [--title T] [--url U] [--note N] [--tags a,b] [--label 0-7] [--box NAME-OR-UUID]"_s,
         edit});
    cli.addCommand({u"delete"_s, u"delete UUID...   delete bookmarks"_s, deleteBookmarks});
    cli.addCommand({u"box"_s, u"box add NAME [--smart] | box delete NAME-OR-UUID"_s, boxCommand});
}

} // namespace quillfold
