// Recursive-descent reader for predicate format text. It reads tokens left to
// right without backtracking, so every input is read in time bounded by its
// length times the nesting limit, and recursion stops at a fixed depth.

#include "predicate/Nodes_p.h"

#include <QDateTime>

#include <charconv>
#include <cmath>
#include <optional>

using namespace Qt::StringLiterals;

namespace quillfold::predicate {

namespace {

// Recursion depth of the reader (nested parentheses, NOT, lists, subqueries,
// collection operators). Stays far below what the stack can hold.
constexpr int MaxRecursion = 500;
// Depth of an accepted tree. Printing a tree of this depth never needs more than
// two reader levels per tree level, so whatever is accepted can be read back.
constexpr int MaxTreeDepth = 200;
// Seconds either side of the reference date a CAST may name (about 31,000 years).
constexpr double MaxCastSeconds = 1e12;

// Kinds of token the lexer produces; the parser tells keywords apart from keys by text, so
// keywords arrive as Identifier tokens.
enum class TokenKind
{
    // Exactly one End token is appended, always last, at the offset just past the text.
    End,
    Identifier,
    // Text holds the name without the leading '$'.
    Variable,
    String,
    Number,
    // A '%' specifier; text holds the specifier without the '%', for example "lld" or "@".
    Argument,
    // An "@name" token; text holds the name without the '@'.
    CollectionOperator,
    Punctuation
};

struct Token
{
    TokenKind kind = TokenKind::End;
    // Offset in the source text of the token's first character (the quote of a string, the sigil
    // of "#", "$" or "@" names), used for error positions.
    qsizetype position = 0;
    // Identifier, variable or operator name, number text, argument specifier or
    // punctuation. For a string: its pieces around each %@ placeholder.
    QString text;
    // A string with n placeholders has n + 1 pieces, for example "a%@b" gives ["a", "b"] and ""
    // gives [""]; empty for other kinds.
    QStringList pieces;
    // "#name": never a keyword.
    bool escaped = false;
};

// Digits cannot start an identifier, so a leading digit routes the character to the number reader
// instead.
bool isIdentifierStart(QChar c)
{
    return c.isLetter() || c == u'_';
}
bool isIdentifierPart(QChar c)
{
    return c.isLetterOrNumber() || c == u'_';
}

// Turns the whole format text into tokens in one pass before any parsing starts; the first error
// ends lexing.
class Lexer
{
public:
    // Holds only a view, so the text must outlive the lexer; Predicate::parse keeps it alive for
    // the call.
    explicit Lexer(QStringView text) : m_text(text) {}

    // Skips whitespace before every token and stops at the first error, leaving the tokens read so
    // far in the list; on success the last token is always End, so the parser never reads past the
    // list.
    std::optional<PredicateError> run(QList<Token>& tokens)
    {
        while (true) {
            while (m_pos < m_text.size() && m_text.at(m_pos).isSpace())
                ++m_pos;
            Token token;
            token.position = m_pos;
            if (m_pos >= m_text.size()) {
                tokens.append(token);
                return std::nullopt;
            }
            if (auto error = next(token))
                return error;
            tokens.append(std::move(token));
        }
    }

private:
    // Returns a null QChar past the end, which fails every letter, digit and symbol test the
    // callers make.
    QChar peek(qsizetype ahead = 0) const
    {
        return m_pos + ahead < m_text.size() ? m_text.at(m_pos + ahead) : QChar();
    }

    // Consumes the longest run of letters, digits and underscores; callers have already checked
    // the first character.
    QString readIdentifier()
    {
        const qsizetype start = m_pos;
        while (m_pos < m_text.size() && isIdentifierPart(m_text.at(m_pos)))
            ++m_pos;
        return m_text.mid(start, m_pos - start).toString();
    }

    // Picks a reader from the first character: a letter or underscore, a sigil, a quote, a digit
    // or a minus followed by a digit, '%', and finally punctuation. A minus not followed by a
    // digit falls to punctuation and is rejected there.
    std::optional<PredicateError> next(Token& token)
    {
        const QChar c = peek();
        if (isIdentifierStart(c)) {
            token.kind = TokenKind::Identifier;
            token.text = readIdentifier();
            return std::nullopt;
        }
        if (c == u'#' || c == u'$' || c == u'@') {
            ++m_pos;
            // '#' only needs an identifier character next, so "#1a" is a valid escaped key; '$'
            // and '@' need a letter or underscore, so "$1" fails.
            if (!isIdentifierPart(peek()) || (c != u'#' && !isIdentifierStart(peek())))
                return PredicateError{token.position, u"expected a name after '"_s + c + u'\''};
            token.kind = c == u'#'   ? TokenKind::Identifier
                         : c == u'$' ? TokenKind::Variable
                                     : TokenKind::CollectionOperator;
            // Marks "#name" so that isKeyword and identifier() never treat it as a keyword or
            // reserved word.
            token.escaped = c == u'#';
            token.text = readIdentifier();
            return std::nullopt;
        }
        if (c == u'"' || c == u'\'')
            return readString(token);
        if (c.isDigit() || (c == u'-' && peek(1).isDigit()))
            return readNumber(token);
        if (c == u'%')
            return readArgument(token);
        return readPunctuation(token);
    }

