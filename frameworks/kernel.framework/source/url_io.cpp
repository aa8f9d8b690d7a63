// The Url operations that go to the scheme's IO handler without being slots of the Url itself: normalization
// (the file operations join them with the file layer), the query attribute id, and the serialization
// description of a Url.
#include "zelvo/iohandler.h"
#include "zelvo/dataregistration.h"
#include "zelvo/datadictionary.h"
#include "zelvo/url.h"

namespace zelvo
{

ZELVO_ATTRIBUTE_ID_REGISTER(g_urlAttributeQuery, "net.zelvo.url.query");

namespace
{

// The scheme's handler, else the one of "handler"; null without either.
IoHandlerRef NormalizingHandler(const Id& scheme)
{
    IoHandlerRef handler = GetHandlerForScheme(scheme);
    return handler ? handler : GetHandlerForScheme(URL_SCHEME_HANDLER);
}

} // namespace

Result<Url> Url::Normalize(NORMALIZEFLAGS flags) const
{
    IoHandlerRef handler = NormalizingHandler(GetScheme());
    if (!handler)
        return *this;
    return handler.Normalize(*this, flags);
}

Result<Url> Url::IoNormalize(NORMALIZEFLAGS flags) const
{
    IoHandlerRef handler = NormalizingHandler(GetScheme());
    if (!handler)
        return *this;
    return handler.IoNormalize(*this, flags);
}

Result<void> Url::DescribeIO(void* describer)
{
    auto describe = g_dataTypeHooks.describeElement.load(std::memory_order_acquire);
    if (!describe)
        return CreateFunctionNotImplementedError(ZELVO_SOURCE_LOCATION);
    const DataTypeImpl* url = GetUrlDataType();
    Result<void> step = describe(describer, "_scheme", DataType(GetIdDataTypeOrNull()), Int(offsetof(UrlImpl, _scheme)), 0);
    if (step)
        step = describe(describer, "_path", PrivateGetCOWRefDataType(COWREF_TYPE::STRING), Int(offsetof(UrlImpl, _path)), 0);
    if (step)
        step = describe(describer, "_authority", DataType(url), Int(offsetof(UrlImpl, _authority)), 0);
    if (step)
        step = describe(describer, "_data", DataType(&GetDataDictionaryDataType()), Int(offsetof(UrlImpl, _data)), 0);
    return step;
}

} // namespace zelvo
