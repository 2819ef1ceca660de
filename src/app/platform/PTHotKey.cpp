/*
 * A press runs the hot key's action, if one is set, and then emits invoked() with the hot key.
 */
#include "PTHotKey.h"

namespace quillfold {

PTHotKey::PTHotKey(const QString& identifier, const PTKeyCombo& combo, QObject* parent)
    : QObject(parent), m_identifier(identifier), m_keyCombo(combo)
{
}

void PTHotKey::invoke()
{
    if (m_action)
        m_action(this);
    emit invoked(this);
}

} // namespace quillfold
