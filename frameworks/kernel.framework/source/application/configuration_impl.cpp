// ConfigurationImpl: the configuration interface over the database (typed queries by key, help records,
// broadcasts).
#include <cmath>
#include <cstring>

#include "application/configdatabase.h"
#include "zelvo/configinit.h"
#include "zelvo/configuration.h"
#include "zelvo/errorbase.h"
#include "zelvo/module.h"
#include "zelvo/registration.h"

namespace zelvo
{

namespace
{

// A key as UTF-8 text of at most 1023 bytes.
struct KeyText
{
    Char text[1024];
};

Bool ToKeyText(const String& key, KeyText& out)
{
    out.text[0] = 0;
    const Result<Int> written = key.GetCStringBlock(out.text, Int(sizeof(out.text)));
    return bool(written) && out.text[0] != 0;
}

// Runs body under the database lock.
template <typename BODY>
auto Locked(BODY&& body)
{
    Spinlock& lock = GetConfigurationLock();
    lock.Lock();
    auto result = body();
    lock.Unlock();
    return result;
}

String& SlotString(void* slot)
{
    return *static_cast<String*>(slot);
}

enum class FOUND
{
    NONE,
    ENTRY,
    VARIABLE
};

// The shared steps of the number queries: the entry's cached or evaluated number, else a registered variable.
template <typename NUMBER>
Result<void> QueryNumber(const String& key, NUMBER& value, Int32& origin, Int32& state, Int32 type,
                         NUMBER ConfigurationEntry::*cache, Bool (*evaluate)(const Utf16Char*, Int, NUMBER*),
                         Bool boolRule)
{
    value = NUMBER();
    origin = 0;
    state = 0;
    KeyText text;
    if (!ToKeyText(key, text))
        return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
    const Bool ok = Locked(
        [&]
        {
            if (const ConfigurationEntry* entry = FindConfigurationEntry(text.text))
            {
                origin = entry->origin;
                state = entry->state;
                if (state != Int32(CONFIGURATION_STATE::UNASKED))
                {
                    value = entry->*cache;
                    return boolRule ? state == Int32(CONFIGURATION_STATE::USED)
                                    : state != Int32(CONFIGURATION_STATE::INVALID);
                }
                NUMBER number{};
                if (!evaluate(entry->value, 1023, &number))
                {
                    state = Int32(CONFIGURATION_STATE::INVALID);
                    return false;
                }
                value = number;
                if constexpr (std::is_floating_point_v<NUMBER>)
                    if (std::isnan(number))
                        state = Int32(CONFIGURATION_STATE::OUT_OF_RANGE);
                return true;
            }
            const ConfigInit* record = FindRegisteredConfigurationVariable(text.text);
            if (!record || record->type != type || !record->value)
                return false;
            if (type == Int32(CONFIGURATION_TYPE::BOOL))
                value = NUMBER(*static_cast<const Bool*>(record->value));
            else
                std::memcpy(&value, record->value, sizeof(NUMBER));
            state = Int32(CONFIGURATION_STATE::USED);
            return true;
        });
    if (!ok)
        return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
    return OK;
}

Bool EvaluateBoolAsInt(const Utf16Char* value, Int limit, Int64* result)
{
    Bool flag = false;
    if (!EvaluateConfigurationBool(value, limit, &flag))
        return false;
    *result = flag ? 1 : 0;
    return true;
}

} // namespace

struct ConfigurationImpl
{
    static Result<void> QueryBool(const String& key, Bool& value, Int32& origin, Int32& state)
    {
        Int64 number = 0;
        Result<void> result = QueryNumber<Int64>(key, number, origin, state, Int32(CONFIGURATION_TYPE::BOOL),
                                                 &ConfigurationEntry::intValue, &EvaluateBoolAsInt, true);
        value = number != 0;
        return result;
    }

    static Result<void> QueryInt(const String& key, Int64& value, Int32& origin, Int32& state)
    {
        return QueryNumber<Int64>(key, value, origin, state, Int32(CONFIGURATION_TYPE::INT),
                                  &ConfigurationEntry::intValue, &EvaluateConfigurationInt, false);
    }

    static Result<void> QueryFloat(const String& key, Float64& value, Int32& origin, Int32& state)
    {
        return QueryNumber<Float64>(key, value, origin, state, Int32(CONFIGURATION_TYPE::FLOAT),
                                    &ConfigurationEntry::floatValue, &EvaluateConfigurationFloat, false);
    }

    static Result<void> QueryString(const String& key, String& value, Int32& origin, Int32& state)
    {
        value.Reset();
        origin = 0;
        state = 0;
        KeyText text;
        if (!ToKeyText(key, text))
            return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
        // The text is copied under the lock; the String is made outside it (its allocation takes no part in
        // the database's lock).
        Char* copy = nullptr;
        String variable;
        const FOUND found = Locked(
            [&]
            {
                if (const ConfigurationEntry* entry = FindConfigurationEntry(text.text))
                {
                    origin = entry->origin;
                    copy = CopyConfigurationEntryText(*entry);
                    return copy ? FOUND::ENTRY : FOUND::NONE;
                }
                const ConfigInit* record = FindRegisteredConfigurationVariable(text.text);
                if (!record || !record->value ||
                    (record->type != Int32(CONFIGURATION_TYPE::STRING) &&
                     record->type != Int32(CONFIGURATION_TYPE::STRING_UTF16)))
                    return FOUND::NONE;
                variable = SlotString(record->value); // a counted reference
                return FOUND::VARIABLE;
            });
        if (found == FOUND::NONE)
            return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
        if (found == FOUND::VARIABLE)
        {
            value = std::move(variable);
            state = Int32(CONFIGURATION_STATE::USED);
            return OK;
        }
        const Result<void> set = value.SetCString(copy);
        ConfigurationFree(copy);
        if (!set)
        {
            value.Reset();
            return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
        }
        return OK;
    }

