#pragma once

#include <QDialog>
#include <QUrl>

class QComboBox;
class QCompleter;
class QLineEdit;
class QPlainTextEdit;
class QStringListModel;
class QToolButton;

namespace quillfold {

class Store;
struct ChangeSet;

// The floating window in which one captured link gets its title, note, tags and box
// before it is stored. One per program; a second link while it is open replaces the first.
class ModifyAndAddWindowController : public QDialog
{
    Q_OBJECT
public:
    explicit ModifyAndAddWindowController(Store& store, QWidget* parent = nullptr);

    void showPanelForURL(const QUrl& url, const QString& title);
    // Stores the bookmark (when a box is chosen and a link held) and closes.
    void add();
    void cancel();
    void boxSelected(int index);
    // Adds the tag to the tags field unless it is there already.
    void insertTag(const QString& tag);

    QUrl url() const { return m_url; }
    static QString lastBoxUUID();

    QLineEdit* titleField() const { return m_title; }
    QPlainTextEdit* noteField() const { return m_note; }
    QLineEdit* tagsField() const { return m_tags; }
    QComboBox* boxesPopUp() const { return m_boxes; }
    QToolButton* tagsPopUp() const { return m_tagsButton; }
    // The tags as typed, one per comma-separated token.
    QStringList tokens() const;
    // What the completer offers for the token being typed.
    QStringList completionsForCurrentToken();

protected:
    void reject() override;

private:
    void buildBoxesPopUp();
    void buildTagsPopUp();
    void contextChanged(const ChangeSet& changes);
    void stopObserving();

    Store& m_store;
    QUrl m_url;
    QLineEdit* m_title;
    QPlainTextEdit* m_note;
    QLineEdit* m_tags;
    QComboBox* m_boxes;
    QToolButton* m_tagsButton;
    QCompleter* m_completer;
    QStringListModel* m_completions;
    QMetaObject::Connection m_observer;
};

} // namespace quillfold
