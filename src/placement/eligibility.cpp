#include "placement/eligibility.h"

#include <libnamespaces.h>

#include <string.h>

namespace {

constexpr const char kSpaceLabelPrefix[] = "sel_";
constexpr const char *const kEligibleLabels[] = {"default", "default:privapp"};

/* Applications that always stay outside the spaces; a name matches when it
 * begins with an entry. */
constexpr const char *const kForcedRootPackages[] = {
    "com.android.dialer",
    "com.android.cts.security",
    "com.android.cts.util",
    "com.android.cts.accessibilityservice",
    "com.android.cts.media",
    "com.google.android.setupwizard",
    "com.google.android.partnersetup",
};

bool startsWith(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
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
    for (const char *package : kForcedRootPackages)
        if (startsWith(appName, package))
            return true;
    return false;
}
