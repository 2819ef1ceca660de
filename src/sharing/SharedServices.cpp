/*
 * Central registry holding the four sharers, the keychain-backed secret store, the URL opener, the
 * URL shortener and a network manager made on demand. The constructor wires each sharer's batch
 * signals to this object, which re-emits them. When a batch ends with notified set, it saves, may
 * post a user notification, forwards batchEnded and, once no sharer is running, emits
 * allBatchesEnded for waitUntilIdle. Replacement secret stores and openers can be set, and null
 * restores the built-in ones. BatchRecorder listens to batchEnded and keeps each outcome.
 */
#include "SharedServices.h"

#include "base/NotificationCenter.h"
#include "base/Settings.h"
#include "model/Entities.h"
#include "model/ObjectContext.h"
#include "model/Store.h"
#include "sharing/EMail.h"
#include "sharing/Instapaper.h"
#include "sharing/Keychain.h"
#include "sharing/Pinboard.h"
#include "sharing/Platform.h"
#include "sharing/ReadItLater.h"
#include "sharing/UrlShortener.h"

#include <QEventLoop>
#include <QNetworkAccessManager>

using namespace Qt::StringLiterals;

namespace quillfold {

SharedServices::SharedServices(QObject* parent)
    : QObject(parent), m_keychain(std::make_unique<KeychainSecretStore>()),
      m_defaultOpener(std::make_unique<XdgUrlOpener>())
{
    // The active store and opener start as the owned defaults; the setters below may point them
    // elsewhere.
    m_secretStore = m_keychain.get();
    m_urlOpener = m_defaultOpener.get();
    // This order is the order sharers() returns and the order sharerWithIdentifier() searches.
    m_sharers.push_back(std::make_unique<Instapaper>(*this));
    m_sharers.push_back(std::make_unique<ReadItLater>(*this));
    m_sharers.push_back(std::make_unique<Pinboard>(*this));
    m_sharers.push_back(std::make_unique<EMail>(*this));
    for (const auto& sharer : m_sharers) {
        connect(sharer.get(), &Sharer::batchStarted, this, &SharedServices::batchStarted);
        connect(sharer.get(), &Sharer::batchEnded, this, &SharedServices::onBatchEnded);
    }
    m_shortener = std::make_unique<UrlShortener>(*this);
}

SharedServices::~SharedServices() = default;

SharedServices& SharedServices::sharedInstance()
{
    // Never destroyed: sharers may still be referred to while the program exits.
    static SharedServices* instance = new SharedServices;
    return *instance;
}

QList<Sharer*> SharedServices::sharers() const
{
    QList<Sharer*> list;
    for (const auto& sharer : m_sharers)
        list << sharer.get();
    return list;
}

Sharer* SharedServices::sharerWithIdentifier(const QString& identifier) const
{
    for (const auto& sharer : m_sharers) {
        if (sharer->identifier() == identifier)
            return sharer.get();
    }
    return nullptr;
}

bool SharedServices::hasSharer(const QString& identifier) const
{
    return sharerWithIdentifier(identifier) != nullptr;
}

QString SharedServices::sharerTitle(const QString& identifier) const
{
    const Sharer* sharer = sharerWithIdentifier(identifier);
    return sharer ? sharer->title() : QString();
}

void SharedServices::setSharerAutoSubmit(const QString& identifier, bool on)
{
    if (Sharer* sharer = sharerWithIdentifier(identifier))
        sharer->setShouldAutoSubmit(on);
}

void SharedServices::sendBookmarksToServices(const QList<Bookmark*>& bookmarks,
                                             const QList<Service*>& services)
{
    for (const Service* service : services) {
        // Null services, identifiers with no sharer, and sharers with auto-submit off are passed
        // over; every other sharer gets the full bookmark list.
        Sharer* sharer = service ? sharerWithIdentifier(service->identifier()) : nullptr;
        if (sharer && sharer->shouldAutoSubmit())
            sharer->send(bookmarks);
    }
}

void SharedServices::install(ObjectContext& context)
{
    context.setSharingRegistry(this);
}

QNetworkAccessManager* SharedServices::network()
{
    // Made on first use, so a program that never sends anything creates no network manager.
    if (!m_network) {
        m_network = std::make_unique<QNetworkAccessManager>();
        // Answers of the services are never cached.
        m_network->setCache(nullptr);
    }
    return m_network.get();
}

SecretStore& SharedServices::secretStore()
{
    return *m_secretStore;
}

void SharedServices::setSecretStore(SecretStore* store)
{
    // The store is not owned, so a caller's store must outlive its use here; null restores the
    // keychain.
    m_secretStore = store ? store : m_keychain.get();
}

void SharedServices::setUrlOpener(UrlOpener* opener)
{
    m_urlOpener = opener ? opener : m_defaultOpener.get();
}

void SharedServices::presentError(const QString& operation, const Error& error)
{
    displayError(m_presenter, operation, error);
}

bool SharedServices::isIdle() const
{
    for (const auto& sharer : m_sharers) {
        if (sharer->isRunning())
            return false;
    }
    return true;
}

void SharedServices::waitUntilIdle()
{
    // Returns at once when idle, since allBatchesEnded would otherwise never come and the loop
    // would never quit.
    if (isIdle())
        return;
    QEventLoop loop;
    connect(this, &SharedServices::allBatchesEnded, &loop, &QEventLoop::quit);
    loop.exec();
}

void SharedServices::onBatchEnded(Sharer* sharer, const BatchOutcome& outcome)
{
    // Saving and the notification happen only for outcomes marked notified; batchEnded is
    // forwarded for every outcome.
    if (outcome.notified) {
        if (m_save)
            m_save();
        if (Settings::standard().boolForKey(u"ShowNotifications"_s)) {
            if (UserNotifier* notifier = userNotifier())
                notifier->notifyWithTitle(sentNotificationTitle(outcome.sentCount(), sharer->title()),
                                          QString(), u"Sent to Service"_s, {});
        }
    }
    emit batchEnded(sharer, outcome);
    // Checked after forwarding, so batchEnded listeners run before allBatchesEnded releases
    // waitUntilIdle.
    if (isIdle())
        emit allBatchesEnded();
}

QString BatchRecorder::Entry::message() const
{
    // Empty for outcomes that were not notified; otherwise the same title the notification uses.
    return outcome.notified ? sentNotificationTitle(outcome.sentCount(), sharer->title()) : QString();
}

BatchRecorder::BatchRecorder(SharedServices& services)
{
    // Records every batch end from construction on, in the order they arrive.
    connect(&services, &SharedServices::batchEnded, this,
            [this](Sharer* sharer, const BatchOutcome& outcome) {
                m_entries << Entry{sharer, outcome};
            });
}

bool BatchRecorder::anyError() const
{
    for (const Entry& entry : m_entries) {
        if (entry.outcome.error)
            return true;
    }
    return false;
}

} // namespace quillfold
