/*
 * Lets SQLite answer the predicates the in-memory evaluator answers. It registers collations that
 * order text as the evaluator's natural, case-insensitive and UTF-16 comparisons do, and two
 * functions, qf_compare and qf_match, that apply the evaluator's own comparison and folding row by
 * row. compilePredicate turns a Predicate tree into a WHERE fragment with ? bindings for one
 * entity and table alias, and answers none when any part cannot be expressed.
 * createOrMigrateSchema lays out one table per root entity, join tables and metadata in a single
 * transaction. Sort keys built by the collations are memoized per thread until releaseSortKeys.
 */
#include "SqlPredicate.h"

#include "Database.h"
#include "EntityDescription.h"

#include "base/Text.h"
#include "predicate/Evaluator.h"
#include "predicate/Expression.h"

#include <QDateTime>
#include <QUrl>

#include <sqlite3.h>

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

using namespace Qt::StringLiterals;

namespace quillfold {

using predicate::ComparisonOperator;
using predicate::Expression;
using predicate::ExpressionType;
using predicate::Predicate;
using predicate::PredicateType;

// ---------------------------------------------------------------- SQL functions

namespace {

// The text is read before the byte count, so the count refers to the UTF-16 form, and halving it
// gives code units. A NULL value has no text and gives an empty string.
QString textArg(sqlite3_value* v)
{
    const auto* text = static_cast<const char16_t*>(sqlite3_value_text16(v));
    if (!text)
        return {};
    return QString::fromUtf16(text, sqlite3_value_bytes16(v) / 2);
}

// Sort keys of the texts one sort has compared so far: a sort of n rows compares about
// n log n times, and collating a text costs far more than comparing two keys, so each text
// is collated once. Keyed by the text's UTF-8 bytes; node-based, so that a key found stays
// where it is while another goes in.
struct BytesHash
{
    using is_transparent = void;
    // Being transparent, together with std::equal_to<>, lets find take a string_view of the row's
    // bytes without building a std::string.
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
};

template <typename Key> using SortKeyMemo = std::unordered_map<std::string, Key, BytesHash, std::equal_to<>>;

// Each thread keeps its own memo, so collations running on different threads share nothing and
// need no lock.
thread_local SortKeyMemo<NaturalSortKey> t_naturalKeys;
thread_local SortKeyMemo<QCollatorSortKey> t_foldedKeys;
// A bound on what one long sort keeps (a text of a few dozen characters costs a few
// hundred bytes here).
constexpr size_t MemoLimit = 200000;

template <typename Key, typename Make>
const Key& memoKey(SortKeyMemo<Key>& memo, int n, const void* s, Make make)
{
    // SQLite passes raw UTF-8 bytes with no terminator; n is their length.
    const std::string_view text(static_cast<const char*>(s), size_t(n));
    if (auto it = memo.find(text); it != memo.end())
        return it->second;
    // Past the bound, the whole memo is dropped rather than evicting entries one by one. It
    // refills from the texts still being compared.
    if (memo.size() >= MemoLimit)
        memo.clear();
    // Only a new text is decoded and collated. The std::string copy owns its bytes, because
    // SQLite's buffer lasts only for the call.
    return memo.emplace(std::string(text), make(QString::fromUtf8(text.data(), qsizetype(text.size()))))
        .first->second;
}

const NaturalSortKey& naturalKey(int n, const void* s)
{
    return memoKey(t_naturalKeys, n, s, [](const QString& text) { return NaturalSortKey(text); });
}

const QCollatorSortKey& foldedKey(int n, const void* s)
{
    return memoKey(t_foldedKeys, n, s,
                   [](const QString& text) { return localizedCaseInsensitiveSortKey(text); });
}

bool sameBytes(int n1, const void* s1, int n2, const void* s2)
{
    // Equal lengths with equal bytes mean equal text in every collation here. This also saves
    // building keys when a text is compared with itself.
    return n1 == n2 && std::memcmp(s1, s2, size_t(n1)) == 0;
}

// QF_NATURAL: naturalCompare's order, through NaturalSortKey as sortObjects uses it.
int naturalCollation(void*, int n1, const void* s1, int n2, const void* s2)
{
    if (sameBytes(n1, s1, n2, s2))
        return 0;
    // The ASCII comparison answers whenever it can decide alone; only when it gives nothing are
    // the memoized keys built.
    if (const auto c = asciiNaturalCompare(std::string_view(static_cast<const char*>(s1), size_t(n1)),
                                           std::string_view(static_cast<const char*>(s2), size_t(n2))))
        return *c;
    const NaturalSortKey& a = naturalKey(n1, s1);
    const NaturalSortKey& b = naturalKey(n2, s2);
    return a.compare(b);
}

// QF_LOCALIZED_CI: localizedCaseInsensitiveCompare's order.
int localizedCaseInsensitiveCollation(void*, int n1, const void* s1, int n2, const void* s2)
{
    if (sameBytes(n1, s1, n2, s2))
        return 0;
    // Same two-step scheme: the ASCII comparison first, and folded collator keys only when it
    // cannot decide.
    if (const auto c =
            asciiCaseInsensitiveCompare(std::string_view(static_cast<const char*>(s1), size_t(n1)),
                                        std::string_view(static_cast<const char*>(s2), size_t(n2))))
        return *c;
    const QCollatorSortKey& a = foldedKey(n1, s1);
    const QCollatorSortKey& b = foldedKey(n2, s2);
    return a.compare(b);
}

// QF_UTF16: QString::compare's order (UTF-16 code units), which differs from SQLite's
// BINARY on UTF-8 for characters beyond the basic plane.
int utf16Collation(void*, int n1, const void* s1, int n2, const void* s2)
{
    // SQLite hands over aligned UTF-16 in native byte order because of SQLITE_UTF16_ALIGNED, and n
    // counts bytes, so halving gives code units. Example: U+1F600 begins with the surrogate
    // 0xD83D, which sorts below U+FF5E here, while under BINARY its UTF-8 lead byte 0xF0 sorts
    // above U+FF5E's 0xEF.
    return QStringView(static_cast<const char16_t*>(s1), n1 / 2)
        .compare(QStringView(static_cast<const char16_t*>(s2), n2 / 2), Qt::CaseSensitive);
}

QVariant valueArg(sqlite3_value* v)
{
    // Maps each SQLite storage class to the QVariant type the evaluator compares; NULL becomes an
    // invalid QVariant.
    switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
        return QVariant(qlonglong(sqlite3_value_int64(v)));
    case SQLITE_FLOAT:
        return QVariant(sqlite3_value_double(v));
    case SQLITE_TEXT:
        return QVariant(textArg(v));
    case SQLITE_BLOB:
        return QVariant(QByteArray(static_cast<const char*>(sqlite3_value_blob(v)), sqlite3_value_bytes(v)));
    default:
        return QVariant();
    }
}

void destroyPredicate(void* p)
{
    // SQLite calls this when it discards the prepared predicate held as auxiliary data.
    delete static_cast<Predicate*>(p);
}

// qf_compare(operator, options, value, operand): the evaluator's own comparison, so that
// case- and diacritic-insensitive matching agrees between the store and memory.
void compareFunction(sqlite3_context* ctx, int, sqlite3_value** argv)
{
    // The operand is the same bound constant for every row of a statement. The comparison
    // predicate is therefore built once and kept as SQLite auxiliary data on argument 3.
    auto* prepared = static_cast<Predicate*>(sqlite3_get_auxdata(ctx, 3));
    if (!prepared) {
        const auto op = ComparisonOperator(sqlite3_value_int(argv[0]));
        const auto options = predicate::ComparisonOptions(sqlite3_value_int(argv[1]));
        prepared = new Predicate(Predicate::comparison(Expression::variable(u"v"_s), op,
                                                       Expression::constant(valueArg(argv[3])),
                                                       predicate::ComparisonModifier::Direct, options));
        // SQLite may run the destructor at once and keep nothing, for example when memory runs
        // out. The pointer is therefore read back instead of trusting the one just made, and a
        // null reports out of memory.
        sqlite3_set_auxdata(ctx, 3, prepared, destroyPredicate);
        prepared = static_cast<Predicate*>(sqlite3_get_auxdata(ctx, 3));
        if (!prepared) {
            sqlite3_result_error_nomem(ctx);
            return;
        }
    }
    // The row's value is bound to the variable v that the prepared predicate reads, and evaluate
    // decides by the evaluator's rules.
    const QVariantHash variables{{u"v"_s, valueArg(argv[2])}};
    sqlite3_result_int(ctx, predicate::evaluate(*prepared, predicate::Value(), variables) ? 1 : 0);
}

bool isAscii(const unsigned char* text, int length)
{
    // Any byte at 0x80 or above belongs to a multi-byte UTF-8 sequence.
    for (int i = 0; i < length; ++i) {
        if (text[i] >= 0x80)
            return false;
    }
    return true;
}

// LIKE on bytes of ASCII text: '*' any run, '?' one character, '\\' makes the next literal.
bool asciiLike(const char* text, size_t n, const char* pattern, size_t m)
{
    // starP is the last '*' seen (size_t(-1) when there is none) and starT is the text position it
    // was tried from. On a mismatch, the star absorbs one more byte and matching resumes after it.
    // Example: "a*c" on "abbc": 'a' matches, the star is recorded at text 1, 'c' fails against
    // each 'b' as starT moves on, and then matches at text 3.
    size_t t = 0, p = 0, starP = size_t(-1), starT = 0;
    while (t < n) {
        // A backslash followed by a character matches that character literally, even '*' or '?'. A
        // backslash at the very end falls through and is compared as an ordinary character.
        if (p < m && pattern[p] == '\\' && p + 1 < m) {
            if (pattern[p + 1] == text[t]) {
                p += 2;
                ++t;
                continue;
            }
        } else if (p < m && pattern[p] == '*') {
            starP = p++;
            starT = t;
            continue;
        } else if (p < m && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
            continue;
        }
        if (starP == size_t(-1))
            return false;
        p = starP + 1;
        t = ++starT;
    }
    // Stars left at the end of the pattern match the empty rest, so "ab*" matches "ab".
    while (p < m && pattern[p] == '*')
        ++p;
    return p == m;
}

// qf_match(operator, options, value, operand): string comparisons (CONTAINS, BEGINSWITH,
// ENDSWITH, LIKE, ==) whose operand was folded with the evaluator's own rules when the
// query was made. ASCII values are folded here by lower-casing, which is what those rules
// give for ASCII; anything else goes through the evaluator's folding.
void matchFunction(sqlite3_context* ctx, int, sqlite3_value** argv)
{
    // Anything but text on either side, NULL included, does not match.
    if (sqlite3_value_type(argv[2]) != SQLITE_TEXT || sqlite3_value_type(argv[3]) != SQLITE_TEXT) {
        sqlite3_result_int(ctx, 0);
        return;
    }
    const auto op = ComparisonOperator(sqlite3_value_int(argv[0]));
    const auto options = predicate::ComparisonOptions(sqlite3_value_int(argv[1]));
    const auto* value = sqlite3_value_text(argv[2]);
    const int valueLength = sqlite3_value_bytes(argv[2]);
    const auto* operand = reinterpret_cast<const char*>(sqlite3_value_text(argv[3]));
    const size_t operandLength = size_t(sqlite3_value_bytes(argv[3]));

    // An all-ASCII value takes a byte path with no QString conversion.
    if (isAscii(value, valueLength)) {
        // The buffer is reused per thread, so the per-row copy stops allocating once the buffer is
        // large enough.
        thread_local std::string folded;
        folded.assign(reinterpret_cast<const char*>(value), size_t(valueLength));
        if (options & predicate::ComparisonOption::CaseInsensitive) {
            for (char& c : folded)
                c = char(std::tolower(static_cast<unsigned char>(c)));
        }
        const std::string_view text(folded);
        const std::string_view needle(operand, operandLength);
        bool result = false;
        switch (op) {
        case ComparisonOperator::Contains:
            result = text.find(needle) != std::string_view::npos;
            break;
        case ComparisonOperator::BeginsWith:
            result = text.starts_with(needle);
            break;
        case ComparisonOperator::EndsWith:
            result = text.ends_with(needle);
            break;
        case ComparisonOperator::EqualTo:
            result = text == needle;
            break;
        case ComparisonOperator::Like:
            // A pure-ASCII pattern is matched byte by byte. The operand was already folded when
            // the query was compiled, so only the value needed lowering.
            if (isAscii(reinterpret_cast<const unsigned char*>(operand), int(operandLength))) {
                result = asciiLike(text.data(), text.size(), operand, operandLength);
                break;
            }
            [[fallthrough]];
        default: {
            // A non-ASCII pattern against an ASCII value: let the evaluator decide.
            const QString v = QString::fromUtf8(text.data(), qsizetype(text.size()));
            result = predicate::matchesLike(v, QString::fromUtf8(operand, qsizetype(operandLength)), {});
        }
        }
        sqlite3_result_int(ctx, result ? 1 : 0);
        return;
    }
    // A non-ASCII value is folded with the same options the operand was folded with at compile
    // time, and the two are then compared as plain strings.
    const QString text = predicate::foldForComparison(
        QString::fromUtf8(reinterpret_cast<const char*>(value), valueLength), options);
    const QString needle = QString::fromUtf8(operand, qsizetype(operandLength));
    bool result = false;
    switch (op) {
    case ComparisonOperator::Contains:
        result = text.contains(needle);
        break;
    case ComparisonOperator::BeginsWith:
        result = text.startsWith(needle);
        break;
    case ComparisonOperator::EndsWith:
        result = text.endsWith(needle);
        break;
    case ComparisonOperator::EqualTo:
        result = text == needle;
        break;
    case ComparisonOperator::Like:
        result = predicate::matchesLike(text, needle, {});
        break;
    // Any operator other than the five text ones gives no match.
    default:
        break;
    }
    sqlite3_result_int(ctx, result ? 1 : 0);
}

} // namespace

