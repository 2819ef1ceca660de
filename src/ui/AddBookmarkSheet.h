#pragma once

#include <QDialog>
#include <QPointer>

class QLineEdit;

namespace quillfold {

class Box;
class Store;

// The list's own add command: a sheet with title, address and note that adds one bookmark
// to the box shown.
class AddBookmarkSheet : public QDialog
{
    Q_OBJECT
public:
    AddBookmarkSheet(Store& store, Box* box, QWidget* parent = nullptr);

    QLineEdit* titleField() const { return m_title; }
    QLineEdit* urlField() const { return m_url; }
    QLineEdit* noteField() const { return m_note; }

    // The address as the sheet normalises it: "http://" before text without a scheme.
    static QString normalizedURLText(const QString& text);

    void accept() override;

private:
    Store& m_store;
    Box* m_box;
    QLineEdit* m_title;
    QLineEdit* m_url;
    QLineEdit* m_note;
};

} // namespace quillfold
