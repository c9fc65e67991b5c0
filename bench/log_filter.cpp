/* Cost of a debug message through the log stand-in, each row against its
 * floor in the same run:
 *   - a message below the level, against an indirect call of an empty
 *     function with the same arguments (the least any filtered call costs);
 *   - a written message, against a bare write(2) of the same line to the
 *     same file.
 * Counters: library_ns and floor_ns per call, ratio = library / floor, and
 * the ceiling that ratio must stay under. */
#include <android/log.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

namespace {

constexpr const char *kTag = "ZenvolaNs";
constexpr const char *kSinkPath = "/dev/null";
constexpr int kBatch = 1000;
constexpr double kFilteredCeiling = 3.0;
constexpr double kWrittenCeiling = 1.5;

using LogFunction = int (*)(int prio, const char *tag, const char *fmt, ...);

__attribute__((noinline)) int emptyLogFunction(int, const char *, const char *, ...)
{
    return 0;
}

/* Read through a volatile pointer, so the call stays an indirect one. */
LogFunction volatile gFloorFunction = emptyLogFunction;

inline int logDebug(LogFunction log)
{
    return log(ANDROID_LOG_DEBUG, kTag, "%s:%d:%d namespace %d ready", "logDebug", 42, 7, 12);
}

double nanosecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

void useSink(const char *path, const char *level)
{
    setenv("ZV_LOG_FILE", path, 1);
    if (level != nullptr)
        setenv("ZV_LOG_LEVEL", level, 1);
    else
        unsetenv("ZV_LOG_LEVEL");
    zv_log_reload_settings();
}

/* Runs library and floor in alternating batches and reports both. */
template <typename Library, typename Floor>
void compare(benchmark::State &state, Library library, Floor floor, double ceiling)
{
    double libraryNs = 0, floorNs = 0;
    long long calls = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i)
            benchmark::DoNotOptimize(library());
        libraryNs += nanosecondsSince(start);
        start = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i)
            benchmark::DoNotOptimize(floor());
        floorNs += nanosecondsSince(start);
        calls += kBatch;
    }
    state.counters["library_ns"] = libraryNs / static_cast<double>(calls);
    state.counters["floor_ns"] = floorNs / static_cast<double>(calls);
    state.counters["ratio"] = floorNs > 0 ? libraryNs / floorNs : 0;
    state.counters["ceiling"] = ceiling;
}

void BM_FilteredDebugMessage(benchmark::State &state)
{
    useSink(kSinkPath, "I");
    LogFunction library = __android_log_print;
    compare(
        state, [library] { return logDebug(library); }, [] { return logDebug(gFloorFunction); },
        kFilteredCeiling);
}
BENCHMARK(BM_FilteredDebugMessage);

/* The exact line the library writes, read back from a file sink. */
std::string writtenLine()
{
    char path[] = "/tmp/zv-bench-log-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return std::string();
    close(fd);
    useSink(path, nullptr);
    logDebug(__android_log_print);
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    unlink(path);
    return content.str();
}

void BM_WrittenDebugMessage(benchmark::State &state)
{
    const std::string line = writtenLine();
    int floorFd = open(kSinkPath, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (line.empty() || floorFd < 0) {
        state.SkipWithError("cannot prepare the sink");
        return;
    }
    useSink(kSinkPath, nullptr);
    LogFunction library = __android_log_print;
    compare(
        state, [library] { return logDebug(library); },
        [floorFd, &line] { return static_cast<int>(write(floorFd, line.data(), line.size())); },
        kWrittenCeiling);
    close(floorFd);
}
BENCHMARK(BM_WrittenDebugMessage);

} // namespace

BENCHMARK_MAIN();
