/*
 * Adds the commands info, boxes and list, which read the store, and get and set, which read and
 * write settings. info and boxes gather counts and the source-list tree through Queries and fetch
 * requests, and each prints either aligned text or indented JSON of the same data. get and set go
 * through Settings::standard(). They treat ShowMainWindowShortcut apart, as a shortcut dictionary
 * shown and entered as key-sequence text. After a successful write, set tells a running desktop
 * program through SingleInstance, and a refusal there is only a warning.
 */
#include "Cli.h"

#include "app/platform/PTKeyCombo.h"
#include "app/platform/SingleInstance.h"
#include "base/Paths.h"
#include "base/Settings.h"
#include "model/Queries.h"
#include "model/Store.h"

#include <QJsonArray>
#include <QJsonDocument>

using namespace Qt::StringLiterals;

namespace quillfold {

namespace {

int info(Cli& cli, QStringList args)
{
    const bool json = Cli::takeFlag(args, u"--json"_s);
    if (!args.isEmpty())
        return cli.usageError(u"info takes no arguments besides --json"_s);
    if (!cli.openStore())
        return 1;
    ObjectContext& context = cli.context();
    Queries q(context);
    const qint64 boxes = q.totalBoxesCount(), smart = q.totalSmartBoxesCount();
    const qint64 bookmarks = q.totalBookmarksCount(), tags = q.totalTagsCount();
    if (json) {
        // modelVersion comes from ManagedObjectModel::CurrentVersion, the compiled-in constant,
        // not from the store file.
        QJsonObject o{{u"store"_s, context.storePath()},
                      {u"modelVersion"_s, ManagedObjectModel::CurrentVersion},
                      {u"boxes"_s, boxes},
                      {u"smartBoxes"_s, smart},
                      {u"bookmarks"_s, bookmarks},
                      {u"tags"_s, tags}};
        cli.out() << QJsonDocument(o).toJson(QJsonDocument::Indented);
        return 0;
    }
    cli.out() << "Store:         " << context.storePath() << '\n'
              << "Model version: " << ManagedObjectModel::CurrentVersion << '\n'
              << "Boxes:         " << boxes << '\n'
              << "Smart boxes:   " << smart << '\n'
              << "Bookmarks:     " << bookmarks << '\n'
              << "Tags:          " << tags << '\n';
    return 0;
}

int boxes(Cli& cli, QStringList args)
{
    const bool json = Cli::takeFlag(args, u"--json"_s);
    if (!args.isEmpty())
        return cli.usageError(u"boxes takes no arguments besides --json"_s);
    if (!cli.openStore())
        return 1;
    ObjectContext& context = cli.context();
    FetchRequest groupsRequest = FetchRequest::forEntity(u"Group"_s);
    // Groups come out by ascending sortIndex, the order of the source list.
    groupsRequest.sortDescriptors = {{u"sortIndex"_s, true, SortDescriptor::Comparison::Default}};
    auto groups = context.executeFetchRequest(groupsRequest);
    if (!groups)
        return cli.failure(groups.error().message());

    QJsonArray rows;
    // Top-level group rows pass a null group, so "group" is JSON null. A null identifier also
    // becomes null. count is bookmarksCount for boxes and the number of children for any other
    // node.
    auto add = [&](const Group* group, BaseNode* node) {
        const auto* box = objectCast<Box>(node);
        const QString identifier = node->identifier();
        QJsonObject row{{u"group"_s, group ? QJsonValue(group->name()) : QJsonValue()},
                        {u"kind"_s, node->entityName()},
                        {u"name"_s, node->name()},
                        {u"uuid"_s, node->uuid()},
                        {u"identifier"_s, identifier.isNull() ? QJsonValue() : QJsonValue(identifier)},
                        {u"count"_s, box ? QJsonValue(box->bookmarksCount())
                                         : QJsonValue(qint64(node->children().size()))}};
        rows.append(row);
    };
    // Each group's row is followed by its children sorted by sortIndex, so the rows run down the
    // source list from top to bottom.
    for (ManagedObject* o : *groups) {
        auto* group = static_cast<Group*>(o);
        add(nullptr, group);
        QList<ManagedObject*> children;
        // The children are copied into a ManagedObject list because sortObjects takes that type.
        // They are cast back to BaseNode below.
        for (BaseNode* child : group->children())
            children << child;
        sortObjects(children, {{u"sortIndex"_s, true, SortDescriptor::Comparison::Default}});
        for (ManagedObject* child : children)
            add(group, static_cast<BaseNode*>(child));
    }
    if (json) {
        cli.out() << QJsonDocument(rows).toJson(QJsonDocument::Indented);
        return 0;
    }
    // The text form is rebuilt from the JSON rows. Groups are flush left and children indented by
    // two spaces, each as name, [kind], count and uuid.
    for (const QJsonValue& v : rows) {
        const QJsonObject row = v.toObject();
        const bool isGroup = row.value(u"kind"_s).toString() == u"Group"_s;
        cli.out() << (isGroup ? u""_s : u"  "_s) << row.value(u"name"_s).toString() << "  ["
                  << row.value(u"kind"_s).toString() << "]  " << row.value(u"count"_s).toInteger() << "  "
                  << row.value(u"uuid"_s).toString() << '\n';
    }
    return 0;
}

int list(Cli& cli, QStringList args)
{
    const bool json = Cli::takeFlag(args, u"--json"_s);
    const auto boxOption = Cli::takeOption(args, u"--box"_s);
    // A --box without a value is a usage error. Leaving --box out selects the Inbox through
    // resolveBoxOrInbox.
    if (boxOption && !boxOption->has_value())
        return cli.usageError(u"--box needs a name or uuid"_s);
    if (!args.isEmpty())
        return cli.usageError(u"unexpected argument \"%1\""_s.arg(args.first()));
    if (!cli.openStore())
        return 1;
    QString error;
    Box* box = cli.resolveBoxOrInbox(boxOption ? *boxOption : std::nullopt, &error);
    if (!box)
        return cli.failure(error);
    const QString name = box->name();
    // The heading lambda receives the bookmark count and prints it after the box name, e.g.
    // "Reading (12)".
    return cli.printBookmarks(box->bookmarksFetchRequest(), json,
                              [&](qint64 n) { return u"%1 (%2)\n"_s.arg(name).arg(n); });
}

const QString ShortcutKey = u"ShowMainWindowShortcut"_s;

// A running desktop program re-reads the setting at once (it re-registers the hot key,
// for one); without an answer it reads it at its next start.
void tellRunningProgram(Cli& cli, const QString& key)
{
    // A refusal from the running program only prints a warning. The caller's exit status is
    // unaffected.
    SingleInstance program;
    if (program.isRunningElsewhere() && !program.sendSettingsChanged(key))
        cli.err() << "The running Quillfold did not take the change (" << program.errorString()
                  << "); it applies at its next start.\n";
}

int get(Cli& cli, QStringList args)
{
    if (args.size() != 1)
        return cli.usageError(u"get takes one KEY"_s);
    const QString key = args.first();
    if (key == ShortcutKey) {
        // Shown as the recorder shows it, the way `set` takes it.
        const QKeySequence shown = keySequenceFromShortcutDictionary(Settings::standard().dictionaryForKey(key));
        cli.out() << (shown.isEmpty() ? u"none"_s : shown.toString(QKeySequence::PortableText)) << '\n';
        return 0;
    }
    const QVariant value = Settings::standard().objectForKey(key);
    // A key with no stored value is a failure rather than an empty line.
    if (!value.isValid())
        return cli.failure(u"\"%1\" has no value"_s.arg(key));
    cli.out() << Settings::displayString(value, settingType(key)) << '\n';
    return 0;
}

// Shared by both branches of set whenever sync reports the file could not be written.
int settingsNotWritten(Cli& cli)
{
    return cli.failure(
        u"The settings file \"%1\" could not be written. Make room on the disk or make the file "
        "writable, then try again."_s.arg(Settings::standard().fileName()));
}

int set(Cli& cli, QStringList args)
{
    if (args.size() != 2)
        return cli.usageError(u"set takes KEY and VALUE"_s);
    const QString key = args.at(0);
    const SettingType type = settingType(key);
    if (key == ShortcutKey) {
        QVariantMap shortcut;
        QString error;
        // Empty parsed text such as "none" yields an empty map, which removes the key instead of
        // storing an empty dictionary.
        if (!parseShortcutText(args.at(1), &shortcut, &error))
            return cli.failure(error);
        if (shortcut.isEmpty())
            Settings::standard().removeObjectForKey(key);
        else
            Settings::standard().setValue(key, shortcut);
        if (!Settings::standard().sync())
            return settingsNotWritten(cli);
        // Runs only after sync succeeded, so the program re-reads a setting that is already on
        // disk.
        tellRunningProgram(cli, key);
        return 0;
    }
    // Data and dictionary values have no text form that set accepts. Only the shortcut key is
    // handled as a dictionary above.
    if (type == SettingType::Data || type == SettingType::Dictionary)
        return cli.failure(u"\"%1\" cannot be set from the command line"_s.arg(key));
    if (!Settings::standard().setValueFromString(key, args.at(1))) {
        // Names the expected form from the key's type, e.g. a Bool key given "maybe" reports
        // "takes YES or NO".
        const char* expected = type == SettingType::Bool      ? "YES or NO"
                               : type == SettingType::Integer ? "a whole number"
                               : type == SettingType::Double  ? "a number"
                               : type == SettingType::Date    ? "an ISO 8601 date"
                                                              : "a value";
        return cli.failure(u"\"%1\" takes %2"_s.arg(key, QString::fromLatin1(expected)));
    }
    if (!Settings::standard().sync())
        return settingsNotWritten(cli);
    tellRunningProgram(cli, key);
    return 0;
}

} // namespace

void registerStoreCommands(Cli& cli)
{
    cli.addCommand(
        {u"info"_s, u"info [--json]                          store path, model version and counts"_s, info});
    cli.addCommand({u"boxes"_s, u"boxes [--json]                         the source list in order"_s, boxes});
    cli.addCommand({u"list"_s,
                    u"list [--box NAME-OR-UUID] [--json]     the bookmarks of a box (default the Inbox)"_s,
                    list});
    cli.addCommand({u"get"_s, u"get KEY                                read a setting"_s, get});
    cli.addCommand({u"set"_s, u"set KEY VALUE                          write a setting (ShowMainWindowShortcut: e.g. Ctrl+Shift+B, or none)"_s, set});
}

} // namespace quillfold