void registerSqlFunctions(Database& db)
{
    sqlite3* h = db.handle();
    // The collations are registered for UTF-8, so SQLite passes stored text as UTF-8 bytes, the
    // form the memo keys and the ASCII paths read.
    sqlite3_create_collation_v2(h, "QF_NATURAL", SQLITE_UTF8, nullptr, naturalCollation, nullptr);
    sqlite3_create_collation_v2(h, "QF_LOCALIZED_CI", SQLITE_UTF8, nullptr, localizedCaseInsensitiveCollation,
                                nullptr);
    sqlite3_create_collation_v2(h, "QF_UTF16", SQLITE_UTF16_ALIGNED, nullptr, utf16Collation, nullptr);
    // qf_compare takes UTF-16, so textArg reads values without conversion, while qf_match takes
    // UTF-8 for its byte path. Both are declared deterministic: the same arguments always give the
    // same answer.
    sqlite3_create_function_v2(h, "qf_compare", 4, SQLITE_UTF16 | SQLITE_DETERMINISTIC, nullptr,
                               compareFunction, nullptr, nullptr, nullptr);
    sqlite3_create_function_v2(h, "qf_match", 4, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, matchFunction,
                               nullptr, nullptr, nullptr);
}

void releaseSortKeys()
{
    // Swapping with empty maps frees their bucket arrays too, which clear would keep. Only the
    // calling thread's memos are released.
    SortKeyMemo<NaturalSortKey>().swap(t_naturalKeys);
    SortKeyMemo<QCollatorSortKey>().swap(t_foldedKeys);
}

