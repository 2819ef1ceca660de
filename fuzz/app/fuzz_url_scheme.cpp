// The URL-scheme argument parser on arbitrary text: whatever a web page puts in a
// quillfold-app: link must give a request or nothing, never a crash or a hang.
#include "app/UrlScheme.h"
#include "base/Log.h"

#include <QString>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static quillfold::LogCapture* quiet = new quillfold::LogCapture(true);
    (void)quiet;
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    if (auto request = quillfold::parseUrlSchemeArgument(text)) {
        // A request always carries a usable link.
        if (request->url.scheme().isEmpty() || request->url.host().isEmpty())
            __builtin_trap();
    }
    quillfold::percentDecodeStrict(text);
    return 0;
}