    // Reads up to the matching quote of the same kind, so a double-quoted string may hold single
    // quotes and the other way round.
    std::optional<PredicateError> readString(Token& token)
    {
        const QChar quote = peek();
        ++m_pos;
        token.kind = TokenKind::String;
        QString piece;
        while (true) {
            if (m_pos >= m_text.size())
                return PredicateError{token.position, u"unterminated string"_s};
            const QChar c = m_text.at(m_pos++);
            if (c == quote)
                break;
            if (c == u'\\') {
                if (m_pos >= m_text.size())
                    return PredicateError{token.position, u"unterminated string"_s};
                const QChar e = m_text.at(m_pos++);
                piece += e == u'n' ? QChar(u'\n') : e == u't' ? QChar(u'\t') : e == u'r' ? QChar(u'\r') : e;
            } else if (c == u'%' && peek() == u'@') {
                ++m_pos;
                token.pieces.append(piece);
                piece.clear();
            } else {
                piece += c;
            }
        }
        token.pieces.append(piece);
        return std::nullopt;
    }

    // Reads an optional minus, ASCII digits, an optional fraction and an optional exponent; for
    // example "-1.5e+3" becomes one token with that text, and "1." stops before the '.', which
    // then lexes as punctuation.
    std::optional<PredicateError> readNumber(Token& token)
    {
        const qsizetype start = m_pos;
        if (peek() == u'-')
            ++m_pos;
        auto digits = [this] {
            // Only ASCII digits are consumed, so the token text can be converted through Latin-1
            // and std::from_chars.
            while (peek().isDigit() && peek().unicode() < 128)
                ++m_pos;
        };
        digits();
        // A fraction needs a digit after the '.', which keeps "a.1" style key chains and "1.foo"
        // apart from decimals.
        if (peek() == u'.' && peek(1).isDigit()) {
            ++m_pos;
            digits();
        }
        if ((peek() == u'e' || peek() == u'E') &&
            (peek(1).isDigit() || ((peek(1) == u'+' || peek(1) == u'-') && peek(2).isDigit()))) {
            // Skips the 'e' and either the sign or the first exponent digit; the lookahead above
            // has already proven a digit follows.
            m_pos += 2;
            digits();
        }
        token.kind = TokenKind::Number;
        token.text = m_text.mid(start, m_pos - start).toString();
        // Digits of other scripts count as digits for QChar but not for numbers.
        if (peek().isDigit())
            return PredicateError{m_pos, u"unexpected character in number"_s};
        return std::nullopt;
    }

    // Reads a format specifier after '%'; the token records the specifier so the parser can check
    // and convert the matching argument.
    std::optional<PredicateError> readArgument(Token& token)
    {
        static const QStringList specifiers = {u"@"_s,   u"K"_s,  u"d"_s,  u"i"_s,   u"u"_s,
                                               u"ld"_s,  u"li"_s, u"lu"_s, u"lld"_s, u"lli"_s,
                                               u"llu"_s, u"f"_s,  u"lf"_s};
        ++m_pos;
        // Longest specifier first, so "%lld" is not read as "%l".
        for (qsizetype length = 3; length >= 1; --length) {
            // Near the end of the text mid() returns fewer characters than asked for, hence the
            // size check before looking the candidate up.
            const QString candidate = m_text.mid(m_pos, length).toString();
            if (candidate.size() == length && specifiers.contains(candidate)) {
                m_pos += length;
                token.kind = TokenKind::Argument;
                token.text = candidate;
                return std::nullopt;
            }
        }
        return PredicateError{token.position, u"unknown format specifier"_s};
    }

