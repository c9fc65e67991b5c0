/*
 * Two requests made at once on the storage helper's one client socket,
 * against a bare peer that answers each request with a value that tells
 * which request it answers.
 *
 * The first caller is held right after its request went out (where it
 * releases its helper record) until the second caller either waits for the
 * helper socket's lock, or has sent its request too. Only the second can
 * happen when nothing keeps the two exchanges apart: the peer then answers
 * the first request while the second caller alone waits for a reply, so
 * that one takes the other's answer. Every step is a state the test sees
 * (a datagram, a thread asleep in a given call), never a timed pause.
 */
#pragma once

#include "library_fixture.h"
#include "lock_holder.h"
#include "secret_watch.h"

#include "service/channel.h"

#include <settings.h>
#include <zvutil/zvutil.h>

#include <poll.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace zvtest {

/* A helper request as the peer read it, unscrambled. */
struct HelperRequest {
    int32_t code = 0;
    std::string text;
    sockaddr_un from{};
};

/* The answer the peer gives to a request. */
using HelperAnswer = std::function<int32_t(const HelperRequest &)>;

struct HelperRaceResult {
    bool ran = false;     /* every step happened in time */
    bool crossed = false; /* both requests were out at once */
    int first = 0;        /* what each caller returned */
    int second = 0;
};

namespace race {

constexpr int kStepTimeoutMs = 10000;

#ifdef SYS_poll
constexpr long kPollCall = SYS_poll;
#else
constexpr long kPollCall = SYS_ppoll; /* 64-bit ARM has no poll call */
#endif

inline bool nextHelperRequest(const RawPeer &peer, HelperRequest *request)
{
    std::vector<uint8_t> wire(512);
    ssize_t n = peerReceive(peer, wire.data(), wire.size(), &request->from);
    if (n < 16)
        return false;
    xorMsg(reinterpret_cast<char *>(wire.data()), static_cast<int>(n), ZV_NAMESPACE_SERVICE_KEY,
           ZV_SCRAMBLE_KEY_LENGTH);
    int32_t length = 0;
    memcpy(&request->code, wire.data(), 4);
    memcpy(&length, wire.data() + 4, 4);
    if (length < 0 || 16 + length != n)
        return false;
    request->text.assign(wire.begin() + 8, wire.begin() + 8 + length);
    return true;
}

/* Whether thread tid sleeps in futex on the helper socket's lock. */
inline bool waitsForHelperLock(pid_t tid)
{
    std::ifstream current("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    std::string address;
    if (!(current >> number >> address) || number != SYS_futex)
        return false;
    return std::stoull(address, nullptr, 16) ==
           reinterpret_cast<uintptr_t>(&storageHelperSocket.lock);
}

inline bool peerHasDatagram(const RawPeer &peer)
{
    pollfd p = {peer.fd, POLLIN, 0};
    return poll(&p, 1, 1) == 1;
}

} // namespace race

/* Runs first and then second (each a request on the helper socket) as
 * described above; the peer answers each request with answer. */
inline HelperRaceResult raceHelperRequests(const RawPeer &peer, std::function<int()> first,
                                           std::function<int()> second, const HelperAnswer &answer)
{
    HelperRaceResult result;
    std::atomic<bool> held{false}, release{false};
    BackgroundCall firstCall, secondCall;
    SecretWatch watch;
    watch.onRelease = [&](ZvSecret kind) {
        if (kind != ZV_SECRET_HELPER_REQUEST || held ||
            static_cast<pid_t>(syscall(SYS_gettid)) != firstCall.tid)
            return;
        held = true;
        long long until = monotonicMs() + race::kStepTimeoutMs;
        while (!release && monotonicMs() < until)
            sched_yield();
    };
    startCall(&firstCall, first);
    HelperRequest one, two;
    bool sent = race::nextHelperRequest(peer, &one);
    for (long long until = monotonicMs() + race::kStepTimeoutMs; sent && !held;) {
        if (monotonicMs() >= until)
            sent = false;
        sched_yield();
    }
    if (sent) {
        startCall(&secondCall, second);
        long long until = monotonicMs() + race::kStepTimeoutMs;
        bool decided = false;
        while (!decided && monotonicMs() < until) {
            if (race::peerHasDatagram(peer)) {
                result.crossed = decided = true;
            } else if (secondCall.tid != 0 && race::waitsForHelperLock(secondCall.tid)) {
                decided = true;
            }
        }
        if (!decided) {
            release = true;
        } else if (result.crossed) {
            /* The second caller alone waits for a reply: it gets the first's. */
            result.ran = race::nextHelperRequest(peer, &two) &&
                         blockedIn(&secondCall, {SYS_recvmsg, race::kPollCall, SYS_ppoll}) &&
                         peerReply(peer, one.from, answer(one)) &&
                         peerReply(peer, two.from, answer(two));
            release = true;
        } else {
            release = true;
            result.ran = peerReply(peer, one.from, answer(one)) &&
                         race::nextHelperRequest(peer, &two) &&
                         peerReply(peer, two.from, answer(two));
        }
    }
    release = true;
    if (!result.ran && sent) {
        /* Whoever still waits for a reply gets one, so that both end. */
        peerReply(peer, one.from, -1);
        peerReply(peer, one.from, -1);
    }
    result.first = finishCall(&firstCall);
    if (secondCall.thread.joinable())
        result.second = finishCall(&secondCall);
    return result;
}

} // namespace zvtest
