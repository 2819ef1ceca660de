/*
 * An in-memory cloud backend: CloudStorage holds a set of folders, a map of whole files and a map
 * of half-copied files, each stored with all its bytes and the length that is visible. Every
 * FakeCloud operation goes through run, which counts the call, asks the optional fault plan about
 * the operation name and path, runs the operation's action on storage and then delivers the result
 * to the caller's completion. Counters for calls, listings, uploads, downloads and bytes let tests
 * check how much a merge moved.
 */
#include "FakeCloud.h"

#include "sync/SyncErrors.h"

#include <QFile>
#include <QTimer>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace quillfold::test {

// Turns every half-copied upload into a whole file holding all its bytes, as if each copy had
// finished.
void CloudStorage::finishCopies()
{
    for (auto it = partial.cbegin(); it != partial.cend(); ++it)
        files.insert(it.key(), it->first);
    partial.clear();
}

void FakeCloud::run(const QString& op, const QString& path, const std::function<CloudError(Fault)>& act,
                    const std::function<void(CloudError)>& complete)
{
    ++calls;
    // With no plan set, every call runs without a fault.
    const Fault fault = m_faults ? m_faults(op, path) : Fault::None;
    // A failure before acting: the action never runs, so storage stays unchanged.
    if (fault == Fault::Fail) {
        complete(syncError(CDEErrorCodeNetworkError, u"%1 %2 failed"_s.arg(op, path)));
        return;
    }
    CloudError result = act(fault);
    // The action has already changed storage, but the caller gets a network error, as when a reply
    // is lost.
    if (fault == Fault::FailAfter)
        result = syncError(CDEErrorCodeNetworkError, u"%1 %2 lost its answer"_s.arg(op, path));
    // The completion is deferred to the event loop with its own copy of the result, so the caller
    // sees it only after run returns.
    if (fault == Fault::Delay) {
        QTimer::singleShot(1, [complete, result] { complete(result); });
        return;
    }
    complete(result);
}

void FakeCloud::connect(Completion completion)
{
    run(
        u"connect"_s, {}, [](Fault) { return CloudError(); }, completion);
}

void FakeCloud::fetchUserIdentityWithCompletion(IdentityCompletion completion)
{
    // The identity is read before run, so the completion reports the value at the time of the call
    // even when it is delayed.
    auto identity = m_storage->identity;
    run(
        u"identity"_s, {}, [](Fault) { return CloudError(); },
        [completion, identity](CloudError e) { completion(e ? std::nullopt : identity, e); });
}

void FakeCloud::fileExistsAtPath(const QString& path, ExistsCompletion completion)
{
    // first is whether the path exists, second whether it is a folder; shared because a delayed
    // completion outlives this frame.
    auto found = std::make_shared<std::pair<bool, bool>>();
    run(
        u"exists"_s, path,
        [&](Fault) {
            found->second = m_storage->dirs.contains(path);
            found->first =
                found->second || m_storage->files.contains(path) || m_storage->partial.contains(path);
            return CloudError();
        },
        [found, completion](CloudError e) { completion(!e && found->first, !e && found->second, e); });
}