    // Matches the first listed symbol the remaining text starts with; two-character symbols come
    // first, so "<=" is never read as "<" followed by "=".
    std::optional<PredicateError> readPunctuation(Token& token)
    {
        static const QStringList symbols = {u"=="_s, u"=<"_s, u"=>"_s, u"!="_s, u"<>"_s, u"<="_s, u">="_s,
                                            u"&&"_s, u"||"_s, u"="_s,  u"!"_s,  u"<"_s,  u">"_s,  u"("_s,
                                            u")"_s,  u"{"_s,  u"}"_s,  u","_s,  u"."_s,  u"["_s,  u"]"_s};
        for (const QString& symbol : symbols) {
            if (m_text.mid(m_pos).startsWith(symbol)) {
                m_pos += symbol.size();
                token.kind = TokenKind::Punctuation;
                token.text = symbol;
                return std::nullopt;
            }
        }
        return PredicateError{token.position, u"unexpected character '"_s + peek() + u'\''};
    }

    QStringView m_text;
    qsizetype m_pos = 0;
};

// Declared ahead because expression and predicate depth call each other.
int expressionDepth(const Expression& e, int limit);

// Counts this predicate as one level plus its deepest child; at limit 0 it returns 1 without
// descending, so a call with limit L returns at most L + 1 and visits no more than L levels.
int predicateDepth(const Predicate& p, int limit)
{
    if (limit <= 0)
        return 1;
    int deepest = 0;
    // Only comparisons and compounds have children here; every other predicate type counts as a
    // single level.
    if (p.type() == PredicateType::Comparison) {
        deepest = std::max(expressionDepth(p.leftExpression(), limit - 1),
                           expressionDepth(p.rightExpression(), limit - 1));
    } else if (p.type() == PredicateType::Compound) {
        for (const Predicate& sub : p.subpredicates())
            deepest = std::max(deepest, predicateDepth(sub, limit - 1));
    }
    return deepest + 1;
}

// Nested QVariantList constants add a level per list, for example {{1}} as a constant has depth 3;
// any other value counts as 1.
int constantDepth(const QVariant& value, int limit)
{
    if (limit <= 0 || value.typeId() != QMetaType::QVariantList)
        return 1;
    int deepest = 0;
    for (const QVariant& item : value.toList())
        deepest = std::max(deepest, constantDepth(item, limit - 1));
    return deepest + 1;
}

// Depth of the tree, counted no further than limit so the count itself is bounded.
int expressionDepth(const Expression& e, int limit)
{
    // Same cut-off as predicateDepth: past the limit the subtree counts as one level.
    if (limit <= 0)
        return 1;
    switch (e.type()) {
    case ExpressionType::ConstantValue:
        return constantDepth(e.constantValue(), limit);
    case ExpressionType::EvaluatedObject:
    case ExpressionType::Variable:
        return 1;
    case ExpressionType::KeyPath:
    case ExpressionType::Function:
        return expressionDepth(e.operand(), limit - 1) + 1;
    case ExpressionType::Subquery:
        // A subquery counts as deep as the deeper of its collection expression and its predicate,
        // plus one.
        return std::max(expressionDepth(e.operand(), limit - 1), predicateDepth(e.predicate(), limit - 1)) +
               1;
    case ExpressionType::Aggregate: {
        int deepest = 0;
        for (const Expression& element : e.elements())
            deepest = std::max(deepest, expressionDepth(element, limit - 1));
        return deepest + 1;
    }
    }
    // Reached only for a type value outside the listed cases.
    return 1;
}

// Builds the tree from the token list with one method per grammar level, from OR down to primary
// expressions. After the first failure every method returns a default value and callers stop, so
// only the first error is reported.
class Parser
{
public:
    // The arguments are held by reference, so the list must outlive the parser; %@, %K and the
    // numeric specifiers consume them in order of appearance.
    Parser(QList<Token> tokens, const QVariantList& arguments)
        : m_tokens(std::move(tokens)), m_arguments(arguments)
    {
        // Matching parentheses, found once, decide without backtracking whether a
        // '(' opens a nested predicate or an expression.
        m_match.fill(-1, m_tokens.size());
        // Stack of open '(' indices; m_match maps each '(' to its ')' or -1 when unmatched, and a
        // ')' without an open '(' is skipped here. For the tokens "( a ) . b", m_match[0] is 2.
        QList<qsizetype> open;
        for (qsizetype i = 0; i < m_tokens.size(); ++i) {
            if (isPunctuation(i, u"("))
                open.append(i);
            else if (isPunctuation(i, u")") && !open.isEmpty())
                m_match[open.takeLast()] = i;
        }
    }

