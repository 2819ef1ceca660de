/*
 * Shows a modal sheet with title, address and note fields and, on OK, inserts one bookmark into
 * the given box, or into the Inbox when none was given, then saves the store. The address is
 * normalised when the user leaves its field and again on accept, both through normalizedURLText.
 * Accepting keeps the sheet open when no box or no parseable address is found, and rejects it
 * outright when the store has no context.
 */
#include "AddBookmarkSheet.h"

#include "base/Text.h"
#include "model/Entities.h"
#include "model/Queries.h"
#include "model/Store.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QRegularExpression>

using namespace Qt::StringLiterals;

namespace quillfold {

AddBookmarkSheet::AddBookmarkSheet(Store& store, Box* box, QWidget* parent)
    : QDialog(parent), m_store(store), m_box(box)
{
    setObjectName(u"AddBookmark"_s);
    setWindowTitle(tr("Add Bookmark"));
    setWindowModality(Qt::WindowModal);
    m_title = new QLineEdit(this);
    m_url = new QLineEdit(this);
    m_note = new QLineEdit(this);
    // The field is rewritten only when normalising changed the text, so leaving an address that is
    // already normal leaves the field untouched.
    connect(m_url, &QLineEdit::editingFinished, this, [this] {
        const QString text = normalizedURLText(m_url->text());
        if (text != m_url->text())
            m_url->setText(text);
    });
    connect(m_title, &QLineEdit::editingFinished, this, [this] {
        if (m_title->text().trimmed().isEmpty())
            m_title->setText(tr("Untitled"));
    });
    // The note stays on one line: pasted breaks become spaces, so "a\nb" becomes "a b". setText
    // fires textChanged again, but the new text has no breaks, so the handler stops there.
    connect(m_note, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (text.contains(u'\n') || text.contains(u'\r'))
            m_note->setText(QString(text).replace(u'\n', u' ').replace(u'\r', u' '));
    });
    auto* form = new QFormLayout(this);
    form->addRow(tr("Title:"), m_title);
    form->addRow(tr("URL:"), m_url);
    form->addRow(tr("Note:"), m_note);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &AddBookmarkSheet::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &AddBookmarkSheet::reject);
    form->addRow(buttons);
}

QString AddBookmarkSheet::normalizedURLText(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return trimmed;
    static const QRegularExpression scheme(u"^[A-Za-z][A-Za-z0-9+.-]*:"_s);
    const QString withScheme = scheme.match(trimmed).hasMatch() ? trimmed : u"http://"_s + trimmed;
    const auto url = urlFromString(withScheme);
    // Text that still does not parse comes back with its prefix, so the field shows what accept
    // will turn down.
    return url ? absoluteString(*url) : withScheme;
}

void AddBookmarkSheet::accept()
{
    ObjectContext* context = m_store.managedObjectContext();
    if (!context)
        return QDialog::reject();
    // A sheet opened without a box adds to the Inbox, which is looked up at accept time.
    Box* box = m_box ? m_box : Queries(*context).fetchInbox();
    const auto url = urlFromString(normalizedURLText(m_url->text()));
    if (!box || !url) {
        m_url->setFocus();
        return; // the sheet stays open with what was typed
    }
    auto* bookmark = context->insert<Bookmark>();
    bookmark->setBox(box);
    // Only an empty title gets this default. A title of spaces has already become "Untitled" once
    // its field finished editing.
    bookmark->setTitle(m_title->text().isEmpty() ? tr("New Bookmark") : m_title->text());
    bookmark->setNote(m_note->text());
    bookmark->setUrl(*url);
    bookmark->setValue(u"sortIndex"_s, 0);
    m_store.saveAction();
    QDialog::accept();
}

} // namespace quillfold
