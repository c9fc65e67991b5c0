/*
 * A benchmark row's library call and its floor, timed one after the other in
 * the same run: counters lib_ns and floor_ns per call, ratio lib_ns / floor_ns.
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

template <typename Lib, typename Floor>
void reportRatio(benchmark::State &state, Lib lib, Floor floor, int rounds)
{
    double libNs = nsPerCall(lib, rounds);
    double floorNs = nsPerCall(floor, rounds);
    state.counters["lib_ns"] = libNs;
    state.counters["floor_ns"] = floorNs;
    state.counters["ratio"] = libNs / floorNs;
}
