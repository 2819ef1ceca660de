/*
 * Collects a title, a note, comma-separated tags and a target box for one URL, then inserts a
 * Bookmark into the store's object context. showPanelForURL resets the fields, rebuilds the box
 * combo and the tag menu, and starts listening for context changes, so edits to boxes refresh the
 * combo while the panel is open. add, cancel and reject stop that listening and clear the held
 * URL. The box the user last picked is kept in a file-level uuid shared by every instance and
 * preselected on each rebuild. Tag completion works on the text after the last comma.
 */
#include "ModifyAndAddWindowController.h"

#include "base/Text.h"
#include "model/Entities.h"
#include "model/Queries.h"
#include "model/Store.h"

#include <QComboBox>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSet>
#include <QStringListModel>
#include <QToolButton>

using namespace Qt::StringLiterals;

namespace quillfold {

namespace {
// Kept for the life of the process, as the user's last choice.
QString g_lastBoxUUID;
} // namespace

QString ModifyAndAddWindowController::lastBoxUUID()
{
    return g_lastBoxUUID;
}

ModifyAndAddWindowController::ModifyAndAddWindowController(Store& store, QWidget* parent)
    : QDialog(parent, Qt::Tool | Qt::WindowStaysOnTopHint), m_store(store)
{
    setObjectName(u"ModifyAndAdd"_s);
    setWindowTitle(tr("Add Bookmark"));
    setModal(false);
    m_title = new QLineEdit(this);
    m_note = new QPlainTextEdit(this);
    m_note->setTabChangesFocus(true);
    m_note->setFixedHeight(72);
    m_tags = new QLineEdit(this);
    m_tags->setPlaceholderText(tr("tag, another tag"));
    m_boxes = new QComboBox(this);
    m_tagsButton = new QToolButton(this);
    m_tagsButton->setText(tr("Tags"));
    m_tagsButton->setPopupMode(QToolButton::InstantPopup);
    // The button opens its menu at once; buildTagsPopUp refills that menu on each show.
    m_tagsButton->setMenu(new QMenu(m_tagsButton));

    m_completions = new QStringListModel(this);
    m_completer = new QCompleter(m_completions, this);
    m_completer->setCaseSensitivity(Qt::CaseInsensitive);
    m_completer->setCompletionMode(QCompleter::PopupCompletion);
    m_completer->setWidget(m_tags);
    connect(m_tags, &QLineEdit::textEdited, this, [this] {
        const QStringList completions = completionsForCurrentToken();
        m_completions->setStringList(completions);
        if (completions.isEmpty())
            return;
        // The completion prefix is the trimmed text after the last comma; "news, pol" gives "pol".
        const QString typed = m_tags->text().section(u',', -1).trimmed();
        m_completer->setCompletionPrefix(typed);
        m_completer->complete();
    });
    connect(m_completer, qOverload<const QString&>(&QCompleter::activated), this, [this](const QString& tag) {
        // The chosen tag replaces the partly typed last token, and a ", " is added for the next
        // tag. "news, pol" with "politics" chosen gives parts ["news", " pol"], then ["news", "
        // politics"], and the field becomes "news, politics, ".
        QStringList parts = m_tags->text().split(u',');
        parts.removeLast();
        parts << u' ' + tag;
        m_tags->setText(parts.join(u',').trimmed() + u", "_s);
    });
    // activated fires only when the user picks an entry, not on setCurrentIndex, so the remembered
    // box reflects only user choices.
    connect(m_boxes, qOverload<int>(&QComboBox::activated), this, &ModifyAndAddWindowController::boxSelected);

    auto* tagsRow = new QHBoxLayout;
    tagsRow->addWidget(m_tags, 1);
    tagsRow->addWidget(m_tagsButton);
    auto* form = new QFormLayout;
    form->addRow(tr("Title:"), m_title);
    form->addRow(tr("Note:"), m_note);
    form->addRow(tr("Tags:"), tagsRow);
    form->addRow(tr("Box:"), m_boxes);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    buttons->addButton(tr("Add"), QDialogButtonBox::AcceptRole)->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &ModifyAndAddWindowController::add);
    connect(buttons, &QDialogButtonBox::rejected, this, &ModifyAndAddWindowController::cancel);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);
    resize(420, sizeHint().height());
}

void ModifyAndAddWindowController::showPanelForURL(const QUrl& url, const QString& title)
{
    m_url = url;
    m_title->setText(title);
    m_note->clear();
    m_tags->clear();
    buildBoxesPopUp();
    buildTagsPopUp();
    // The connection is made once per showing and kept until stopObserving, so a second link while
    // the panel is open does not connect twice.
    if (!m_observer) {
        if (ObjectContext* context = m_store.managedObjectContext())
            m_observer = connect(context, &ObjectContext::objectsDidChange, this,
                                 &ModifyAndAddWindowController::contextChanged);
    }
    show();
    raise();
    activateWindow();
}

void ModifyAndAddWindowController::buildBoxesPopUp()
{
    m_boxes->clear();
    ObjectContext* context = m_store.managedObjectContext();
    if (!context)
        return;
    const auto boxes = Queries(*context).fetchSortedBoxes();
    if (!boxes)
        return;
    for (Box* box : *boxes) {
        // Each item carries its box's uuid as data. If no box matches the remembered uuid, the
        // first item stays current, as QComboBox makes it current when added to an empty combo.
        m_boxes->addItem(box->name(), box->uuid());
        if (box->uuid() == g_lastBoxUUID)
            m_boxes->setCurrentIndex(m_boxes->count() - 1);
    }
}

