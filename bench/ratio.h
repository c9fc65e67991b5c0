/*
 * A benchmark row's library call and its floor, timed in the same run:
 * counters lib_ns and floor_ns per call, ratio lib_ns / floor_ns.
 */
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

template <typename Fn> double nsPerCall(Fn fn, int rounds)
{
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i)
        fn();
    std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
    return spent.count() / rounds;
}

/* Library and floor alternate in blocks, so that a change of the machine's
 * load during the run falls on both alike; few enough blocks that reading
 * the clock costs nothing next to even the fastest call. The rounds of
 * each side are split evenly over the blocks. */
template <typename Lib, typename Floor>
void reportRatio(benchmark::State &state, Lib lib, Floor floor, int rounds, int blocks = 32)
{
    int perBlock = rounds / blocks > 0 ? rounds / blocks : 1;
    double libNs = 0;
    double floorNs = 0;
    for (int b = 0; b < blocks; ++b) {
        libNs += nsPerCall(lib, perBlock);
        floorNs += nsPerCall(floor, perBlock);
    }
    state.counters["lib_ns"] = libNs / blocks;
    state.counters["floor_ns"] = floorNs / blocks;
    state.counters["ratio"] = libNs / floorNs;
}
