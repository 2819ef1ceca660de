/*
 * Runs the command-line program. `run` takes `--data-dir` out of the arguments, finds the
 * registered command by name, hands it the remaining arguments and returns its status as the exit
 * status. Commands call `openStore` to build the Store on first use, which also wires up progress,
 * the shared sharing services and sync; they then query through `context()` and print with
 * `printBookmark` or `printBookmarks`. Errors reach standard error through one Presenter that
 * remembers its last line, so `failure()` does not print the same message twice. For JSON,
 * BookmarkJsonStream writes the bytes of QJsonDocument's indented array itself, one bookmark at a
 * time, through `writeOut`.
 */
#include "Cli.h"

#include "base/Log.h"
#include "base/Paths.h"
#include "base/Settings.h"
#include "model/Queries.h"
#include "model/Store.h"
#include "model/StoreUpdate.h"
#include "sharing/SharedServices.h"
#include "sync/SyncStore.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

using namespace Qt::StringLiterals;

namespace quillfold {

bool Cli::takeFlag(QStringList& args, const QString& flag)
{
    // Removes every occurrence, so a flag given twice counts once and none is left behind as a
    // stray argument.
    return args.removeAll(flag) > 0;
}

// Only the first occurrence is taken. Example: ["--box","Work","x"] yields "Work" and leaves
// ["x"]; ["x","--box"] yields an empty inner optional and leaves ["x"].
std::optional<std::optional<QString>> Cli::takeOption(QStringList& args, const QString& name)
{
    const qsizetype i = args.indexOf(name);
    if (i < 0)
        return std::nullopt;
    // The option is the last argument, so it is removed and reported as given without a value.
    if (i + 1 >= args.size()) {
        args.removeAt(i);
        return std::optional<QString>();
    }
    const QString value = args.at(i + 1);
    // The option and its value go together; the next argument is taken as the value even if it
    // begins with "--".
    args.remove(i, 2);
    return std::optional<QString>(value);
}

namespace {

QJsonValue jsonDate(const QDateTime& date)
{
    // Invalid dates become JSON null; valid ones are written in UTC, so the output does not depend
    // on the machine's time zone.
    return date.isValid() ? QJsonValue(date.toUTC().toString(Qt::ISODate)) : QJsonValue();
}

QJsonValue jsonText(const QString& text)
{
    // A null string becomes null while an empty one stays "", so JSON keeps the two apart.
    return text.isNull() ? QJsonValue() : QJsonValue(text);
}

QString textDate(const QDateTime& date)
{
    // Text output shows "-" where JSON would have null.
    return date.isValid() ? date.toUTC().toString(Qt::ISODate) : u"-"_s;
}

} // namespace

class Cli::Presenter : public ErrorPresenter
{
public:
    explicit Presenter(QTextStream& err) : m_err(err) {}
    // Always returns false. It prints only a message that differs from the one printed before, so
    // the same error passed in twice gives one line.
    bool displayError(const Error& error) override
    {
        // A store that cannot be opened is followed by the general "Failed to initialize
        // the store"; after its cause, that adds nothing to the one line a failure prints.
        if (error.code == 9999 && !m_printed.isEmpty())
            return false;
        const QString message = error.message();
        if (message != m_printed) {
            m_err << "quillfold-cli: " << message << Qt::endl;
            m_printed = message;
        }
        return false;
    }
    // The last message printed, which a command's failure does not repeat.
    QString printed() const { return m_printed; }

private:
    // Refers to the stream given to the constructor, which must outlive the presenter.
    QTextStream& m_err;
    QString m_printed;
};

Cli::Cli(QTextStream& out, QTextStream& err)
    : m_out(out), m_err(err), m_presenter(std::make_unique<Presenter>(err))
{
    // The registration order is the order in which usage() lists the commands.
    registerStoreCommands(*this);
    registerQueryCommands(*this);
    registerExchangeCommands(*this);
    registerFaviconCommands(*this);
    registerSharingCommands(*this);
    registerSyncCommands(*this);
}

void Cli::addCommand(Command command)
{
    // m_order keeps the listing order and m_commands the lookup. A name added twice replaces its
    // handler in the map but appears twice in m_order.
    m_order << command.name;
    m_commands[command.name] = std::move(command);
}

ObjectContext& Cli::context()
{
    // Valid only after openStore returned true; before that m_store is null or has no context.
    return *m_store->managedObjectContext();
}

Cli::~Cli()
{
    // The shared services hold the save action that points into the store and a pointer to the
    // presenter, both destroyed with this object, so they are detached first.
    if (m_store) {
        SharedServices::sharedInstance().setSaveAction({});
        SharedServices::sharedInstance().setErrorPresenter(nullptr);
    }
}

QString Cli::usage() const
{
    // Each synopsis already aligns its description, so the lines are only indented and joined.
    QString text = u"usage: quillfold-cli [--data-dir DIR] COMMAND [ARGS]\n\ncommands:\n"_s;
    for (const QString& name : m_order)
        text += u"  "_s + m_commands.at(name).synopsis + u'\n';
    return text;
}

int Cli::usageError(const QString& message)
{
    // The message is followed by the whole usage text; status 2 marks a usage error, as opposed to
    // 1 for a failed operation.
    m_err << "quillfold-cli: " << message << Qt::endl << usage();
    m_err.flush();
    return 2;
}

int Cli::failure(const QString& message)
{
    // A failure is one line: the presenter may have printed this one already.
    if (message == m_presenter->printed())
        return 1;
    // Either way the status is 1, so a command's result does not depend on whether the line was
    // already shown.
    m_err << "quillfold-cli: " << message << Qt::endl;
    m_err.flush();
    return 1;
}

int Cli::run(const QStringList& arguments)
{
    // Works on a copy so that removing options leaves the caller's list unchanged.
    QStringList args = arguments;
    // Taken from anywhere in the arguments, even after the command name, and set before any store
    // is opened. Example: ["list","--data-dir","DIR"] uses DIR and runs list with no arguments.
    if (const auto dataDir = takeOption(args, u"--data-dir"_s)) {
        if (!dataDir->has_value() || (*dataDir)->isEmpty())
            return usageError(u"--data-dir needs a folder"_s);
        setApplicationSupportDirectory(**dataDir);
        m_ownDataDir = true;
    }
    if (args.isEmpty())
        return usageError(u"no command given"_s);
    // Help is recognized only as the first remaining argument; anywhere else it is passed to the
    // command.
    if (args.first() == u"--help"_s || args.first() == u"-h"_s || args.first() == u"help"_s) {
        m_out << usage();
        m_out.flush();
        return 0;
    }
    const QString command = args.takeFirst();
    const auto it = m_commands.find(command);
    if (it == m_commands.end())
        return usageError(u"unknown command \"%1\""_s.arg(command));
    // Both streams are flushed so all output is written before the status reaches the caller.
    const int status = it->second.run(*this, args);
    m_out.flush();
    m_err.flush();
    return status;
}

namespace {
// The data update's progress as lines of text.
class PrintingProgress : public ProgressReporter
{
public:
    explicit PrintingProgress(QTextStream& out) : m_out(out) {}
    void begin(const QString&, const QString& text, qint64 maximum) override
    {
        m_maximum = maximum;
        m_out << text << Qt::endl;
    }
    // Example with a maximum of 1000: value 0 prints, because tenth 0 differs from the initial -1;
    // values up to 99 stay silent; value 100 prints again. A maximum of 0 prints nothing.
    void setValue(qint64 value) override
    {
        // One line per tenth is enough to show it moves.
        if (m_maximum > 0 && value * 10 / m_maximum != m_lastTenth) {
            m_lastTenth = value * 10 / m_maximum;
            m_out << "  " << value << " / " << m_maximum << Qt::endl;
        }
    }
    void setText(const QString& text) override { m_out << text << Qt::endl; }
    void end() override {}

private:
    QTextStream& m_out;
    qint64 m_maximum = 0;
    // Starts at -1 so that the first value reported always prints.
    qint64 m_lastTenth = -1;
};
} // namespace

bool Cli::openStore()
{
    // A second call reuses the store and only reports whether it has a context.
    if (m_store)
        return m_store->managedObjectContext() != nullptr;
    Store::makeBackupOfDatabaseIfNeeded();
    m_store = std::make_unique<Store>(m_presenter.get());
    // Returns before progress, sharing or sync are set up.
    if (!m_store->managedObjectContext())
        return false;
    // Progress goes to the error stream, which leaves standard output to what the command prints,
    // such as JSON.
    m_progress = std::make_unique<PrintingProgress>(m_err);
    m_store->setUpdateProgress(m_progress.get());
    // Links added here reach the sharers bound to their box, as in the desktop program.
    SharedServices& sharing = SharedServices::sharedInstance();
    sharing.install(*m_store->managedObjectContext());
    sharing.setErrorPresenter(m_presenter.get());
    // The lambda keeps a raw pointer; the destructor clears the save action while m_store still
    // exists.
    Store* store = m_store.get();
    sharing.setSaveAction([store] { store->saveAction(); });
    // Runs after sharing is installed. On failure its message goes through failure(), so it is
    // printed once.
    if (Status s = m_store->setUpContents(); !s) {
        failure(s.error().message());
        return false;
    }
    // Changes made here are recorded for sync exactly as the desktop program's are.
    installSyncEngine(*m_store->managedObjectContext());
    // Sync is installed only after the contents were set up successfully.
    return true;
}

Box* Cli::resolveBox(const QString& wanted, QString* error)
{
    Queries q(context());
    // A uuid match wins over a name, so a box named like another box's uuid resolves to that other
    // box.
    if (Box* box = q.fetchAnyBoxWithUUID(wanted))
        return box;
    FetchRequest r = FetchRequest::forEntity(u"Box"_s);
    r.predicate = predicate::Predicate::parse(u"name == %@", {wanted}).value();
    auto found = context().executeFetchRequest(r);
    // Two or more boxes with that name are an error rather than a pick of the first.
    if (found && found->size() > 1) {
        *error = u"more than one box is named \"%1\"; give its uuid"_s.arg(wanted);
        return nullptr;
    }
    // A fetch that failed falls through to the "no box" message, the same as no match.
    if (found && !found->isEmpty())
        return static_cast<Box*>(found->first());
    *error = u"no box \"%1\""_s.arg(wanted);
    return nullptr;
}

Box* Cli::resolveBoxOrInbox(const std::optional<QString>& nameOrUuid, QString* error)
{
    if (nameOrUuid)
        return resolveBox(*nameOrUuid, error);
    // No name or uuid given means the Inbox.
    Box* inbox = Queries(context()).fetchInbox();
    if (!inbox)
        *error = u"the store has no Inbox"_s;
    return inbox;
}

QJsonObject Cli::bookmarkJson(Bookmark* b)
{
    QJsonArray tags;
    for (const QString& t : b->sortedTagStrings())
        tags.append(t);
    BookmarkIcon* icon = b->icon();
    Box* owner = b->box();
    // QJsonObject sorts these keys when serialized; BookmarkJsonStream::element writes the same
    // keys in that sorted order and must be kept in step with this list.
    return QJsonObject{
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
    };
}

void Cli::writeOut(QByteArrayView utf8)
{
    // The stream is flushed first so its buffered text comes before the raw bytes; writing to the
    // device skips the stream's own encoding.
    if (QIODevice* device = m_out.device()) {
        m_out.flush();
        device->write(utf8.data(), utf8.size());
    } else {
        // A stream without a device, such as one over a string, gets the bytes decoded as UTF-8.
        m_out << QString::fromUtf8(utf8);
    }
}

int Cli::printBookmarks(const FetchRequest& request, bool json, const std::function<QString(qint64)>& heading)
{
    ObjectContext& c = context();
    // One state of the store for the count and every chunk.
    ReadTransaction read(c.database());
    // JSON has no heading, so the count is queried only for text output.
    if (!json) {
        const auto count = c.countForFetchRequest(request);
        if (!count)
            return failure(u"the bookmarks could not be read: %1"_s.arg(count.error().description));
        m_out << heading(*count);
    }
    std::optional<BookmarkJsonStream> stream;
    if (json)
        stream.emplace(*this);
    // Chunks of 500 objects; objects that are not Bookmarks are skipped, and returning true asks
    // for the next chunk.
    const Status s = c.enumerateFetchRequest(request, 500, [&](const QList<ManagedObject*>& chunk) {
        for (ManagedObject* o : chunk) {
            auto* b = objectCast<Bookmark>(o);
            if (!b)
                continue;
            if (stream)
                stream->add(b);
            else
                printBookmark(m_out, b);
        }
        return true;
    });
    // If the JSON array was begun, the stream's destructor still closes it when this returns.
    if (!s)
        return failure(u"the bookmarks could not be read: %1"_s.arg(s.error().description));
    if (stream)
        stream->finish();
    return 0;
}

namespace {

// A JSON string as Qt's writer puts it: the quote, the backslash and control characters
// escaped, everything else as UTF-8.
void appendJsonString(QByteArray& out, const QString& text)
{
    out += '"';
    // plain is the start of the run of characters not yet copied; flush copies that run in a
    // single UTF-8 conversion.
    qsizetype plain = 0;
    auto flush = [&](qsizetype end) {
        if (end > plain)
            out += QStringView(text).mid(plain, end - plain).toUtf8();
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        // A surrogate is lone when a high one is not followed by a low one, or a low one is not
        // preceded by a high one. A proper pair counts as plain and is encoded together as one
        // 4-byte UTF-8 sequence.
        const bool lone =
            QChar::isSurrogate(c) &&
            !(QChar::isHighSurrogate(c) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) &&
            !(QChar::isLowSurrogate(c) && i > 0 && text.at(i - 1).isHighSurrogate());
        // Anything at or above 0x20, other than the quote, the backslash or a lone surrogate, is
        // copied unchanged.
        if (c >= 0x20 && c != u'"' && c != u'\\' && !lone)
            continue;
        // Copies the plain run before i, then moves the run start past the character being
        // escaped.
        flush(i);
        plain = i + 1;
        switch (c) {
        case u'"':
            out += "\\\"";
            break;
        case u'\\':
            out += "\\\\";
            break;
        case u'\b':
            out += "\\b";
            break;
        case u'\f':
            out += "\\f";
            break;
        case u'\n':
            out += "\\n";
            break;
        case u'\r':
            out += "\\r";
            break;
        case u'\t':
            out += "\\t";
            break;
        default:
            if (lone) {
                // What Qt's own writer makes of it.
                const QByteArray one =
                    QJsonDocument(QJsonArray{QString(QChar(c))}).toJson(QJsonDocument::Compact);
                // The one-element array serializes as `["…"]`, so two bytes are cut from each end
                // to keep only the escaped character.
                out += one.mid(2, one.size() - 4);
            } else {
                out += "\\u00";
                out += "0123456789abcdef"[c >> 4];
                out += "0123456789abcdef"[c & 0xf];
            }
        }
    }
    // Copies the run left after the last escape.
    flush(text.size());
    out += '"';
}

void appendJsonTextOrNull(QByteArray& out, const QString& text)
{
    // A null string is written as null and an empty one as "".
    if (text.isNull())
        out += "null";
    else
        appendJsonString(out, text);
}

void appendJsonDate(QByteArray& out, const QDateTime& date)
{
    if (!date.isValid()) {
        out += "null";
        return;
    }
    const QDateTime utc = date.toUTC();
    const QDate day = utc.date();
    const QTime time = utc.time();
    // Years outside 0 to 9999 do not fit the four-digit pattern, so Qt's formatter writes them.
    if (day.year() < 0 || day.year() > 9999) {
        appendJsonString(out, utc.toString(Qt::ISODate));
        return;
    }
    // What Qt::ISODate writes for a UTC time, without its general formatter.
    char text[24];
    // The quoted text is 22 characters, which fits the 24-byte buffer with its terminator; n
    // excludes the terminator, and no fraction of a second is written.
    const int n = std::snprintf(text, sizeof text, "\"%04d-%02d-%02dT%02d:%02d:%02dZ\"", day.year(),
                                day.month(), day.day(), time.hour(), time.minute(), time.second());
    out.append(text, n);
}

} // namespace

QByteArray BookmarkJsonStream::element(Bookmark* b)
{
    // Keys in the order QJsonObject keeps them (sorted), indented as an array element.
    QByteArray out;
    // Only an initial capacity; longer elements grow the array.
    out.reserve(512);
    Box* owner = b->box();
    BookmarkIcon* icon = b->icon();
    // Four spaces indent the element, eight its keys and twelve each tag, matching QJsonDocument's
    // indented output of the array.
    out += "    {\n        \"box\": ";
    if (owner)
        appendJsonString(out, owner->name());
    else
        out += "null";
    out += ",\n        \"dateCreated\": ";
    appendJsonDate(out, b->dateCreated());
    out += ",\n        \"dateLastVisited\": ";
    appendJsonDate(out, b->dateLastVisited());
    out += ",\n        \"dateModified\": ";
    appendJsonDate(out, b->dateModified());
    out += ",\n        \"hasIcon\": ";
    // false also when the bookmark has no icon object.
    out += icon && icon->hasSiteIcon() ? "true" : "false";
    out += ",\n        \"label\": ";
    out += QByteArray::number(b->label());
    out += ",\n        \"note\": ";
    appendJsonTextOrNull(out, b->note());
    out += ",\n        \"tags\": [\n";
    const QStringList tags = b->sortedTagStrings();
    for (qsizetype i = 0; i < tags.size(); ++i) {
        out += "            ";
        appendJsonString(out, tags.at(i));
        // The last tag gets no comma; with no tags the brackets hold only a line break and the
        // indentation.
        out += i + 1 < tags.size() ? ",\n" : "\n";
    }
    out += "        ],\n        \"title\": ";
    appendJsonTextOrNull(out, b->title());
    out += ",\n        \"url\": ";
    appendJsonTextOrNull(out, b->smartURLString());
    out += ",\n        \"uuid\": ";
    appendJsonString(out, b->uuid());
    out += ",\n        \"visits\": ";
    out += QByteArray::number(qint64(b->visits()));
    out += "\n    }";
    return out;
}

void BookmarkJsonStream::add(Bookmark* bookmark)
{
    // After finish nothing more is added, so the closed array stays valid JSON.
    if (m_finished)
        return;
    // The first element opens the array; each later one is preceded by the separator.
    m_buffer += m_started ? ",\n" : "[\n";
    m_started = true;
    m_buffer += element(bookmark);
    // The buffer is written out once it reaches 262144 bytes, which bounds memory however many
    // bookmarks come.
    if (m_buffer.size() >= 256 * 1024) {
        m_cli.writeOut(m_buffer);
        m_buffer.clear();
    }
}

void BookmarkJsonStream::finish()
{
    if (m_finished)
        return;
    m_finished = true;
    // With no elements the output is "[\n]\n", an empty array.
    m_buffer += m_started ? "\n]\n" : "[\n]\n";
    m_cli.writeOut(m_buffer);
    m_buffer.clear();
}

void Cli::printBookmark(QTextStream& out, Bookmark* b)
{
    // Each block begins with a blank line, which separates it from the heading or the previous
    // block.
    out << "\n" << b->title() << "\n  " << b->smartURLString() << '\n';
    if (!b->note().isEmpty())
        out << "  note: " << QString(b->note()).replace(u'\n', u' ') << '\n';
    const QString tags = b->sortedTagStrings().join(u", "_s);
    if (!tags.isEmpty())
        out << "  tags: " << tags << '\n';
    // A label of 0 is not printed.
    if (b->label())
        out << "  label: " << b->label() << '\n';
    if (Box* box = b->box())
        out << "  box: " << box->name() << '\n';
    BookmarkIcon* icon = b->icon();
    out << "  visits: " << b->visits() << "  created: " << textDate(b->dateCreated())
        << "  last visited: " << textDate(b->dateLastVisited())
        << "  modified: " << textDate(b->dateModified())
        << "  icon: " << (icon && icon->hasSiteIcon() ? "yes" : "no") << "\n  uuid: " << b->uuid() << '\n';
}

} // namespace quillfold