// ---------------------------------------------------------------- compiler

namespace {

// One side of a comparison: SQL text with its bindings, or a constant held as a QVariant for the
// caller to bind.
struct SqlValue
{
    QString sql;
    QVariantList bindings;
    bool isConstant = false;
    QVariant constant;
    bool isText = false; // a column of text, where string operators apply
};

// Walks one predicate tree and builds SQL, numbering aliases and tracking SUBQUERY variables.
// compilePredicate makes a fresh one for each call.
class Compiler
{
public:
    Compiler(const QString& alias) : m_rootAlias(alias) {}

    std::optional<SqlFragment> predicate(const Predicate& p, const EntityDescription* entity,
                                         const QString& alias)
    {
        // True and false become the literals 1 and 0, so they nest inside AND, OR and NOT like any
        // other condition.
        switch (p.type()) {
        case PredicateType::True:
            return SqlFragment{u"1"_s, {}};
        case PredicateType::False:
            return SqlFragment{u"0"_s, {}};
        case PredicateType::Compound: {
            const QList<Predicate> subs = p.subpredicates();
            // NOT uses only its first subpredicate.
            if (p.compoundType() == predicate::CompoundType::Not) {
                auto inner = predicate(subs.value(0), entity, alias);
                if (!inner)
                    return std::nullopt;
                return SqlFragment{u"NOT ("_s + inner->sql + u')', inner->bindings};
            }
            const QString glue = p.compoundType() == predicate::CompoundType::And ? u" AND "_s : u" OR "_s;
            SqlFragment out;
            QStringList parts;
            // Each part is wrapped in parentheses so the glue's precedence cannot regroup it.
            // Bindings are appended in the order their ? marks appear, and a part that cannot be
            // compiled fails the whole compound.
            for (const Predicate& sub : subs) {
                auto f = predicate(sub, entity, alias);
                if (!f)
                    return std::nullopt;
                parts << u'(' + f->sql + u')';
                out.bindings += f->bindings;
            }
            out.sql = parts.join(glue);
            return out;
        }
        case PredicateType::Comparison:
            return comparison(p, entity, alias);
        }
        return std::nullopt;
    }

private:
    static QVariant sqlConstant(const QVariant& v)
    {
        if (!v.isValid() || v.isNull())
            return {};
        // Values take the form the store keeps: dates through dateToSql, booleans as 0 or 1, and
        // URLs as fully encoded text. Invalid or null values give an invalid QVariant.
        switch (v.typeId()) {
        case QMetaType::QDateTime:
            return dateToSql(v.toDateTime());
        case QMetaType::Bool:
            return QVariant(qlonglong(v.toBool() ? 1 : 0));
        case QMetaType::QUrl:
            return v.toUrl().toString(QUrl::FullyEncoded);
        default:
            return v;
        }
    }

