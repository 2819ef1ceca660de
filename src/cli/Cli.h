#pragma once

#include "base/NotificationCenter.h"
#include "model/FetchRequest.h"

#include <QJsonObject>
#include <QStringList>
#include <QTextStream>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace quillfold {

class Bookmark;
class Box;
class ObjectContext;
class ProgressReporter;
class Store;

// The command-line front: parses arguments, runs the operation through the same store
// and object context as the desktop program, and prints. Exit codes: 0 success,
// 1 the operation failed, 2 usage error.
//
// Each area adds its commands in its own file (register*Commands below); a command is a
// function of the Cli and its remaining arguments.
class Cli
{
public:
    using Handler = std::function<int(Cli& cli, QStringList args)>;
    struct Command
    {
        QString name;
        QString synopsis; // "NAME ARGS   what it does", one line of the usage text
        Handler run;
    };

    Cli(QTextStream& out, QTextStream& err);
    ~Cli();

    int run(const QStringList& arguments);
    QString usage() const;

    void addCommand(Command command);

    // For command implementations.
    QTextStream& out() { return m_out; }
    QTextStream& err() { return m_err; }
    // Opens the store (first-run contents or data update included); false after the
    // error was printed.
    bool openStore();
    // Whether --data-dir named a store other than the desktop program's.
    bool usesOwnDataDir() const { return m_ownDataDir; }
    Store& store() { return *m_store; }
    ObjectContext& context();
    int usageError(const QString& message);
    int failure(const QString& message);
    // A box by uuid, else by name; none with a message in *error.
    Box* resolveBox(const QString& nameOrUuid, QString* error);
    // The box given by name or uuid, else the Inbox; none with a message in *error.
    Box* resolveBoxOrInbox(const std::optional<QString>& nameOrUuid, QString* error);
    // The JSON shape of one bookmark in list, search, tags and dupes.
    static QJsonObject bookmarkJson(Bookmark* bookmark);
    static void printBookmark(QTextStream& out, Bookmark* bookmark);
    // Prints what a fetch of bookmarks finds as it reads it, a chunk at a time, so that a
    // hundred thousand bookmarks never sit in memory at once: the JSON array, or the line
    // `heading` makes of their count followed by one block per bookmark.
    int printBookmarks(const FetchRequest& request, bool json, const std::function<QString(qint64)>& heading);
    // Writes UTF-8 bytes to the output after whatever the text stream holds.
    void writeOut(QByteArrayView utf8);

    static bool takeFlag(QStringList& args, const QString& flag);
    // nullopt: absent; an empty inner optional: given without a value.
    static std::optional<std::optional<QString>> takeOption(QStringList& args, const QString& name);

private:
    bool m_ownDataDir = false;
    QTextStream& m_out;
    QTextStream& m_err;
    std::unique_ptr<Store> m_store;
    class Presenter;
    std::unique_ptr<Presenter> m_presenter;
    std::unique_ptr<class ProgressReporter> m_progress;
    std::map<QString, Command> m_commands;
    QStringList m_order;
};

// Writes bookmarks as the JSON array of their bookmarkJson objects, one at a time as they
// come: the same bytes QJsonDocument's indented form gives for the whole array, without
// the whole array (or document) in memory.
class BookmarkJsonStream
{
public:
    explicit BookmarkJsonStream(Cli& cli) : m_cli(cli) {}
    ~BookmarkJsonStream() { finish(); }
    BookmarkJsonStream(const BookmarkJsonStream&) = delete;
    BookmarkJsonStream& operator=(const BookmarkJsonStream&) = delete;

    void add(Bookmark* bookmark);
    // Closes the array and writes what is left; further calls do nothing.
    void finish();
    // One bookmark as an element of the array (without the separator), for tests.
    static QByteArray element(Bookmark* bookmark);

private:
    Cli& m_cli;
    QByteArray m_buffer;
    bool m_started = false;
    bool m_finished = false;
};

// Prints user notifications as lines: "title" or "title: description".
class PrintingNotifier : public UserNotifier
{
public:
    explicit PrintingNotifier(QTextStream& out) : m_out(out) {}
    // Notifications of this name are left to the command, which prints them itself.
    void setHeldBack(const QString& name) { m_heldBack = name; }
    void notifyWithTitle(const QString& title, const QString& description, const QString& name,
                         const QVariantMap&) override
    {
        if (!m_heldBack.isEmpty() && name == m_heldBack)
            return;
        m_out << title;
        if (!description.isEmpty())
            m_out << ": " << description;
        m_out << Qt::endl;
    }

private:
    QTextStream& m_out;
    QString m_heldBack;
};

// info, boxes, list, get, set
void registerStoreCommands(Cli& cli);
// add, search, tags, smart, dupes
void registerQueryCommands(Cli& cli);
// import, export, backup, restore
void registerExchangeCommands(Cli& cli);
// favicons
void registerFaviconCommands(Cli& cli);
// account, send, autosubmit
void registerSharingCommands(Cli& cli);
// sync, edit, delete, box
void registerSyncCommands(Cli& cli);

} // namespace quillfold
