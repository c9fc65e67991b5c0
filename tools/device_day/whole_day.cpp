/*
 * What holds across the whole day: no app inherited a descriptor (each app
 * lists what it holds beyond 0 to 2 right after its exec), every line the
 * platform log got at priority info or above, and no authentication data
 * in the log, in the services' record or in the day's own output.
 */
#include "day.h"

#include <sstream>

namespace zvday {
namespace {

/* "<buffer> <P> <pid> <tag>: <text>": the priority letter. */
char priorityOf(const std::string &line)
{
    size_t space = line.find(' ');
    return space != std::string::npos && space + 1 < line.size() ? line[space + 1] : '?';
}

bool isInfoOrAbove(char priority)
{
    return priority == 'I' || priority == 'W' || priority == 'E' || priority == 'F';
}

} // namespace

void wholeDayStep(Day &day, Step &step)
{
    int apps = 0;
    for (const App &app : day.apps) {
        if (app.line.empty())
            continue;
        ++apps;
        check(step, wordOf(app.line, "fds") == "-",
              app.label + " inherited descriptors " + wordOf(app.line, "fds"));
    }
    check(step, apps == static_cast<int>(day.apps.size()) && apps > 0,
          std::to_string(apps) + " of " + std::to_string(day.apps.size()) +
              " apps reported, none holding a descriptor beyond 0-2");

    std::string log;
    check(step, readFile(day.logPath, &log), "the platform log " + day.logPath);
    std::istringstream lines(log);
    std::string line;
    std::map<char, int> counts;
    std::vector<std::string> listed;
    while (std::getline(lines, line)) {
        char priority = priorityOf(line);
        ++counts[priority];
        if (isInfoOrAbove(priority))
            listed.push_back(line);
    }
    note(step, "log lines at info or above (" + std::to_string(listed.size()) + " of " +
                   std::to_string(counts['V'] + counts['D'] + listed.size()) + "; " +
                   std::to_string(counts['I']) + " I, " + std::to_string(counts['W']) + " W, " +
                   std::to_string(counts['E']) + " E, " + std::to_string(counts['F']) + " F):");
    for (const std::string &entry : listed)
        note(step, "  " + entry);

    std::string record;
    readFile(day.recordPath, &record);
    std::string output;
    for (const std::string &said : day.output)
        output += said + "\n";
    for (const User &user : day.users) {
        for (const std::string *secret : {&user.password, &user.oldPassword}) {
            if (secret->empty())
                continue;
            const std::string which = "user " + user.text + "'s " +
                                      (secret == &user.password ? "password" : "old password");
            check(step, log.find(*secret) == std::string::npos, which + " is in no log line");
            check(step, record.find(*secret) == std::string::npos,
                  which + " is in no record line of the services");
            check(step, output.find(*secret) == std::string::npos,
                  which + " is in none of the day's output");
        }
    }
}

} // namespace zvday
