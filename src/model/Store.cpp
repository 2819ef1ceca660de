/*
 * Runs the store's life from before it opens to the save at quit. makeBackupOfDatabaseIfNeeded
 * reads the layout version from the file header alone, copies a file of another layout (with its
 * write-ahead log) aside, and records in settings whether it was current;
 * StoreUpdate::model5To6Update reads that setting later. managedObjectContext opens the single
 * ObjectContext on first use and never retries after a failure. setUpContents then fills an empty
 * store or runs the data update, and save failures go through displayError to the optional
 * presenter.
 */
#include "Store.h"

#include "Entities.h"
#include "Queries.h"
#include "SmartBox.h"
#include "StoreUpdate.h"

#include "base/Clock.h"
#include "base/Log.h"
#include "base/Paths.h"
#include "base/Settings.h"
#include "base/Text.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

using namespace Qt::StringLiterals;

namespace quillfold {

namespace {
QString tr(const char* text)
{
    return QCoreApplication::translate("Store", text);
}
} // namespace

// Returns true when there is nothing to show, so callers can treat no error like a resolved one;
// with an error and no presenter it only logs and returns false.
bool displayError(ErrorPresenter* presenter, const QString& operation, const std::optional<Error>& error)
{
    if (!error)
        return true;
    logLine(format(u"%@\n%@"_s, operation, error->debugDescription()));
    return presenter ? presenter->displayError(*error) : false;
}

Store::Store(ErrorPresenter* presenter) : m_presenter(presenter) {}

Store::~Store() = default;

QString Store::backupFileName(const QDateTime& when)
{
    // The stamp is taken in UTC with a fixed "+0000" suffix, so the name does not depend on the
    // machine's zone: 12:30:00 local time at UTC+2 is written as 10:30:00 +0000.
    const QString stamp = when.toUTC().toString(u"yyyy-MM-dd HH:mm:ss"_s) + u" +0000"_s;
    return formatString(u"%@ (backup %@).db"_s, {QString::fromUtf16(ApplicationName).toLower(), stamp});
}

QString Store::welcomeBookmarkUUID()
{
    return u"welcome-5D8E2A47-3C1B-4F6A-9E0D-7B2C4A1F8E63"_s;
}

// Works on the file alone, before any context opens it. No known path, no file or an unreadable
// header leaves both the file and the "PersistentStoreIsCompatible" setting untouched.
void Store::makeBackupOfDatabaseIfNeeded()
{
    const QString storePath = localStoreURL();
    if (storePath.isEmpty()) {
        logLine(u"Can not determine local store url."_s);
        return;
    }
    if (!QFileInfo::exists(storePath))
        return;
    const auto version = Database::readUserVersionFromHeader(storePath);
    if (!version) {
        logLine(format(u"Unable to read meta for persistent store, no backup created (%@)"_s,
                       u"not a store file"_s));
        return;
    }
    // A file of version 0 was created but never given its tables: nothing to keep.
    const bool compatible = *version == ManagedObjectModel::CurrentVersion || *version == 0;
    if (!compatible) {
        const QString target = QFileInfo(storePath).absolutePath() + u'/' + backupFileName(Clock::currentDateTime());
        logLine(format(u"Backing up database from:\n%@\nto:\n%@"_s, storePath, target));
        // The log is copied only after the main file succeeded, and a failure of either is only
        // logged; the store still opens afterwards.
        bool copied = QFile::copy(storePath, target);
        // Committed changes not yet folded into the main file live in the write-ahead log.
        const QString wal = storePath + u"-wal"_s;
        if (copied && QFileInfo::exists(wal))
            copied = QFile::copy(wal, target + u"-wal"_s);
        if (!copied)
            logLine(format(u"Error creating backup of database (%@)"_s, u"copy failed"_s));
    }
    // Written whether or not a copy was made; false here is one of the two conditions that make
    // model5To6Update run.
    Settings::standard().setBool(u"PersistentStoreIsCompatible"_s, compatible);
    Settings::standard().sync();
}

// Returns the cached context; once an open has failed, every later call returns null at once, so
// the failure is shown to the user only once per Store.
ObjectContext* Store::managedObjectContext()
{
    if (m_context)
        return m_context.get();
    if (m_openAttempted)
        return nullptr;
    // Set before any step, so a failure at the folder, at the open or later still counts as the
    // one attempt.
    m_openAttempted = true;

    // Without a store the user is told so, whichever step failed.
    const auto failed = [this] {
        // Shows a general error after whatever specific error was shown, and yields null so each
        // failing step can end with return failed().
        Error e;
        e.domain = u"YOUR_ERROR_DOMAIN"_s;
        e.code = 9999;
        e.description = tr("Failed to initialize the store");
        e.failureReason = tr("There was an error building up the data file.");
        displayError(m_presenter, u"managedObjectContext"_s, e);
        return nullptr;
    };
    const QString dataDir = applicationSupportDirectory();
    if (!QDir().mkpath(dataDir)) {
        logLine(format(u"Error creating application support directory at %@ : %@"_s, dataDir,
                       u"cannot create folder"_s));
        return failed();
    }
    // Per-bookmark desktop-search records are not written on this platform.
    logLine(u"Using store options w/o Spotlight support!"_s);

    // The context is kept only after a successful open; on failure the unique_ptr discards it and
    // m_context stays empty.
    auto context = std::make_unique<ObjectContext>();
    if (Status s = context->open(localStoreURL()); !s) {
        displayError(m_presenter, u"persistentStoreCoordinator"_s, s.error());
        return failed();
    }
    m_context = std::move(context);
    return m_context.get();
}

Status Store::setUpContents()
{
    ObjectContext* context = managedObjectContext();
    if (!context)
        return makeError({}, tr("Failed to initialize the store"), {}, 9999);
    // Any Group marks a store that already had contents; the update is then called on every start,
    // and model5To6Update itself returns early unless the store was incompatible or still carries
    // UpdatePendingKey.
    auto groups = context->countForFetchRequest(FetchRequest::forEntity(u"Group"_s));
    if (!groups)
        return groups.error();
    if (*groups > 0) {
        StoreUpdate update(*this, m_updateProgress);
        update.model5To6Update();
        // Only the first failed save's message is passed on, under code 9998; later failures only
        // raise the update's error count.
        if (const std::optional<Error> failed = update.firstError())
            return makeError({}, tr("The store could not be brought up to date."), failed->message(), 9998);
        return {};
    }
    Error failed;
    return createDefaultContents(&failed) ? Status() : Status(failed);
}

bool Store::createDefaultContents(Error* error)
{
    ObjectContext* context = managedObjectContext();
    if (!context)
        return false;
    context->disableUndo();

    auto* boxes = context->insert<Group>();
    boxes->setName(tr("Boxes"));
    // Both groups take a fixed constant as uuid and identifier, the same values model5To6Update
    // gives the groups of older stores.
    boxes->setUuid(FixedIdentity::BoxesGroup);
    boxes->setIdentifier(FixedIdentity::BoxesGroup);
    boxes->setSortIndex(0);

    auto* smartBoxes = context->insert<Group>();
    smartBoxes->setName(tr("Smart Boxes"));
    smartBoxes->setUuid(FixedIdentity::SmartBoxesGroup);
    smartBoxes->setIdentifier(FixedIdentity::SmartBoxesGroup);
    smartBoxes->setSortIndex(1);

    auto* inbox = context->insert<Inbox>();
    inbox->setParent(boxes);

    auto* welcome = context->insert<Bookmark>();
    welcome->setUuid(welcomeBookmarkUUID());
    welcome->setTitle(tr("Welcome to Quillfold"));
    welcome->setUrl(QUrl(u"https://quillfold.org/"_s));
    welcome->setNote(tr("Quillfold keeps your links in boxes. Drop links on the tray icon, paste them or send them "
                        "from your browser, and find them again with tags and smart boxes."));
    welcome->setBox(inbox);

    auto* all = context->insert<AllBookmarksBox>();
    all->setParent(smartBoxes);

    struct Default
    {
        const char* name;
        QString predicate;
        int sortIndex, sortKey, subTitle;
    };
    const Default defaults[] = {
        {"Added Today", u"smartDateCreated == $TODAY"_s, 1, 2, 3},
        {"Visited Today", u"smartDateLastVisited == $TODAY"_s, 2, 3, 4},
        {"Untagged", u"tags.@count == 0"_s, 3, 2, 2},
    };
    for (const Default& d : defaults) {
        auto* box = context->insert<SmartBox>();
        box->setName(tr(d.name));
        box->setBoxColor(6);
        // The predicate texts are fixed, and value() relies on each of them parsing.
        box->setPredicate(predicate::Predicate::parse(d.predicate).value());
        box->setParent(smartBoxes);
        box->setSortIndex(d.sortIndex);
        box->setBookmarksSortKey(d.sortKey);
        box->setBookmarksSortAscending(false);
        box->setBookmarksSubTitle(d.subTitle);
        // The same default box gets the same identity on every machine.
        const QString identity = box->propertyHashString();
        box->setUuid(identity);
        box->setIdentifier(identity);
    }

    context->enableUndo();
    // While the sync engine is busy, saveAction returns success without saving, so the log then
    // reports the store initialised with nothing written yet.
    const Status saved = saveAction();
    logLine(format(u"Database has been initialised with default values (%@)."_s,
                   saved ? QVariant() : QVariant(saved.error().debugDescription())));
    if (!saved && error)
        *error = saved.error();
    return saved.ok();
}

// While the sync-busy check answers true, this returns success without touching the context or
// m_lastSave; otherwise it saves, records the result for lastSaveStatus and shows any error.
Status Store::saveAction()
{
    if (m_syncBusy && m_syncBusy())
        return {};
    ObjectContext* context = managedObjectContext();
    if (!context)
        return makeError({}, tr("Failed to initialize the store"), {}, 9999);
    const Status s = context->save();
    m_lastSave = s;
    if (!s)
        displayError(m_presenter, u"saveAction:"_s, s.error());
    return s;
}

// Saves the context directly, so the sync-busy check and m_lastSave play no part. Nothing opened
// or nothing changed quits at once; a failed save cancels the quit when the presenter reports the
// error resolved, and otherwise asks the user.
Store::TerminateReply Store::saveForTermination()
{
    if (!m_context)
        return TerminateReply::Now;
    if (!m_context->hasChanges())
        return TerminateReply::Now;
    const Status s = m_context->save();
    if (s)
        return TerminateReply::Now;
    if (displayError(m_presenter, u"applicationShouldTerminate:"_s, s.error()))
        return TerminateReply::Cancel;
    return TerminateReply::AskQuitAnyway;
}

Store::AlertTexts Store::quitAlertTexts()
{
    return {tr("Could not save changes while quitting.  Quit anyway?"),
            tr("Quitting now will lose any changes you have made since the last successful save"),
            tr("Quit anyway"), tr("Cancel")};
}

} // namespace quillfold
