/* Cost of a debug message that the minimum-priority filter drops, against
 * one that is formatted and written (to /dev/null). */
#include <android/log.h>

#include <stdlib.h>

#include <benchmark/benchmark.h>

namespace {

constexpr const char *kTag = "ZenvolaNs";

void logDebug()
{
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s:%d:%d namespace %d ready", __func__, __LINE__, 7, 12);
}

void BM_FilteredDebugMessage(benchmark::State &state)
{
    setenv("ZV_LOG_FILE", "/dev/null", 1);
    setenv("ZV_LOG_LEVEL", "I", 1);
    for (auto _ : state)
        logDebug();
    unsetenv("ZV_LOG_LEVEL");
}
BENCHMARK(BM_FilteredDebugMessage);

void BM_WrittenDebugMessage(benchmark::State &state)
{
    setenv("ZV_LOG_FILE", "/dev/null", 1);
    unsetenv("ZV_LOG_LEVEL");
    for (auto _ : state)
        logDebug();
}
BENCHMARK(BM_WrittenDebugMessage);

} // namespace

BENCHMARK_MAIN();
