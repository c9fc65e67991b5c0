#include "common/log.h"

#include "common/process_state.h"

#include <stdarg.h>

void prtNsDebugMsg(NamespaceData *data, const char *fmt, ...)
{
    if (data == nullptr || data->debugEnabled == 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    __android_log_vprint(ANDROID_LOG_DEBUG, ZV_NS_LOG_TAG, fmt, ap);
    va_end(ap);
}
