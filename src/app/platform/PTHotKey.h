#pragma once

#include "PTKeyCombo.h"

#include <QObject>
#include <QString>

#include <functional>

namespace quillfold {

// One global hot key: a combination and what it does when pressed.
class PTHotKey : public QObject
{
    Q_OBJECT
public:
    // A hot key given no combination gets the clear one.
    explicit PTHotKey(const QString& identifier = {}, const PTKeyCombo& combo = PTKeyCombo::clearKeyCombo(),
                      QObject* parent = nullptr);

    QString identifier() const { return m_identifier; }
    QString name() const { return m_name; }
    void setName(const QString& name) { m_name = name; }
    PTKeyCombo keyCombo() const { return m_keyCombo; }
    void setKeyCombo(const PTKeyCombo& combo) { m_keyCombo = combo; }

    // What a press does; the hot key itself is the argument.
    void setAction(std::function<void(PTHotKey*)> action) { m_action = std::move(action); }
    // Runs the action and emits invoked().
    void invoke();

    // The registration number (0 while unregistered) and whether the system holds a grab.
    quint32 hotKeyID() const { return m_hotKeyID; }
    bool isRegistered() const { return m_hotKeyID != 0; }

signals:
    void invoked(quillfold::PTHotKey* hotKey);

private:
    friend class PTHotKeyCenter;

    QString m_identifier;
    QString m_name;
    PTKeyCombo m_keyCombo;
    std::function<void(PTHotKey*)> m_action;
    quint32 m_hotKeyID = 0;
};

} // namespace quillfold