    // Checks run in order of importance: unread tokens, unused arguments, then the depth of the
    // finished tree, so a tree too deep to print and read back is rejected even when the text
    // itself parsed.
    PredicateResult<Predicate> run()
    {
        Predicate result = parseOr();
        if (!m_error && current().kind != TokenKind::End)
            fail(u"unexpected "_s + describe(current()));
        // Reported at the End token, since no single argument placeholder is to blame.
        if (!m_error && m_argumentIndex < m_arguments.size())
            fail(m_tokens.constLast().position, u"too many arguments"_s);
        // Limit MaxTreeDepth + 1 lets the count exceed MaxTreeDepth by one exactly when the tree
        // is too deep, without walking deeper.
        if (!m_error && predicateDepth(result, MaxTreeDepth + 1) > MaxTreeDepth)
            fail(0, u"nesting deeper than "_s + QString::number(MaxTreeDepth) + u" levels"_s);
        if (m_error)
            return *m_error;
        return result;
    }

private:
    // Scoped counter of reader recursion; crossing MaxRecursion records an error without
    // unwinding, so every guarded method must check m_error before going on.
    class DepthGuard
    {
    public:
        explicit DepthGuard(Parser& parser, int weight = 1) : m_parser(parser), m_weight(weight)
        {
            m_parser.m_depth += weight;
            if (m_parser.m_depth > MaxRecursion)
                m_parser.fail(u"nesting too deep"_s);
        }
        // Subtracts the same weight it added, so nested guards leave m_depth as they found it.
        ~DepthGuard() { m_parser.m_depth -= m_weight; }
        DepthGuard(const DepthGuard&) = delete;
        DepthGuard& operator=(const DepthGuard&) = delete;

    private:
        Parser& m_parser;
        int m_weight;
    };

    // Always valid because advance() never moves past the final End token.
    const Token& current() const { return m_tokens.at(m_index); }
    // Look-ahead beyond the list is clamped to the End token, so callers may peek at any index.
    const Token& at(qsizetype i) const { return m_tokens.at(std::min(i, m_tokens.size() - 1)); }
    // Stops on the last token, so at End the parser stays at End however often it advances.
    void advance()
    {
        if (m_index + 1 < m_tokens.size())
            ++m_index;
    }

    bool isPunctuation(qsizetype i, QStringView symbol) const
    {
        return at(i).kind == TokenKind::Punctuation && at(i).text == symbol;
    }
    // Keywords match in any case ("and", "AND"), but an escaped "#and" is always a key.
    bool isKeyword(qsizetype i, QStringView word) const
    {
        return at(i).kind == TokenKind::Identifier && !at(i).escaped &&
               at(i).text.compare(word, Qt::CaseInsensitive) == 0;
    }
    bool isPunctuation(QStringView symbol) const { return isPunctuation(m_index, symbol); }
    bool isKeyword(QStringView word) const { return isKeyword(m_index, word); }

    // Renders a token for error messages, restoring the sigil that the lexer stripped.
    static QString describe(const Token& token)
    {
        switch (token.kind) {
        case TokenKind::End:
            return u"end of text"_s;
        case TokenKind::String:
            return u"string"_s;
        case TokenKind::Variable:
            return u"'$"_s + token.text + u'\'';
        case TokenKind::Argument:
            return u"'%"_s + token.text + u'\'';
        case TokenKind::CollectionOperator:
            return u"'@"_s + token.text + u'\'';
        default:
            return u'\'' + token.text + u'\'';
        }
    }

    // Keeps the first error only, so the reported position is the earliest failure rather than a
    // later one it caused.
    void fail(qsizetype position, const QString& message)
    {
        if (!m_error)
            m_error = PredicateError{position, message};
    }
    void fail(const QString& message) { fail(current().position, message); }

    // Does nothing and returns false after an earlier error, so chains of expectations stop
    // without overwriting that error.
    bool expectPunctuation(QStringView symbol)
    {
        if (m_error)
            return false;
        if (!isPunctuation(symbol)) {
            fail(u"expected '"_s + symbol + u'\'');
            return false;
        }
        advance();
        return true;
    }

    // Predicates ---------------------------------------------------------------

    Predicate parseOr()
    {
        // OR binds loosest; all OR terms at one level are collected into a single or-predicate
        // rather than nested pairs.
        QList<Predicate> terms{parseAnd()};
        // "OR" and "||" are interchangeable.
        while (!m_error && (isKeyword(u"OR") || isPunctuation(u"||"))) {
            advance();
            terms.append(parseAnd());
        }
        return Predicate::orPredicate(terms);
    }

    Predicate parseAnd()
    {
        // AND binds tighter than OR, so "a = 1 OR b = 2 AND c = 3" groups as a = 1 OR (b = 2 AND c
        // = 3).
        QList<Predicate> terms{parseNot()};
        while (!m_error && (isKeyword(u"AND") || isPunctuation(u"&&"))) {
            advance();
            terms.append(parseNot());
        }
        return Predicate::andPredicate(terms);
    }

