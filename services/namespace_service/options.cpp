#include "service.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <libnamespaces.h>

namespace zvsvc {
namespace {

constexpr const char kUsage[] =
    "usage: zv-namespace-service [--role namespace] [--socket PATH] [--record FILE]\n"
    "                            [--reply CODE=REPLY]... [--pid-entry PID:NSPID:USER]...\n"
    "                            [--enable-net-namespaces] [--ready-fd N]\n"
    "REPLY: an integer, twice:N (N sent two times), fd:N, region:BYTES, nofd, twofd,\n"
    "       short, empty, none or silent (recorded, never answered)\n"
    "--enable-net-namespaces: clears netNamespacesDisabled once a client has\n"
    "       initialised the shared namespace data\n";

constexpr const char kRoleNamespace[] = "namespace";
constexpr const char kFdPrefix[] = "fd:";
constexpr const char kRegionPrefix[] = "region:";

struct NamedKind {
    const char *name;
    ReplyChoice reply;
};
constexpr NamedKind kNamedKinds[] = {
    {"nofd", {ReplyKind::NoFd, SVC_FD_FOLLOWS}},
    {"twofd", {ReplyKind::TwoFd, SVC_FD_FOLLOWS}},
    {"short", {ReplyKind::Short, SVC_FD_FOLLOWS}},
    {"empty", {ReplyKind::Empty, 0}},
    {"none", {ReplyKind::None, 0}},
};

bool parseReplyChoice(const char *text, ReplyChoice *choice)
{
    if (isSilentChoice(text)) {
        *choice = {ReplyKind::None, 0};
        return true;
    }
    if (parseTwiceChoice(text, &choice->value)) {
        choice->kind = ReplyKind::Twice;
        return true;
    }
    for (const NamedKind &named : kNamedKinds) {
        if (strcmp(text, named.name) == 0) {
            *choice = named.reply;
            return true;
        }
    }
    if (strncmp(text, kFdPrefix, strlen(kFdPrefix)) == 0) {
        choice->kind = ReplyKind::ValueWithFd;
        return parseInt32(text + strlen(kFdPrefix), &choice->value);
    }
    if (strncmp(text, kRegionPrefix, strlen(kRegionPrefix)) == 0) {
        choice->kind = ReplyKind::SizedRegion;
        return parseInt32(text + strlen(kRegionPrefix), &choice->value) && choice->value >= 0;
    }
    choice->kind = ReplyKind::Value;
    return parseInt32(text, &choice->value);
}

bool parseReply(const char *text, CodeReply *reply)
{
    const char *choice = nullptr;
    return parseCodeAssignment(text, &reply->code, &choice) &&
           parseReplyChoice(choice, &reply->reply);
}

/* PID:NSPID:USER, three decimal integers. */
bool parsePidEntry(const char *text, PidTableEntry *entry)
{
    char copy[64];
    if (strlen(text) >= sizeof(copy))
        return false;
    strcpy(copy, text);
    char *second = strchr(copy, ':');
    char *third = second != nullptr ? strchr(second + 1, ':') : nullptr;
    if (third == nullptr)
        return false;
    *second++ = '\0';
    *third++ = '\0';
    return parseInt32(copy, &entry->pid) && parseInt32(second, &entry->nsPid) &&
           parseInt32(third, &entry->user) && entry->pid != 0;
}

constexpr const char kEnableNetNamespaces[] = "--enable-net-namespaces";
constexpr const char *kFlags[] = {kEnableNetNamespaces, nullptr};

int takeOption(void *context, const char *option, const char *value, const char **complaint)
{
    Options *options = static_cast<Options *>(context);
    if (strcmp(option, kEnableNetNamespaces) == 0) {
        options->enableNetNamespaces = true;
        return 1;
    }
    if (strcmp(option, kReplyOption) == 0)
        return takeReply(value, parseReply, &options->replies, complaint);
    if (strcmp(option, "--pid-entry") == 0) {
        PidTableEntry entry{};
        if (!parsePidEntry(value, &entry))
            return badValue(complaint, "bad pid entry");
        options->pidEntries.push_back(entry);
    } else if (strcmp(option, "--role") == 0) {
        if (strcmp(value, kRoleNamespace) != 0)
            return badValue(complaint, "unknown role");
    } else {
        return 0;
    }
    return 1;
}

} // namespace

int parseOptions(int argc, char **argv, Options *options)
{
    const CommandLine line{"zv-namespace-service", kUsage, takeOption, options, kFlags};
    return parseCommandLine(argc, argv, line, &options->daemon);
}

} // namespace zvsvc
