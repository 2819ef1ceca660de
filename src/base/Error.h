#pragma once

#include <QString>
#include <QVariant>

#include <optional>
#include <variant>

namespace quillfold {

// The application's own error domain.
inline constexpr char16_t ErrorDomain[] = u"org.quillfold.Quillfold";

// A user-presentable error: description and recovery suggestion are what a dialog or the
// command line shows; the reason is optional detail.
struct Error
{
    QString domain = QString::fromUtf16(ErrorDomain);
    int code = 0;
    QString description;
    QString failureReason;
    QString recoverySuggestion;
    // Further detail for the code that handles the error (lists, counts).
    QVariantMap userInfo;

    // "description suggestion", as messages show an error in one line.
    QString message() const;
    // How the error reads in a log line.
    QString debugDescription() const;
};

// Builds an error of the application's domain and logs it.
Error makeError(const QString& reason, const QString& description, const QString& suggestion, int code);

// A value or an error.
template <typename T>
class Result
{
public:
    Result(T value) : m_data(std::move(value)) {}
    Result(Error error) : m_data(std::move(error)) {}

    bool ok() const { return std::holds_alternative<T>(m_data); }
    explicit operator bool() const { return ok(); }
    const T& value() const& { return std::get<T>(m_data); }
    T& value() & { return std::get<T>(m_data); }
    T&& value() && { return std::get<T>(std::move(m_data)); }
    const T& operator*() const& { return value(); }
    T& operator*() & { return value(); }
    const T* operator->() const { return &value(); }
    T* operator->() { return &value(); }
    const Error& error() const { return std::get<Error>(m_data); }

private:
    std::variant<T, Error> m_data;
};

// Success or an error, for operations without a value.
class Status
{
public:
    Status() = default;
    Status(Error error) : m_error(std::move(error)) {}
    static Status success() { return {}; }
    bool ok() const { return !m_error.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return *m_error; }

private:
    std::optional<Error> m_error;
};

} // namespace quillfold
