#pragma once

#include <QString>

namespace quillfold {
class ObjectContext;
}

namespace quillfold::bench {

// Fills a store that holds the first-run contents with `count` bookmarks spread over 50
// boxes, 0 to 3 tags each from 2,000 words, notes on a third, labels on a fifth, and
// every 50th link repeating an earlier one. Deterministic: the same count gives the same
// store. Answers the seconds spent building in memory (the save is the caller's).
double generateBookmarks(ObjectContext& context, int count);

// Words as the generator makes them, for choosing search terms.
QString generatorWord(int seed);

} // namespace quillfold::bench