    Predicate parseNot()
    {
        if (m_error)
            return {};
        if (isKeyword(u"NOT") || isPunctuation(u"!")) {
            // Each NOT or '!' is one recursion level, so a long run of NOTs ends in "nesting too
            // deep" instead of exhausting the stack.
            DepthGuard guard(*this);
            advance();
            const Predicate operand = parseNot();
            return Predicate::notPredicate(operand);
        }
        if (isKeyword(u"TRUEPREDICATE")) {
            advance();
            return Predicate::truePredicate();
        }
        if (isKeyword(u"FALSEPREDICATE")) {
            advance();
            return Predicate::falsePredicate();
        }
        // A '(' may open a nested predicate or a parenthesised expression; the matching ')'
        // decides: if an operator or '.' follows it, as in "(a) == 1" or "(a, b).@count > 1", the
        // parentheses hold an expression.
        if (isPunctuation(u"(")) {
            const qsizetype close = m_match.at(m_index);
            const bool expression =
                close >= 0 && (startsOperator(close + 1) || isPunctuation(close + 1, u"."));
            // An unmatched '(' takes this path too and fails later at the missing ')'.
            if (!expression) {
                DepthGuard guard(*this);
                advance();
                const Predicate inner = parseOr();
                expectPunctuation(u")");
                return inner;
            }
        }
        return parseComparison();
    }

    // True when the token at i can begin a comparison operator; strings, numbers and escaped
    // identifiers never qualify.
    bool startsOperator(qsizetype i) const
    {
        static const QStringList symbols = {u"=="_s, u"="_s,  u"!="_s, u"<>"_s, u"<"_s,
                                            u"<="_s, u"=<"_s, u">"_s,  u">="_s, u"=>"_s};
        static const QStringList words = {u"BETWEEN"_s,  u"LIKE"_s,    u"CONTAINS"_s, u"BEGINSWITH"_s,
                                          u"ENDSWITH"_s, u"MATCHES"_s, u"IN"_s};
        const Token& token = at(i);
        if (token.kind == TokenKind::Punctuation)
            return symbols.contains(token.text);
        if (token.kind == TokenKind::Identifier && !token.escaped)
            return words.contains(token.text, Qt::CaseInsensitive);
        return false;
    }

    // The startsOperator gate keeps a "#LIKE" key or other non-operator tokens from matching the
    // table by text alone.
    std::optional<ComparisonOperator> readOperator()
    {
        struct Spelling
        {
            QStringView text;
            ComparisonOperator op;
        };
        static constexpr Spelling spellings[] = {
            {u"==", ComparisonOperator::EqualTo},
            {u"=", ComparisonOperator::EqualTo},
            {u"!=", ComparisonOperator::NotEqualTo},
            {u"<>", ComparisonOperator::NotEqualTo},
            {u"<", ComparisonOperator::LessThan},
            {u"<=", ComparisonOperator::LessThanOrEqualTo},
            {u"=<", ComparisonOperator::LessThanOrEqualTo},
            {u">", ComparisonOperator::GreaterThan},
            {u">=", ComparisonOperator::GreaterThanOrEqualTo},
            {u"=>", ComparisonOperator::GreaterThanOrEqualTo},
            {u"BETWEEN", ComparisonOperator::Between},
            {u"LIKE", ComparisonOperator::Like},
            {u"CONTAINS", ComparisonOperator::Contains},
            {u"BEGINSWITH", ComparisonOperator::BeginsWith},
            {u"ENDSWITH", ComparisonOperator::EndsWith},
            {u"MATCHES", ComparisonOperator::Matches},
            {u"IN", ComparisonOperator::In},
        };
        if (!startsOperator(m_index))
            return std::nullopt;
        for (const Spelling& spelling : spellings) {
            if (current().text.compare(spelling.text, Qt::CaseInsensitive) == 0) {
                advance();
                return spelling.op;
            }
        }
        return std::nullopt;
    }

    // Reads an optional "[cd]" after the operator; the lexer delivers the letters as one
    // identifier token, so "[c d]" fails at the expected ']' and "[]" or "[x]" fail as unknown
    // options.
    ComparisonOptions readOptions()
    {
        ComparisonOptions options;
        if (!isPunctuation(u"["))
            return options;
        advance();
        const Token& letters = current();
        bool valid = letters.kind == TokenKind::Identifier && !letters.escaped;
        for (const QChar c : letters.text) {
            if (c == u'c' || c == u'C')
                options |= ComparisonOption::CaseInsensitive;
            else if (c == u'd' || c == u'D')
                options |= ComparisonOption::DiacriticInsensitive;
            else if (c != u'n' && c != u'N') // normalised text: nothing to do for us
                valid = false;
        }
        if (!valid) {
            fail(u"unknown comparison option"_s);
            return options;
        }
        advance();
        expectPunctuation(u"]");
        return options;
    }