    static QString columnFor(const EntityDescription* entity, const QString& key,
                             const AttributeDescription** out)
    {
        // Identities that read from another attribute.
        QString column = key;
        // Tags and services use another attribute as their uuid, so a predicate on uuid reads that
        // column instead.
        if (key == u"uuid"_s && entity->root->name == u"Tag"_s)
            column = u"string"_s;
        else if (key == u"uuid"_s && entity->root->name == u"Service"_s)
            column = u"identifier"_s;
        // Every entity in a hierarchy shares the root's table, as createOrMigrateSchema lays it
        // out, so a subentity's attribute is a column there too. Transient attributes have no
        // column, which leaves the key uncompilable.
        for (const EntityDescription* e : entity->root->selfAndDescendants) {
            if (const AttributeDescription* a = e->attribute(column); a && !a->transient) {
                *out = a;
                return column;
            }
        }
        return {};
    }

    static const RelationshipDescription* relationFor(const EntityDescription* entity, const QString& key)
    {
        // Searched across the hierarchy for the same reason as columnFor.
        for (const EntityDescription* e : entity->root->selfAndDescendants) {
            if (const RelationshipDescription* r = e->relationship(key))
                return r;
        }
        return nullptr;
    }

    // Gives q1, q2 and so on, unique within one compile, so a nested subquery never reuses an
    // outer alias.
    QString newAlias() { return u"q%1"_s.arg(++m_counter); }

    // The value of a key path walked from one row.
    std::optional<SqlValue> path(const QStringList& keys, const EntityDescription* entity,
                                 const QString& alias)
    {
        if (keys.isEmpty())
            return std::nullopt;
        const QString& key = keys.first();
        // A single key is a column of the row. Its text flag lets comparison choose qf_match for
        // string operators.
        if (keys.size() == 1) {
            const AttributeDescription* a = nullptr;
            const QString column = columnFor(entity, key, &a);
            if (column.isEmpty())
                return std::nullopt;
            SqlValue v;
            v.sql = alias + u'.' + column;
            v.isText = a->type == AttributeType::String || a->type == AttributeType::Url ||
                       a->type == AttributeType::Predicate;
            return v;
        }
        // Each further step must go through a to-one relationship and becomes a scalar subquery on
        // the destination table. Example: box.name from alias t gives (SELECT q1.name FROM <box
        // table> q1 WHERE q1.id = t.<box column>). A to-many step gives none.
        const RelationshipDescription* r = relationFor(entity, key);
        if (!r || r->toMany)
            return std::nullopt;
        const QString next = newAlias();
        auto inner = path(keys.mid(1), r->destination, next);
        if (!inner)
            return std::nullopt;
        inner->sql = u"(SELECT %1 FROM %2 %3 WHERE %3.id = %4.%5)"_s.arg(
            inner->sql, r->destination->tableName(), next, alias, r->columnName());
        return inner;
    }

