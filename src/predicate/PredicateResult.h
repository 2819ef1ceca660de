#pragma once

#include <QString>

#include <utility>
#include <variant>

namespace quillfold::predicate {

// Why a format text could not be read, or a substitution could not be made.
// position is the character index into the format text, or -1 when the error
// has no place in a text (an unresolved variable, an unsupported argument).
struct PredicateError
{
    qsizetype position = -1;
    QString message;

    // "expected ')' at 14", or the bare message without a position.
    QString toString() const
    {
        if (position < 0)
            return message;
        return message + QStringLiteral(" at ") + QString::number(position);
    }
};

// A value or the error that prevented it; the library never throws.
template <typename T> class PredicateResult
{
public:
    PredicateResult(T value) : m_data(std::move(value)) {}
    PredicateResult(PredicateError error) : m_data(std::move(error)) {}

    bool ok() const { return std::holds_alternative<T>(m_data); }
    explicit operator bool() const { return ok(); }
    const T& value() const& { return std::get<T>(m_data); }
    T&& value() && { return std::get<T>(std::move(m_data)); }
    const T& operator*() const& { return value(); }
    const T* operator->() const { return &value(); }
    const PredicateError& error() const { return std::get<PredicateError>(m_data); }

private:
    std::variant<T, PredicateError> m_data;
};

} // namespace quillfold::predicate