    // Reads an optional modifier, the left expression, the operator, its options and the right
    // expression; because the modifiers are plain keywords, a key named "any" or "all" must be
    // written "#any" or "#all".
    Predicate parseComparison()
    {
        ComparisonModifier modifier = ComparisonModifier::Direct;
        bool none = false;
        if (isKeyword(u"ANY") || isKeyword(u"SOME")) {
            modifier = ComparisonModifier::Any;
            advance();
        } else if (isKeyword(u"ALL")) {
            modifier = ComparisonModifier::All;
            advance();
        } else if (isKeyword(u"NONE")) {
            // NONE is read as ANY with the whole comparison negated, so "NONE tags == 'x'" becomes
            // NOT(ANY tags == 'x').
            modifier = ComparisonModifier::Any;
            none = true;
            advance();
        }
        const Expression left = parseExpression();
        if (m_error)
            return {};
        const std::optional<ComparisonOperator> op = readOperator();
        if (!op) {
            fail(u"expected a comparison operator, found "_s + describe(current()));
            return {};
        }
        const ComparisonOptions options = readOptions();
        const Expression right = parseExpression();
        if (m_error)
            return {};
        const Predicate comparison = Predicate::comparison(left, *op, right, modifier, options);
        return none ? Predicate::notPredicate(comparison) : comparison;
    }

    // Expressions --------------------------------------------------------------

    Expression parseExpression()
    {
        // One recursion level per expression, covering lists, subquery collections and
        // parenthesised expressions that re-enter here.
        DepthGuard guard(*this);
        if (m_error)
            return {};
        Expression e = parsePrimary();
        // Counts nodes the chain adds without recursing; a key after a key path is not counted,
        // while a key after any other expression and each collection operator are.
        int wraps = 0;
        while (!m_error && isPunctuation(u".")) {
            advance();
            const Token& token = current();
            // Any identifier is taken as a key after '.', reserved or not, so "a.SELF" names a
            // key.
            if (token.kind == TokenKind::Identifier) {
                if (e.type() != ExpressionType::KeyPath)
                    ++wraps;
                e = Expression::keyPath(e, {token.text});
            } else if (token.kind == TokenKind::CollectionOperator) {
                // Collection operator names are case-sensitive here, so "@COUNT" is rejected.
                static const QStringList operators = {u"count"_s, u"sum"_s, u"avg"_s, u"min"_s, u"max"_s};
                if (!operators.contains(token.text)) {
                    fail(u"unknown collection operator '@"_s + token.text + u'\'');
                    return {};
                }
                ++wraps;
                // "a.@count" becomes a function named "count" applied to the expression before the
                // '.'.
                e = Expression::function(token.text, e);
            } else {
                fail(u"expected a key after '.'"_s);
                return {};
            }
            // A long chain deepens the tree without recursion here.
            if (m_depth + wraps > MaxRecursion) {
                fail(u"nesting too deep"_s);
                return {};
            }
            advance();
        }
        return e;
    }

    Expression parsePrimary()
    {
        // An Identifier is not advanced here because identifier() decides how many tokens the word
        // uses.
        const Token token = current();
        switch (token.kind) {
        case TokenKind::Number:
            advance();
            return numberConstant(token);
        case TokenKind::String:
            advance();
            return stringConstant(token);
        case TokenKind::Variable:
            advance();
            return Expression::variable(token.text);
        case TokenKind::Argument:
            advance();
            return argument(token);
        case TokenKind::Identifier:
            return identifier(token);
        case TokenKind::Punctuation:
            // A '(' reaches here only where an expression is expected, including the parenthesised
            // expressions chosen in parseNot.
            if (token.text == u"{")
                return list(u"}");
            if (token.text == u"(")
                return list(u")");
            break;
        default:
            break;
        }
        fail(u"expected an expression, found "_s + describe(token));
        return {};
    }

    // "{a, b}" is always a list; "(a)" is a parenthesised expression and
    // "(a, b)" a list.
    Expression list(QStringView close)
    {
        // "{}" is the only empty list; "()" fails because parseExpression finds ')' where an
        // expression must start.
        const bool braces = close == u"}";
        advance();
        QList<Expression> elements;
        if (braces && isPunctuation(close)) {
            advance();
            return Expression::aggregate(elements);
        }
        // Elements are separated by commas; a trailing comma, as in "{a,}", fails at the next
        // element.
        while (!m_error) {
            elements.append(parseExpression());
            if (!isPunctuation(u","))
                break;
            advance();
        }
        if (!expectPunctuation(close))
            return {};
        // "(a)" returns a itself, so only two or more elements in parentheses make a list.
        if (!braces && elements.size() == 1)
            return elements.first();
        return Expression::aggregate(elements);
    }