    // "FROM ... WHERE ..." of the members of a to-many relationship of one row.
    std::optional<QString> membersFrom(const RelationshipDescription* r, const QString& ownerAlias,
                                       const QString& memberAlias)
    {
        // The inverse names the column or join table that links members back to the owner; without
        // one there is no SQL.
        if (!r->inverse)
            return std::nullopt;
        // The side that owns the join table stores itself in owner, so the two columns swap when
        // the inverse owns it.
        if (r->isManyToMany()) {
            const QString j = newAlias();
            const bool owns = r->ownsJoinTable;
            const QString table = owns ? r->joinTableName() : r->inverse->joinTableName();
            return u"FROM %1 %2 JOIN %3 %4 ON %4.id = %2.%5 WHERE %2.%6 = %7.id"_s.arg(
                table, j, r->destination->tableName(), memberAlias, owns ? u"member"_s : u"owner"_s,
                owns ? u"owner"_s : u"member"_s, ownerAlias);
        }
        // One-to-many: each member row holds the owner's id in the inverse's column.
        return u"FROM %1 %2 WHERE %2.%3 = %4.id"_s.arg(r->destination->tableName(), memberAlias,
                                                       r->inverse->columnName(), ownerAlias);
    }

    std::optional<SqlValue> expression(const Expression& e, const EntityDescription* entity,
                                       const QString& alias)
    {
        switch (e.type()) {
        case ExpressionType::ConstantValue: {
            SqlValue v;
            v.isConstant = true;
            v.constant = e.constantValue();
            return v;
        }
        case ExpressionType::KeyPath: {
            const Expression operand = e.operand();
            if (operand.type() == ExpressionType::EvaluatedObject)
                return path(e.keys(), entity, alias);
            // A variable is known only inside the SUBQUERY that declared it; membersOf records its
            // entity and alias while the inner condition compiles.
            if (operand.type() == ExpressionType::Variable) {
                const auto it = m_variables.constFind(operand.variableName());
                if (it == m_variables.cend())
                    return std::nullopt;
                return path(e.keys(), it->first, it->second);
            }
            return std::nullopt;
        }
        case ExpressionType::Function: {
            // count is the only function compiled, and it becomes a scalar subquery over the
            // members.
            if (e.functionName() != u"count"_s)
                return std::nullopt;
            const Expression operand = e.operand();
            auto from = membersOf(operand, entity, alias);
            if (!from)
                return std::nullopt;
            SqlValue v;
            v.sql = u"(SELECT count(*) "_s + from->sql + u')';
            v.bindings = from->bindings;
            return v;
        }
        default:
            return std::nullopt;
        }
    }

    // box.uuid == "X" as "t.box_id IN (SELECT id FROM BaseNode WHERE uuid = 'X')": the
    // index of the to-one key finds the rows, where a subquery per row would read them all.
    // The same truth in every case, NULL keys and missing targets included.
    std::optional<SqlFragment> equalThroughToOne(const Predicate& p, const EntityDescription* entity,
                                                 const QString& alias)
    {
        const Expression left = p.leftExpression();
        const Expression right = p.rightExpression();
        // Applies only to == between a key path of two or more keys from the row and a non-null
        // constant. A null is left to the general path, which makes it IS NULL on a subquery.
        if (p.comparisonOperator() != ComparisonOperator::EqualTo || left.type() != ExpressionType::KeyPath ||
            left.operand().type() != ExpressionType::EvaluatedObject || left.keys().size() < 2 ||
            right.type() != ExpressionType::ConstantValue || !right.constantValue().isValid() ||
            right.constantValue().isNull())
            return std::nullopt;
        const RelationshipDescription* r = relationFor(entity, left.keys().first());
        if (!r || r->toMany)
            return std::nullopt;
        const QString inner = newAlias();
        // The rest of the path compiles against the destination, so a longer path can take this
        // route again one level down. The options still apply there, possibly through qf_match.
        const Predicate rest =
            Predicate::comparison(Expression::keyPath(left.keys().mid(1).join(u'.')), p.comparisonOperator(),
                                  right, predicate::ComparisonModifier::Direct, p.options());
        auto cond = predicate(rest, r->destination, inner);
        if (!cond)
            return std::nullopt;
        // Example: box.uuid == "X" from alias t gives t.<box column> IN (SELECT q1.id FROM <box
        // table> q1 WHERE q1.uuid = ?), with X bound.
        return SqlFragment{u"%1.%2 IN (SELECT %3.id FROM %4 %3 WHERE %5)"_s.arg(
                               alias, r->columnName(), inner, r->destination->tableName(), cond->sql),
                           cond->bindings};
    }

