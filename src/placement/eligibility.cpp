#include "placement/eligibility.h"

#include <libnamespaces.h>

#include <string.h>

namespace {

struct Prefix {
    const char *text;
    size_t length;
};

#define ZV_PREFIX(text) {text, sizeof(text) - 1}

constexpr Prefix kSpaceLabelPrefix = ZV_PREFIX("sel_");
constexpr const char *const kEligibleLabels[] = {"default", "default:privapp"};

/* Applications that always stay outside the spaces; a name matches when it
 * begins with an entry. Lengths are known here: this runs for every
 * application process started. */
constexpr Prefix kForcedRootPackages[] = {
    ZV_PREFIX("com.android.dialer"),
    ZV_PREFIX("com.android.cts.security"),
    ZV_PREFIX("com.android.cts.util"),
    ZV_PREFIX("com.android.cts.accessibilityservice"),
    ZV_PREFIX("com.android.cts.media"),
    ZV_PREFIX("com.google.android.setupwizard"),
    ZV_PREFIX("com.google.android.partnersetup"),
};

bool startsWith(const char *text, const Prefix &prefix)
{
    return strncmp(text, prefix.text, prefix.length) == 0;
}

} // namespace

bool isEligibleSeinfo(const char *seinfo)
{
    if (seinfo == nullptr)
        return false;
    if (startsWith(seinfo, kSpaceLabelPrefix))
        return true;
    for (const char *label : kEligibleLabels)
        if (strcmp(seinfo, label) == 0)
            return true;
    return false;
}

bool forcePkgInRootNamespace(const char *appName)
{
    if (appName == nullptr)
        return false;
    for (const Prefix &package : kForcedRootPackages)
        if (startsWith(appName, package))
            return true;
    return false;
}