    Expression identifier(const Token& token)
    {
        // Non-reserved words and escaped words become a one-key path on the evaluated object, so
        // "name" reads the key name of the object under test.
        if (token.escaped || !reservedWords().contains(token.text, Qt::CaseInsensitive)) {
            advance();
            return Expression::keyPath(Expression::evaluatedObject(), {token.text});
        }
        const QString word = token.text.toUpper();
        // Reserved words compare in upper case, so "yes", "True" and "NO" all become booleans.
        if (word == u"YES" || word == u"TRUE" || word == u"NO" || word == u"FALSE") {
            advance();
            return Expression::constant(word == u"YES" || word == u"TRUE");
        }
        if (word == u"NIL" || word == u"NULL") {
            advance();
            return Expression::constant(QVariant());
        }
        if (word == u"SELF") {
            advance();
            return Expression::evaluatedObject();
        }
        if (word == u"SUBQUERY")
            return subquery();
        if (word == u"CAST")
            return cast();
        // Reserved words with no meaning as an expression, such as operators, end here.
        fail(u"unexpected keyword '"_s + token.text + u'\'');
        return {};
    }

    // Reads "SUBQUERY(collection, $variable, predicate)"; the variable must be a '$' token and the
    // predicate may use the full OR grammar.
    Expression subquery()
    {
        advance();
        if (!expectPunctuation(u"("))
            return {};
        const Expression collection = parseExpression();
        if (!expectPunctuation(u","))
            return {};
        if (current().kind != TokenKind::Variable) {
            fail(u"expected a variable, found "_s + describe(current()));
            return {};
        }
        const QString variable = current().text;
        advance();
        if (!expectPunctuation(u","))
            return {};
        Predicate predicate;
        {
            // The nested predicate gets its own level, so subqueries nested in subqueries count
            // toward MaxRecursion.
            DepthGuard guard(*this);
            predicate = parseOr();
        }
        if (!expectPunctuation(u")"))
            return {};
        return Expression::subquery(collection, variable, predicate);
    }

    // Reads "CAST(seconds, \"NSDate\")" with a number literal only; the string must be exactly one
    // piece, so a %@ inside it is rejected.
    Expression cast()
    {
        advance();
        if (!expectPunctuation(u"("))
            return {};
        const Token number = current();
        if (number.kind != TokenKind::Number) {
            fail(u"expected a number of seconds"_s);
            return {};
        }
        advance();
        if (!expectPunctuation(u","))
            return {};
        if (current().kind != TokenKind::String || current().pieces != QStringList{u"NSDate"_s}) {
            fail(u"expected \"NSDate\""_s);
            return {};
        }
        advance();
        if (!expectPunctuation(u")"))
            return {};
        const QVariant seconds = numberConstant(number).constantValue();
        const double value = seconds.toDouble();
        // numberConstant may already have failed on an out-of-range literal, in which case fail()
        // keeps that earlier error.
        if (m_error || std::abs(value) > MaxCastSeconds) {
            fail(number.position, u"date out of range"_s);
            return {};
        }
        // Doubles are rounded to whole milliseconds, for example 1.5 gives 1500; integers multiply
        // exactly, and the 1e12 bound keeps the product below 1e15. CAST(0, "NSDate") is
        // 2001-01-01 00:00 UTC.
        const qint64 msecs = seconds.typeId() == QMetaType::Double ? std::llround(value * 1000.0)
                                                                   : seconds.toLongLong() * 1000;
        return Expression::constant(QDateTime::fromMSecsSinceEpoch(msecs + ReferenceDateMSecs, Qt::UTC));
    }

    // Text without '.', 'e' or 'E' tries a signed then an unsigned 64-bit integer, so
    // 18446744073709551615 becomes unsigned; an integer too large for both falls through to a
    // double.
    Expression numberConstant(const Token& token)
    {
        const QByteArray text = token.text.toLatin1();
        const char* begin = text.constData();
        const char* end = begin + text.size();
        const bool floating = text.contains('.') || text.contains('e') || text.contains('E');
        if (!floating) {
            qlonglong signedValue = 0;
            auto [ptr, ec] = std::from_chars(begin, end, signedValue);
            if (ec == std::errc() && ptr == end)
                return Expression::constant(signedValue);
            qulonglong unsignedValue = 0;
            auto [uptr, uec] = std::from_chars(begin, end, unsignedValue);
            if (uec == std::errc() && uptr == end)
                return Expression::constant(unsignedValue);
        }
        double value = 0;
        auto [ptr, ec] = std::from_chars(begin, end, value);
        // "1e999" overflows or is not finite and is reported instead of becoming infinity.
        if (ec != std::errc() || ptr != end || !std::isfinite(value)) {
            fail(token.position, u"number out of range"_s);
            return {};
        }
        return Expression::constant(value);
    }

