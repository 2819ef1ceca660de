#pragma once

namespace quillfold {

class Box;
class ObjectContext;
class Sharer;

// Binds the sharer to the box through its one Service record, which moves there from
// whichever box held it; not undoable. The caller saves.
void setBoxService(Box& box, const Sharer& sharer);
// Removes the sharer's Service records from the box; not undoable. The caller saves.
void removeBoxService(Box& box, const Sharer& sharer);
// The box the sharer feeds from; none when it is bound to no box.
Box* boxForSharer(ObjectContext& context, const Sharer& sharer);

} // namespace quillfold