    std::optional<SqlFragment> comparison(const Predicate& p, const EntityDescription* entity,
                                          const QString& alias)
    {
        const ComparisonOperator op = p.comparisonOperator();
        const int options = int(p.options());
        // ANY takes exactly two keys, a to-many relationship and then one attribute, and asks
        // whether some member satisfies the same comparison made direct.
        if (p.comparisonModifier() == predicate::ComparisonModifier::Any) {
            // ANY tags.string == "x": some member matches.
            const Expression left = p.leftExpression();
            if (left.type() != ExpressionType::KeyPath ||
                left.operand().type() != ExpressionType::EvaluatedObject || left.keys().size() != 2)
                return std::nullopt;
            const RelationshipDescription* r = relationFor(entity, left.keys().first());
            if (!r || !r->toMany)
                return std::nullopt;
            const QString member = newAlias();
            auto from = membersFrom(r, alias, member);
            if (!from)
                return std::nullopt;
            const Predicate inner = Predicate::comparison(Expression::keyPath(left.keys().mid(1).join(u'.')),
                                                          op, p.rightExpression(),
                                                          predicate::ComparisonModifier::Direct, p.options());
            auto cond = predicate(inner, r->destination, member);
            if (!cond)
                return std::nullopt;
            return SqlFragment{u"EXISTS (SELECT 1 "_s + *from + u" AND ("_s + cond->sql + u"))"_s,
                               cond->bindings};
        }
        // Any modifier other than ANY and direct is not compiled.
        if (p.comparisonModifier() != predicate::ComparisonModifier::Direct)
            return std::nullopt;
        // The shortcuts come first. When one gives none, that only means its shape does not apply,
        // and compilation continues.
        if (auto exists = countAgainstZero(p, entity, alias))
            return exists;
        if (auto through = equalThroughToOne(p, entity, alias))
            return through;
        auto left = expression(p.leftExpression(), entity, alias);
        auto right = expression(p.rightExpression(), entity, alias);
        // Only a key path or count on the left against a constant on the right compiles; a
        // constant on the left, or two key paths, do not.
        if (!left || !right || left->isConstant || !right->isConstant)
            return std::nullopt;
        const QVariant constant = right->constant;
        const bool constantIsNull = !constant.isValid() || constant.isNull();
        SqlFragment out;
        out.bindings = left->bindings;

        // In SQL, = is never true against NULL, so equality to a null constant becomes IS NULL and
        // inequality becomes IS NOT NULL. Ordering against null is always false.
        if (constantIsNull) {
            if (op == ComparisonOperator::EqualTo)
                out.sql = left->sql + u" IS NULL"_s;
            else if (op == ComparisonOperator::NotEqualTo)
                out.sql = left->sql + u" IS NOT NULL"_s;
            else
                out.sql = u"0"_s;
            return out;
        }
        const bool stringConstant = constant.typeId() == QMetaType::QString;
        const bool plain = options == 0;
        switch (op) {
        case ComparisonOperator::EqualTo:
        case ComparisonOperator::NotEqualTo:
            // Without options, or with a non-string constant, plain SQL equality is used.
            if (plain || !stringConstant) {
                const QString cmp = left->sql + u" = ?"_s;
                // NotEqualTo adds IS NULL because NOT (NULL = ?) is NULL in SQL and would drop
                // rows whose value is missing. Example: a bookmark with no title matches title !=
                // "a".
                out.sql = op == ComparisonOperator::EqualTo
                              ? cmp
                              : u"(%1 IS NULL OR NOT (%2))"_s.arg(left->sql, cmp);
                out.bindings << sqlConstant(constant);
                return out;
            }
            break;
        case ComparisonOperator::LessThan:
        case ComparisonOperator::LessThanOrEqualTo:
        case ComparisonOperator::GreaterThan:
        case ComparisonOperator::GreaterThanOrEqualTo: {
            if (stringConstant)
                break; // string order: leave to the evaluator's rules
            static const char* ops[] = {"<", "<=", ">", ">="};
            out.sql = u"%1 %2 ?"_s.arg(left->sql, QString::fromLatin1(ops[int(op)]));
            out.bindings << sqlConstant(constant);
            return out;
        }
        case ComparisonOperator::Between: {
            const QVariantList bounds = constant.toList();
            // Requires exactly two bounds, and a first bound that is not a string, since string
            // order is left to the evaluator.
            if (bounds.size() != 2 || bounds.at(0).typeId() == QMetaType::QString)
                return std::nullopt;
            out.sql = u"%1 BETWEEN ? AND ?"_s.arg(left->sql);
            out.bindings << sqlConstant(bounds.at(0)) << sqlConstant(bounds.at(1));
            return out;
        }
        case ComparisonOperator::In: {
            if (constant.typeId() != QMetaType::QVariantList && constant.typeId() != QMetaType::QStringList)
                break;
            const QVariantList items = constant.toList();
            // Options matter only for string items. With any string among them, the IN leaves this
            // switch and, since the constant is a list, is not compiled.
            if (!plain) {
                bool anyString = false;
                for (const QVariant& item : items)
                    anyString = anyString || item.typeId() == QMetaType::QString;
                if (anyString)
                    break;
            }
            // An empty list matches nothing.
            if (items.isEmpty()) {
                out.sql = u"0"_s;
                return out;
            }
            QStringList marks;
            for (const QVariant& item : items) {
                marks << u"?"_s;
                out.bindings << sqlConstant(item);
            }
            out.sql = u"%1 IN (%2)"_s.arg(left->sql, marks.join(u','));
            return out;
        }
        default:
            break;
        }
        // Text operators: the operand folded once here, the values in the store row by row.
        const bool textOperator = op == ComparisonOperator::Contains ||
                                  op == ComparisonOperator::BeginsWith ||
                                  op == ComparisonOperator::EndsWith || op == ComparisonOperator::Like ||
                                  op == ComparisonOperator::EqualTo || op == ComparisonOperator::NotEqualTo;
        // A string constant against a text column with a text operator: the operand is folded once
        // here and bound, and qf_match folds each row's value. Example: title CONTAINS[c] "Foo"
        // binds "foo".
        if (stringConstant && textOperator && left->isText) {
            const auto flags = predicate::ComparisonOptions(options);
            const QString folded = predicate::foldForComparison(constant.toString(), flags);
            const ComparisonOperator matchOp =
                op == ComparisonOperator::NotEqualTo ? ComparisonOperator::EqualTo : op;
            const QString call = u"qf_match(%1, %2, %3, ?)"_s.arg(int(matchOp)).arg(options).arg(left->sql);
            out.sql = op == ComparisonOperator::NotEqualTo ? u"NOT "_s + call : call;
            out.bindings << folded;
            return out;
        }
        // Everything else compares through the evaluator's own rules, row by row.
        if (constant.typeId() == QMetaType::QVariantList || constant.typeId() == QMetaType::QStringList)
            return std::nullopt;
        // qf_compare gets the raw constant, so the evaluator compares by its own rules and
        // options.
        out.sql = u"qf_compare(%1, %2, %3, ?)"_s.arg(int(op)).arg(options).arg(left->sql);
        out.bindings << sqlConstant(constant);
        if (constant.typeId() == QMetaType::QDateTime)
            return std::nullopt; // dates must reach the evaluator as dates
        return out;
    }