void FakeCloud::contentsOfDirectoryAtPath(const QString& path, ListCompletion completion)
{
    ++listings;
    auto shared = std::make_shared<QList<CDECloudItem>>();
    QList<CDECloudItem>& items = *shared;
    run(
        u"list"_s, path,
        [&](Fault) -> CloudError {
            if (!m_storage->dirs.contains(path))
                return syncError(CDEErrorCodeFileAccessFailed, u"no folder %1"_s.arg(path));
            const QString prefix = path + u'/';
            // Only direct children count: for "A", "A/b" is listed but "A/b/c" is not.
            auto direct = [&](const QString& p) {
                return p.startsWith(prefix) && !p.mid(prefix.size()).contains(u'/');
            };
            for (const QString& d : std::as_const(m_storage->dirs)) {
                if (direct(d))
                    items << CDECloudDirectory{d.mid(prefix.size()), d, {}};
            }
            for (auto it = m_storage->files.cbegin(); it != m_storage->files.cend(); ++it) {
                if (direct(it.key()))
                    items << CDECloudFile{it.key().mid(prefix.size()), it.key(), it->size()};
            }
            // A half-copied file is listed at its visible length, and only when no whole file
            // exists at that path.
            for (auto it = m_storage->partial.cbegin(); it != m_storage->partial.cend(); ++it) {
                if (direct(it.key()) && !m_storage->files.contains(it.key()))
                    items << CDECloudFile{it.key().mid(prefix.size()), it.key(), it->second};
            }
            if (m_shuffle)
                std::shuffle(items.begin(), items.end(), m_rng);
            return {};
        },
        [shared, completion](CloudError e) {
            if (e)
                completion(std::nullopt, e);
            else
                completion(*shared, e);
        });
}

void FakeCloud::createDirectoryAtPath(const QString& path, Completion completion)
{
    run(
        u"mkdir"_s, path,
        [&](Fault) {
            QString p = path;
            // Every ancestor is created too: "A/B/C" inserts "A/B/C", "A/B" and "A"; for "A" the
            // section is empty, which ends the loop.
            while (!p.isEmpty()) {
                m_storage->dirs.insert(p);
                p = p.section(u'/', 0, -2);
            }
            return CloudError();
        },
        completion);
}

void FakeCloud::removeItemAtPath(const QString& path, Completion completion)
{
    run(
        u"remove"_s, path,
        [&](Fault) -> CloudError {
            // The counts removed from all three places are added, so removing from any one of them
            // counts as success.
            const bool had = m_storage->files.remove(path) + m_storage->partial.remove(path) +
                             m_storage->dirs.remove(path);
            return had ? CloudError() : syncError(CDEErrorCodeFileAccessFailed, u"no %1"_s.arg(path));
        },
        completion);
}

void FakeCloud::uploadLocalFile(const QString& localPath, const QString& path, Completion completion)
{
    ++uploads;
    run(
        u"upload"_s, path,
        [&](Fault fault) -> CloudError {
            QFile f(localPath);
            if (!f.open(QIODevice::ReadOnly))
                return syncError(CDEErrorCodeFileAccessFailed, u"no local %1"_s.arg(localPath));
            const QByteArray bytes = f.readAll();
            bytesUploaded += bytes.size();
            // A truncated upload replaces any whole file with a partial copy whose visible length
            // is half: 1000 bytes leave 500 visible.
            if (fault == Fault::Truncate) {
                m_storage->files.remove(path);
                m_storage->partial.insert(path, {bytes, bytes.size() / 2});
            } else {
                // A full upload also discards any earlier partial copy at the same path.
                m_storage->partial.remove(path);
                m_storage->files.insert(path, bytes);
            }
            return {};
        },
        completion);
}

void FakeCloud::downloadFromPath(const QString& path, const QString& localPath, Completion completion)
{
    ++downloads;
    run(
        u"download"_s, path,
        [&](Fault fault) -> CloudError {
            QByteArray bytes;
            // A whole file is preferred; otherwise only the visible prefix of a partial copy is
            // returned.
            if (m_storage->files.contains(path))
                bytes = m_storage->files.value(path);
            else if (m_storage->partial.contains(path))
                bytes = m_storage->partial.value(path).first.left(m_storage->partial.value(path).second);
            else
                return syncError(CDEErrorCodeFileAccessFailed, u"no %1"_s.arg(path));
            // A truncated download halves whatever was read before writing it locally, leaving
            // storage unchanged.
            if (fault == Fault::Truncate)
                bytes.truncate(bytes.size() / 2);
            QFile f(localPath);
            if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
                return syncError(CDEErrorCodeFailedToWriteFile, u"no local %1"_s.arg(localPath));
            bytesDownloaded += bytes.size();
            return {};
        },
        completion);
}

} // namespace quillfold::test
