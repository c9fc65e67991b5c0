/*
 * Watches the buffers the library reports as it releases them
 * (common/test_seams.h): how many of each kind went, and how many still
 * held a byte other than zero at that moment, when a wipe was missing. The
 * bytes are looked at inside the report, while the buffer still exists.
 * One watch at a time; reports may come from any thread.
 */
#pragma once

#include "common/test_seams.h"

#include <stddef.h>

#include <atomic>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

namespace zvtest {

class SecretWatch {
public:
    SecretWatch()
    {
        current() = this;
        zvSecretWatcher = &SecretWatch::report;
    }
    ~SecretWatch()
    {
        zvSecretWatcher = nullptr;
        current() = nullptr;
    }
    SecretWatch(const SecretWatch &) = delete;
    SecretWatch &operator=(const SecretWatch &) = delete;

    int released(ZvSecret kind) const { return released_[kind]; }
    int notWiped(ZvSecret kind) const { return notWiped_[kind]; }
    /* Called after each report is counted, on the reporting thread. */
    std::function<void(ZvSecret)> onRelease;

private:
    static SecretWatch *&current()
    {
        static SecretWatch *watch = nullptr;
        return watch;
    }
    static void report(ZvSecret kind, const void *bytes, size_t length)
    {
        SecretWatch *watch = current();
        if (watch == nullptr || kind < 0 || kind >= ZV_SECRET_KINDS)
            return;
        const unsigned char *p = static_cast<const unsigned char *>(bytes);
        bool wiped = true;
        for (size_t i = 0; i < length; ++i)
            wiped = wiped && p[i] == 0;
        ++watch->released_[kind];
        if (!wiped)
            ++watch->notWiped_[kind];
        if (watch->onRelease)
            watch->onRelease(kind);
    }
    std::atomic<int> released_[ZV_SECRET_KINDS] = {};
    std::atomic<int> notWiped_[ZV_SECRET_KINDS] = {};
};

/* One operation, the result it gives and the kinds of buffer it must
 * release on the way. */
struct SecretStep {
    const char *name;
    std::function<int()> run;
    int result;
    std::vector<ZvSecret> released;
};

/* Runs the steps in order, each under a watch of its own: it gives its
 * result, releases a buffer of each kind it names, and no buffer of any
 * kind goes with a byte other than zero left in it. */
inline void expectSecretsWiped(const std::vector<SecretStep> &steps)
{
    for (const SecretStep &step : steps) {
        SCOPED_TRACE(step.name);
        SecretWatch watch;
        EXPECT_EQ(step.run(), step.result);
        for (ZvSecret kind : step.released)
            EXPECT_GT(watch.released(kind), 0) << "kind " << kind;
        for (int kind = 0; kind < ZV_SECRET_KINDS; ++kind)
            EXPECT_EQ(watch.notWiped(static_cast<ZvSecret>(kind)), 0) << "kind " << kind;
    }
}

} // namespace zvtest
