/*
 * Implements and registers add, search, tags, smart and dupes. Search and tags build a filtered
 * fetch over a box and stream it through Cli::printBookmarks, while dupes collects its whole list
 * first and prints it with the in-memory printer here. Add parses its options and URLs, then
 * either hands the links to a running desktop program or captures them into the store itself,
 * waits for automatic submission and prints its messages. Smart adds a smart box to the Smart
 * Boxes group or lists the existing ones.
 */
#include "Cli.h"

#include "app/LinkCapture.h"
#include "app/platform/SingleInstance.h"
#include "base/Settings.h"
#include "base/Text.h"
#include "icons/DownloadController.h"
#include "model/Queries.h"
#include "model/Store.h"
#include "sharing/SharedServices.h"
#include "smart/SearchFilters.h"

#include <QJsonArray>
#include <QJsonDocument>

using namespace Qt::StringLiterals;

namespace quillfold {

namespace {

QString countLine(qint64 n)
{
    // Singular only for exactly 1; 0 gives "0 bookmarks".
    return QString::number(n) + (n == 1 ? u" bookmark\n"_s : u" bookmarks\n"_s);
}

// Holds every bookmark and, for JSON, the whole document in memory, unlike Cli::printBookmarks.
int printBookmarks(Cli& cli, const QList<Bookmark*>& bookmarks, bool json)
{
    if (json) {
        QJsonArray rows;
        for (Bookmark* b : bookmarks)
            rows.append(Cli::bookmarkJson(b));
        cli.out() << QJsonDocument(rows).toJson(QJsonDocument::Indented);
        return 0;
    }
    cli.out() << bookmarks.size() << (bookmarks.size() == 1 ? " bookmark\n" : " bookmarks\n");
    for (Bookmark* b : bookmarks)
        Cli::printBookmark(cli.out(), b);
    return 0;
}

// The box a search covers: the one given, else All Bookmarks.
Box* searchedBox(Cli& cli, const std::optional<std::optional<QString>>& option, int* status)
{
    *status = 0;
    // *status stays 0 only when a box is returned; each nullptr comes with its usage or failure
    // status.
    if (option) {
        if (!option->has_value()) {
            *status = cli.usageError(u"--box needs a name or uuid"_s);
            return nullptr;
        }
        QString error;
        Box* box = cli.resolveBox(**option, &error);
        if (!box)
            *status = cli.failure(error);
        return box;
    }
    Box* all = Queries(cli.context()).fetchAllBookmarksBox();
    if (!all)
        *status = cli.failure(u"the store has no All Bookmarks box"_s);
    return all;
}

int add(Cli& cli, QStringList args)
{
    const auto title = Cli::takeOption(args, u"--title"_s);
    const auto note = Cli::takeOption(args, u"--note"_s);
    const auto tags = Cli::takeOption(args, u"--tags"_s);
    const auto boxOption = Cli::takeOption(args, u"--box"_s);
    // An option left without a value at the end of the arguments is a usage error, checked before
    // any URL.
    for (const auto* option : {&title, &note, &tags, &boxOption}) {
        if (*option && !(*option)->has_value())
            return cli.usageError(u"an option is missing its value"_s);
    }
    if (args.isEmpty())
        return cli.usageError(u"add needs at least one URL"_s);
    LinkBatch batch;
    for (const QString& text : args) {
        // Every known option was taken out above, so anything still starting with "--" is unknown.
        if (text.startsWith(u"--"_s))
            return cli.usageError(u"unknown option \"%1\""_s.arg(text));
        const auto url = urlFromString(text);
        // urlFromString accepts text loosely; validateURL then requires a scheme and a host.
        if (!url || !validateURL(*url))
            return cli.failure(u"\"%1\" is not a link (it needs a scheme and a host)"_s.arg(text));
        batch.urls << *url;
        // The one --title is repeated for each URL, so titles stays parallel to urls.
        if (title)
            batch.titles << **title;
    }
    // Links for the Inbox go to a running desktop program, so that its notifications and
    // sharers run there; it answers how many it made.
    if (!boxOption && !note && !tags && !cli.usesOwnDataDir()) {
        SingleInstance program;
        if (program.isRunningElsewhere()) {
            QStringList urls;
            for (const QUrl& url : batch.urls)
                urls << absoluteString(url);
            // nullopt means the program did not take the links. Otherwise the count of existing
            // links is derived: 3 URLs with 2 added prints 2 added and 1 already existed.
            if (const std::optional<int> added = program.sendAddURLs(urls, batch.titles)) {
                cli.out() << formatString(u"Added %ld to %@; %ld already existed."_s,
                                          {*added, u"Inbox"_s, qsizetype(urls.size()) - *added})
                          << '\n';
                return 0;
            }
            return cli.failure(u"the running Quillfold did not take the links ("_s + program.errorString() +
                               u")"_s);
        }
    }
    if (!cli.openStore())
        return 1;
    QString error;
    // Without --box the links go to the Inbox.
    Box* box = cli.resolveBoxOrInbox(boxOption ? *boxOption : std::nullopt, &error);
    if (!box)
        return cli.failure(error);
    if (objectCast<SmartBox>(box))
        return cli.failure(u"\"%1\" is a smart box; links go into a plain box"_s.arg(box->name()));
    // New links ask for their site icons; a download this process does not finish is
    // recorded on the bookmark and restarts when a program next loads it. (Imports do not
    // ask: a whole file of links would queue a download each.)
    installFaviconDownloader(cli.context());
    LinkCapture capture(cli.store());
    capture.setBookmarkPreparation([&](Bookmark* b) {
        if (note)
            b->setNote(QString(**note).replace(u'\n', u' ').replace(u'\r', u' '));
        if (tags) {
            QStringList list;
            // Example: "a, b,,c" gives a, b and c, since empty pieces are dropped and the rest
            // trimmed.
            for (const QString& t : (**tags).split(u',', Qt::SkipEmptyParts))
                list << t.trimmed();
            b->setTagStrings(list);
        }
    });
    // Automatic submission may send the new links: wait for it and print its outcome.
    SharedServices& sharing = SharedServices::sharedInstance();
    BatchRecorder recorder(sharing);
    // Applies only when the installed notifier prints. Holding back "Sent to Service" keeps those
    // notifications from printing here; the recorder's messages are printed after the wait
    // instead.
    auto* printer = dynamic_cast<PrintingNotifier*>(userNotifier());
    if (printer)
        printer->setHeldBack(u"Sent to Service"_s);
    const int added = capture.addURLs(batch, box);
    // The links are saved as they are added; a save that failed has printed its error and
    // left them unsaved, and the command must not read as a success.
    if (!cli.store().lastSaveStatus()) {
        // The hold-back is lifted on every return path once it was set.
        if (printer)
            printer->setHeldBack({});
        return 1;
    }
    // Waits for the sharing services to finish before the recorder's entries are read.
    sharing.waitUntilIdle();
    if (printer)
        printer->setHeldBack({});
    for (const BatchRecorder::Entry& entry : recorder.entries()) {
        if (!entry.message().isEmpty())
            cli.out() << entry.message() << '\n';
    }
    const int existing = int(batch.urls.size()) - added;
    cli.out() << formatString(u"Added %ld to %@; %ld already existed."_s, {added, box->name(), existing})
              << '\n';
    // The links stay added even when a submission failed; the status reports that error.
    return recorder.anyError() ? 1 : 0;
}

int search(Cli& cli, QStringList args)
{
    const bool json = Cli::takeFlag(args, u"--json"_s);
    const auto category = Cli::takeOption(args, u"--category"_s);
    const auto boxOption = Cli::takeOption(args, u"--box"_s);
    if (args.size() != 1)
        return cli.usageError(u"search takes one TEXT"_s);
    // The saved SearchCategory setting applies unless --category is given.
    int cat = int(Settings::standard().integerForKey(u"SearchCategory"_s));
    if (category) {
        bool ok = false;
        // --category without a value gives an empty string, which fails toInt and ends as a usage
        // error.
        cat = category->value_or(QString()).toInt(&ok);
        if (!ok || cat < 0 || cat > 4)
            return cli.usageError(u"--category takes 0 to 4"_s);
    }
    if (!cli.openStore())
        return 1;
    int status = 0;
    Box* box = searchedBox(cli, boxOption, &status);
    if (!box)
        return status;
    const auto request = filteredBookmarksRequest(box, searchPredicate(cat, args.first()));
    if (!request)
        return cli.failure(u"the search failed"_s);
    return cli.printBookmarks(*request, json, countLine);
}

int tags(Cli& cli, QStringList args)
{
    const bool json = Cli::takeFlag(args, u"--json"_s);
    const bool all = Cli::takeFlag(args, u"--all"_s);
    const bool any = Cli::takeFlag(args, u"--any"_s);
    if (all && any)
        return cli.usageError(u"give --all or --any, not both"_s);
    if (args.isEmpty())
        return cli.usageError(u"tags needs at least one TAG"_s);
    // --all means operator 1 and --any 0; without either, the MultipleTagSearchOperator setting
    // decides.
    const int op = all   ? 1
                   : any ? 0
                         : int(Settings::standard().integerForKey(u"MultipleTagSearchOperator"_s));
    if (!cli.openStore())
        return 1;
    int status = 0;
    // Tag searches always cover All Bookmarks.
    Box* box = searchedBox(cli, std::nullopt, &status);
    if (!box)
        return status;
    const TagSearch filter = tagSearch(args, op);
    const auto request = filteredBookmarksRequest(box, filter.predicate);
    if (!request)
        return cli.failure(u"the search failed"_s);
    return cli.printBookmarks(
        *request, json, [&](qint64 n) -> QString { return filter.displayText + u": "_s + countLine(n); });
}

int smart(Cli& cli, QStringList args)
{
    if (args.isEmpty())
        return cli.usageError(u"smart needs add or list"_s);
    const QString sub = args.takeFirst();
    if (sub == u"add"_s) {
        const auto predicateText = Cli::takeOption(args, u"--predicate"_s);
        if (!predicateText || !predicateText->has_value() || args.size() != 1)
            return cli.usageError(u"smart add NAME --predicate TEXT"_s);
        // Parsed before the store is opened, so a predicate that cannot be read fails without
        // touching the store.
        auto parsed = predicate::Predicate::parse(**predicateText);
        if (!parsed)
            return cli.failure(u"the predicate cannot be read: %1"_s.arg(parsed.error().toString()));
        if (!cli.openStore())
            return 1;
        ObjectContext& context = cli.context();
        Queries q(context);
        Group* group = q.fetchSmartBoxesGroup();
        if (!group)
            return cli.failure(u"the store has no Smart Boxes group"_s);
        const auto existing = q.fetchSortedSmartBoxes();
        auto* box = context.insert<SmartBox>();
        box->setParent(group);
        box->setName(args.first());
        // A sort index equal to the number of existing smart boxes puts the new one last; it is 0
        // if that fetch failed.
        box->setSortIndex(existing ? existing->size() : 0);
        box->setPredicate(parsed.value());
        // A failed save gives status 1 and no count is printed.
        if (!cli.store().saveAction())
            return 1;
        cli.out() << formatString(u"Smart box \"%@\" holds %ld bookmarks."_s,
                                  {box->name(), box->bookmarksCount()})
                  << '\n';
        return 0;
    }
    if (sub == u"list"_s) {
        const bool json = Cli::takeFlag(args, u"--json"_s);
        if (!args.isEmpty())
            return cli.usageError(u"smart list [--json]"_s);
        if (!cli.openStore())
            return 1;
        const auto boxes = Queries(cli.context()).fetchSortedSmartBoxes();
        QJsonArray rows;
        // A failed fetch lists nothing rather than failing.
        for (Box* b : boxes.value_or(QList<Box*>())) {
            auto* s = objectCast<SmartBox>(b);
            if (!s)
                continue;
            const qint64 count = s->bookmarksCount();
            if (json) {
                rows.append(QJsonObject{{u"name"_s, s->name()},
                                        {u"uuid"_s, s->uuid()},
                                        {u"predicate"_s, s->predicateFormat()},
                                        {u"count"_s, count}});
            } else {
                cli.out() << s->name() << "  (" << count << ")  " << s->predicateFormat() << '\n';
            }
        }
        // JSON is written once after all rows; text was printed row by row above.
        if (json)
            cli.out() << QJsonDocument(rows).toJson(QJsonDocument::Indented);
        return 0;
    }
    return cli.usageError(u"smart needs add or list"_s);
}

int dupes(Cli& cli, QStringList args)
{
    const bool json = Cli::takeFlag(args, u"--json"_s);
    if (!args.isEmpty())
        return cli.usageError(u"dupes takes no arguments besides --json"_s);
    if (!cli.openStore())
        return 1;
    QList<Bookmark*> found;
    // found keeps whatever list the completion hands over; if the completion is not called before
    // the call returns, the list is empty.
    deDupeWithCompletion(cli.context(), [&](const QList<Bookmark*>& duplicates) { found = duplicates; });
    return printBookmarks(cli, found, json);
}

} // namespace

void registerQueryCommands(Cli& cli)
{
    // The order of these calls is the order in which usage lists the commands.
    cli.addCommand({u"add"_s,
                    u"add URL... [--title T] [--note N] [--tags a,b] [--box NAME-OR-UUID]   add links"_s,
                    add});
    cli.addCommand(
        {u"search"_s, u"search TEXT [--category 0-4] [--box NAME-OR-UUID] [--json]   text search"_s, search});
    cli.addCommand({u"tags"_s, u"tags TAG... [--all or --any] [--json]    bookmarks by tags"_s, tags});
    cli.addCommand(
        {u"smart"_s, u"smart add NAME --predicate TEXT | smart list [--json]   smart boxes"_s, smart});
    cli.addCommand({u"dupes"_s, u"dupes [--json]                         duplicate bookmarks"_s, dupes});
}

} // namespace quillfold
