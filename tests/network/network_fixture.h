/*
 * The fixture of the networking tests: an initialised region from the
 * stand-in namespace service, one space's table slot filled in as the create
 * service would (a stand-in init process, the init service's address), and
 * the space's stand-in init service.
 */
#pragma once

#include "init_service_support.h"
#include "library_fixture.h"

#include <settings.h>
#include <zvutil/zvutil.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace zvtest {

/* An InitCmd record built by hand (not by the library's builders). */
inline std::vector<uint8_t> initRecord(int32_t code, int32_t arg, int32_t arg2, int32_t part,
                                       int32_t nextLength, const std::string &text = "")
{
    std::vector<uint8_t> bytes(24 + text.size(), 0);
    int32_t head[5] = {code, arg, arg2, part, nextLength};
    memcpy(bytes.data(), head, sizeof(head));
    memcpy(bytes.data() + 20, text.data(), text.size());
    return bytes;
}

inline std::string hexOf(const std::vector<uint8_t> &bytes)
{
    return hexOf(bytes.data(), bytes.size());
}

/* Sends a record to an init service, scrambled with the init-service key. */
inline bool sendToInitService(int fd, const std::string &path, std::vector<uint8_t> bytes)
{
    xorMsg(reinterpret_cast<char *>(bytes.data()), static_cast<int>(bytes.size()),
           ZV_INIT_SERVICE_KEY, ZV_SCRAMBLE_KEY_LENGTH);
    return rawSend(fd, path, bytes.data(), bytes.size(), false);
}

/* Nothing more is queued on fd (the service answers in order, so after the
 * reply to a later request, an earlier reply would already be there). */
inline bool nothingQueued(int fd)
{
    int32_t value;
    return recv(fd, &value, sizeof(value), MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

class SpaceNetworkTest : public LibraryTest {
protected:
    static constexpr int kUser = 0;      /* Android user id */
    static constexpr int kSpaceUser = 2; /* its namespace user number */

    void TearDown() override
    {
        stopService(initService);
        reapStandInInit(initPid);
        LibraryTest::TearDown();
    }

    /* The namespace service with nsArgs, an initialised region with network
     * namespaces enabled, and the space `spaceUser` with its init service. */
    void setUpSpace(const std::vector<std::string> &initArgs = {},
                    const std::vector<std::string> &nsArgs = {}, int spaceUser = kSpaceUser)
    {
        startService(nsArgs);
        ASSERT_TRUE(prepareNamespaceData());
        namespaceData->netNamespacesDisabled = 0;
        initPid = startStandInInit();
        ASSERT_GT(initPid, 0);
        table = createNamespaceTable(namespaceData, spaceUser);
        ASSERT_NE(nullptr, table);
        table->initPid = initPid;
        table->initSvcAddr = unixAddress(initServiceSocket(spaceUser));
        initService = startInitService(spaceUser, initPid, initArgs);
        ASSERT_GT(initService.pid, 0);
        clearLog();
    }

    /* The hex of every received record, in order. */
    std::vector<std::string> recordBytes()
    {
        std::vector<std::string> bytes;
        for (auto &record : receivedRecords(initService))
            bytes.push_back(record["bytes"]);
        return bytes;
    }

    /* Nobody holds it: its holder word is cleared on every release. */
    bool initSvcMsgMutexFree()
    {
        return __atomic_load_n(&namespaceDataTail(namespaceData)->initSvcMsgLockHolder,
                               __ATOMIC_ACQUIRE) == 0;
    }

    ServiceProcess initService;
    pid_t initPid = -1;
    NamespaceTable *table = nullptr;
};

} // namespace zvtest