    // "FROM ... WHERE ..." of what a count runs over: the members of a to-many key of the
    // row ("tags"), or those of a SUBQUERY that meet its condition. A plain many-to-many
    // key needs only its join table.
    std::optional<SqlFragment> membersOf(const Expression& operand, const EntityDescription* entity,
                                         const QString& alias)
    {
        // A SUBQUERY wraps its collection as its operand. Either way, that collection must be a
        // single to-many key of the row that has an inverse.
        const bool subquery = operand.type() == ExpressionType::Subquery;
        const Expression collection = subquery ? operand.operand() : operand;
        if (collection.type() != ExpressionType::KeyPath ||
            collection.operand().type() != ExpressionType::EvaluatedObject || collection.keys().size() != 1)
            return std::nullopt;
        const RelationshipDescription* r = relationFor(entity, collection.keys().first());
        if (!r || !r->toMany || !r->inverse)
            return std::nullopt;
        // Counting plain many-to-many members needs no join to the destination table, only the
        // join rows that name this row.
        if (!subquery && r->isManyToMany()) {
            const QString j = newAlias();
            const bool owns = r->ownsJoinTable;
            return SqlFragment{u"FROM %1 %2 WHERE %2.%3 = %4.id"_s.arg(
                                   owns ? r->joinTableName() : r->inverse->joinTableName(), j,
                                   owns ? u"owner"_s : u"member"_s, alias),
                               {}};
        }
        const QString member = newAlias();
        auto from = membersFrom(r, alias, member);
        if (!from)
            return std::nullopt;
        if (!subquery)
            return SqlFragment{*from, {}};
        // The variable is visible only while its condition compiles and is removed afterwards, so
        // it cannot leak into sibling parts.
        m_variables.insert(operand.variableName(), {r->destination, member});
        auto inner = predicate(operand.predicate(), r->destination, member);
        m_variables.remove(operand.variableName());
        if (!inner)
            return std::nullopt;
        return SqlFragment{*from + u" AND ("_s + inner->sql + u')', inner->bindings};
    }

    // "x.@count == 0", "SUBQUERY(...).@count > 0" and the like ask only whether a member
    // exists: EXISTS stops at the first one instead of counting them all.
    std::optional<SqlFragment> countAgainstZero(const Predicate& p, const EntityDescription* entity,
                                                const QString& alias)
    {
        const Expression left = p.leftExpression();
        const Expression right = p.rightExpression();
        if (left.type() != ExpressionType::Function || left.functionName() != u"count"_s ||
            right.type() != ExpressionType::ConstantValue)
            return std::nullopt;
        const QVariant zero = right.constantValue();
        // Only a numeric zero qualifies. A string "0", or any other number, goes the general way
        // through a count subquery.
        if (!zero.isValid() || zero.typeId() == QMetaType::QString || zero.toDouble() != 0.0)
            return std::nullopt;
        bool wantMembers;
        // == 0 and <= 0 hold only when there are no members, != 0 and > 0 only when there are
        // some; other operators are left to the count subquery. Example: tags.@count > 0 gives
        // EXISTS (SELECT 1 FROM <join table> q1 WHERE q1.owner = t.id) when this side owns the
        // join table.
        switch (p.comparisonOperator()) {
        case ComparisonOperator::EqualTo:
        case ComparisonOperator::LessThanOrEqualTo:
            wantMembers = false;
            break;
        case ComparisonOperator::NotEqualTo:
        case ComparisonOperator::GreaterThan:
            wantMembers = true;
            break;
        default:
            return std::nullopt;
        }
        auto from = membersOf(left.operand(), entity, alias);
        if (!from)
            return std::nullopt;
        return SqlFragment{(wantMembers ? u"EXISTS (SELECT 1 "_s : u"NOT EXISTS (SELECT 1 "_s) + from->sql +
                               u')',
                           from->bindings};
    }