    // Consumes arguments in order; the returned pointer is into m_arguments and stays valid while
    // that list does.
    const QVariant* takeArgument(const Token& token)
    {
        if (m_argumentIndex >= m_arguments.size()) {
            fail(token.position, u"missing argument for '%"_s + token.text + u'\'');
            return nullptr;
        }
        return &m_arguments.at(m_argumentIndex++);
    }

    // A quoted string; each %@ inside takes the text of the next argument.
    Expression stringConstant(const Token& token)
    {
        // Builds the string from its pieces, inserting the next argument's text between each pair.
        QString text = token.pieces.first();
        for (qsizetype i = 1; i < token.pieces.size(); ++i) {
            // A copy with text "@" makes the missing-argument message name "%@".
            Token placeholder = token;
            placeholder.text = u"@"_s;
            const QVariant* argument = takeArgument(placeholder);
            if (!argument)
                return {};
            bool ok = false;
            const QVariant value = normalizedConstant(*argument, &ok);
            switch (value.typeId()) {
            case QMetaType::QString:
                text += value.toString();
                break;
            case QMetaType::LongLong:
            case QMetaType::ULongLong:
            case QMetaType::Double:
                text += value.toString();
                break;
            default:
                // m_argumentIndex has already advanced past this argument, so it is the argument's
                // 1-based number; the first argument fails as "argument 1".
                fail(token.position, u"argument "_s + QString::number(m_argumentIndex) +
                                         u" cannot be placed inside a string"_s);
                return {};
            }
            text += token.pieces.at(i);
        }
        return Expression::constant(text);
    }

    // Converts the next argument according to the specifier: %@ keeps a normalised constant, %K
    // builds a key path, and the numeric specifiers convert to double, unsigned or signed 64-bit
    // values.
    Expression argument(const Token& token)
    {
        const QVariant* argument = takeArgument(token);
        if (!argument)
            return {};
        const QString& spec = token.text;
        if (spec == u"@") {
            bool ok = false;
            const QVariant value = normalizedConstant(*argument, &ok);
            if (!ok) {
                fail(token.position,
                     u"unsupported argument type "_s + QString::fromLatin1(argument->typeName()));
                return {};
            }
            return Expression::constant(value);
        }
        if (spec == u"K") {
            // A non-string argument gives an empty path, which splits into one empty key and so
            // fails the check below.
            const QString path = argument->typeId() == QMetaType::QString ? argument->toString() : QString();
            const QStringList keys = path.split(u'.');
            for (const QString& key : keys) {
                // Every key must be non-empty identifier characters; "a.b" gives keys ["a", "b"]
                // while "a..b" or "a b" fail.
                const bool valid = !key.isEmpty() && std::all_of(key.begin(), key.end(), isIdentifierPart);
                if (!valid) {
                    fail(token.position, u"%K needs a key path argument"_s);
                    return {};
                }
            }
            return Expression::keyPath(Expression::evaluatedObject(), keys);
        }
        bool ok = false;
        QVariant value;
        if (spec == u"f" || spec == u"lf") {
            const double d = argument->toDouble(&ok);
            ok = ok && std::isfinite(d);
            value = d;
        } else if (spec.endsWith(u'u')) {
            value = argument->toULongLong(&ok);
        } else {
            value = argument->toLongLong(&ok);
        }
        if (!ok) {
            fail(token.position, u"argument for '%"_s + spec + u"' is not a number"_s);
            return {};
        }
        return Expression::constant(value);
    }

    QList<Token> m_tokens;
    // Borrowed from the caller of Predicate::parse; never copied.
    const QVariantList& m_arguments;
    // Index of the ')' matching each '(' token, or -1; filled once in the constructor.
    QList<qsizetype> m_match;
    qsizetype m_index = 0;
    qsizetype m_argumentIndex = 0;
    // Current recursion weight held by live DepthGuards.
    int m_depth = 0;
    // First error only; once set, every parse method returns early.
    std::optional<PredicateError> m_error;
};

} // namespace

// Lexes the whole text first, so a lexical error anywhere is reported before any grammar error.
PredicateResult<Predicate> Predicate::parse(QStringView format, const QVariantList& arguments)
{
    QList<Token> tokens;
    if (auto error = Lexer(format).run(tokens))
        return *error;
    return Parser(std::move(tokens), arguments).run();
}

} // namespace quillfold::predicate