    static Result<void> AddHelpForBool(const String& key, Bool defaultValue, Int32 category, const Char* help)
    {
        KeyText text;
        if (!ToKeyText(key, text))
            return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
        Bool copy = defaultValue;
        const Bool recorded = Locked(
            [&]
            {
                (void)QueryBoolWithHelp(text.text, &copy, category, help);
                return !IsConfigurationHelpMissing(text.text, help);
            });
        return recorded ? Result<void>(OK) : Result<void>(CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION));
    }

    static Result<void> AddHelpForInt(const String& key, Int64 defaultValue, Int64 minimum, Int64 maximum,
                                      Int32 category, const Char* help)
    {
        KeyText text;
        if (!ToKeyText(key, text))
            return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
        Int64 copy = defaultValue;
        const Bool recorded = Locked(
            [&]
            {
                (void)QueryIntWithHelp(text.text, &copy, minimum, maximum, category, help);
                return !IsConfigurationHelpMissing(text.text, help);
            });
        return recorded ? Result<void>(OK) : Result<void>(CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION));
    }

    static Result<void> AddHelpForFloat(const String& key, Float64 defaultValue, Float64 minimum, Float64 maximum,
                                        Int32 category, const Char* help)
    {
        KeyText text;
        if (!ToKeyText(key, text))
            return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
        Float64 copy = defaultValue;
        const Bool recorded = Locked(
            [&]
            {
                (void)QueryFloatWithHelp(text.text, &copy, minimum, maximum, category, help);
                return !IsConfigurationHelpMissing(text.text, help);
            });
        return recorded ? Result<void>(OK) : Result<void>(CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION));
    }

    static Result<void> AddHelpForString(const String& key, const String& defaultValue, Int32 category,
                                         const Char* help)
    {
        KeyText text;
        if (!ToKeyText(key, text))
            return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
        String copy = defaultValue;
        const Bool recorded = Locked(
            [&]
            {
                (void)QueryStringWithHelp(text.text, &copy, category, help);
                return !IsConfigurationHelpMissing(text.text, help);
            });
        return recorded ? Result<void>(OK) : Result<void>(CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION));
    }

    static Result<void> AddHelpForOption(const String& key, const String& option, Bool isDefault, Bool ignoreCase,
                                         Int32 category, const Char* help)
    {
        KeyText text;
        KeyText optionText;
        if (!ToKeyText(key, text))
            return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
        if (!option.GetCStringBlock(optionText.text, Int(sizeof(optionText.text))))
            return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
        const Bool recorded = Locked(
            [&]
            {
                if (help && GetConfigurationHelpFlag())
                {
                    ConfigurationHelpRecord* record = AddConfigurationHelpRecord(text.text, help, category, "");
                    if (!record)
                        return false;
                    AppendOptionHelp(*record, optionText.text);
                    if (isDefault)
                    {
                        const size_t used = std::strlen(record->defaultText);
                        std::snprintf(record->defaultText + used, sizeof(record->defaultText) - used,
                                      " (default %s)", optionText.text);
                    }
                }
                if (ConfigurationEntry* entry = FindConfigurationEntry(text.text);
                    entry && entry->state != Int32(CONFIGURATION_STATE::USED))
                {
                    Char* value = CopyConfigurationEntryText(*entry);
                    const Bool same = value && (ignoreCase ? strcasecmp(value, optionText.text) == 0
                                                           : std::strcmp(value, optionText.text) == 0);
                    ConfigurationFree(value);
                    entry->state = Int32(same ? CONFIGURATION_STATE::USED : CONFIGURATION_STATE::INVALID);
                }
                return true;
            });
        if (!recorded)
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        return OK;
    }

    static Result<void> BroadcastBool(const String& key, Bool value)
    {
        return Broadcast(key, Int32(CONFIGURATION_TYPE::BOOL), &value);
    }

    static Result<void> BroadcastInt(const String& key, Int64 value)
    {
        return Broadcast(key, Int32(CONFIGURATION_TYPE::INT), &value);
    }

    static Result<void> BroadcastFloat(const String& key, Float64 value)
    {
        return Broadcast(key, Int32(CONFIGURATION_TYPE::FLOAT), &value);
    }

    static Result<void> BroadcastString(const String& key, const String& value)
    {
        KeyText text;
        if (!ToKeyText(key, text) || !BroadcastConfigurationString(text.text, value))
            return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
        return OK;
    }

private:
    static Result<void> Broadcast(const String& key, Int32 type, const void* value)
    {
        KeyText text;
        if (!ToKeyText(key, text) || !BroadcastConfigurationNumber(text.text, type, value))
            return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
        return OK;
    }
};

ZELVO_STATIC_INTERFACE_DEFINE_BOUND(ConfigurationInterface, "net.zelvo.interface.configuration",
                                    ZELVO_CONFIGURATION_METHODS, ConfigurationImpl);

#define ZELVO_DETAIL_FILL_CONFIGURATION_SLOT(NAME, FLAGS, TEXT, ...) table.NAME = &ConfigurationImpl::NAME;
void FillConfigurationMethodTable(ConfigurationInterface::MTable& table){
    ZELVO_CONFIGURATION_METHODS(ZELVO_DETAIL_FILL_CONFIGURATION_SLOT)}
#undef ZELVO_DETAIL_FILL_CONFIGURATION_SLOT

ZELVO_IMPLEMENTATION_REGISTER(g_configurationImplementation, ConfigurationInterface, FillConfigurationMethodTable, 0);
ZELVO_DETAIL_STATIC_INIT(g_configurationImplementation._implementationName = "ConfigurationImpl")

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr)
