#pragma once

#include <QStringList>
#include <QTextStream>

#include <memory>

namespace quillfold {

class Store;

// The command-line front: parses arguments, runs the operation through the same store
// and object context as the desktop program, and prints. Exit codes: 0 success,
// 1 the operation failed, 2 usage error.
class Cli
{
public:
    Cli(QTextStream& out, QTextStream& err);
    ~Cli();

    int run(const QStringList& arguments);

    static QString usage();

private:
    int dispatch(const QString& command, QStringList args);
    bool openStore();
    int usageError(const QString& message);
    int failure(const QString& message);

    int info(QStringList args);
    int boxes(QStringList args);
    int list(QStringList args);
    int get(QStringList args);
    int set(QStringList args);

    QTextStream& m_out;
    QTextStream& m_err;
    std::unique_ptr<Store> m_store;
    class Presenter;
    std::unique_ptr<Presenter> m_presenter;
};

} // namespace quillfold
