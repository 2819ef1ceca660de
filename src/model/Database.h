#pragma once

#include "base/Error.h"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <functional>
#include <memory>
#include <thread>
#include <variant>

struct sqlite3;
struct sqlite3_stmt;

namespace quillfold {

class Statement;
struct StatementCache;

// A value as SQLite stores it: NULL, integer, real, text or blob. A URL is stored as its
// fully encoded text, made when it is bound (on the thread that writes it).
using SqlValue = std::variant<std::monostate, qint64, double, QString, QByteArray, QUrl>;
// The same conversion Statement::bind makes of a QVariant.
SqlValue toSqlValue(const QVariant& value);

// A small owner of one SQLite connection. Failures come back as values carrying
// SQLite's message; nothing throws.
class Database
{
public:
    enum class OpenMode { ReadWrite, ReadWriteCreate, ReadOnly };

    Database() = default;
    ~Database();
    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    Status open(const QString& path, OpenMode mode);
    void close();
    bool isOpen() const { return m_db != nullptr; }
    QString path() const { return m_path; }

    Status exec(const QString& sql);
    Result<Statement> prepare(const QString& sql);
    // A statement of text that runs again and again (reads of the object context): it is
    // compiled once per connection and kept; the Statement hands it back, reset, when it
    // goes. Texts that embed values would only fill the cache: use prepare() for those.
    Result<Statement> prepareCached(const QString& sql);
    // How many statements this connection has compiled, for tests and benchmarks.
    qint64 compiledStatementCount() const { return m_compiled; }
    // Runs a statement that yields one value (first column of the first row).
    Result<QVariant> scalar(const QString& sql, const QVariantList& bindings = {});

    qint64 lastInsertRowId() const;
    int changes() const;
    QString lastError() const;
    int lastErrorCode() const;

    Result<int> userVersion();
    Status setUserVersion(int version);

    bool tableExists(const QString& table);
    QStringList columns(const QString& table);

    // Copies the whole database into another file with SQLite's online backup, which
    // gives a consistent copy while the database stays in use.
    Status backupTo(const QString& path);

    sqlite3* handle() const;
    Error error(const QString& what) const;

    // Runs work on this connection on another thread while the caller goes on; every
    // other use of the connection (from any method here) first waits for it to end. One
    // piece of work at a time: starting another waits for the one before.
    void runInBackground(std::function<Status(Database&)> work);
    // Waits for the background work and gives its outcome, once; no work gives success.
    Status waitForBackground();
    bool hasBackgroundWork() const { return m_worker.joinable(); }

    // Reads SQLite's user_version from a file's header without opening it as a database.
    // nullopt when the file is missing, too short or not an SQLite file.
    static std::optional<int> readUserVersionFromHeader(const QString& path);

private:
    friend class Transaction;
    friend class ReadTransaction;
    // Waits for background work, unless called from it.
    void settle() const;

    sqlite3* m_db = nullptr;
    QString m_path;
    std::shared_ptr<StatementCache> m_cache;
    qint64 m_compiled = 0;
    // Open ReadTransaction scopes, and whether the outermost one began a transaction.
    int m_readScopes = 0;
    bool m_readTransactionOpen = false;
    mutable std::thread m_worker;
    mutable Status m_workerStatus;
};

// A prepared statement that finalises itself.
class Statement
{
public:
    Statement() = default;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : m_db(db), m_stmt(stmt) {}
    Statement(sqlite3* db, sqlite3_stmt* stmt, std::shared_ptr<StatementCache> cache, QString key)
        : m_db(db), m_stmt(stmt), m_cache(std::move(cache)), m_cacheKey(std::move(key))
    {
    }
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Binds 1-based parameters. QVariant types: null, bool, integers, double, QString,
    // QByteArray, QDateTime (stored as seconds since the Unix epoch, as a double).
    void bind(int index, const QVariant& value);
    void bindAll(const QVariantList& values);
    // Typed binds, for loops that write many rows.
    void bindNull(int index);
    void bindInt64(int index, qint64 value);
    void bindDouble(int index, double value);
    void bindText(int index, QStringView text);
    void bindBlob(int index, QByteArrayView data);
    void bindValue(int index, const SqlValue& value);
    void reset();

    // True while a row is available; sets ok() false on an error.
    bool step();
    bool ok() const { return m_ok; }
    Status run(); // steps to completion

    int columnCount() const;
    QVariant column(int index) const;
    qint64 columnInt64(int index) const;
    double columnDouble(int index) const;
    QString columnText(int index) const;
    QByteArray columnBlob(int index) const;
    bool columnIsNull(int index) const;
    // SQLite's storage class of the column in the current row (SQLITE_INTEGER ... SQLITE_NULL).
    int columnType(int index) const;
    QString errorMessage() const;

private:
    void release();

    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_stmt = nullptr;
    // Where a kept statement goes back to, under its text.
    std::shared_ptr<StatementCache> m_cache;
    QString m_cacheKey;
    bool m_ok = true;
    // Texts bound without a copy by SQLite; they live until the next reset.
    QList<QByteArray> m_texts;
};

// A transaction that rolls back unless committed.
class Transaction
{
public:
    explicit Transaction(Database& db, bool immediate = true);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    bool isActive() const { return m_active; }
    const Status& beginStatus() const { return m_begin; }
    Status commit();
    void rollback();

private:
    Database& m_db;
    bool m_active = false;
    Status m_begin;
};

// The reads of one operation (a listing, an export) in one read transaction: they see one
// state of the store and take the file's read lock once instead of once per statement.
// Nests; only the outermost scope begins and ends the transaction, and none is begun when
// a write transaction is already open. A write transaction begun inside the scope ends
// the read transaction first (SQLite cannot turn one into the other); the reads after it
// run on their own.
class ReadTransaction
{
public:
    explicit ReadTransaction(Database& db);
    ~ReadTransaction();
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;

private:
    Database& m_db;
};

// Dates are kept as seconds since the Unix epoch (UTC) with millisecond precision.
QVariant dateToSql(const QDateTime& date);
QDateTime dateFromSql(const QVariant& value);

} // namespace quillfold
