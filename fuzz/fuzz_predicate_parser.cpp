// Reads arbitrary bytes as predicate format text (as UTF-8 and as Latin-1).
// Whatever reads must print, read back into an equal tree, print identically,
// substitute its variables and evaluate against a small fixed object graph;
// nothing may crash, hang or trip a sanitizer.

#include "predicate/Evaluator.h"
#include "predicate/Predicate.h"

#include <QDateTime>
#include <QHash>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

using namespace quillfold::predicate;
using namespace Qt::StringLiterals;

namespace {

// Answers each key from m_values; a key that is not there gives a default-constructed Value,
// because QHash::value returns one for a missing key.
class Node : public KeyValueObject
{
public:
    Value valueForKey(const QString& key) const override { return m_values.value(key); }
    QHash<QString, Value> m_values;
};

// The graph is built once. It holds cycles: box's parent is box itself and bookmark's self is
// bookmark, so key paths such as box.parent.parent never run out. Nodes sit behind unique_ptr, so
// the raw pointers stored in Values keep pointing at the same objects.
struct Graph
{
    Graph()
    {
        for (int i = 0; i < 4; ++i)
            nodes.push_back(std::make_unique<Node>());
        Node& tagA = *nodes[0];
        Node& tagB = *nodes[1];
        Node& box = *nodes[2];
        Node& bookmark = *nodes[3];
        tagA.m_values = {{u"string"_s, QVariant(u"news"_s)}, {u"weight"_s, QVariant(2)}};
        // The text holds a non-ASCII letter and a percent sign, so string comparisons in
        // evaluation meet both.
        tagB.m_values = {{u"string"_s, QVariant(u"Crème 50%"_s)}, {u"weight"_s, QVariant(1.5)}};
        box.m_values = {{u"name"_s, QVariant(u"Inbox"_s)}, {u"parent"_s, Value(&box)}};
        bookmark.m_values = {
            {u"title"_s, QVariant(u"Daily \"News\" \\ É"_s)},
            {u"label"_s, QVariant(3)},
            {u"isEditable"_s, QVariant(true)},
            {u"smartDateCreated"_s, QVariant(QDateTime(QDate(2024, 3, 31), QTime(0, 0), Qt::UTC))},
            {u"data"_s, QVariant(QByteArray("\0\1", 2))},
            {u"box"_s, Value(&box)},
            {u"tags"_s, Value(Value::List{Value(&tagA), Value(&tagB)})},
            {u"self"_s, Value(&bookmark)},
        };
    }
    std::vector<std::unique_ptr<Node>> nodes;
};

// Prints the reason and the offending text as UTF-8 to stderr, then aborts so the fuzzer records
// the input as a crash.
[[noreturn]] void failure(const char* what, const QString& text)
{
    std::fprintf(stderr, "%s\n%s\n", what, text.toUtf8().constData());
    std::abort();
}

// Supplies one argument per '%' in the text, at most 64, cycling through the eight samples. For
// example, ten '%' give samples 0 to 7 and then 0 and 1. The count is only an upper guess, since
// not every '%' is a placeholder.
QVariantList argumentsFor(const QString& text)
{
    static const QVariantList samples = {
        QVariant(u"tags.string"_s),
        QVariant(u"x\" OR \"1\" == \"1 %@ \\"_s),
        QVariant(42),
        QVariant(-2.5),
        QVariant(QDateTime(QDate(2024, 2, 29), QTime(12, 0), Qt::UTC)),
        QVariant(QStringList{u"news"_s, u"*"_s}),
        QVariant(),
        QVariant(true),
    };
    QVariantList arguments;
    const qsizetype count = std::min<qsizetype>(text.count(u'%'), 64);
    for (qsizetype i = 0; i < count; ++i)
        arguments.append(samples.at(i % samples.size()));
    return arguments;
}

void check(const QString& text, const Graph& graph)
{
    // Each text is parsed twice: once with no arguments and once with the generated ones.
    for (const QVariantList& arguments : {QVariantList(), argumentsFor(text)}) {
        const auto parsed = Predicate::parse(text, arguments);
        if (!parsed.ok()) {
            // A failed parse is an allowed outcome, but it must carry a message.
            if (parsed.error().message.isEmpty())
                failure("error without a message", text);
            continue;
        }
        // Round trip: the printed form must parse, compare equal to the first tree, and print the
        // same text again.
        const QString printed = parsed->toString();
        const auto reread = Predicate::parse(printed);
        if (!reread.ok())
            failure(qPrintable(u"printed text does not read back: "_s + reread.error().toString()), printed);
        if (!(*reread == *parsed))
            failure("printed text reads back as a different predicate", printed);
        if (reread->toString() != printed)
            failure("printed text prints differently when read back", printed);

        // Every variable name gets the same UTC date, so substitution has a value for each of
        // them.
        QVariantHash variables;
        for (const QString& name : parsed->variableNames())
            variables.insert(name, QDateTime(QDate(2024, 3, 1), QTime(0, 0), Qt::UTC));
        const auto substituted = parsed->withSubstitutionVariables(variables);
        if (!substituted.ok())
            failure("substitution of every variable failed", printed);
        if (!substituted->variableNames().isEmpty())
            failure("variables left after substitution", printed);
        const auto substitutedReread = Predicate::parse(substituted->toString());
        if (!substitutedReread.ok() || !(*substitutedReread == *substituted))
            failure("substituted predicate does not read back", substituted->toString());

        // A small budget keeps the fuzzer fast; running out is a valid outcome.
        constexpr qint64 budget = 200'000;
        // Both the parsed and the substituted predicate are evaluated with each of the four nodes
        // as the root. Results are ignored; only crashes, hangs and sanitizer reports count.
        for (const auto& node : graph.nodes) {
            // Casting to the base pointer picks Value's object constructor.
            const Value object(static_cast<const KeyValueObject*>(node.get()));
            tryEvaluate(*parsed, object, {}, budget);
            tryEvaluate(*substituted, object, {}, budget);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A function-local static builds the graph once per process, and every input reuses it.
    static const Graph graph;
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    // The same bytes are decoded twice. UTF-8 decoding turns invalid sequences into replacement
    // characters, while Latin-1 decoding maps each byte to one character.
    check(QString::fromUtf8(bytes), graph);
    check(QString::fromLatin1(bytes), graph);
    return 0;
}
