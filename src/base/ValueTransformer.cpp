/*
 * A process-wide registry maps names to shared transformers under one mutex; registering a name
 * again replaces its entry, and an unknown name answers a null pointer. StringToURLTransformer
 * turns a non-empty URL value into its absolute text, and text back into a URL through the lenient
 * parser, answering an invalid value whenever either side does not fit.
 */
#include "ValueTransformer.h"

#include "Text.h"

#include <QHash>
#include <QMutex>
#include <QUrl>

using namespace Qt::StringLiterals;

namespace quillfold {

namespace {
QMutex s_mutex;
QHash<QString, std::shared_ptr<ValueTransformer>>& registry()
{
    static QHash<QString, std::shared_ptr<ValueTransformer>> map;
    return map;
}
} // namespace

void ValueTransformer::setValueTransformer(const QString& name, std::shared_ptr<ValueTransformer> transformer)
{
    QMutexLocker lock(&s_mutex);
    registry().insert(name, std::move(transformer));
}

std::shared_ptr<ValueTransformer> ValueTransformer::valueTransformerForName(const QString& name)
{
    QMutexLocker lock(&s_mutex);
    return registry().value(name);
}

QVariant StringToURLTransformer::transformedValue(const QVariant& value) const
{
    if (value.typeId() != QMetaType::QUrl || value.toUrl().isEmpty())
        return {};
    return absoluteString(value.toUrl());
}

QVariant StringToURLTransformer::reverseTransformedValue(const QVariant& value) const
{
    // Empty or unrepairable text gives nullopt; repairs and failures are logged.
    const auto url = urlFromString(value.toString());
    return url ? QVariant(*url) : QVariant();
}

void registerStandardValueTransformers()
{
    ValueTransformer::setValueTransformer(u"StringToURLTransformer"_s, std::make_shared<StringToURLTransformer>());
}

} // namespace quillfold
