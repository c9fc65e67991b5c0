/* A space's init process, as every check of one knows it: the command line
 * it begins with. */
#pragma once

constexpr const char ZV_SPACE_INIT_COMMAND[] = "/system/bin/namespaceInit";
