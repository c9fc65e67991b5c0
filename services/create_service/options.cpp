#include "create_service.h"

#include <limits.h>
#include <string.h>
#include <unistd.h>

namespace zvcreate {
namespace {

constexpr const char kUsage[] =
    "usage: zv-create-service [--socket PATH] [--record FILE] [--init-record FILE]\n"
    "                         [--init-program PATH] [--init-service PATH]\n"
    "                         [--reply CODE=REPLY]... [--bind-on-signal] [--bind-delay-ms N]\n"
    "                         [--host-proc] [--ready-fd N]\n"
    "--host-proc: the spaces keep the root namespace's /proc instead of their own\n"
    "REPLY: an integer (answered without doing anything), created:N (the space is\n"
    "made, then N is answered), noslot (0 without a space), none (no answer) or\n"
    "silent (recorded; nothing done for it, nothing ever answered)\n";

constexpr const char kCreatedPrefix[] = "created:";
constexpr const char kInitProgramName[] = "zv-namespace-init";
constexpr const char kInitServiceName[] = "zv-init-service";

bool parseReply(const char *text, CodeReply *reply)
{
    const char *choice = nullptr;
    if (!zvsvc::parseCodeAssignment(text, &reply->code, &choice))
        return false;
    reply->value = 0;
    if (strcmp(choice, "noslot") == 0) {
        reply->kind = CreateReply::NoSlot;
        return true;
    }
    if (strcmp(choice, "none") == 0) {
        reply->kind = CreateReply::None;
        return true;
    }
    if (zvsvc::isSilentChoice(choice)) {
        reply->kind = CreateReply::Silent;
        return true;
    }
    if (strncmp(choice, kCreatedPrefix, strlen(kCreatedPrefix)) == 0) {
        reply->kind = CreateReply::AfterCreate;
        return zvsvc::parseInt32(choice + strlen(kCreatedPrefix), &reply->value);
    }
    reply->kind = CreateReply::Value;
    return zvsvc::parseInt32(choice, &reply->value);
}

/* The programs beside this one, found once at start. */
std::string besideThisProgram(const char *name)
{
    char self[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0)
        return name;
    self[length] = '\0';
    char *slash = strrchr(self, '/');
    if (slash != nullptr)
        slash[1] = '\0';
    return std::string(self) + name;
}

/* The flags that take no value. */
constexpr const char kBindOnSignal[] = "--bind-on-signal";
constexpr const char kHostProc[] = "--host-proc";
constexpr const char *kFlags[] = {kBindOnSignal, kHostProc, nullptr};

int takeOption(void *context, const char *option, const char *value, const char **complaint)
{
    Options *options = static_cast<Options *>(context);
    if (strcmp(option, zvsvc::kReplyOption) == 0)
        return zvsvc::takeReply(value, parseReply, &options->replies, complaint);
    long number = 0;
    if (strcmp(option, kBindOnSignal) == 0) {
        options->bindOnSignal = true;
    } else if (strcmp(option, kHostProc) == 0) {
        options->hostProc = true;
    } else if (strcmp(option, "--init-record") == 0) {
        options->initRecordPath = value;
    } else if (strcmp(option, "--init-program") == 0) {
        options->initProgram = value;
    } else if (strcmp(option, "--init-service") == 0) {
        options->initServiceProgram = value;
    } else if (strcmp(option, "--bind-delay-ms") == 0) {
        if (!zvsvc::parseInt(value, 0, INT_MAX, &number))
            return zvsvc::badValue(complaint, "bad delay");
        options->bindDelayMs = static_cast<int>(number);
    } else {
        return 0;
    }
    return 1;
}

} // namespace

int parseOptions(int argc, char **argv, Options *options)
{
    options->initProgram = besideThisProgram(kInitProgramName);
    options->initServiceProgram = besideThisProgram(kInitServiceName);
    const zvsvc::CommandLine line{"zv-create-service", kUsage, takeOption, options, kFlags};
    return zvsvc::parseCommandLine(argc, argv, line, &options->daemon);
}

} // namespace zvcreate
