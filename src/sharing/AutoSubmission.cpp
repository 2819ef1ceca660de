/*
 * Binds a sharer's Service record to a box, or unbinds it, inside a scoped guard that keeps the
 * change out of undo. It also finds the box a sharer is bound to.
 */
#include "AutoSubmission.h"

#include "model/Entities.h"
#include "model/ObjectContext.h"
#include "model/Queries.h"
#include "sharing/Sharer.h"

namespace quillfold {

namespace {
// Binding a service is a setting, not an edit the user would undo with the bookmarks.
class UndoSuspension
{
public:
    // Pending changes are processed first so earlier edits still register for undo. The destructor
    // processes them again before resuming, so the binding's own changes are flushed while undo is
    // off. A null context makes the guard do nothing.
    explicit UndoSuspension(ObjectContext* context) : m_context(context)
    {
        if (m_context) {
            m_context->processPendingChanges();
            m_context->suspendUndoRegistration();
        }
    }
    ~UndoSuspension()
    {
        if (m_context) {
            m_context->processPendingChanges();
            m_context->resumeUndoRegistration();
        }
    }

private:
    ObjectContext* m_context;
};
} // namespace

void setBoxService(Box& box, const Sharer& sharer)
{
    UndoSuspension suspended(box.managedObjectContext());
    box.addServiceForSharer(sharer.identifier(), sharer.title());
}

void removeBoxService(Box& box, const Sharer& sharer)
{
    UndoSuspension suspended(box.managedObjectContext());
    box.removeServicesForSharer(sharer.identifier());
}

Box* boxForSharer(ObjectContext& context, const Sharer& sharer)
{
    Service* service = Queries(context).fetchServiceWithIdentifier(sharer.identifier());
    // The lookup goes by the sharer's identifier; with no matching Service the result is nullptr.
    return service ? service->box() : nullptr;
}

} // namespace quillfold
