/*
 * Wraps one SQLite connection, its compiled statements and its transactions, and turns SQLite's
 * result codes into Status and Error values. Database owns the handle and at most one background
 * thread, which it joins through settle() before the connection's other methods touch the handle.
 * Statement owns one compiled statement. When it comes from prepareCached(), release() hands it
 * back, reset, to a StatementCache that Database and its Statements share, and a mutex guards that
 * cache. Transaction and ReadTransaction issue BEGIN, COMMIT and ROLLBACK through Database::exec.
 * Dates are stored as double seconds since the epoch.
 */
#include "Database.h"

#include "base/Text.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QStringEncoder>

#include <cerrno>
#include <mutex>

#include <sqlite3.h>

using namespace Qt::StringLiterals;

namespace quillfold {

namespace {
// The connection whose background work runs on this thread, if any.
thread_local const Database* t_backgroundOf = nullptr;

// SQLite's own texts for a failing disk or a store another program holds ("disk I/O
// error", "database is locked") tell the user neither what happened nor what to do; its
// text stays as the reason.
void describeDeviceFailure(Error& e, sqlite3* db)
{
    // Extended codes carry the primary code in the low byte: SQLITE_IOERR_WRITE is 778, and 778 &
    // 0xff is 10, which is SQLITE_IOERR.
    const int primary = e.code & 0xff;
    if (primary == SQLITE_BUSY) {
        // The busy timeout has passed: another program holds the store's write lock.
        e.failureReason =
            e.failureReason.isEmpty() ? e.description : e.description + u" ("_s + e.failureReason + u')';
        e.description = QCoreApplication::translate("Database", "Another program is using the store.");
        e.recoverySuggestion =
            QCoreApplication::translate("Database", "Wait until it is done or quit it, then try again.");
        return;
    }
    // ENOSPC from the system counts as a full disk even when SQLite reports a plain I/O error; db
    // is checked first because it may be null.
    const bool full = primary == SQLITE_FULL || (db && sqlite3_system_errno(db) == ENOSPC);
    // Any other failure keeps SQLite's own texts unchanged.
    if (!full && primary != SQLITE_IOERR)
        return;
    e.failureReason =
        e.failureReason.isEmpty() ? e.description : e.description + u" ("_s + e.failureReason + u')';
    if (full) {
        e.description = QCoreApplication::translate("Database", "The disk is full.");
        e.recoverySuggestion =
            QCoreApplication::translate("Database", "Make room on the disk, then try again.");
    } else {
        e.description =
            QCoreApplication::translate("Database", "The disk failed to read or write the store.");
        e.recoverySuggestion = QCoreApplication::translate("Database", "Check the disk, then try again.");
    }
}
} // namespace

// Compiled statements of one connection, by their text, while no Statement uses them.
struct StatementCache
{
    // Enough for every read text of the object context; texts beyond it are finalised.
    static constexpr qsizetype Capacity = 128;

    // Locked by Statement::release() when it hands a statement back and by Database::close() when
    // it clears the cache.
    std::mutex mutex;
    sqlite3* db = nullptr; // none once the connection is closed
    // Keyed by SQL text, with at most one idle statement per text; a second Statement of the same
    // text finalises its own statement on release.
    QHash<QString, sqlite3_stmt*> statements;

