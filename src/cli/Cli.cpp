#include "Cli.h"

#include "base/Log.h"
#include "base/Paths.h"
#include "base/Settings.h"
#include "model/Queries.h"
#include "model/Store.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace Qt::StringLiterals;

namespace quillfold {

namespace {

// Takes a flag out of the argument list; answers whether it was there.
bool takeFlag(QStringList& args, const QString& flag)
{
    return args.removeAll(flag) > 0;
}

// Takes "--name VALUE" out of the argument list. nullopt: absent; an empty optional
// value inside: the option was given without a value.
std::optional<std::optional<QString>> takeOption(QStringList& args, const QString& name)
{
    const qsizetype i = args.indexOf(name);
    if (i < 0)
        return std::nullopt;
    if (i + 1 >= args.size()) {
        args.removeAt(i);
        return std::optional<QString>();
    }
    const QString value = args.at(i + 1);
    args.remove(i, 2);
    return std::optional<QString>(value);
}

QJsonValue jsonDate(const QDateTime& date)
{
    return date.isValid() ? QJsonValue(date.toUTC().toString(Qt::ISODate)) : QJsonValue();
}

QJsonValue jsonText(const QString& text)
{
    return text.isNull() ? QJsonValue() : QJsonValue(text);
}

QString kindOf(const ManagedObject* node)
{
    return node->entityName();
}

QString textDate(const QDateTime& date)
{
    return date.isValid() ? date.toUTC().toString(Qt::ISODate) : u"-"_s;
}

} // namespace

class Cli::Presenter : public ErrorPresenter
{
public:
    explicit Presenter(QTextStream& err) : m_err(err) {}
    bool displayError(const Error& error) override
    {
        m_err << "quillfold-cli: " << error.message() << Qt::endl;
        return false;
    }

private:
    QTextStream& m_err;
};

Cli::Cli(QTextStream& out, QTextStream& err) : m_out(out), m_err(err), m_presenter(std::make_unique<Presenter>(err))
{
}

Cli::~Cli() = default;

QString Cli::usage()
{
    return u"usage: quillfold-cli [--data-dir DIR] COMMAND [ARGS]\n"
           "\n"
           "commands:\n"
           "  info [--json]                         store path, model version and counts\n"
           "  boxes [--json]                        the source list in order\n"
           "  list [--box NAME-OR-UUID] [--json]    the bookmarks of a box (default the Inbox)\n"
           "  get KEY                               read a setting\n"
           "  set KEY VALUE                         write a setting\n"_s;
}

int Cli::usageError(const QString& message)
{
    m_err << "quillfold-cli: " << message << Qt::endl << usage();
    m_err.flush();
    return 2;
}

int Cli::failure(const QString& message)
{
    m_err << "quillfold-cli: " << message << Qt::endl;
    m_err.flush();
    return 1;
}

int Cli::run(const QStringList& arguments)
{
    QStringList args = arguments;
    if (const auto dataDir = takeOption(args, u"--data-dir"_s)) {
        if (!dataDir->has_value() || (*dataDir)->isEmpty())
            return usageError(u"--data-dir needs a folder"_s);
        setApplicationSupportDirectory(**dataDir);
    }
    if (args.isEmpty())
        return usageError(u"no command given"_s);
    if (args.first() == u"--help"_s || args.first() == u"-h"_s || args.first() == u"help"_s) {
        m_out << usage();
        m_out.flush();
        return 0;
    }
    const QString command = args.takeFirst();
    const int status = dispatch(command, args);
    m_out.flush();
    m_err.flush();
    return status;
}

int Cli::dispatch(const QString& command, QStringList args)
{
    if (command == u"info"_s)
        return info(args);
    if (command == u"boxes"_s)
        return boxes(args);
    if (command == u"list"_s)
        return list(args);
    if (command == u"get"_s)
        return get(args);
    if (command == u"set"_s)
        return set(args);
    return usageError(u"unknown command \"%1\""_s.arg(command));
}

bool Cli::openStore()
{
    if (m_store)
        return m_store->managedObjectContext() != nullptr;
    Store::makeBackupOfDatabaseIfNeeded();
    m_store = std::make_unique<Store>(m_presenter.get());
    if (!m_store->managedObjectContext())
        return false;
    m_store->setUpContents();
    return true;
}

int Cli::info(QStringList args)
{
    const bool json = takeFlag(args, u"--json"_s);
    if (!args.isEmpty())
        return usageError(u"info takes no arguments besides --json"_s);
    if (!openStore())
        return 1;
    ObjectContext* context = m_store->managedObjectContext();
    Queries q(*context);
    const qint64 boxes = q.totalBoxesCount(), smart = q.totalSmartBoxesCount();
    const qint64 bookmarks = q.totalBookmarksCount(), tags = q.totalTagsCount();
    if (json) {
        QJsonObject o{{u"store"_s, context->storePath()},
                      {u"modelVersion"_s, ManagedObjectModel::CurrentVersion},
                      {u"boxes"_s, boxes},
                      {u"smartBoxes"_s, smart},
                      {u"bookmarks"_s, bookmarks},
                      {u"tags"_s, tags}};
        m_out << QJsonDocument(o).toJson(QJsonDocument::Indented);
        return 0;
    }
    m_out << "Store:         " << context->storePath() << '\n'
          << "Model version: " << ManagedObjectModel::CurrentVersion << '\n'
          << "Boxes:         " << boxes << '\n'
          << "Smart boxes:   " << smart << '\n'
          << "Bookmarks:     " << bookmarks << '\n'
          << "Tags:          " << tags << '\n';
    return 0;
}

int Cli::boxes(QStringList args)
{
    const bool json = takeFlag(args, u"--json"_s);
    if (!args.isEmpty())
        return usageError(u"boxes takes no arguments besides --json"_s);
    if (!openStore())
        return 1;
    ObjectContext* context = m_store->managedObjectContext();
    FetchRequest groupsRequest = FetchRequest::forEntity(u"Group"_s);
    groupsRequest.sortDescriptors = {{u"sortIndex"_s, true, SortDescriptor::Comparison::Default}};
    auto groups = context->executeFetchRequest(groupsRequest);
    if (!groups)
        return failure(groups.error().message());

    QJsonArray rows;
    auto add = [&](const Group* group, BaseNode* node) {
        const auto* box = objectCast<Box>(node);
        QJsonObject row{{u"group"_s, group ? QJsonValue(group->name()) : QJsonValue()},
                        {u"kind"_s, kindOf(node)},
                        {u"name"_s, node->name()},
                        {u"uuid"_s, node->uuid()},
                        {u"identifier"_s, jsonText(node->identifier())},
                        {u"count"_s, box ? QJsonValue(box->bookmarksCount()) : QJsonValue(qint64(node->children().size()))}};
        rows.append(row);
    };
    for (ManagedObject* o : *groups) {
        auto* group = static_cast<Group*>(o);
        add(nullptr, group);
        QList<ManagedObject*> children;
        for (BaseNode* child : group->children())
            children << child;
        sortObjects(children, {{u"sortIndex"_s, true, SortDescriptor::Comparison::Default}});
        for (ManagedObject* child : children)
            add(group, static_cast<BaseNode*>(child));
    }
    if (json) {
        m_out << QJsonDocument(rows).toJson(QJsonDocument::Indented);
        return 0;
    }
    for (const QJsonValue& v : rows) {
        const QJsonObject row = v.toObject();
        const bool isGroup = row.value(u"kind"_s).toString() == u"Group"_s;
        m_out << (isGroup ? u""_s : u"  "_s) << row.value(u"name"_s).toString() << "  ["
              << row.value(u"kind"_s).toString() << "]  " << row.value(u"count"_s).toInteger() << "  "
              << row.value(u"uuid"_s).toString() << '\n';
    }
    return 0;
}

int Cli::list(QStringList args)
{
    const bool json = takeFlag(args, u"--json"_s);
    const auto boxOption = takeOption(args, u"--box"_s);
    if (boxOption && !boxOption->has_value())
        return usageError(u"--box needs a name or uuid"_s);
    if (!args.isEmpty())
        return usageError(u"unexpected argument \"%1\""_s.arg(args.first()));
    if (!openStore())
        return 1;
    ObjectContext* context = m_store->managedObjectContext();
    Queries q(*context);
    Box* box = nullptr;
    if (boxOption) {
        const QString wanted = **boxOption;
        box = q.fetchAnyBoxWithUUID(wanted);
        if (!box) {
            FetchRequest r = FetchRequest::forEntity(u"Box"_s);
            r.predicate = predicate::Predicate::parse(u"name == %@", {wanted}).value();
            auto found = context->executeFetchRequest(r);
            if (found && found->size() > 1)
                return failure(u"more than one box is named \"%1\"; give its uuid"_s.arg(wanted));
            if (found && !found->isEmpty())
                box = static_cast<Box*>(found->first());
        }
        if (!box)
            return failure(u"no box \"%1\""_s.arg(wanted));
    } else {
        box = q.fetchInbox();
        if (!box)
            return failure(u"the store has no Inbox"_s);
    }
    const QList<Bookmark*> bookmarks = box->sortedBookmarks();
    if (json) {
        QJsonArray rows;
        for (Bookmark* b : bookmarks) {
            QJsonArray tags;
            for (const QString& t : b->sortedTagStrings())
                tags.append(t);
            BookmarkIcon* icon = b->icon();
            Box* owner = b->box();
            rows.append(QJsonObject{
                {u"uuid"_s, b->uuid()},
                {u"box"_s, owner ? QJsonValue(owner->name()) : QJsonValue()},
                {u"title"_s, jsonText(b->title())},
                {u"url"_s, jsonText(b->smartURLString())},
                {u"note"_s, jsonText(b->note())},
                {u"tags"_s, tags},
                {u"label"_s, b->label()},
                {u"visits"_s, qint64(b->visits())},
                {u"dateCreated"_s, jsonDate(b->dateCreated())},
                {u"dateLastVisited"_s, jsonDate(b->dateLastVisited())},
                {u"dateModified"_s, jsonDate(b->dateModified())},
                {u"hasIcon"_s, icon && icon->hasSiteIcon()},
            });
        }
        m_out << QJsonDocument(rows).toJson(QJsonDocument::Indented);
        return 0;
    }
    m_out << box->name() << " (" << bookmarks.size() << ")\n";
    for (Bookmark* b : bookmarks) {
        m_out << "\n" << b->title() << "\n  " << b->smartURLString() << '\n';
        if (!b->note().isEmpty())
            m_out << "  note: " << QString(b->note()).replace(u'\n', u' ') << '\n';
        const QString tags = b->sortedTagStrings().join(u", "_s);
        if (!tags.isEmpty())
            m_out << "  tags: " << tags << '\n';
        if (b->label())
            m_out << "  label: " << b->label() << '\n';
        BookmarkIcon* icon = b->icon();
        m_out << "  visits: " << b->visits() << "  created: " << textDate(b->dateCreated())
              << "  last visited: " << textDate(b->dateLastVisited())
              << "  modified: " << textDate(b->dateModified()) << "  icon: "
              << (icon && icon->hasSiteIcon() ? "yes" : "no") << "\n  uuid: " << b->uuid() << '\n';
    }
    return 0;
}

int Cli::get(QStringList args)
{
    if (args.size() != 1)
        return usageError(u"get takes one KEY"_s);
    registerStandardDefaults();
    const QString key = args.first();
    const QVariant value = Settings::standard().objectForKey(key);
    if (!value.isValid())
        return failure(u"\"%1\" has no value"_s.arg(key));
    m_out << Settings::displayString(value, settingType(key)) << '\n';
    return 0;
}

int Cli::set(QStringList args)
{
    if (args.size() != 2)
        return usageError(u"set takes KEY and VALUE"_s);
    const QString key = args.at(0);
    const SettingType type = settingType(key);
    if (type == SettingType::Data || type == SettingType::Dictionary)
        return failure(u"\"%1\" cannot be set from the command line"_s.arg(key));
    if (!Settings::standard().setValueFromString(key, args.at(1))) {
        const char* expected = type == SettingType::Bool      ? "YES or NO"
                               : type == SettingType::Integer ? "a whole number"
                               : type == SettingType::Double  ? "a number"
                               : type == SettingType::Date    ? "an ISO 8601 date"
                                                              : "a value";
        return failure(u"\"%1\" takes %2"_s.arg(key, QString::fromLatin1(expected)));
    }
    Settings::standard().sync();
    return 0;
}

} // namespace quillfold
