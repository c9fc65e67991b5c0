/*
 * One line per step ("ok" or "FAIL", its number and name, how many checks),
 * then its notes and every failed check indented below it. Every line the
 * day prints is kept, so that the last step can show that no
 * authentication data ever reached the output.
 */
#include "day.h"

#include <stdio.h>
#include <unistd.h>

namespace zvday {

bool check(Step &step, bool ok, const std::string &what)
{
    ++step.checks;
    if (!ok)
        step.failures.push_back(what);
    return ok;
}

void note(Step &step, const std::string &line)
{
    step.notes.push_back(line);
}

void say(Day &day, const std::string &line)
{
    day.output.push_back(line);
    /* One write per line: the console is shared with the apps' stderr. */
    std::string text = line + "\n";
    ssize_t ignored = write(STDOUT_FILENO, text.data(), text.size());
    (void)ignored;
}

void reportStep(Day &day, int number, const Step &step)
{
    char head[160];
    snprintf(head, sizeof(head), "%-4s %2d %s (%d checks%s)", step.failures.empty() ? "ok" : "FAIL",
             number, step.name.c_str(), step.checks,
             step.failures.empty()
                 ? ""
                 : (", " + std::to_string(step.failures.size()) + " failed").c_str());
    say(day, head);
    for (const std::string &line : step.notes)
        say(day, "        " + line);
    for (const std::string &failure : step.failures)
        say(day, "        FAILED: " + failure);
}

} // namespace zvday