    // Finalises every idle statement; close() calls it with the mutex held.
    void clear()
    {
        for (sqlite3_stmt* stmt : std::as_const(statements))
            sqlite3_finalize(stmt);
        statements.clear();
    }
};

Database::~Database()
{
    close();
}

Database::Database(Database&& other) noexcept
{
    // Joins other's background thread first: that thread captured other's address, so moving the
    // handle away while it runs would take the connection from under it.
    other.settle();
    m_db = other.m_db;
    m_path = std::move(other.m_path);
    m_workerStatus = std::move(other.m_workerStatus);
    m_cache = std::move(other.m_cache);
    m_compiled = other.m_compiled;
    m_readScopes = std::exchange(other.m_readScopes, 0);
    m_readTransactionOpen = std::exchange(other.m_readTransactionOpen, false);
    // With no handle left, other's destructor closes nothing, and its cache pointer has already
    // been moved out.
    other.m_db = nullptr;
}

Database& Database::operator=(Database&& other) noexcept
{
    if (this != &other) {
        // Closes this object's own connection (joining its background work) before taking over
        // other's.
        close();
        other.settle();
        m_workerStatus = std::move(other.m_workerStatus);
        m_db = other.m_db;
        m_path = std::move(other.m_path);
        m_cache = std::move(other.m_cache);
        m_compiled = other.m_compiled;
        m_readScopes = std::exchange(other.m_readScopes, 0);
        m_readTransactionOpen = std::exchange(other.m_readTransactionOpen, false);
        other.m_db = nullptr;
    }
    return *this;
}

// The methods that touch the connection call this first. It returns at once when no thread is
// joinable, and also on the background thread itself, which cannot join itself.
void Database::settle() const
{
    // The background work itself never reads m_worker: the thread that started it may
    // still be storing it.
    if (t_backgroundOf != this && m_worker.joinable())
        m_worker.join();
}

void Database::runInBackground(std::function<Status(Database&)> work)
{
    // The previous worker is joined before m_worker is reassigned, because assigning to a joinable
    // std::thread calls std::terminate.
    settle();
    if (!sqlite3_threadsafe()) {
        // A library built without thread support: the work runs here and now.
        m_workerStatus = work(*this);
        return;
    }
    // The thread captures this, so the object must not move or be destroyed before the join; the
    // move operations and close() in the destructor all join first.
    m_worker = std::thread([this, work = std::move(work)] {
        // Marks this thread so that methods called from work skip the join in settle().
        t_backgroundOf = this;
        Status status = work(*this);
        t_backgroundOf = nullptr;
        // Read only after the join, which orders this write before it.
        m_workerStatus = std::move(status);
    });
}

Status Database::waitForBackground()
{
    settle();
    // std::exchange leaves a default Status behind, and a second call with no new work returns
    // that.
    return std::exchange(m_workerStatus, Status());
}

sqlite3* Database::handle() const
{
    settle();
    return m_db;
}

Status Database::open(const QString& path, OpenMode mode)
{
    close();
    // NOMUTEX means the connection does no locking of its own; settle() keeps the caller away from
    // the handle while the background thread uses it.
    int flags = SQLITE_OPEN_NOMUTEX;
    switch (mode) {
    case OpenMode::ReadOnly: flags |= SQLITE_OPEN_READONLY; break;
    case OpenMode::ReadWrite: flags |= SQLITE_OPEN_READWRITE; break;
    case OpenMode::ReadWriteCreate: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
    }
    const QByteArray encoded = QFile::encodeName(path);
    // On failure SQLite may still hand back a handle that holds the error message; error() reads
    // it before the handle is closed.
    const int rc = sqlite3_open_v2(encoded.constData(), &m_db, flags, nullptr);
    if (rc != SQLITE_OK) {
        Error e = error(u"open"_s);
        if (m_db) {
            sqlite3_close(m_db);
            m_db = nullptr;
        }
        return e;
    }
    // With extended codes, error() and describeDeviceFailure see SQLITE_IOERR_WRITE rather than a
    // bare SQLITE_IOERR.
    sqlite3_extended_result_codes(m_db, 1);
    // Waits up to 5000 ms for another connection's lock before a statement fails with SQLITE_BUSY,
    // which describeDeviceFailure then explains to the user.
    sqlite3_busy_timeout(m_db, 5000);
    m_path = path;
    return {};
}

void Database::close()
{
    settle();
    if (m_cache) {
        // Statements still in use finalise themselves when they go.
        std::lock_guard lock(m_cache->mutex);
        m_cache->clear();
        // A Statement released later sees that db no longer matches and finalises its statement
        // instead of returning it to a closed connection's cache.
        m_cache->db = nullptr;
    }
    // The next prepareCached() builds a fresh cache for whatever connection is open then.
    m_cache.reset();
    // ReadTransaction scopes still open see a count of zero in their destructors and commit
    // nothing.
    m_readScopes = 0;
    m_readTransactionOpen = false;
    if (m_db) {
        // Statements are owned by their RAII holders; close_v2 defers until they finalise.
        sqlite3_close_v2(m_db);
        m_db = nullptr;
    }
}

Error Database::error(const QString& what) const
{
    settle();
    Error e;
    e.domain = u"SQLite"_s;
    // With no handle, for example after close(), the error is SQLITE_CANTOPEN with a fixed text.
    e.code = m_db ? sqlite3_extended_errcode(m_db) : SQLITE_CANTOPEN;
    e.description = m_db ? QString::fromUtf8(sqlite3_errmsg(m_db)) : u"unable to open database"_s;
    // The caller's action or SQL text; describeDeviceFailure may move it into parentheses after
    // SQLite's message.
    e.failureReason = what;
    describeDeviceFailure(e, m_db);
    return e;
}

Status Database::exec(const QString& sql)
{
    settle();
    if (m_readTransactionOpen && sql.startsWith(u"BEGIN"_s, Qt::CaseInsensitive)) {
        // A write inside a read scope: SQLite cannot widen the read transaction.
        m_readTransactionOpen = false;
        // Ends the outer read scope's transaction so that the BEGIN below can start; the scope's
        // destructor then finds the flag cleared and commits nothing.
        sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
    }
    char* message = nullptr;
    const int rc = sqlite3_exec(m_db, sql.toUtf8().constData(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        // SQLite's message for the statement is the connection's, which error() reads.
        sqlite3_free(message);
        // Only the first 200 characters of the SQL go into the reason.
        return error(sql.left(200));
    }
    return {};
}

Result<Statement> Database::prepare(const QString& sql)
{
    settle();
    sqlite3_stmt* stmt = nullptr;
    const QByteArray utf8 = sql.toUtf8();
    // Only the first statement in sql is compiled; any text after it is ignored.
    const int rc = sqlite3_prepare_v2(m_db, utf8.constData(), int(utf8.size()), &stmt, nullptr);
    if (rc != SQLITE_OK)
        return error(sql.left(200));
    ++m_compiled;
    return Statement(m_db, stmt);
}

Result<Statement> Database::prepareCached(const QString& sql)
{
    settle();
    // A closed connection has no cache; error() then reports SQLITE_CANTOPEN.
    if (!m_db)
        return error(sql.left(200));
    // The cache is made on first use and tied to this handle; close() drops it.
    if (!m_cache) {
        m_cache = std::make_shared<StatementCache>();
        m_cache->db = m_db;
    }
    {
        std::lock_guard lock(m_cache->mutex);
        // take() removes the statement, so only one Statement holds it at a time; a second request
        // for the same text while it is out compiles another copy.
        if (sqlite3_stmt* kept = m_cache->statements.take(sql))
            return Statement(m_db, kept, m_cache, sql);
    }
    sqlite3_stmt* stmt = nullptr;
    const QByteArray utf8 = sql.toUtf8();
    // PERSISTENT tells SQLite that the statement will be kept a long time, as cached statements
    // are.
    const int rc = sqlite3_prepare_v3(m_db, utf8.constData(), int(utf8.size()), SQLITE_PREPARE_PERSISTENT,
                                      &stmt, nullptr);
    if (rc != SQLITE_OK)
        return error(sql.left(200));
    ++m_compiled;
    return Statement(m_db, stmt, m_cache, sql);
}

Result<QVariant> Database::scalar(const QString& sql, const QVariantList& bindings)
{
    auto stmt = prepare(sql);
    if (!stmt)
        return stmt.error();
    stmt->bindAll(bindings);
    // Only the first row is read; the statement is finalised when stmt goes out of scope.
    if (stmt->step())
        return stmt->column(0);
    // No row and no error gives a null QVariant, as with a SELECT that matches nothing.
    if (!stmt->ok())
        return error(sql.left(200));
    return QVariant();
}

qint64 Database::lastInsertRowId() const
{
    settle();
    return sqlite3_last_insert_rowid(m_db);
}

int Database::changes() const
{
    settle();
    return sqlite3_changes(m_db);
}

QString Database::lastError() const
{
    settle();
    return m_db ? QString::fromUtf8(sqlite3_errmsg(m_db)) : QString();
}

int Database::lastErrorCode() const
{
    settle();
    return m_db ? sqlite3_extended_errcode(m_db) : SQLITE_CANTOPEN;
}

Result<int> Database::userVersion()
{
    auto value = scalar(u"PRAGMA user_version"_s);
    if (!value)
        return value.error();
    return value->toInt();
}

Status Database::setUserVersion(int version)
{
    return exec(u"PRAGMA user_version = %1"_s.arg(version));
}

bool Database::tableExists(const QString& table)
{
    // Only tables count: a view or index with that name gives 0.
    auto v = scalar(u"SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?"_s, {table});
    return v && v->toInt() > 0;
}

QStringList Database::columns(const QString& table)
{
    QStringList names;
    auto stmt = prepare(u"SELECT name FROM pragma_table_info(?)"_s);
    if (!stmt)
        return names;
    stmt->bind(1, table);
    while (stmt->step())
        names << stmt->columnText(0);
    return names;
}

Status Database::backupTo(const QString& path)
{
    settle();
    // target closes its own connection when it leaves scope, after the backup has finished.
    Database target;
    if (Status s = target.open(path, OpenMode::ReadWriteCreate); !s)
        return s;
    // When init fails, SQLite stores the error on the destination connection, so the error is read
    // from target.
    sqlite3_backup* backup = sqlite3_backup_init(target.m_db, "main", m_db, "main");
    if (!backup)
        return target.error(u"backup"_s);
    // Whole database in one step: a consistent snapshot even while others write.
    const int rc = sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
    // A step of -1 copies every page, so success is SQLITE_DONE rather than SQLITE_OK.
    if (rc != SQLITE_DONE)
        return target.error(u"backup"_s);
    return {};
}

std::optional<int> Database::readUserVersionFromHeader(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // The SQLite header is the first 100 bytes and begins with a 16-byte magic string that
    // includes its NUL.
    const QByteArray header = file.read(100);
    if (header.size() < 100 || !header.startsWith(QByteArrayLiteral("SQLite format 3\0")))
        return std::nullopt;
    // user_version is the 4-byte big-endian integer at offset 60: the bytes 00 00 01 02 give 258.
    const auto* b = reinterpret_cast<const unsigned char*>(header.constData()) + 60;
    return int((quint32(b[0]) << 24) | (quint32(b[1]) << 16) | (quint32(b[2]) << 8) | quint32(b[3]));
}

// Statement

Statement::~Statement()
{
    release();
}

void Statement::release()
{
    if (!m_stmt)
        return;
    // A cached statement goes back for reuse unless the connection was closed (db no longer
    // matches), the cache already holds 128 statements, or an idle statement with the same text is
    // already there.
    if (m_cache) {
        std::lock_guard lock(m_cache->mutex);
        if (m_cache->db == m_db && m_cache->statements.size() < StatementCache::Capacity &&
            !m_cache->statements.contains(m_cacheKey)) {
            // Reset before the bound texts go: SQLite binds them without a copy.
            sqlite3_reset(m_stmt);
            // Cleared bindings stop the next user from finding old values on any parameter it
            // leaves unbound.
            sqlite3_clear_bindings(m_stmt);
            m_cache->statements.insert(m_cacheKey, m_stmt);
            m_stmt = nullptr;
            return;
        }
    }
    // Uncached statements and any that could not be returned are finalised here; sqlite3_close_v2
    // finishes its deferred close once the last of them is gone.
    sqlite3_finalize(m_stmt);
    m_stmt = nullptr;
}

Statement::Statement(Statement&& other) noexcept
    : m_db(other.m_db), m_stmt(other.m_stmt), m_cache(std::move(other.m_cache)),
      m_cacheKey(std::move(other.m_cacheKey)), m_ok(other.m_ok), m_texts(std::move(other.m_texts))
{
    // Only the statement pointer is nulled, so the moved-from object's release() returns at once.
    other.m_stmt = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept
{
    if (this != &other) {
        // This object's own statement is released first, possibly back into its cache.
        release();
        m_db = other.m_db;
        m_stmt = other.m_stmt;
        m_cache = std::move(other.m_cache);
        m_cacheKey = std::move(other.m_cacheKey);
        m_ok = other.m_ok;
        m_texts = std::move(other.m_texts);
        other.m_stmt = nullptr;
    }
    return *this;
}

void Statement::bindNull(int index)
{
    sqlite3_bind_null(m_stmt, index);
}

void Statement::bindInt64(int index, qint64 value)
{
    sqlite3_bind_int64(m_stmt, index, value);
}

void Statement::bindDouble(int index, double value)
{
    sqlite3_bind_double(m_stmt, index, value);
}

void Statement::bindText(int index, QStringView text)
{
    // The store keeps UTF-8: Qt's vectorised encoder converts faster than SQLite would,
    // and the statement keeps the result until its next reset, so SQLite needs no copy.
    QStringEncoder encoder(QStringEncoder::Utf8);
    // A QList reallocation moves the QByteArray handles but not their heap buffers, so the pointer
    // given to SQLite stays valid.
    QByteArray& buffer = m_texts.emplace_back(encoder.requiredSpace(text.size()), Qt::Uninitialized);
    // requiredSpace() is only an upper bound, so the real length is taken from the returned end
    // pointer.
    const char* end = encoder.appendToBuffer(buffer.data(), text);
    // SQLITE_STATIC makes SQLite read the buffer in place; the buffer stays valid until reset()
    // clears m_texts or release() has reset the statement.
    sqlite3_bind_text64(m_stmt, index, buffer.constData(), sqlite3_uint64(end - buffer.constData()), SQLITE_STATIC,
                        SQLITE_UTF8);
}

void Statement::bindBlob(int index, QByteArrayView data)
{
    // SQLITE_TRANSIENT makes SQLite copy the blob at once, so data may go away after the call.
    sqlite3_bind_blob64(m_stmt, index, data.data(), sqlite3_uint64(data.size()), SQLITE_TRANSIENT);
}

void Statement::bindValue(int index, const SqlValue& value)
{
    // Exactly one alternative is held; std::monostate falls through to NULL.
    if (const auto* integer = std::get_if<qint64>(&value))
        bindInt64(index, *integer);
    else if (const auto* real = std::get_if<double>(&value))
        bindDouble(index, *real);
    else if (const auto* text = std::get_if<QString>(&value))
        bindText(index, *text);
    else if (const auto* blob = std::get_if<QByteArray>(&value))
        bindBlob(index, *blob);
    else if (const auto* url = std::get_if<QUrl>(&value))
        bindText(index, absoluteString(*url));
    else
        bindNull(index);
}

SqlValue toSqlValue(const QVariant& value)
{
    // Invalid and null variants bind NULL.
    if (!value.isValid() || value.isNull())
        return {};
    switch (value.typeId()) {
    // A bool is stored as the integer 0 or 1.
    case QMetaType::Bool: return qint64(value.toBool() ? 1 : 0);
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::Long:
    case QMetaType::Short:
    case QMetaType::Char: return qint64(value.toLongLong());
    case QMetaType::ULongLong:
    case QMetaType::ULong: return qint64(value.toULongLong());
    case QMetaType::Double:
    case QMetaType::Float: return value.toDouble();
    case QMetaType::QByteArray: return value.toByteArray();
    // Goes through dateToSql: a valid date becomes a double, and an invalid one becomes a null
    // QVariant and so NULL.
    case QMetaType::QDateTime: return toSqlValue(dateToSql(value.toDateTime()));
    case QMetaType::QString: return *static_cast<const QString*>(value.constData());
    // Any other type binds its toString() text.
    default: return value.toString();
    }
}

void Statement::bind(int index, const QVariant& value)
{
    bindValue(index, toSqlValue(value));
}

void Statement::bindAll(const QVariantList& values)
{
    // SQLite numbers parameters from 1, so values[0] goes to ?1.
    for (int i = 0; i < values.size(); ++i)
        bind(i + 1, values.at(i));
}

void Statement::reset()
{
    // Reset and cleared before m_texts is emptied, for the same reason as in release().
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
    m_texts.clear(); // nothing is bound to them any more
    // ok() describes only the run that starts after this reset.
    m_ok = true;
}

bool Statement::step()
{
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW)
        return true;
    // SQLITE_DONE is a normal end; any other code, such as SQLITE_BUSY or an I/O error, marks a
    // failure that run() turns into an Error.
    m_ok = rc == SQLITE_DONE;
    return false;
}

Status Statement::run()
{
    // Steps past every row and discards them.
    while (step()) {
    }
    if (!m_ok) {
        Error e;
        e.domain = u"SQLite"_s;
        e.code = sqlite3_extended_errcode(m_db);
        // Unlike Database::error(), the error carries no SQL text as its reason.
        e.description = errorMessage();
        describeDeviceFailure(e, m_db);
        return e;
    }
    return {};
}

int Statement::columnCount() const
{
    return sqlite3_column_count(m_stmt);
}

int Statement::columnType(int index) const
{
    return sqlite3_column_type(m_stmt, index);
}

QVariant Statement::column(int index) const
{
    // SQLITE_NULL gives an invalid QVariant.
    switch (sqlite3_column_type(m_stmt, index)) {
    case SQLITE_INTEGER: return QVariant(qlonglong(sqlite3_column_int64(m_stmt, index)));
    case SQLITE_FLOAT: return QVariant(sqlite3_column_double(m_stmt, index));
    case SQLITE_TEXT: return QVariant(columnText(index));
    case SQLITE_BLOB: return QVariant(columnBlob(index));
    default: return QVariant();
    }
}

qint64 Statement::columnInt64(int index) const
{
    return sqlite3_column_int64(m_stmt, index);
}

double Statement::columnDouble(int index) const
{
    return sqlite3_column_double(m_stmt, index);
}

QString Statement::columnText(int index) const
{
    // The store keeps UTF-8; Qt's decoder is faster than SQLite's conversion to UTF-16,
    // which would also allocate a copy inside SQLite.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, index));
    // sqlite3_column_text returns null for a NULL column, which gives a null QString.
    if (!text)
        return {};
    // The length is read after the text, the order SQLite needs for the byte count to match that
    // text; the length also keeps embedded NULs.
    return QString::fromUtf8(text, sqlite3_column_bytes(m_stmt, index));
}

QByteArray Statement::columnBlob(int index) const
{
    const void* data = sqlite3_column_blob(m_stmt, index);
    const int size = sqlite3_column_bytes(m_stmt, index);
    // sqlite3_column_blob returns null for a zero-length blob, which gives an empty but non-null
    // QByteArray.
    return data ? QByteArray(static_cast<const char*>(data), size) : QByteArray("");
}

bool Statement::columnIsNull(int index) const
{
    return sqlite3_column_type(m_stmt, index) == SQLITE_NULL;
}

QString Statement::errorMessage() const
{
    return QString::fromUtf8(sqlite3_errmsg(m_db));
}

// Transaction

Transaction::Transaction(Database& db, bool immediate) : m_db(db)
{
    // BEGIN IMMEDIATE takes the write lock now, so a busy store fails here after the busy timeout
    // rather than at the first write; exec() also ends an open read transaction first.
    m_begin = m_db.exec(immediate ? u"BEGIN IMMEDIATE"_s : u"BEGIN"_s);
    m_active = m_begin.ok();
}

Transaction::~Transaction()
{
    // Does nothing once commit() has succeeded.
    rollback();
}

Status Transaction::commit()
{
    if (!m_active)
        return m_begin.ok() ? Status(makeError({}, u"No transaction"_s, {}, 1)) : m_begin;
    Status s = m_db.exec(u"COMMIT"_s);
    // A failed COMMIT leaves the transaction active, so the destructor still rolls it back.
    if (s)
        m_active = false;
    return s;
}

void Transaction::rollback()
{
    if (m_active) {
        // The outcome of ROLLBACK is not checked.
        m_db.exec(u"ROLLBACK"_s);
        m_active = false;
    }
}

// ReadTransaction

ReadTransaction::ReadTransaction(Database& db) : m_db(db)
{
    // Only the outermost scope begins a transaction, and only while SQLite is in autocommit mode,
    // meaning no transaction is open. The count grows even on a closed connection, so the
    // destructor stays balanced.
    if (m_db.m_readScopes++ == 0 && m_db.isOpen() && sqlite3_get_autocommit(m_db.handle()))
        m_db.m_readTransactionOpen = m_db.exec(u"BEGIN"_s).ok();
}

ReadTransaction::~ReadTransaction()
{
    // The > 0 check covers close() having reset the count while scopes were still open.
    if (m_db.m_readScopes > 0 && --m_db.m_readScopes == 0 && m_db.m_readTransactionOpen) {
        m_db.m_readTransactionOpen = false;
        m_db.exec(u"COMMIT"_s);
    }
}

QVariant dateToSql(const QDateTime& date)
{
    if (!date.isValid())
        return {};
    // Milliseconds become fractional seconds: 1500 ms after the epoch is stored as 1.5.
    return QVariant(double(date.toMSecsSinceEpoch()) / 1000.0);
}

QDateTime dateFromSql(const QVariant& value)
{
    if (!value.isValid() || value.isNull())
        return {};
    bool ok = false;
    // Anything that converts to a double is accepted, for example numeric text.
    const double seconds = value.toDouble(&ok);
    if (!ok)
        return {};
    // llround absorbs floating-point error, so 1.5 s gives exactly 1500 ms even if seconds * 1000
    // lands just below it; the result is then converted to local time.
    return QDateTime::fromMSecsSinceEpoch(qint64(std::llround(seconds * 1000.0)), Qt::UTC).toLocalTime();
}

} // namespace quillfold