    QString m_rootAlias;
    int m_counter = 0;
    // Maps each SUBQUERY variable name to its entity and alias, which expression reads for $x.key
    // paths.
    QHash<QString, QPair<const EntityDescription*, QString>> m_variables;
};

} // namespace

std::optional<SqlFragment> compilePredicate(const Predicate& p, const EntityDescription* entity,
                                            const QString& alias)
{
    // A predicate that still names variables, such as a date placeholder not yet substituted, is
    // not compiled.
    if (!p.variableNames().isEmpty())
        return std::nullopt;
    Compiler compiler(alias);
    return compiler.predicate(p, entity, alias);
}

// ---------------------------------------------------------------- schema

Status createOrMigrateSchema(Database& db, const ManagedObjectModel& model, int fromVersion)
{
    // Every step runs in one transaction, and any failure returns its status before the commit.
    Transaction tx(db);
    if (!tx.isActive())
        return tx.beginStatus();
    // One table per root entity holds the attributes and to-one foreign keys of all its
    // subentities. A name shared by several subentities becomes one column, typed by the first one
    // met.
    for (const EntityDescription* root : model.rootEntities()) {
        QStringList columns;
        QStringList names;
        for (const EntityDescription* e : root->selfAndDescendants) {
            for (const AttributeDescription& a : e->attributes) {
                if (a.transient || names.contains(a.name))
                    continue;
                names << a.name;
                columns << a.name + u' ' + sqlColumnType(a.type);
            }
            for (const RelationshipDescription* r : e->relationships) {
                // To-many relationships get no column: one-to-many is held by the member's key and
                // many-to-many by a join table.
                if (r->toMany || names.contains(r->columnName()))
                    continue;
                names << r->columnName();
                columns << r->columnName() + u" INTEGER"_s;
            }
        }
        const QString table = root->tableName();
        // ent tells which subentity each row is.
        if (!db.tableExists(table)) {
            if (Status s =
                    db.exec(u"CREATE TABLE %1 (id INTEGER PRIMARY KEY, ent INTEGER NOT NULL, %2)"_s.arg(
                        table, columns.join(u", "_s)));
                !s)
                return s;
        } else {
            const QStringList existing = db.columns(table);
            // names and columns were appended together, so the same index pairs a name with its
            // definition. Existing columns are never dropped or retyped; only missing ones are
            // added.
            for (int i = 0; i < names.size(); ++i) {
                if (existing.contains(names.at(i)))
                    continue;
                if (Status s = db.exec(u"ALTER TABLE %1 ADD COLUMN %2"_s.arg(table, columns.at(i))); !s)
                    return s;
            }
        }
        db.exec(u"CREATE INDEX IF NOT EXISTS %1_ent ON %1 (ent)"_s.arg(table));
        for (const EntityDescription* e : root->selfAndDescendants) {
            // Uses ownAttributes, so an inherited attribute is indexed only on the entity that
            // declares it.
            for (const AttributeDescription& a : e->ownAttributes) {
                if (a.indexed && !a.transient)
                    db.exec(u"CREATE INDEX IF NOT EXISTS %1_%2 ON %1 (%2)"_s.arg(table, a.name));
            }
            for (const RelationshipDescription& r : e->ownRelationships) {
                if (!r.toMany)
                    db.exec(u"CREATE INDEX IF NOT EXISTS %1_%2 ON %1 (%2)"_s.arg(table, r.columnName()));
                // Only the owning side creates the join table, so it exists once. WITHOUT ROWID
                // stores rows by the (owner, member) key itself, and the second index serves
                // lookups from the member side.
                if (r.isManyToMany() && r.ownsJoinTable) {
                    const QString join = r.joinTableName();
                    if (Status s =
                            db.exec(u"CREATE TABLE IF NOT EXISTS %1 (owner INTEGER NOT NULL, member INTEGER "
                                    "NOT NULL, PRIMARY KEY (owner, member)) WITHOUT ROWID"_s.arg(join));
                        !s)
                        return s;
                    db.exec(u"CREATE INDEX IF NOT EXISTS %1_member ON %1 (member, owner)"_s.arg(join));
                }
            }
        }
    }
    if (Status s = db.exec(u"CREATE TABLE IF NOT EXISTS Metadata (key TEXT PRIMARY KEY, value)"_s); !s)
        return s;
    auto uuid = db.scalar(u"SELECT value FROM Metadata WHERE key = 'StoreUUID'"_s);
    if (!uuid)
        return uuid.error();
    // A store identity is made only when none is stored, and is kept from then on.
    if (uuid->toString().isEmpty()) {
        if (Status s =
                db.exec(u"INSERT OR REPLACE INTO Metadata (key, value) VALUES ('StoreUUID', '%1')"_s.arg(
                    newUUIDString()));
            !s)
            return s;
    }
    // A store coming from an older version records that version under the update-pending key; a
    // fromVersion of 0 or less writes nothing.
    if (fromVersion > 0 && fromVersion < model.version()) {
        if (Status s = db.exec(u"INSERT OR REPLACE INTO Metadata (key, value) VALUES ('%1', %2)"_s
                                   .arg(QString::fromUtf16(UpdatePendingKey))
                                   .arg(fromVersion));
            !s)
            return s;
    }
    // The schema version is written last inside the transaction, so it moves forward only when
    // every earlier step succeeded.
    if (Status s = db.setUserVersion(model.version()); !s)
        return s;
    return tx.commit();
}

} // namespace quillfold