void ModifyAndAddWindowController::buildTagsPopUp()
{
    QMenu* menu = m_tagsButton->menu();
    menu->clear();
    ObjectContext* context = m_store.managedObjectContext();
    const auto tags = context ? Queries(*context).fetchDistinctSortedTagStrings() : std::nullopt;
    // With no context or no tags, the menu shows a single disabled entry.
    if (!tags || tags->isEmpty()) {
        menu->addAction(tr("No Tags"))->setEnabled(false);
        return;
    }
    menu->addAction(tr("Insert Tag:"))->setEnabled(false);
    for (const QString& tag : *tags) {
        if (tag.isEmpty())
            continue;
        // The leading spaces indent the tags under the disabled heading; empty tag strings are
        // skipped.
        menu->addAction(u"   "_s + tag, this, [this, tag] { insertTag(tag); });
    }
}

void ModifyAndAddWindowController::contextChanged(const ChangeSet& changes)
{
    bool rebuild = false;
    for (ManagedObject* o : changes.inserted)
        rebuild = rebuild || objectCast<Box>(o);
    for (ManagedObject* o : changes.deleted)
        rebuild = rebuild || objectCast<Box>(o);
    for (auto it = changes.updated.begin(); !rebuild && it != changes.updated.end(); ++it) {
        // An update counts only when it changed a box's name or sortIndex. The updated map is
        // keyed by object and holds the names of the changed fields.
        rebuild = objectCast<Box>(it.key()) &&
                  (it.value().contains(u"name"_s) || it.value().contains(u"sortIndex"_s));
    }
    if (rebuild) {
        // The user's current choice is kept by uuid across the rebuild. If that box was deleted,
        // the preselection from buildBoxesPopUp stands.
        const QString chosen = m_boxes->currentData().toString();
        buildBoxesPopUp();
        const int index = m_boxes->findData(chosen);
        if (index >= 0)
            m_boxes->setCurrentIndex(index);
    }
}

void ModifyAndAddWindowController::boxSelected(int index)
{
    g_lastBoxUUID = m_boxes->itemData(index).toString();
}

QStringList ModifyAndAddWindowController::tokens() const
{
    QStringList list;
    // Empty and whitespace-only parts are dropped, and the rest are trimmed; "a, ,b," gives ["a",
    // "b"].
    for (const QString& part : m_tags->text().split(u',', Qt::SkipEmptyParts)) {
        if (!part.trimmed().isEmpty())
            list << part.trimmed();
    }
    return list;
}

QStringList ModifyAndAddWindowController::completionsForCurrentToken()
{
    ObjectContext* context = m_store.managedObjectContext();
    const QString typed = m_tags->text().section(u',', -1).trimmed();
    if (!context || typed.isEmpty())
        return {};
    QStringList others = tokens();
    // The token still being typed is dropped from the list, so the query excludes only the tags
    // already written; "news, po" gives typed "po" and others ["news"].
    if (!others.isEmpty() && !m_tags->text().trimmed().endsWith(u','))
        others.removeLast();
    return Queries(*context).tagStringCompletionsForSubstring(typed, others).value_or(QStringList());
}

void ModifyAndAddWindowController::insertTag(const QString& tag)
{
    QStringList list = tokens();
    // The duplicate check is exact and case-sensitive. The field is rewritten in "a, b" form.
    if (list.contains(tag))
        return;
    list << tag;
    m_tags->setText(list.join(u", "_s));
}

void ModifyAndAddWindowController::stopObserving()
{
    if (m_observer) {
        disconnect(m_observer);
        m_observer = {};
    }
}

void ModifyAndAddWindowController::add()
{
    stopObserving();
    ObjectContext* context = m_store.managedObjectContext();
    Box* box = context ? Queries(*context).fetchAnyBoxWithUUID(m_boxes->currentData().toString()) : nullptr;
    if (box && m_url.isValid()) {
        // An empty title falls back to the URL's absolute string. Line breaks in the note become
        // spaces.
        const QString title = m_title->text().isEmpty() ? absoluteString(m_url) : m_title->text();
        QString note = m_note->toPlainText();
        note.replace(u'\n', u' ').replace(u'\r', u' ');
        const QStringList tags = tokens();
        context->disableUndo();
        auto* bookmark = context->insert<Bookmark>();
        bookmark->setBox(box);
        bookmark->setTitle(title);
        bookmark->setUrl(m_url);
        // A new bookmark gets sortIndex 0.
        bookmark->setValue(u"sortIndex"_s, 0);
        if (!note.isEmpty())
            bookmark->setNote(note);
        if (!tags.isEmpty())
            bookmark->setTagStrings(tags);
        context->enableUndo();
        m_store.saveAction();
        if (SharingRegistry* sharing = context->sharingRegistry())
            sharing->sendBookmarksToServices({bookmark}, box->services());
    }
    // The panel hides and drops the URL even when no box was found or the URL is invalid; in that
    // case nothing is stored.
    hide();
    m_url.clear();
}

void ModifyAndAddWindowController::cancel()
{
    stopObserving();
    m_url.clear();
    hide();
}

void ModifyAndAddWindowController::reject()
{
    // Escape and the close button reach here, so they also stop listening and clear the URL;
    // cancel hides the window itself.
    cancel();
}

} // namespace quillfold
