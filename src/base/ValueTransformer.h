#pragma once

#include <QString>
#include <QVariant>

#include <memory>

namespace quillfold {

// A named two-way conversion that views use to show and edit a model value.
class ValueTransformer
{
public:
    virtual ~ValueTransformer() = default;
    virtual QVariant transformedValue(const QVariant& value) const = 0;
    virtual QVariant reverseTransformedValue(const QVariant& value) const = 0;

    static void setValueTransformer(const QString& name, std::shared_ptr<ValueTransformer> transformer);
    static std::shared_ptr<ValueTransformer> valueTransformerForName(const QString& name);
};

// url -> its absolute text; text -> url through the lenient urlFromString.
class StringToURLTransformer final : public ValueTransformer
{
public:
    QVariant transformedValue(const QVariant& value) const override;
    QVariant reverseTransformedValue(const QVariant& value) const override;
};

// Registers "StringToURLTransformer"; called once at start-up.
void registerStandardValueTransformers();

} // namespace quillfold
