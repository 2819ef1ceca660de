/*
 * Builds a benchmark store in memory from a fixed-seed Mersenne Twister, so every run draws the
 * same sequence of words, boxes, tags, notes and labels. generateBookmarks draws a 2,000-entry tag
 * vocabulary first, then adds 49 boxes beside the inbox, then the bookmarks. A hash keeps one Tag
 * object per vocabulary string. The returned seconds cover the boxes and bookmarks but not the
 * vocabulary.
 */
#include "StoreGenerator.h"

#include "BenchSupport.h"

#include "model/Queries.h"

#include <random>

using namespace Qt::StringLiterals;

namespace quillfold::bench {

namespace {

QString word(std::mt19937& rng)
{
    static const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ze", "qu", "ill", "fold"};
    // pick spans 0..11 to match the twelve syllables, and a word takes 2 to 4 of them; three draws
    // might give "ka" + "ill" + "ru" = "kaillru".
    std::uniform_int_distribution<int> count(2, 4), pick(0, 11);
    QString w;
    for (int i = count(rng); i > 0; --i)
        w += QString::fromLatin1(syllables[pick(rng)]);
    return w;
}

} // namespace

QString generatorWord(int seed)
{
    std::mt19937 rng{static_cast<unsigned>(seed)};
    return word(rng);
}

double generateBookmarks(ObjectContext& context, int count)
{
    std::mt19937 rng(20261212);
    QStringList vocabulary;
    for (int i = 0; i < 2000; ++i)
        vocabulary << word(rng) + QString::number(i);

    Queries q(context);
    // Undo is off for the whole bulk build and is turned back on just before the timing is
    // returned.
    context.disableUndo();
    Stopwatch build;
    QList<Box*> boxes{q.fetchInbox()};
    for (int i = 0; i < 49; ++i) {
        auto* box = context.insert<Box>();
        box->setName(u"Box %1"_s.arg(i));
        box->setParent(q.fetchBoxesGroup());
        box->setSortIndex(i + 1);
        boxes << box;
    }
    QHash<QString, Tag*> tags;
    QStringList urls;
    std::uniform_int_distribution<int> boxPick(0, int(boxes.size()) - 1), tagCount(0, 3),
        tagPick(0, int(vocabulary.size()) - 1), label(0, 7);
    for (int i = 0; i < count; ++i) {
        auto* b = context.insert<Bookmark>();
        b->setTitle(word(rng) + u' ' + word(rng) + u' ' + QString::number(i));
        QString url = u"https://%1.example.com/%2/%3"_s.arg(word(rng)).arg(i).arg(word(rng));
        // Every 50th link copies the one at half its index, which always exists by then: i = 49
        // reuses urls[24] and i = 99 reuses urls[49].
        if (i % 50 == 49)
            url = urls.at(i / 2);
        urls << url;
        b->setUrl(QUrl(url));
        if (i % 3 == 0)
            b->setNote(u"Note about "_s + word(rng) + u' ' + word(rng));
        if (i % 5 == 0)
            b->setLabel(label(rng));
        b->setBox(boxes.at(boxPick(rng)));
        for (int t = tagCount(rng); t > 0; --t) {
            const QString s = vocabulary.at(tagPick(rng));
            // Indexing the hash inserts a null slot for a new string, so a Tag is created once per
            // distinct string and reused after that.
            Tag*& tag = tags[s];
            if (!tag) {
                tag = context.insert<Tag>();
                tag->setString(s);
            }
            // Two draws can land on the same word, and this check stops a tag from being added
            // twice to one bookmark.
            if (!b->toMany(u"tags"_s).contains(tag))
                b->addToMany(u"tags"_s, tag);
        }
    }
    context.enableUndo();
    return build.seconds();
}

} // namespace quillfold::bench
