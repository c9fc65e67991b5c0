#include "init_service.h"

#include <limits.h>
#include <string.h>

namespace zvinit {
namespace {

constexpr const char kProgram[] = "zv-init-service";
constexpr const char kUsage[] =
    "usage: zv-init-service --socket PATH --user U --init-pid PID [--record FILE]\n"
    "                       [--reply CODE=VALUE]... [--reply CODE:PART=VALUE]...\n"
    "                       [--hold-partials] [--ready-fd N]\n"
    "CODE=VALUE: the result of command CODE (kill_init_process, -3: answer VALUE and end\n"
    "            nothing); CODE:PART=VALUE: the acknowledgement of record PART of CODE\n"
    "            (-201 refuses the record). Defaults: acknowledgements and results 0.\n"
    "VALUE: an integer, twice:N (N sent two times) or silent (the record is taken as\n"
    "       answered, nothing is sent; for -3 nothing is ended either).\n"
    "--hold-partials: a half-finished command outlives its sender; any new\n"
    "       multi-record command is refused (-201) until an abort record, from any\n"
    "       sender, drops it.\n";

/* Pids 0, 1 and below would make kill() hit whole process groups or the
 * system's init. */
constexpr long kMinInitPid = 2;

/* An integer, "twice:N" or "silent". */
bool parseAnswer(const char *text, Answer *answer)
{
    if (zvsvc::isSilentChoice(text)) {
        *answer = {0, Copies::Silent};
        return true;
    }
    if (zvsvc::parseTwiceChoice(text, &answer->value)) {
        answer->copies = Copies::Twice;
        return true;
    }
    answer->copies = Copies::Once;
    return zvsvc::parseInt32(text, &answer->value);
}

/* "CODE=VALUE" or "CODE:PART=VALUE", PART 1 or more. */
bool parseReply(const char *text, ChosenReply *reply)
{
    const char *equals = strchr(text, '=');
    if (equals == nullptr)
        return false;
    std::string key(text, static_cast<size_t>(equals - text));
    size_t colon = key.find(':');
    reply->part = 0;
    if (colon != std::string::npos) {
        long part = 0;
        if (!zvsvc::parseInt(key.c_str() + colon + 1, 1, INT32_MAX, &part))
            return false;
        reply->part = static_cast<int32_t>(part);
        key.resize(colon);
    }
    return zvsvc::parseInt32(key.c_str(), &reply->code) && parseAnswer(equals + 1, &reply->answer);
}

constexpr const char kHoldPartials[] = "--hold-partials";
constexpr const char *kFlags[] = {kHoldPartials, nullptr};

int takeOption(void *context, const char *option, const char *value, const char **complaint)
{
    Options *options = static_cast<Options *>(context);
    if (strcmp(option, kHoldPartials) == 0) {
        options->holdPartials = true;
        return 1;
    }
    if (strcmp(option, zvsvc::kReplyOption) == 0)
        return zvsvc::takeReply(value, parseReply, &options->replies, complaint);
    long number = 0;
    if (strcmp(option, "--user") == 0) {
        if (!zvsvc::parseInt(value, 0, INT32_MAX, &number))
            return zvsvc::badValue(complaint, "bad user");
        options->user = static_cast<int32_t>(number);
    } else if (strcmp(option, "--init-pid") == 0) {
        if (!zvsvc::parseInt(value, kMinInitPid, INT_MAX, &number))
            return zvsvc::badValue(complaint, "bad init pid");
        options->initPid = static_cast<pid_t>(number);
    } else {
        return 0;
    }
    return 1;
}

} // namespace

int parseOptions(int argc, char **argv, Options *options)
{
    const zvsvc::CommandLine line{kProgram, kUsage, takeOption, options, kFlags};
    if (zvsvc::parseCommandLine(argc, argv, line, &options->daemon) != 0)
        return -1;
    if (options->daemon.socketPath == nullptr || options->user < 0 || options->initPid < 0)
        return zvsvc::usageError(kProgram, kUsage, "--socket, --user and --init-pid are required",
                                 nullptr);
    if (*options->daemon.socketPath == '\0')
        return zvsvc::usageError(kProgram, kUsage, "bad socket path", options->daemon.socketPath);
    return 0;
}

bool findChosenReply(const Options &options, int32_t code, int32_t part, Answer *answer)
{
    for (auto it = options.replies.rbegin(); it != options.replies.rend(); ++it) {
        if (it->code == code && it->part == part) {
            *answer = it->answer;
            return true;
        }
    }
    return false;
}

Answer chosenReply(const Options &options, int32_t code, int32_t part, int32_t fallback)
{
    Answer answer{fallback, Copies::Once};
    findChosenReply(options, code, part, &answer);
    return answer;
}

} // namespace zvinit
